#include <algorithm>

#include "reputation/utils/obfuscated.h"

namespace obfuscated_test {

bool holds(const std::vector<std::uint8_t>& hay, const std::u16string& text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    // Searches byte by byte, so the text is found at odd offsets as well. The terminator is left
    // out of the search.
    return std::search(hay.begin(), hay.end(), p, p + text.size() * 2) != hay.end();
}

TEST(RvnObfuscated, TextIsScrambledAndComesBack) {
    const std::u16string secret = u"client-password-0123456789";
    Rvn::CObfuscatedWString s;
    ASSERT_TRUE(s.AssignText(secret));
    // Two bytes per character plus a two-byte terminator: 26 characters give 54 bytes.
    EXPECT_EQ(s.scrambled().size(), secret.size() * 2 + 2);
    EXPECT_FALSE(holds(s.scrambled(), secret)) << "the plain text stands in memory";
    EXPECT_EQ(s.Text(), secret);
    EXPECT_FALSE(s.IsEmpty());
}

TEST(RvnObfuscated, SameTextTwiceScramblesDifferently) {
    const std::u16string id = u"machine-identifier";
    Rvn::CObfuscatedWString s;
    ASSERT_TRUE(s.AssignText(id));
    // A copy, because the next assignment changes the object's bytes.
    const auto first = s.scrambled();
    ASSERT_TRUE(s.AssignText(id));
    EXPECT_NE(s.scrambled(), first);
    EXPECT_EQ(s.Text(), id);

    // Two fresh objects agree: the keystream depends only on what was assigned.
    Rvn::CObfuscatedWString a, b;
    a.AssignText(id);
    b.AssignText(id);
    EXPECT_EQ(a.scrambled(), b.scrambled());
}

TEST(RvnObfuscated, EmptyValues) {
    Rvn::CObfuscatedWString s;
    EXPECT_TRUE(s.IsEmpty());  // nothing assigned
    ASSERT_TRUE(s.AssignText(u""));
    EXPECT_EQ(s.scrambled().size(), 2u);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.Text(), u"");

    Rvn::CObfuscated bytes;
    ASSERT_TRUE(bytes.Assign("", 0));
    EXPECT_TRUE(bytes.IsEmpty());
    const std::uint8_t two[] = {0, 7};  // two bytes, first zero: the stored form of an empty wide text
    ASSERT_TRUE(bytes.Assign(two, 2));
    EXPECT_TRUE(bytes.IsEmpty());
    // A single zero byte is real content: it is too short to be a wide terminator.
    const std::uint8_t one[] = {0};
    ASSERT_TRUE(bytes.Assign(one, 1));
    EXPECT_FALSE(bytes.IsEmpty());
}

}  // namespace obfuscated_test
