// halvo-sc: query, qc, start and stop of services, printed as Windows' sc prints them,
// with the program's path as a Linux path.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace halvo::sc {

// Runs one command; the exit code is the Win32 code of a failure, 0 otherwise ("--help":
// the usage on `out`, 0). `root_likely`, when given, says whether the failure may come
// from looking in the wrong root (no service manager, or no such service there).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool* root_likely = nullptr);

}  // namespace halvo::sc
