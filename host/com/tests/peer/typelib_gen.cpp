// Writes the test type library (made from the test interface descriptions) to a file;
// the build puts it into com_test_peer as TYPELIB resource 1.
#include <cstdio>

#include "host/com/tests/peer/test_interfaces.h"
#include "host/com/tests/peer/test_typelib.h"
#include "host/com/typelib.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto bytes = host::com::build_type_library(com_test::test_typelib());
    if (bytes.empty()) return 3;
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 4;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok ? 0 : 5;
}
