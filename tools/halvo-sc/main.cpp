#include <iostream>

#include "tools/halvo-sc/sc_tool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return halvo::sc::run(args, std::cout, std::cerr);
}
