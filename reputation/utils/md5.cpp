#include "reputation/utils/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Rvn {

namespace {

constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Words read in place from a caller's bytes.
using aliased_u32 = std::uint32_t __attribute__((may_alias));

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

CMD5::CMD5() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

void CMD5::transform_aligned(const std::uint32_t __attribute__((may_alias))* x) {
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int k;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d), k = i; break;
        case 1: f = (d & b) | (~d & c), k = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d, k = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d), k = (7 * i) % 16; break;
        }
        const std::uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + x[k], kShift[i / 16][i % 4]);
        a = t;
    }
    state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
}

void CMD5::transform(const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t* p = block + 4 * i;
        x[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    }
    transform_aligned(x);
}

void CMD5::Update(const void* bytes, std::uint32_t length) {
    if (finished_ || length == 0) return;
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t used = (bits_low_ >> 3) & 63;
    const std::uint32_t low = bits_low_ + (length << 3);
    if (low < bits_low_) ++bits_high_;
    bits_low_ = low;
    bits_high_ += length >> 29;

    // Whole aligned blocks go straight from the input (the words are read as they lie,
    // which is the little-endian order MD5 wants on this machine).
    if constexpr (std::endian::native == std::endian::little) {
        if (used == 0 && length % 64 == 0 && reinterpret_cast<std::uintptr_t>(in) % 4 == 0) {
            for (std::uint32_t i = 0; i < length; i += 64) transform_aligned(reinterpret_cast<const aliased_u32*>(in + i));
            return;
        }
    }
    while (length > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(64 - used, length);
        std::memcpy(buffer_ + used, in, n);
        used += n, in += n, length -= n;
        if (used == 64) {
            transform(buffer_);
            used = 0;
        }
    }
}

void CMD5::Finish() {
    if (finished_) return;
    std::uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = std::uint8_t(bits_low_ >> (8 * i));
        length[4 + i] = std::uint8_t(bits_high_ >> (8 * i));
    }
    const std::uint32_t used = (bits_low_ >> 3) & 63;
    static const std::uint8_t kPadding[64] = {0x80};
    Update(kPadding, used < 56 ? 56 - used : 120 - used);
    Update(length, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest_[4 * i + j] = std::uint8_t(state_[i] >> (8 * j));
    finished_ = 1;
}

}  // namespace Rvn
