// halvo-quarantine: lists the quarantine's backups (see quarantine_tool.h).
#include <iostream>

#include "tools/halvo-quarantine/quarantine_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return halvo::quarantine_tool::run(args, std::cout, std::cerr);
}
