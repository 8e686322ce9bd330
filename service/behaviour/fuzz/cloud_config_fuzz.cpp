// The cloud configuration reader on arbitrary UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/behaviour/livgard_config.h"

// Feeds arbitrary bytes to the configuration parser as UTF-16 text; an odd last byte is dropped,
// so 5 bytes give 2 units.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), data, text.size() * 2);
    kestrin_abi::init_parameters p{};
    halvo::parse_livgard_configuration(text.c_str(), p);
    return 0;
}
