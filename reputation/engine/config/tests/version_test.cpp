/*
 * Checks the version text functions: parsing into five numbers, the errors for malformed text,
 * ordering and range tests, and the shape check used for the client version. Parsing and the shape
 * check are separate. The first raises exceptions and tolerates stray characters after digits,
 * while the second answers true or false and is stricter about characters.
 */
#include "reputation/engine/config/version.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace version_test {

using Rvn::FivePartVersion;
using Rvn::ParseVersion;

// An empty result means the text was parsed without an exception.
std::string error_of(const std::string& text) {
    try {
        ParseVersion(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(VersionStrings, ParsesOneToFivePartsAndFillsTheRestWithZero) {
    EXPECT_EQ(ParseVersion("10"), (FivePartVersion{{10, 0, 0, 0, 0}}));
    EXPECT_EQ(ParseVersion("2.1.4.1590"), (FivePartVersion{{2, 1, 4, 1590, 0}}));
    EXPECT_EQ(ParseVersion("1.2.3.4.4294967295"), (FivePartVersion{{1, 2, 3, 4, 4294967295u}}));
    EXPECT_EQ(ParseVersion("7b. 3"), (FivePartVersion{{7, 3, 0, 0, 0}}));  // digits up to the first other
}

TEST(VersionStrings, MalformedTextsRaiseTheirErrors) {
    // The spelling is part of the expected message and must match the thrown text letter for
    // letter.
    const std::string empty = "Trying to consume empty token - verison badly formed";
    struct Case {
        const char* text;
        std::string error;
    };
    // The parts are counted before they are converted: "x.1.2.3.4.5" reports its length, not the
    // x. The value 4294967296 is one above the uint32 maximum and must be refused even where
    // unsigned long has 64 bits.
    for (const Case& c : {Case{"", empty}, Case{"1..2", empty}, Case{".1", empty}, Case{"1.", empty},
                          Case{"1.2.3.4.5.6", "Version is incorrect length"},
                          Case{"x.1.2.3.4.5", "Version is incorrect length"}, Case{"1.abc", "invalid stoul argument"},
                          Case{"4294967296", "stoul argument out of range"},
                          Case{"99999999999999999999999", "stoul argument out of range"}})
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(VersionStrings, ComparePartByPartWithInclusiveRanges) {
    const FivePartVersion v = ParseVersion("2.1.4.1590.1");
    EXPECT_GT(v, ParseVersion("2.1.4.1590.0"));
    EXPECT_LT(v, ParseVersion("2.1.5"));
    EXPECT_GT(ParseVersion("3"), ParseVersion("2.99"));
    // Equal bounds on both sides still match, and a missing bound leaves that side open.
    EXPECT_TRUE(Rvn::is_in_range(v, v, v));
    EXPECT_TRUE(Rvn::is_in_range(v, std::nullopt, std::nullopt));
    EXPECT_FALSE(Rvn::is_in_range(v, ParseVersion("2.1.4.1590.2"), std::nullopt));
    // The upper bound is filled up to 2.1.4.1590.0, which lies below the final 1 of v.
    EXPECT_FALSE(Rvn::is_in_range(v, std::nullopt, ParseVersion("2.1.4.1590")));
}

TEST(VersionStrings, ShapeCheckOfTheClientVersion) {
    // Sixty-four characters are the longest text accepted. Only the shape counts: this number is
    // far too large for ParseVersion, yet it passes here.
    const std::u16string digits64(64, u'1');
    struct Case {
        std::u16string text;
        bool valid;
    };
    for (const Case& c : {Case{u"1.2.3.4", true}, Case{u"10", true}, Case{digits64, true},
                          Case{digits64 + u"1", false}, Case{u"", false}, Case{u"1..2", false}, Case{u".1", false},
                          Case{u"1.", false}, Case{u"1.2 ", false}, Case{u"1.a", false}, Case{u"1.2.3.4.5.6", false},
                          Case{u"1.2.3.4.5", true}})
        EXPECT_EQ(Rvn::is_valid_version_text(c.text.c_str()), c.valid) << std::string(c.text.begin(), c.text.end());
    EXPECT_FALSE(Rvn::is_valid_version_text(nullptr));
}

}  // namespace version_test
