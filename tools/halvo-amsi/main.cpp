/*
 * Runs the tool on the process's arguments and standard streams and returns its result as the exit
 * code.
 */
#include <iostream>

#include "tools/halvo-amsi/amsi_tool.h"
#include "tools/tool_root.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = halvo::amsi_tool::run(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    if (rc == 2) halvo::tools::say_where_on_failure("halvo-amsi", rc);
    return rc;
}
