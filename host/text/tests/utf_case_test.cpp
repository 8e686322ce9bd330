/*
 * Pins down the UTF conversions and the case-insensitive helpers. The Utf tests send well-formed
 * text, broken byte strings and lone surrogates through the lenient converters and compare the
 * strict and validating functions on the same input. The Case tests fix one-to-one upper-casing as
 * the rule for comparing, searching and hashing.
 */
#include "host/text/case.h"
#include "host/text/utf.h"

using namespace host::text;

TEST(Utf, WellFormedRoundTrip) {
    std::string s = "plain ascii, \xC3\xA9t\xC3\xA9, \xE4\xB8\xAD, \xF0\x9F\x98\x80";  // é, 中, 😀
    std::u16string w = to_utf16(s);
    EXPECT_EQ(w, u"plain ascii, été, 中, 😀");
    EXPECT_EQ(to_utf8(w), s);
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_TRUE(is_valid_utf16(w));
}

TEST(Utf, EveryByteStringRoundTrips) {
    // The explicit lengths keep the embedded NUL, which would otherwise end the string at "a".
    const std::string cases[] = {
        std::string("\xFF\xFE", 2),          // never valid
        std::string("\xC0\xAF", 2),          // overlong '/'
        std::string("\xED\xA0\x80", 3),      // encoded surrogate
        std::string("\xE4\xB8", 2),          // truncated
        std::string("\xF4\x90\x80\x80", 4),  // beyond U+10FFFF
        std::string("a\0b", 3),
        std::string("\x80name\xC3", 6),
    };
    for (const auto& c : cases) {
        std::u16string w = to_utf16(c);
        // Of these cases only the one with the embedded NUL may count as valid, since NUL is an
        // ordinary one-byte character.
        EXPECT_FALSE(is_valid_utf8(c) && c != std::string("a\0b", 3));
        EXPECT_EQ(to_utf8(w), c);
        std::u16string strict;
        if (!is_valid_utf8(c)) {
            EXPECT_FALSE(to_utf16_strict(c, strict));
        }
    }
    // In ascending order no lead byte is followed by the continuation bytes it needs, so all 128
    // bytes from 0x80 up take the escape path.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(to_utf8(to_utf16(all)), all);
    EXPECT_EQ(to_utf16(std::string("\xFF", 1)), std::u16string(1, u'\xDCFF'));
}

TEST(Utf, LoneSurrogatesStayDistinct) {
    std::u16string a(1, u'\xD800'), b(1, u'\xDBFF'), c(1, u'\xDC80');
    EXPECT_NE(to_utf8(a), to_utf8(b));
    EXPECT_EQ(to_utf8(c), std::string("\x80", 1));
    EXPECT_FALSE(is_valid_utf16(a));
    std::string strict;
    EXPECT_FALSE(to_utf8_strict(a, strict));
}

TEST(Case, SimpleUpperCaseMapping) {
    EXPECT_TRUE(equals_nocase(u"C:\\Program Files\\Halvo", u"c:\\PROGRAM FILES\\halvo"));
    EXPECT_TRUE(equals_nocase(u"\u00E9t\u00E9", u"\u00C9T\u00C9"));  // été
    EXPECT_TRUE(equals_nocase(u"\u03C3", u"\u03A3"));                // σ Σ
    EXPECT_FALSE(equals_nocase(u"stra\u00DFe", u"STRASSE"));         // no full folding
    EXPECT_EQ(to_upper(u'\u00DF'), u'\u00DF');
    EXPECT_EQ(to_upper(u"😀x"), u"😀X");  // surrogates unchanged
    EXPECT_LT(compare_nocase(u"abc", u"ABD"), 0);
    EXPECT_GT(compare_nocase(u"abcd", u"ABC"), 0);
    // "C:\Windows\" is 11 units long, so the match starts at index 11.
    EXPECT_EQ(find_nocase(u"C:\\Windows\\System32", u"SYSTEM"), 11u);
    EXPECT_TRUE(ends_with_nocase(u"file.EXE", u".exe"));
    EXPECT_FALSE(equals_ascii_nocase(u"\u00E9", u"\u00C9"));
    // Keys that compare equal must hash equal, or a hash table would miss them.
    EXPECT_EQ(NoCaseHash{}(u"Key"), NoCaseHash{}(u"KEY"));
}
