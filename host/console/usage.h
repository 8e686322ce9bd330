// A program's answer to "--help" (or "-h") as its only argument: its usage on standard
// output and exit 0, before it opens, makes or starts anything. A mistake in the command
// line shows the same text on standard error with the program's own error status.
#pragma once

#include <cstdio>
#include <string_view>

namespace host::console {

inline bool help_asked(int argc, char** argv) {
    if (argc != 2 || !argv[1]) return false;
    const std::string_view a = argv[1];
    return a == "--help" || a == "-h";
}

// Prints `text` on standard output; the status to end with (0).
inline int print_usage(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace host::console
