// Outside text into the content's version and hex parsers: the host's version text (and
// the feature bits it gives), and hex digits into bytes and back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "rules/framework/features.h"
#include "rules/framework/globals.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rvn_content;
    const std::string text(reinterpret_cast<const char*>(data), size);
    rvn_content::ResetGlobalsForTest();
    try {
        SetHostVersion(ParseVersion(text));
        ComputeFeatureBits();
    } catch (const std::exception&) {
    }
    std::u16string wide(size / 2, u'\0');
    if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
    std::vector<std::uint8_t> bytes(wide.size() / 2 + 1);
    const std::int32_t n = HexToBytes(wide.data(), static_cast<std::uint32_t>(wide.size()), bytes.data(),
                                      static_cast<std::uint32_t>(bytes.size()));
    if (n >= 0) {
        std::u16string back(2 * static_cast<std::size_t>(n) + 1, u'\0');
        if (BytesToHexW(bytes.data(), static_cast<std::uint32_t>(n), back.data(),
                        static_cast<std::uint32_t>(back.size())) != 2 * n + 1)
            std::abort();
        for (std::size_t i = 0; i < static_cast<std::size_t>(2 * n); ++i) {
            char16_t c = wide[i];
            if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
            if (back[i] != c) std::abort();  // a round trip keeps the digits
        }
    }
    return 0;
}
