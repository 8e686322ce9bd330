/*
 * Computes and checks MD5 digests, in one call or piece by piece. The piecewise path keeps its
 * state in a context: md5_init comes first, md5_update takes the data in pieces of any size, and
 * md5_final pads the message and writes the digest. md5_update holds back a partial block in the
 * context and passes full 64-byte blocks to md5_transform.
 */
#include "platform/core/md5.h"

#include <cstring>

namespace Keelbase {
namespace {

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must be 1 to 31, since at 0 the right shift would be by 32, which is undefined for a 32-bit
// value; kShift stays within 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word byte by byte, so the host's byte order and alignment do not matter: 01 02 03 04
// gives 0x04030201.
inline std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline void store_le(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

}  // namespace

void md5_transform(std::uint32_t state[4], const std::uint8_t block[64]) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // 5, 3 and 7 share no factor with 16, so each group of 16 steps uses every message
            // word once; here i = 16, 17, 18 picks words 1, 6, 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        std::uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_init(md5_context* ctx) {
    ctx->count_low = 0;
    ctx->count_high = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md5_update(md5_context* ctx, const void* data, std::uint32_t length) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    // The offset into the block comes from the old count, so it must be read before the count is
    // raised.
    std::uint32_t used = (ctx->count_low >> 3) & 63;
    std::uint32_t bits_low = length << 3;
    ctx->count_low += bits_low;
    // A sum smaller than what was added has wrapped and carries into the high word. The next line
    // adds the top three bits of length, which the shift by 3 dropped.
    if (ctx->count_low < bits_low) ++ctx->count_high;
    ctx->count_high += length >> 29;

    std::uint32_t room = 64 - used;
    std::uint32_t i = 0;
    if (length >= room) {
        std::memcpy(ctx->block + used, in, room);
        md5_transform(ctx->state, ctx->block);
        // With 10 bytes held and a length of 100, 54 bytes fill the block; the 46 left are too few
        // for another and are kept at offset 0.
        for (i = room; i + 63 < length; i += 64) md5_transform(ctx->state, in + i);
        used = 0;
    }
    if (length > i) std::memcpy(ctx->block + used, in + i, length - i);
}

void md5_final(md5_context* ctx) {
    std::uint8_t bits[8];
    // The bit count is saved first, because the padding goes through md5_update and raises it.
    store_le(bits, ctx->count_low);
    store_le(bits + 4, ctx->count_high);
    std::uint32_t used = (ctx->count_low >> 3) & 63;
    // Pads to 56 bytes modulo 64 so that the 8 count bytes end a block: 3 used gives 53, while 60
    // used gives 60 and runs into a second block. The result is 1 to 64, so the 0x80 byte is
    // always added.
    std::uint32_t pad = used < 56 ? 56 - used : 120 - used;
    static const std::uint8_t padding[64] = {0x80};
    md5_update(ctx, padding, pad);
    md5_update(ctx, bits, 8);
    for (int i = 0; i < 4; ++i) store_le(ctx->digest + 4 * i, ctx->state[i]);
}

std::int32_t md5_digest(const void* data, std::uint32_t length, void* out, std::uint32_t out_size) {
    if (!data || length == 0 || !out || out_size != 16) return -1;
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, length);
    md5_final(&ctx);
    std::memcpy(out, ctx.digest, 16);
    return 0;
}

std::int32_t md5_verify(const void* data, std::uint32_t length, const void* expected,
                        std::uint32_t expected_size) {
    if (!expected || expected_size != 16) return -1;
    std::uint8_t digest[16];
    if (md5_digest(data, length, digest, sizeof digest) != 0) return -1;
    return std::memcmp(digest, expected, 16) == 0 ? 0 : -1;
}

}  // namespace Keelbase
