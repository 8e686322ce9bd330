// The file type mask of one input, read through a stream over it.
#include <cstddef>
#include <cstdint>

#include "reputation/provider/base/file_type.h"
#include "reputation/utils/tests/pe_memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PeMemoryStream stream(data, size);
    std::uint64_t mask = 0;
    Rvn::determine_file_type_mask(&mask, &stream);
    return 0;
}
