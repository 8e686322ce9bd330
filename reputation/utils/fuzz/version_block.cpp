// Build tool: writes the version block of an image (PE or one of our ELF images), as
// the version information functions read it. Usage: rvn_version_block <image> <out>
#include <cstdio>
#include <fstream>
#include <vector>

#include "host/resources/version.h"
#include "host/win/errors.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rvn_version_block <image> <out>\n");
        return 2;
    }
    std::vector<std::byte> block;
    if (DWORD error = host::resources::read_version_resource(argv[1], block)) {
        std::fprintf(stderr, "rvn_version_block: %s: %s\n", argv[1], host::win::win32_message(error).c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    return out.good() ? 0 : 1;
}
