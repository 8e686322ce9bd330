/*
 * Computes MD2, MD4 and SHA-0 digests, in one call or piece by piece. Data goes through update,
 * which gathers it into blocks and hands the full ones to transform; finish sends the padding down
 * the same path and then writes out the state. The finished digest is kept, so a second finish
 * returns it again and later updates are ignored. MD4 and SHA-0 share the buffering and padding
 * helpers and differ there only in byte order, while MD2 has 16-byte blocks and a checksum of its
 * own.
 */
#include "host/crypto/legacy_digest.h"

#include <algorithm>
#include <cstring>

namespace host::crypto {

namespace {

// RFC 1319's permutation of 0..255 built from the digits of pi.
constexpr std::uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Evaluated at compile time by the assertion below. With 256 entries, having no repeat means that
// every byte value occurs, so a mistyped entry that duplicates another stops the build.
constexpr bool is_permutation_of_bytes() {
    bool seen[256] = {};
    for (std::uint8_t b : kPiSubst) {
        if (seen[b]) return false;
        seen[b] = true;
    }
    return true;
}
static_assert(is_permutation_of_bytes());

// `n` must be from 1 to 31, as a shift by 32 is undefined; the callers here use 3 to 30.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word by shifts, so the result depends neither on the host's byte order nor on
// alignment. The casts come before the shifts so that a top byte of 0x80 or more does not shift
// into a signed int's sign bit.
std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t load_be(const std::uint8_t* p) {
    return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
}

// Buffers input into 64-byte blocks for MD4 and SHA-0.
template <class Transform>
void feed(std::uint8_t (&buffer)[64], std::uint64_t& length, std::span<const std::uint8_t> data, Transform transform) {
    // The fill level of the buffer follows from the total length, so no separate counter is kept.
    // With 10 bytes held and 100 arriving, 54 complete a block and the other 46 are buffered; the
    // new length 110 gives 46 again.
    std::size_t used = length % 64;
    length += data.size();
    std::size_t i = 0;
    if (used) {
        std::size_t n = std::min<std::size_t>(64 - used, data.size());
        std::memcpy(buffer + used, data.data(), n);
        i = n;
        if (used + n < 64) return;
        transform(buffer);
    }
    // Full blocks are processed straight from the input without passing through the buffer.
    for (; i + 64 <= data.size(); i += 64) transform(data.data() + i);
    if (i < data.size()) std::memcpy(buffer, data.data() + i, data.size() - i);
}

// 0x80, zeros to 56 mod 64, the bit length in 8 bytes (little- or big-endian).
template <class Self>
void pad(Self& self, std::uint64_t length, bool big_endian) {
    // The longest case is `used` 56: 64 bytes of padding plus 8 of length make 72.
    std::uint8_t tail[72] = {0x80};
    std::size_t used = length % 64;
    // After 3 bytes, n is 53 and 3 + 53 + 8 fills one block. From 56 on the length no longer fits,
    // so the padding runs into a second block.
    std::size_t n = (used < 56 ? 56 : 120) - used;
    std::uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i) tail[n + i] = std::uint8_t(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    // `length` was passed by value, so the bit count covers the message alone although this update
    // advances the object's own counter.
    self.update(std::span<const std::uint8_t>(tail, n + 8));
}

}  // namespace

// --- MD2 ---

void Md2::transform(const std::uint8_t* block) {
    // The 48-byte state is the running digest, the block, and the XOR of the two; only the first
    // 16 bytes carry over to the next block.
    for (int i = 0; i < 16; ++i) {
        state_[16 + i] = block[i];
        state_[32 + i] = std::uint8_t(state_[i] ^ block[i]);
    }
    std::uint8_t t = 0;
    for (int round = 0; round < 18; ++round) {
        // `t` chains through all 48 bytes and on into the next round, so the order of this loop
        // matters.
        for (int k = 0; k < 48; ++k) t = state_[k] ^= kPiSubst[t];
        t = std::uint8_t(t + round);
    }
    // The checksum continues from its last byte of the previous block, which makes it depend on
    // block order.
    std::uint8_t l = checksum_[15];
    for (int i = 0; i < 16; ++i) l = checksum_[i] ^= kPiSubst[block[i] ^ l];
}

void Md2::update(std::span<const std::uint8_t> data) {
    if (finished_) return;
    for (std::uint8_t b : data) {
        buffer_[used_++] = b;
        if (used_ == 16) {
            transform(buffer_);
            used_ = 0;
        }
    }
}

Md2::Digest Md2::finish() {
    if (finished_) return digest_;
    // MD2 pads even when the data ends on a block boundary: 13 bytes held get three bytes of 3,
    // none held get sixteen of 16. This completes a block, so the buffer is empty afterwards.
    std::uint8_t n = std::uint8_t(16 - used_);
    std::uint8_t padding[16];
    std::memset(padding, n, n);
    update(std::span<const std::uint8_t>(padding, n));
    std::uint8_t checksum[16];
    // transform rewrites `checksum_` while it reads its block, so it is given a copy.
    std::memcpy(checksum, checksum_, 16);
    transform(checksum);
    std::memcpy(digest_.data(), state_, 16);
    finished_ = true;
    return digest_;
}

// --- MD4 ---

void Md4::transform(const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le(block + 4 * i);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = rotl(a + f(b, c, d) + x[i], s1[i % 4]);
        // The registers shift by one place per step. Sixteen steps bring each back to its own
        // place, so the next round starts aligned.
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
        // Reads the block by columns: words 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
        int k = (i % 4) * 4 + i / 4;
        std::uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5a827999u, s2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = rotl(a + h(b, c, d) + x[order3[i]] + 0x6ed9eba1u, s3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    // Adding the earlier state chains this block to the ones before it; the sums wrap modulo 2^32
    // by design.
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d;
}

void Md4::update(std::span<const std::uint8_t> data) {
    if (finished_) return;
    feed(buffer_, length_, data, [this](const std::uint8_t* p) { transform(p); });
}

Md4::Digest Md4::finish() {
    if (finished_) return digest_;
    pad(*this, length_, false);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest_[4 * i + j] = std::uint8_t(h_[i] >> (8 * j));
    // Set after the padding, because update does nothing once this is true.
    finished_ = true;
    return digest_;
}

// --- SHA-0 ---

void Sha0::transform(const std::uint8_t* block) {
    std::uint32_t w[80];
    // The first 16 words are the block in big-endian order; the other 64 are derived from them.
    for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];  // SHA-1 rotates this by 1
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) f = (b & c) | (~b & d), k = 0x5a827999u;
        else if (i < 40) f = b ^ c ^ d, k = 0x6ed9eba1u;
        else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdcu;
        else f = b ^ c ^ d, k = 0xca62c1d6u;
        std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d, d = c, c = rotl(b, 30), b = a, a = t;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
}

void Sha0::update(std::span<const std::uint8_t> data) {
    if (finished_) return;
    feed(buffer_, length_, data, [this](const std::uint8_t* p) { transform(p); });
}

Sha0::Digest Sha0::finish() {
    if (finished_) return digest_;
    pad(*this, length_, true);
    // Most significant byte first, the reverse of MD4: 0x01020304 is written as 01 02 03 04.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) digest_[4 * i + j] = std::uint8_t(h_[i] >> (24 - 8 * j));
    finished_ = true;
    return digest_;
}

// One-call form; the local object means that calls share no state.
Md2::Digest md2(std::span<const std::uint8_t> data) {
    Md2 d;
    d.update(data);
    return d.finish();
}
Md4::Digest md4(std::span<const std::uint8_t> data) {
    Md4 d;
    d.update(data);
    return d.finish();
}
Sha0::Digest sha0(std::span<const std::uint8_t> data) {
    Sha0 d;
    d.update(data);
    return d.finish();
}

}  // namespace host::crypto
