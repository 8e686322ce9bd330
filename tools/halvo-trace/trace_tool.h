// halvo-trace: starts and stops trace sessions of the effective user, lists them and
// decodes their ring files to text.
#pragma once

#include <string>
#include <vector>

#include "host/trace/ring.h"

namespace halvo::trace_tool {

// One event as one line (no line break). The core library's log events show their
// message text; other events their fields in hexadecimal. Control characters in texts
// are escaped, so every event stays on its line.
std::string format_event(const host::trace::Event& event);

// Runs a command line (without the program name), writing to `out` and `err`.
// Exit codes: 0 done, 1 failed, 2 bad usage.
// `root_likely`: the failure is one where looking in another root may be the cause (a
// session of the root's trace folder), not a usage error or a file named by its path.
int run(const std::vector<std::string>& args, std::string& out, std::string& err, bool* root_likely = nullptr);

}  // namespace halvo::trace_tool
