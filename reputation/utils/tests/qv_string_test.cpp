#include <memory>

#include "reputation/utils/qv_string.h"

namespace qv_string_test {

template <class... Args>
Rvn::CQvStringVa formatted(const char* fmt, const Args&... args) {
    auto packed = host::text::make_format_args(args...);
    return Rvn::CQvStringVa(fmt, packed);
}

TEST(RvnQvString, FormatGrowsUntilTheTextFits) {
    const std::string s99(99, 'x'), s100(100, 'y'), s1000(1000, 'z');
    {
        auto s = formatted("%s", s99.c_str());
        EXPECT_EQ(s.capacity(), 100u);  // the first buffer holds 99 characters and the zero
        EXPECT_EQ(s.length(), 99u);
        EXPECT_EQ(std::string(s.c_str()), s99);
    }
    {
        auto s = formatted("%s", s100.c_str());
        EXPECT_EQ(s.capacity(), 201u);
        EXPECT_EQ(std::string(s.c_str()), s100);
    }
    {
        auto s = formatted("<%s>", s1000.c_str());
        EXPECT_EQ(s.length(), 1002u);
        EXPECT_EQ(std::string(s.c_str()), "<" + s1000 + ">");
    }
}

TEST(RvnQvString, FormatFollowsWindowsRules) {
    auto s = formatted("%lu|%hs|%ls|%I64u|%p", -1, "narrow", u"wide \u00e9", std::uint64_t(1) << 40,
                       reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(std::string(s.c_str()), "4294967295|narrow|wide \xc3\xa9|1099511627776|0000000000001234");
}

TEST(RvnQvString, FormatTooLargeToFitThrows) {
    // 70,000,000 characters: the buffer doubles (100, 201, 403, ...) until the next
    // request (about 52 million bytes) is beyond what Reserve allows.
    try {
        formatted("%70000000d", 1);
        FAIL() << "no exception";
    } catch (const Rvn::CQvOutOfMemoryException& e) {
        EXPECT_EQ(e.line, 189);
        EXPECT_STREQ(e.source, "QvString");
        EXPECT_STREQ(e.category, "OutOfMemory");
        EXPECT_EQ(e.code, 0);
        EXPECT_STREQ(e.message, "");
    }
}

TEST(RvnQvString, ReserveNeverShrinksAndRefusesOverflow) {
    Rvn::CQvString s;
    s.Reserve(10, 0);
    EXPECT_EQ(s.capacity(), 10u);
    s.Reserve(5, 0);
    EXPECT_EQ(s.capacity(), 10u);

    auto kept = formatted("%s", "keep me");
    kept.Reserve(500, 4);
    EXPECT_EQ(kept.capacity(), 500u);
    EXPECT_EQ(kept.length(), 4u);
    EXPECT_EQ(std::string(kept.c_str(), 4), "keep");

    try {
        s.Reserve(42949673u, 0);  // times 100 does not fit 32 bits
        FAIL() << "no exception";
    } catch (const Rvn::CQvException& e) {
        EXPECT_EQ(e.line, 189);
        EXPECT_STREQ(e.category, "OutOfMemory");
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(s.capacity(), 10u);
    s.Reserve(42949672u, 0);  // the largest request the bound allows
    EXPECT_EQ(s.capacity(), 42949672u);
}

TEST(RvnQvString, Utf8AndWideConversions) {
    std::u16string wide = u"unchanged";
    EXPECT_FALSE(Rvn::Utf8ToWide(wide, nullptr));
    EXPECT_EQ(wide, u"unchanged");
    ASSERT_TRUE(Rvn::Utf8ToWide(wide, "caf\xc3\xa9 \xe2\x82\xac"));
    EXPECT_EQ(wide, u"caf\u00e9 \u20ac");
    ASSERT_TRUE(Rvn::Utf8ToWide(wide, ""));
    EXPECT_EQ(wide, u"");

    // An invalid sequence does not fail the call; its byte is kept (host/text's lossless
    // form, not U+FFFD) and comes back exactly.
    const char* bad = "a\xff" "b\xc3";
    ASSERT_TRUE(Rvn::Utf8ToWide(wide, bad));
    EXPECT_EQ(wide, std::u16string(u"a\xdcff" u"b\xdcc3"));
    std::string narrow = "unchanged";
    ASSERT_TRUE(Rvn::WideToUtf8(narrow, wide.c_str()));
    EXPECT_EQ(narrow, bad);

    EXPECT_FALSE(Rvn::WideToUtf8(narrow, nullptr));
    EXPECT_EQ(narrow, bad);
}

TEST(RvnQvString, CaseMappingUsesTheSystemTables) {
    EXPECT_EQ(Rvn::ToUpperText(u""), u"");
    // Beyond Latin-1; and "ß" stays one unit (simple mapping, no folding to "SS").
    EXPECT_EQ(Rvn::ToUpperText(u"abc \u00e9 \u03c9 \u0436 \u01c6 \u00df"), u"ABC \u00c9 \u03a9 \u0416 \u01c4 \u00df");

}

// The users' folder: found from the Default User profile (C:\home\Default by the
// drive map's default), the same on every call.
TEST(RvnQvString, ProfilesFolderIsTheParentOfTheProfiles) {
    EXPECT_EQ(Rvn::ToLowerProfilesFolder(), u"c:\\home\\");
    EXPECT_EQ(Rvn::ToLowerProfilesFolder(), u"c:\\home\\");
    struct Case {
        std::u16string_view profile, folder;
    } const cases[] = {
        {u"C:\\Users\\Default", u"c:\\users\\"},
        {u"D:\\\u00c9QUIPE\\Bob", u"d:\\\u00e9quipe\\"},
        {u"C:\\", u"c:\\"},
        {u"Default", u""},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(Rvn::ProfilesFolderOf(c.profile), c.folder);
}

TEST(RvnQvString, DuplicateText) {
    EXPECT_EQ(Rvn::DuplicateText(nullptr), nullptr);
    EXPECT_EQ(Rvn::DuplicateText(""), nullptr);  // not an empty array
    std::unique_ptr<char[]> copy(Rvn::DuplicateText("abc"));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "abc");
}

}  // namespace qv_string_test
