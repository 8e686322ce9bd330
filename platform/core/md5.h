// MD5 (RFC 1321). Used only to notice damage in values this program wrote itself
// (scrambled registry values and ini entries); it protects nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Keelbase {

struct md5_context {
    std::uint32_t count_low;   // message bits so far, low word
    std::uint32_t count_high;  // carry of the bit count
    std::uint32_t state[4];
    std::uint8_t block[64];    // the current, incomplete block
    std::uint8_t digest[16];   // written by md5_final
};
static_assert(sizeof(md5_context) == 104);
static_assert(offsetof(md5_context, state) == 8);
static_assert(offsetof(md5_context, block) == 24);
static_assert(offsetof(md5_context, digest) == 88);

void md5_init(md5_context* ctx);
void md5_update(md5_context* ctx, const void* data, std::uint32_t length);
void md5_final(md5_context* ctx);
// Compresses one 64-byte block into the state.
void md5_transform(std::uint32_t state[4], const std::uint8_t block[64]);

// 0 and the digest in out; -1 for a null or empty input or an out_size other than 16
// (out is then left untouched).
std::int32_t md5_digest(const void* data, std::uint32_t length, void* out, std::uint32_t out_size);
// 0 when the digest of data equals expected; -1 otherwise, bad arguments included.
std::int32_t md5_verify(const void* data, std::uint32_t length, const void* expected,
                        std::uint32_t expected_size);

}  // namespace Keelbase
