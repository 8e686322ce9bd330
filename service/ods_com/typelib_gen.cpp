// Writes QVOBODSLib and the scan API's type library (made from the interface
// descriptions) to the two files named on the command line.
#include <cstdio>

#include "service/ods_com/ods_interfaces.h"

namespace {
bool write(const host::com::TypeLibDescription& description, const char* path) {
    auto bytes = host::com::build_type_library(description);
    if (bytes.empty()) return false;
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (!write(halvo::ods::qvobodslib_description(), argv[1])) return 3;
    return write(halvo::ods::qvobps_description(), argv[2]) ? 0 : 4;
}
