// halvo-sc: query, qc, start and stop of services, printed as Windows' sc prints them,
// with the program's path as a Linux path.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace halvo::sc {

// Runs one command; the exit code is the Win32 code of a failure, 0 otherwise.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace halvo::sc
