// halvo-quarantine: the quarantine's backups (host/engine/backup.h) for people: when each
// was made, its detection, its size and the files it keeps, with their original paths
// (Linux form), owners and modes.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace halvo::quarantine_tool {

// Runs one command: 0 done, 1 the quarantine could not be read, 2 a bad command line
// ("--help": the usage on `out`, 0).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace halvo::quarantine_tool
