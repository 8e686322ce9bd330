/*
 * Checks Keelbase's MD5 against known digests, through both the one-call form and the init,
 * update, final sequence. The helpers build a repeatable message and turn a 16-byte digest into
 * lowercase hex, so results compare as strings with the tables. The 1000-byte pattern links two
 * tests: its digest from a single call is also what the piecewise updates must reach. The
 * remaining tests pin the return codes, 0 for success and -1 for a refusal or a mismatch.
 */
#include "platform/core/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace md5_test {

std::string hex(const std::uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::vector<std::uint8_t> pattern(size_t n) {
    std::vector<std::uint8_t> v(n);
    // The cast wraps modulo 256: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 7);
    return v;
}

std::string digest_of(const void* data, std::uint32_t n) {
    std::uint8_t out[16];
    EXPECT_EQ(Keelbase::md5_digest(data, n, out, sizeof out), 0);
    return hex(out, 16);
}

}  // namespace md5_test

TEST(Md5, Rfc1321Vectors) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_test::digest_of(c.text, std::uint32_t(std::strlen(c.text))), c.digest) << c.text;
}

// The trailer spills into a second block from 56 bytes on.
TEST(Md5, BlockBoundaries) {
    // With one 0x80 byte and an 8-byte length added, 55 bytes fill a 64-byte block exactly, while
    // 56 would need 65.
    struct Case {
        size_t n;
        const char* digest;
    } cases[] = {
        {55, "8d24280288a696559fd8d5aa1b6d8c6e"}, {56, "ef2c72b7254c92459e498eddd4ace573"},
        {63, "c4c8c6d513f4e1604eb18508a1769364"}, {64, "a2fcb39a253b9b785b1f97518fa37683"},
        {65, "e49fe82d0bb12967a196c85de313e446"}, {1000, "de809ff794e91b68f9e91a2b7030bcb0"},
    };
    for (const auto& c : cases) {
        auto data = md5_test::pattern(c.n);
        EXPECT_EQ(md5_test::digest_of(data.data(), std::uint32_t(c.n)), c.digest) << c.n;
    }
}

TEST(Md5, UpdateInPiecesEqualsOneCall) {
    auto data = md5_test::pattern(1000);
    // The steps fall below, on and above the 64-byte block. A step of 65 leaves a last piece of 25
    // bytes, which the min below cuts to size.
    for (size_t step : {1u, 3u, 63u, 64u, 65u, 200u}) {
        Keelbase::md5_context ctx;
        Keelbase::md5_init(&ctx);
        for (size_t off = 0; off < data.size(); off += step)
            Keelbase::md5_update(&ctx, data.data() + off, std::uint32_t(std::min(step, data.size() - off)));
        Keelbase::md5_final(&ctx);
        EXPECT_EQ(md5_test::hex(ctx.digest, 16), "de809ff794e91b68f9e91a2b7030bcb0") << step;
    }
}

TEST(Md5, RefusesBadArgumentsAndLeavesOutputAlone) {
    // One byte larger than a digest, so the call that passes 17 describes real space and the final
    // loop also covers the byte past the digest.
    std::uint8_t out[17];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(Keelbase::md5_digest("abc", 0, out, 16), -1);  // empty message is refused
    EXPECT_EQ(Keelbase::md5_digest(nullptr, 3, out, 16), -1);
    EXPECT_EQ(Keelbase::md5_digest("abc", 3, nullptr, 16), -1);
    EXPECT_EQ(Keelbase::md5_digest("abc", 3, out, 15), -1);
    EXPECT_EQ(Keelbase::md5_digest("abc", 3, out, 17), -1);
    for (auto b : out) EXPECT_EQ(b, 0xAA);
}

TEST(Md5, Verify) {
    std::uint8_t d[16];
    ASSERT_EQ(Keelbase::md5_digest("abc", 3, d, 16), 0);
    EXPECT_EQ(Keelbase::md5_verify("abc", 3, d, 16), 0);
    EXPECT_EQ(Keelbase::md5_verify("abc", 3, d, 15), -1);
    EXPECT_EQ(Keelbase::md5_verify("abc", 0, d, 16), -1);
    EXPECT_EQ(Keelbase::md5_verify("abc", 3, nullptr, 16), -1);
    // A single flipped bit, 0xb0 to 0xb1 in byte 7, must be enough to fail the comparison.
    d[7] ^= 1;
    EXPECT_EQ(Keelbase::md5_verify("abc", 3, d, 16), -1);
}
