// ParseVersion and the settings block's shape check on any text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "reputation/engine/config/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const Rvn::FivePartVersion v = Rvn::ParseVersion(text);
        (void)Rvn::is_in_range(v, v, v);
    } catch (const std::exception&) {
    }
    // Each byte becomes one unit without decoding, so where char is signed 0xE9 arrives as 0xFFE9;
    // c_str() then ends the checked text at the first zero unit.
    std::u16string wide(text.begin(), text.end());
    (void)Rvn::is_valid_version_text(wide.c_str());
    return 0;
}
