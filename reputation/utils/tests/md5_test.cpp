/*
 * Checks the MD5 class against known digests. The helpers feed one buffer through Update and
 * Finish and turn the 16 digest bytes into lower-case hex, so the tests compare plain text. Finish
 * has to run before the digest is read. Further tests vary the alignment and the splitting of one
 * 128-byte input, and call Update once the digest is fixed.
 */
#include <cstring>
#include <string>

#include "reputation/utils/md5.h"

namespace md5_test {

std::string hex(const Rvn::CMD5& md5) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) out += {digits[md5.Digest()[i] >> 4], digits[md5.Digest()[i] & 15]};
    return out;
}

std::string digest(const void* p, std::size_t n) {
    Rvn::CMD5 md5;
    md5.Update(p, static_cast<std::uint32_t>(n));
    md5.Finish();
    return hex(md5);
}

TEST(RvnMd5, MatchesRfc1321TestSuite) {
    std::string digits;
    // Eighty characters, so this input runs past one 64-byte MD5 block.
    for (int i = 0; i < 8; ++i) digits += "1234567890";
    const struct {
        std::string input, expected;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {digits, "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) EXPECT_EQ(digest(c.input.data(), c.input.size()), c.expected) << c.input.substr(0, 30);
}

// Aligned, unaligned, partial and piecewise input all give the same digest.
TEST(RvnMd5, InPlaceAndBufferedPathsAgree) {
    const std::string expected = "37eff01866ba3f538421b30b7cbefcac";
    alignas(8) std::uint8_t storage[129 + 8];
    std::uint8_t* aligned = storage;
    for (int i = 0; i < 128; ++i) aligned[i] = std::uint8_t(i % 251);
    EXPECT_EQ(digest(aligned, 128), expected);

    std::uint8_t* unaligned = storage + 1;
    std::memmove(unaligned, aligned, 128);
    EXPECT_EQ(digest(unaligned, 128), expected);
    std::memmove(aligned, unaligned, 128);

    // Splits around a block edge: 1 and 63 leave the first block part filled, 64 ends it exactly,
    // and 100 fills it and leaves 36 bytes waiting.
    for (std::uint32_t first : {1u, 63u, 64u, 100u}) {
        Rvn::CMD5 md5;
        md5.Update(aligned, first);
        md5.Update(aligned + first, 128 - first);
        md5.Finish();
        EXPECT_EQ(hex(md5), expected) << "split at " << first;
    }
}

TEST(RvnMd5, UpdateAfterFinishLeavesTheDigest) {
    Rvn::CMD5 md5;
    md5.Update("abc", 3);
    md5.Finish();
    EXPECT_TRUE(md5.finished());
    // Text fed after Finish must not count, and a second Finish must not pad again, so the digest
    // stays that of "abc".
    md5.Update("more", 4);
    md5.Finish();
    EXPECT_EQ(hex(md5), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace md5_test
