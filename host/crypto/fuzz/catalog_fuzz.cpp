// The catalog text parser: any bytes give members or "not a catalog", never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/crypto/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto members = host::crypto::parse_catalog(std::string_view(reinterpret_cast<const char*>(data), size));
    if (members && members->size() > size / 64) __builtin_trap();  // each member takes 64 digits
    return 0;
}
