/*
 * Runs the ini reader against real files in a temporary folder and checks both what it returns and
 * what it leaves on disk. A test writes the file through SetInt and SetString or as raw bytes,
 * then loads it, often with a fresh reader so that nothing held in memory can answer. The profile
 * API reads the same file as an independent second opinion. A protected entry takes two lines, a
 * header under the key with an underscore in front and the scrambled value under the key itself,
 * and many tests turn on whether the two agree. The hex decoder is tested directly, without a
 * file.
 */
#include "platform/core/ini_reader.h"

#include <gtest/gtest.h>

#include "host/profile/profile.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace ini_reader_test {

// googletest builds a new fixture object for each test, so each starts with an empty folder and no
// log.ini. Members are initialised in the order of declaration: dir_ must stay before file_, and
// file_ before name_.
class IniReader : public ::testing::Test {
protected:
    halvo::testing::TempDir dir_;
    std::filesystem::path file_ = dir_ / "log.ini";
    std::u16string name_ = host::text::to_utf16(file_.string());

    void write(std::string_view bytes) { halvo::testing::write_file(file_, bytes); }
    std::string content() { return halvo::testing::read_file(file_); }
    // Reads past the reader under test, so protected entries show as their stored digits. A
    // missing key gives an empty string, and a value is cut at 511 characters.
    std::u16string profile_value(const char16_t* section, const char16_t* key) {
        char16_t buf[512];
        DWORD n = GetPrivateProfileStringW(section, key, u"", buf, 512, name_.c_str());
        return std::u16string(buf, n);
    }
};

}  // namespace ini_reader_test

using ini_reader_test::IniReader;
using Keelbase::CObfuscatedIniReader;

TEST_F(IniReader, ProtectedNumberOnANewFileIsReadBackByANewReader) {
    {
        CObfuscatedIniReader r;
        EXPECT_FALSE(r.Load(name_));  // missing: false, but the path is kept for writing
        ASSERT_TRUE(r.SetInt(u"Config", u"LastLogIdx", 7));
        std::int32_t v = 0;
        ASSERT_TRUE(r.GetInt(u"Config", u"LastLogIdx", v));
        EXPECT_EQ(v, 7);
    }
    auto header = profile_value(u"Config", u"_LastLogIdx");
    auto value = profile_value(u"Config", u"LastLogIdx");
    // Two digits make a byte. The value has 10 digits, which is one pair more than the 4 bytes of
    // the number need.
    EXPECT_EQ(header.size(), 74u);
    EXPECT_EQ(header.substr(0, 24), u"515652470100000004000000");  // "QVRG", version 1, 4 bytes
    EXPECT_EQ(header.substr(24, 16), u"0400000001000000");          // number, present
    EXPECT_EQ(value.size(), 10u);
    // The section line is the very start of the file, so no byte order mark may come before it.
    EXPECT_EQ(content().substr(0, 10), "[Config]\r\n");

    CObfuscatedIniReader again;
    ASSERT_TRUE(again.Load(name_));
    std::int32_t v = 0;
    ASSERT_TRUE(again.GetInt(u"Config", u"LastLogIdx", v));
    EXPECT_EQ(v, 7);
    // Overwriting has to leave a header and value that still match, which the third reader proves
    // from the file alone.
    ASSERT_TRUE(again.SetInt(u"Config", u"LastLogIdx", -5));
    CObfuscatedIniReader third;
    ASSERT_TRUE(third.Load(name_));
    ASSERT_TRUE(third.GetInt(u"Config", u"LastLogIdx", v));
    EXPECT_EQ(v, -5);
}

// Text is scrambled as its UTF-8 bytes: the stored length counts bytes, not characters,
// so text of several-byte characters comes back whole.
TEST_F(IniReader, ProtectedTextCountsBytes) {
    const std::u16string texts[] = {u"plain", u"Grüße aus Köln ✓", u"日本語のテキスト", u"a=b ; c"};
    {
        CObfuscatedIniReader r;
        // Load returns false here because the file does not exist yet; it is called just to set
        // the path.
        r.Load(name_);
        int i = 0;
        for (const auto& t : texts) {
            auto key = u"k" + host::text::to_utf16(std::to_string(i++));
            ASSERT_TRUE(r.SetString(u"Config", key, t));
        }
    }
    auto value = profile_value(u"Config", u"k1");
    // The text has 16 characters but 21 UTF-8 bytes (ü, ß and ö take two, the check mark three),
    // so 2 * 21 + 2 = 44 digits are expected. Counting characters would give 34.
    EXPECT_EQ(value.size(), 2 * host::text::to_utf8(texts[1]).size() + 2);
    CObfuscatedIniReader r;
    ASSERT_TRUE(r.Load(name_));
    int i = 0;
    for (const auto& t : texts) {
        std::u16string out;
        auto key = u"k" + host::text::to_utf16(std::to_string(i++));
        ASSERT_TRUE(r.GetString(u"Config", key, out)) << host::text::to_utf8(t);
        EXPECT_EQ(out, t);
    }
}

TEST_F(IniReader, PlainLinesAreKeptButNotReturnedInProtectedOnlyMode) {
    {
        CObfuscatedIniReader r;
        r.Load(name_);
        ASSERT_TRUE(r.SetInt(u"Config", u"MaxSize", 100));
    }
    // The appended lines fall under [Config], the section the file ends in. Having no header line,
    // they count as plain.
    write(content() + "Enable=1\r\nEnable=2\r\n");
    CObfuscatedIniReader r;
    ASSERT_TRUE(r.Load(name_));
    std::u16string s;
    EXPECT_FALSE(r.GetString(u"Config", u"Enable", s));
    std::map<std::u16string, std::u16string> section;
    // GetSection lists plain and protected entries together, the protected ones already
    // unscrambled to text.
    ASSERT_TRUE(r.GetSection(u"Config", section));
    EXPECT_EQ(section[u"Enable"], u"1");  // the first plain line wins
    EXPECT_EQ(section[u"MaxSize"], u"100");
    EXPECT_EQ(section.count(u"_MaxSize"), 0u);  // header lines are not entries
    EXPECT_FALSE(r.GetSection(u"Nope", section));
    // The mode can change after loading: the plain line was kept, so the same lookup now succeeds
    // without a new Load.
    r.SetProtectedOnly(false);
    ASSERT_TRUE(r.GetString(u"Config", u"Enable", s));
    EXPECT_EQ(s, u"1");
}

// Damages one of the two lines of the Text entry at a time. Text must then disappear while Num, in
// the same section, still reads as 12.
TEST_F(IniReader, DamagedOrForeignEntriesStayHidden) {
    {
        CObfuscatedIniReader r;
        r.Load(name_);
        ASSERT_TRUE(r.SetString(u"Config", u"Text", u"hello"));
        ASSERT_TRUE(r.SetInt(u"Config", u"Num", 12));
    }
    const std::string good = content();
    auto value = host::text::to_utf8(profile_value(u"Config", u"Text"));
    auto header = host::text::to_utf8(profile_value(u"Config", u"_Text"));
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        return text.replace(at, from.size(), to);
    };
    // The result is still a hexadecimal digit and the length stays the same, so the content alone
    // can give the damage away.
    auto flip = [](std::string digits, size_t at) {
        digits[at] = digits[at] == '0' ? '1' : '0';
        return digits;
    };
    // Offsets count digits, two to a byte. Digits 8 and 9 are the low byte of the version, 16 and
    // 17 that of the length, 32 and 33 that of the present mark. For "hello" the length byte 05
    // becomes 00 when digit 17 is flipped.
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"value digit changed", replace(good, "Text=" + value, "Text=" + flip(value, 3))},
        {"value shortened", replace(good, "Text=" + value, "Text=" + value.substr(2))},
        {"header length changed", replace(good, header, flip(header, 17))},
        {"header version 2", replace(good, header, header.substr(0, 8) + "02" + header.substr(10))},
        {"header not present", replace(good, header, header.substr(0, 32) + "00" + header.substr(34))},
        {"header missing", replace(good, "_Text=" + header + "\r\n", "")},
    };
    for (const auto& c : cases) {
        write(c.file);
        CObfuscatedIniReader r;
        ASSERT_TRUE(r.Load(name_)) << c.what;
        std::u16string s;
        EXPECT_FALSE(r.GetString(u"Config", u"Text", s)) << c.what;
        std::int32_t n = 0;
        EXPECT_TRUE(r.GetInt(u"Config", u"Num", n)) << c.what;  // the other entry is unharmed
        EXPECT_EQ(n, 12);
    }
}

TEST_F(IniReader, LastHeaderWins) {
    std::string header_for_a, header_for_b, value_b;
    {
        CObfuscatedIniReader r;
        r.Load(name_);
        ASSERT_TRUE(r.SetString(u"S", u"k", u"first value"));
        // The header is read back at once, because the next SetString on the same key replaces it.
        header_for_a = host::text::to_utf8(profile_value(u"S", u"_k"));
        ASSERT_TRUE(r.SetString(u"S", u"k", u"second"));
        header_for_b = host::text::to_utf8(profile_value(u"S", u"_k"));
        value_b = host::text::to_utf8(profile_value(u"S", u"k"));
    }
    // Both headers belong to key k, but just the second was made for this value: it says 6 bytes
    // for "second", the other 11 for "first value".
    write("[S]\n_k=" + header_for_a + "\n_k=" + header_for_b + "\nk=" + value_b + "\n");
    CObfuscatedIniReader r;
    ASSERT_TRUE(r.Load(name_));
    std::u16string s;
    ASSERT_TRUE(r.GetString(u"S", u"k", s));
    EXPECT_EQ(s, u"second");
    // With the order swapped, the header that counts describes the other text, so the entry is
    // hidden although a fitting header is present.
    write("[S]\n_k=" + header_for_b + "\n_k=" + header_for_a + "\nk=" + value_b + "\n");
    CObfuscatedIniReader other;
    ASSERT_TRUE(other.Load(name_));
    EXPECT_FALSE(other.GetString(u"S", u"k", s));
}

TEST_F(IniReader, LineRules) {
    // The first line is a comment despite its "=", and "before" lands in the section with the
    // empty name. Blanks around names, keys and values are trimmed, and a key ends at the first
    // "=", so "a=b ; c" stays whole. "[Broken" and "noequals" leave nothing behind. The blank name
    // in "[  ]" does not change the section, so "still" belongs to Main.
    write(";comment=1\n"
          "before=section\n"
          "   [ Main ]   \n"
          "key = a=b ; c\n"
          "[Broken\n"
          "noequals\n"
          "[  ]\n"
          "still=main\n"
          "Key=case differs\n"
          "[Dotted.Name]\n"
          "x=1\n");
    CObfuscatedIniReader r;
    ASSERT_TRUE(r.Load(name_));
    std::map<std::u16string, std::u16string> main, top, dotted;
    ASSERT_TRUE(r.GetSection(u"Main", main));
    EXPECT_EQ(main, (std::map<std::u16string, std::u16string>{
                        {u"key", u"a=b ; c"}, {u"still", u"main"}, {u"Key", u"case differs"}}));
    ASSERT_TRUE(r.GetSection(u"", top));
    EXPECT_EQ(top, (std::map<std::u16string, std::u16string>{{u"before", u"section"}}));
    // The unnamed section is not counted, but its entry is: before, key, still, Key and x make 5.
    EXPECT_EQ(r.section_count(), 2u);
    EXPECT_EQ(r.entry_count(), 5u);
    // A section whose name holds a dot is parsed, but qualified lookups cannot reach it.
    r.SetProtectedOnly(false);
    std::u16string s;
    EXPECT_TRUE(r.GetSection(u"Dotted.Name", dotted));
    // Protected-only mode is off, so it is the dot in the name and not the plain line that makes
    // this fail.
    EXPECT_FALSE(r.GetString(u"Dotted.Name", u"x", s));
}

TEST_F(IniReader, LongLinesArriveInPieces) {
    // Lines are read in pieces of at most 1023 characters. The first piece holds "long=" and 1018
    // v's; the other 482 v's form a piece without "=" and are dropped.
    std::string line = "long=" + std::string(1500, 'v') + "\n";
    write("[S]\n" + line + std::string(1023, 'x') + "=tail\n");
    CObfuscatedIniReader r;
    ASSERT_TRUE(r.Load(name_));
    std::map<std::u16string, std::u16string> s;
    ASSERT_TRUE(r.GetSection(u"S", s));
    EXPECT_EQ(s[u"long"].size(), 1023u - 5u);  // the first piece only; the rest has no "="
    EXPECT_EQ(s[u""], u"tail");  // the 1023 x's fill a piece of their own; "=tail" has an empty key
    EXPECT_EQ(s.size(), 2u);
}

TEST_F(IniReader, NumbersFromText) {
    CObfuscatedIniReader r;
    r.Load(name_);
    // Blanks and a sign may come first, then digits are read up to the first other character. Text
    // without digits gives 0 and still succeeds, and a number that is too large stops at the
    // 32-bit maximum.
    struct Case {
        const char16_t* text;
        std::int32_t expected;
    } cases[] = {
        {u"12abc", 12}, {u"letters", 0}, {u"  -42", -42}, {u"+7", 7}, {u"99999999999", 2147483647},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(r.SetString(u"S", u"n", c.text));
        // Starting from -1 shows that the 0 for "letters" was really written by GetInt.
        std::int32_t v = -1;
        ASSERT_TRUE(r.GetInt(u"S", u"n", v)) << host::text::to_utf8(c.text);
        EXPECT_EQ(v, c.expected) << host::text::to_utf8(c.text);
    }
}

TEST_F(IniReader, WritesThatCannotHappen) {
    CObfuscatedIniReader empty_text;
    empty_text.Load(name_);
    // An empty text is refused before anything is written, so the file is not even created.
    EXPECT_FALSE(empty_text.SetString(u"S", u"k", u""));
    EXPECT_FALSE(std::filesystem::exists(file_));

    // Without a Load there is no path to write to, and an empty name does not supply one.
    CObfuscatedIniReader never_loaded;
    EXPECT_FALSE(never_loaded.SetInt(u"S", u"k", 1));
    EXPECT_FALSE(never_loaded.Load(u""));

    // A file that cannot be opened for another reason than its absence: read-only for good.
    std::filesystem::create_directory(file_);
    CObfuscatedIniReader folder;
    EXPECT_FALSE(folder.Load(name_));
    // A missing file keeps its path after a failed Load, but here the path is dropped, which
    // leaves SetInt nowhere to write.
    EXPECT_TRUE(folder.path().empty());
    EXPECT_FALSE(folder.SetInt(u"S", u"k", 1));
}

TEST(IniHex, HexToBytes) {
    struct Case {
        const char16_t* text;
        size_t count;
        bool ok;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {u"0A1bFF", 3, true, {0x0A, 0x1B, 0xFF}},
        {u"0A1b", 3, true, {0x0A, 0x1B, 0xEE}},  // the text ends between pairs: stop, success
        {u"zz10", 2, true, {0x00, 0x10}},         // not hexadecimal: 0
        {u"0A  ", 2, false, {0x0A, 0xEE}},        // only blanks left: the scan sees the end
        {u"", 2, true, {0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        // The 0xEE filling shows which bytes were left untouched. In the blanks case 0A has been
        // written although the call fails, so the output may be partly filled after a failure.
        std::vector<std::uint8_t> out(c.count, 0xEE);
        EXPECT_EQ(Keelbase::hex_to_bytes(c.text, out.data(), c.count), c.ok) << host::text::to_utf8(c.text);
        EXPECT_EQ(out, c.bytes) << host::text::to_utf8(c.text);
    }
}
