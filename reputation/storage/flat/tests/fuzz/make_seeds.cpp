// Writes the sample images as fuzz seeds into the folder given: first byte 0 for an
// entity image, 1 for an event image, then the image.
#include <cstdio>
#include <fstream>

#include "reputation/storage/flat/tests/image_samples.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    for (const auto& [name, image] : flat_samples::sample_images()) {
        std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary | std::ios::trunc);
        char kind = name.rfind("event", 0) == 0 ? 1 : 0;
        out.write(&kind, 1);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
