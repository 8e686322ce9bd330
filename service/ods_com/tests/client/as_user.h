// The test clients' "--as <uid>" switch: the process becomes that user (its group the
// uid's number, no supplementary groups) before it does anything else.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ods_test_clients {

// The arguments after the program name and the switch.
inline std::vector<std::string> args_as_user(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || args[0] != "--as") return args;
    const auto uid = static_cast<uid_t>(std::stoul(args[1]));
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) {
        std::perror("drop");
        _exit(90);
    }
    return {args.begin() + 2, args.end()};
}

}  // namespace ods_test_clients
