// Writes AmsiLinkLib (made from the interface description) to the file named on the
// command line.
#include <cstdio>

#include "amsi/amsi_link.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto bytes = host::com::build_type_library(halvo::amsi::amsilinklib_description());
    if (bytes.empty()) return 3;
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 4;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok ? 0 : 5;
}
