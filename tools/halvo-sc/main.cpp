/*
 * Runs one service command from the arguments, flushes its output, and exits with the command's
 * code.
 */
#include <iostream>

#include "tools/halvo-sc/sc_tool.h"
#include "tools/tool_root.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int rc = halvo::sc::run(args, std::cout, std::cerr);
    std::cout.flush();
    halvo::tools::say_where_on_failure("halvo-sc", rc);
    return rc;
}
