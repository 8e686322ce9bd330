// halvo-reg: the registry editor of the command line (see reg_tool.h).
#include <iostream>

#include "tools/halvo-reg/reg_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return halvo::reg_tool::run(args, std::cout, std::cerr);
}
