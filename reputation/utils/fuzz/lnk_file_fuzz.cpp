// Reads each input as a shortcut file.
#include "reputation/utils/fuzz/scratch_file.h"
#include "reputation/utils/lnk_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_scratch::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rvn::CLnkFile link(fuzz_scratch::write("input.lnk", data, size));
    if (const char16_t* target = link.Target()) {
        std::size_t n = 0;
        while (target[n]) ++n;  // the target is terminated
    }
    return 0;
}
