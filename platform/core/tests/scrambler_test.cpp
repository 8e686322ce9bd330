/*
 * Pins down the behaviour of Keelbase::CStreamScrambler, a keyed byte scrambler that keeps the
 * length of its input and can run several passes. An object is set up with Init and then carries
 * its state from one call to the next, so the helpers build a new one for each message.
 * Descrambling needs the same key and pass count as scrambling did.
 */
#include "platform/core/scrambler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scrambler_test {

using Bytes = std::vector<std::uint8_t>;

// The values wrap at 256: 5, 18, 31 and so on, with index 20 giving 265 - 256 = 9. As 13 is odd,
// 256 values pass before the sequence repeats.
Bytes pattern(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 13 + 5);
    return v;
}

Bytes scramble(std::string_view key, const Bytes& in, int passes = 1, bool null_key = false) {
    Keelbase::CStreamScrambler s;
    // With null_key set, the pointer is null but the length stays that of key, so the test covers
    // a null key with a positive length.
    s.Init(null_key ? nullptr : key.data(), std::int32_t(key.size()), passes);
    Bytes out(in.size());
    EXPECT_TRUE(s.Scramble(in.data(), out.data(), std::uint32_t(in.size())));
    return out;
}

Bytes descramble(std::string_view key, const Bytes& in, int passes = 1) {
    Keelbase::CStreamScrambler s;
    s.Init(key.data(), std::int32_t(key.size()), passes);
    Bytes out(in.size());
    EXPECT_TRUE(s.Descramble(in.data(), out.data(), std::uint32_t(in.size())));
    return out;
}

std::string hex(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace scrambler_test

using scrambler_test::Bytes;

// Pins the stored format: values already written must stay readable.
TEST(StreamScrambler, KnownOutput) {
    using namespace scrambler_test;
    EXPECT_EQ(hex(scramble("Key", bytes("Plaintext"))), "9b0d4c54f254585a3d");
    EXPECT_EQ(hex(scramble("Key", bytes("Plaintext"), 3)), "af1e05c3a324a76a3f");
    EXPECT_EQ(hex(descramble("Key", scramble("Key", bytes("Plaintext"), 3), 3)), hex(bytes("Plaintext")));
}

TEST(StreamScrambler, RoundTrip) {
    using namespace scrambler_test;
    const std::string long_key = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
    for (std::string_view key : {std::string_view("k"), std::string_view(long_key)})
        for (size_t n : {1u, 2u, 1000u})
            for (int passes : {1, 2, 5, 40}) {
                Bytes in = pattern(n);
                Bytes s = scramble(key, in, passes);
                EXPECT_EQ(descramble(key, s, passes), in) << key << " " << n << " " << passes;
                // Very short outputs could equal their input by chance, so the difference is only
                // demanded from 16 bytes up.
                if (n >= 16) {
                    EXPECT_NE(s, in);
                }
            }
}

TEST(StreamScrambler, MissingKeyMeansTheDefaultKey) {
    using namespace scrambler_test;
    Bytes in = pattern(64);
    Bytes by_default = scramble(Keelbase::scrambler_keys::default_key(), in);
    EXPECT_EQ(scramble("ignored", in, 1, /*null_key=*/true), by_default);
    EXPECT_EQ(scramble("", in), by_default);
    Keelbase::CStreamScrambler s;
    // A negative length counts as no key even though the pointer is valid, so "x" has no influence
    // on the output.
    s.Init("x", -5, 1);
    Bytes out(in.size());
    ASSERT_TRUE(s.Scramble(in.data(), out.data(), std::uint32_t(in.size())));
    EXPECT_EQ(out, by_default);
}

TEST(StreamScrambler, KeysAreDistinctGuidTexts) {
    using Keelbase::scrambler_keys::default_key;
    using Keelbase::scrambler_keys::ini;
    using Keelbase::scrambler_keys::registry;
    for (auto k : {registry(), ini(), default_key()}) {
        // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
        ASSERT_EQ(k.size(), 38u);
        EXPECT_EQ(k.front(), '{');
        EXPECT_EQ(k.back(), '}');
    }
    EXPECT_NE(registry(), ini());
    EXPECT_NE(registry(), default_key());
    EXPECT_NE(ini(), default_key());
}

TEST(StreamScrambler, OneChangedByteChangesEveryLaterByte) {
    using namespace scrambler_test;
    Bytes a = pattern(100), b = a;
    // Both inputs agree up to index 39. The outputs must agree there too, then differ from index
    // 40 on, because each byte feeds into the scrambling of those after it.
    b[40] ^= 0x10;
    Bytes sa = scramble("key", a), sb = scramble("key", b);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(sa[i], sb[i]) << i;
    for (size_t i = 40; i < 100; ++i) EXPECT_NE(sa[i], sb[i]) << i;
}

TEST(StreamScrambler, PassCountBelowTwoIsOne) {
    using namespace scrambler_test;
    Bytes in = pattern(50);
    Bytes one = scramble("key", in, 1);
    EXPECT_EQ(scramble("key", in, 0), one);
    EXPECT_EQ(scramble("key", in, -3), one);
    // Two passes must differ from one, which shows that only counts below two are raised to one.
    EXPECT_NE(scramble("key", in, 2), one);
}

TEST(StreamScrambler, CallsOnOneObjectJoin) {
    using namespace scrambler_test;
    Bytes a = pattern(7), b = pattern(30);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    Keelbase::CStreamScrambler s;
    s.Init("key", 3, 2);
    Bytes out(joined.size());
    ASSERT_TRUE(s.Scramble(a.data(), out.data(), std::uint32_t(a.size())));
    // Continues where the first call stopped: 7 and 30 bytes must give the same output as 37 bytes
    // in one call. Calling Init between the two would start the stream afresh.
    ASSERT_TRUE(s.Scramble(b.data(), out.data() + a.size(), std::uint32_t(b.size())));
    EXPECT_EQ(out, scramble("key", joined, 2));
    // In place works too.
    Bytes in_place = joined;
    // Descrambling needs a newly initialised object, since s has already moved 37 bytes along its
    // stream. Source and destination are the same buffer here, so a byte has to be read before it
    // is overwritten.
    Keelbase::CStreamScrambler t;
    t.Init("key", 3, 2);
    ASSERT_TRUE(t.Descramble(out.data(), out.data(), std::uint32_t(out.size())));
    EXPECT_EQ(out, in_place);
}

TEST(StreamScrambler, RefusesNullBuffersAndZeroLength) {
    Keelbase::CStreamScrambler s;
    s.Init("key", 3, 1);
    // The nines show that a refused call leaves the output buffer untouched.
    std::uint8_t in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
    EXPECT_FALSE(s.Scramble(nullptr, out, 4));
    EXPECT_FALSE(s.Scramble(in, nullptr, 4));
    EXPECT_FALSE(s.Scramble(in, out, 0));
    EXPECT_FALSE(s.Descramble(nullptr, out, 4));
    EXPECT_FALSE(s.Descramble(in, out, 0));
    for (auto b : out) EXPECT_EQ(b, 9);
}
