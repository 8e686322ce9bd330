/*
 * Checks the Md2, Md4 and Sha0 classes against known digests. The check template gives each
 * message to two fresh objects, one fed whole and one in growing pieces, and compares both results
 * as hex text. A last test covers what happens to an object after finish, which must keep
 * returning the same digest.
 */
#include <string>

#include "host/crypto/legacy_digest.h"

namespace legacy_digest_test {

// The span borrows the string's memory. The temporary from substr in check is still fine, because
// it lives until the update call returns.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& d) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The high half of the byte comes first, so 0xda becomes "da".
    for (auto b : d) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
std::string digits80() {
    std::string s;
    for (int i = 0; i < 8; ++i) s += "1234567890";
    return s;
}

struct Vector {
    std::string input, expected;
};

// The digest of one message, fed whole and then in uneven pieces (1, 2, 3, ... bytes),
// so the block buffering is crossed at every offset.
template <class D>
void check(const std::vector<Vector>& vectors) {
    for (const auto& v : vectors) {
        D whole;
        whole.update(bytes(v.input));
        EXPECT_EQ(hex(whole.finish()), v.expected) << "input \"" << v.input.substr(0, 40) << "\"";
        D pieces;
        std::size_t at = 0;
        // The 14 bytes of "message digest" go in as 1, 2, 3, 4 and 4, the last piece being cut to
        // what is left. For an empty input the loop does not run, so finish is called without any
        // update.
        for (std::size_t n = 1; at < v.input.size(); ++n) {
            std::size_t take = std::min(n, v.input.size() - at);
            pieces.update(bytes(v.input.substr(at, take)));
            at += take;
        }
        EXPECT_EQ(hex(pieces.finish()), v.expected) << "in pieces, \"" << v.input.substr(0, 40) << "\"";
    }
}

TEST(HostLegacyDigest, Md2MatchesRfc1319TestSuite) {
    check<host::crypto::Md2>({
        {"", "8350e5a3e24c153df2275c9f80692773"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
        {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
        {kAlnum, "da33def2a42df13975352846c30338cd"},
        {digits80(), "d5976f79d83d3a0dc9806c3c66f3efd8"},
    });
}

TEST(HostLegacyDigest, Md4MatchesRfc1320TestSuite) {
    check<host::crypto::Md4>({
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {kAlnum, "043f8582f241db351ce627e153e7f0e4"},
        {digits80(), "e33b4ddc9c38f2199c3e7b164fcc0536"},
    });
}

TEST(HostLegacyDigest, Sha0MatchesFips180Vectors) {
    // The 56-byte message leaves no room in its 64-byte block for the padding byte and the 8-byte
    // length, so a second block is needed. The million bytes, fed in pieces, reach pieces of 1413
    // bytes, each spanning many blocks.
    check<host::crypto::Sha0>({
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    });
}

TEST(HostLegacyDigest, FinishIsFinal) {
    host::crypto::Md4 md4;
    md4.update(bytes("abc"));
    auto first = md4.finish();
    // Data given after finish must be ignored, not hashed and not an error.
    md4.update(bytes("more"));
    EXPECT_EQ(md4.finish(), first);
    // The one-shot function has to agree with the class.
    EXPECT_EQ(host::crypto::md4(bytes("abc")), first);

    host::crypto::Md2 md2;
    md2.update(bytes("abc"));
    auto first2 = md2.finish();
    md2.update(bytes("more"));
    EXPECT_EQ(md2.finish(), first2);

    host::crypto::Sha0 sha0;
    sha0.update(bytes("abc"));
    auto first0 = sha0.finish();
    sha0.update(bytes("more"));
    EXPECT_EQ(sha0.finish(), first0);
}

}  // namespace legacy_digest_test
