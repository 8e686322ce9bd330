// The reputation module's own MD5 (RFC 1321), for 16-byte digests of texts without the
// signature verifier's digest objects.
#pragma once

#include <cstdint>

namespace Rvn {

class CMD5 {
public:
    CMD5();
    virtual ~CMD5() = default;

    // Ignored once finished.
    void Update(const void* bytes, std::uint32_t length);
    // Pads, produces the digest and marks the object finished.
    void Finish();

    const std::uint8_t* Digest() const { return digest_; }
    bool finished() const { return finished_ != 0; }

private:
    void transform(const std::uint8_t* block);
    void transform_aligned(const std::uint32_t __attribute__((may_alias))* words);

    std::uint32_t state_[4];
    std::uint32_t bits_low_ = 0, bits_high_ = 0;
    std::uint8_t buffer_[64] = {};
    std::uint8_t digest_[16] = {};
    std::uint8_t finished_ = 0;
};

}  // namespace Rvn
