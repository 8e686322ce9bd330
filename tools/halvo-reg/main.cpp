// halvo-reg: the registry editor of the command line (see reg_tool.h).
#include <iostream>

#include "tools/halvo-reg/reg_tool.h"
#include "tools/tool_root.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool root_likely = false;
    int rc = halvo::reg_tool::run(args, std::cout, std::cerr, &root_likely);
    std::cout.flush();
    if (root_likely) halvo::tools::say_where_on_failure("halvo-reg", rc);
    return rc;
}
