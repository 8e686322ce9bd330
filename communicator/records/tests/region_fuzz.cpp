// The cloud's regional prevalence text, as the server sends it: any bytes, any length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "communicator/records/value_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Rvn::RegionPrevalence record;
    Rvn::ParseRegionPrevalence(text.c_str(), &record);
    return 0;
}
