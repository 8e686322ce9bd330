#include "platform/core/scrambler.h"

#include <memory>
#include <utility>

namespace Keelbase {

void CStreamScrambler::Init(const void* key, std::int32_t key_length, std::int32_t passes) {
    const auto* k = static_cast<const std::uint8_t*>(key);
    std::size_t n = key_length > 0 ? std::size_t(key_length) : 0;
    if (!k || n == 0) {
        auto d = scrambler_keys::default_key();
        k = reinterpret_cast<const std::uint8_t*>(d.data());
        n = d.size();
    }
    for (int i = 0; i < 256; ++i) ks_.s[i] = std::uint8_t(i);
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        j = std::uint8_t(j + ks_.s[i] + k[i % n]);
        std::swap(ks_.s[i], ks_.s[j]);
    }
    ks_.i = ks_.j = 0;
    ks_.initialised = true;
    passes_ = passes < 2 ? 1 : passes;
    feedback_ = next();
}

std::uint8_t CStreamScrambler::next() {
    if (!ks_.initialised) return 0;
    ks_.i = std::uint8_t(ks_.i + 1);
    ks_.j = std::uint8_t(ks_.j + ks_.s[ks_.i]);
    std::swap(ks_.s[ks_.i], ks_.s[ks_.j]);
    return ks_.s[std::uint8_t(ks_.s[ks_.i] + ks_.s[ks_.j])];
}

bool CStreamScrambler::Scramble(const void* input, void* output, std::uint32_t length) {
    if (!input || !output || length == 0) return false;
    const auto* in = static_cast<const std::uint8_t*>(input);
    auto* out = static_cast<std::uint8_t*>(output);
    for (std::uint32_t n = 0; n < length; ++n) {
        feedback_ ^= in[n];
        std::uint8_t k1 = next();
        std::uint8_t k2 = next();
        std::uint8_t x = std::uint8_t((k1 ^ feedback_) + k2);
        for (std::int32_t p = 1; p < passes_; ++p) {
            std::uint8_t d = next();
            std::uint8_t e = next();
            x = std::uint8_t((x ^ d) + e);
        }
        out[n] = x;
    }
    return true;
}

bool CStreamScrambler::Descramble(const void* input, void* output, std::uint32_t length) {
    if (!input || !output || length == 0) return false;
    const auto* in = static_cast<const std::uint8_t*>(input);
    auto* out = static_cast<std::uint8_t*>(output);
    // The keystream bytes of one input byte, drawn in the order Scramble draws them.
    constexpr std::int32_t kStackPasses = 16;
    std::uint8_t stack_extra[2 * kStackPasses];
    std::uint8_t* extra = stack_extra;
    std::unique_ptr<std::uint8_t[]> heap_extra;
    if (passes_ > kStackPasses) {
        heap_extra.reset(new std::uint8_t[2 * std::size_t(passes_)]);
        extra = heap_extra.get();
    }
    for (std::uint32_t n = 0; n < length; ++n) {
        std::uint8_t k1 = next();
        std::uint8_t k2 = next();
        for (std::int32_t p = 1; p < passes_; ++p) {
            extra[2 * p] = next();
            extra[2 * p + 1] = next();
        }
        std::uint8_t x = in[n];
        for (std::int32_t p = passes_ - 1; p >= 1; --p) x = std::uint8_t(std::uint8_t(x - extra[2 * p + 1]) ^ extra[2 * p]);
        std::uint8_t p = std::uint8_t(k1 ^ feedback_ ^ std::uint8_t(x - k2));
        feedback_ ^= p;
        out[n] = p;
    }
    return true;
}

}  // namespace Keelbase
