// Digests that OpenSSL 3 no longer offers by default (MD2, MD4; SHA-0 never), written
// here so that old signatures and hash lists can still be checked: MD2 (RFC 1319),
// MD4 (RFC 1320) and SHA-0 (FIPS 180, SHA-1 without the rotation in its message
// schedule). Weak digests: for reading what others made, never for new protection.
//
// Each object digests one message: update as often as needed, then finish once;
// update after finish is ignored and finish again answers the same digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace host::crypto {

class Md2 {
public:
    static constexpr std::size_t digest_size = 16;
    using Digest = std::array<std::uint8_t, digest_size>;
    void update(std::span<const std::uint8_t> data);
    Digest finish();

private:
    void transform(const std::uint8_t* block);
    std::uint8_t state_[48] = {};
    std::uint8_t checksum_[16] = {};
    std::uint8_t buffer_[16] = {};
    std::size_t used_ = 0;
    bool finished_ = false;
    Digest digest_{};
};

// MD4 and SHA-0 share the 64-byte block and length padding of their family.
class Md4 {
public:
    static constexpr std::size_t digest_size = 16;
    using Digest = std::array<std::uint8_t, digest_size>;
    void update(std::span<const std::uint8_t> data);
    Digest finish();

private:
    void transform(const std::uint8_t* block);
    std::uint32_t h_[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::uint8_t buffer_[64] = {};
    std::uint64_t length_ = 0;  // bytes
    bool finished_ = false;
    Digest digest_{};
};

class Sha0 {
public:
    static constexpr std::size_t digest_size = 20;
    using Digest = std::array<std::uint8_t, digest_size>;
    void update(std::span<const std::uint8_t> data);
    Digest finish();

private:
    void transform(const std::uint8_t* block);
    std::uint32_t h_[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
    std::uint8_t buffer_[64] = {};
    std::uint64_t length_ = 0;  // bytes
    bool finished_ = false;
    Digest digest_{};
};

// One-shot forms.
Md2::Digest md2(std::span<const std::uint8_t> data);
Md4::Digest md4(std::span<const std::uint8_t> data);
Sha0::Digest sha0(std::span<const std::uint8_t> data);

}  // namespace host::crypto
