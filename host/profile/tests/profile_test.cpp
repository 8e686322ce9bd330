/*
 * Runs the profile functions against real files in a temporary folder and compares returned text,
 * counts, last errors and exact file bytes. Tests either write raw bytes and read them through the
 * API, or write through the API and look at the bytes. The fixture supplies the folder, the file
 * name and buffers filled with '#', which show what a call wrote and where it stopped. No file
 * exists until a test makes one, which the tests for missing files depend on.
 */
#include "host/profile/profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace profile_test {

namespace fs = std::filesystem;

std::u16string w(const fs::path& p) { return host::text::to_utf16(p.string()); }

// One line for each parsing rule, and their order matters: the second "dup" and the second
// "[main]" must come after the first ones to be hidden by them.
const char* const kSample =
    "; comment line\r\n"
    "top=before any section\r\n"
    "[Main]\r\n"
    "  Key1 =  value one  \r\n"
    "quoted=\"  spaced  \"\r\n"
    "single='x'\r\n"
    "mismatched=\"abc'\r\n"
    "empty=\r\n"
    "noequals\r\n"
    "dup=first\r\n"
    "DUP=second\r\n"
    "eq=a=b ; c\r\n"
    "; key=commented\r\n"
    "[main]\r\n"
    "other=hidden\r\n"
    "[ Spaced Section ] trailing\r\n"
    "k=v\r\n"
    "[Broken\r\n"
    "b=1\r\n";

class Profile : public ::testing::Test {
protected:
    halvo::testing::TempDir dir_;
    // Members are initialised in the order of declaration, so dir_, file_ and name_ must stay in
    // this sequence.
    fs::path file_ = dir_ / "test.ini";
    std::u16string name_ = w(file_);

    struct Read {
        std::u16string text;
        DWORD ret, error;
    };
    Read get(const char16_t* section, const char16_t* key, const char16_t* def = u"DEF", DWORD size = 64) {
        // One character longer than the size passed on, so the buffer is never empty, even for
        // size 0.
        std::vector<char16_t> buf(size + 1, u'#');
        DWORD r = GetPrivateProfileStringW(section, key, def, buf.data(), size, name_.c_str());
        // Fetched straight after the call, before anything else can change the last error.
        DWORD e = GetLastError();
        // The text is cut by the returned count and not at the terminator, so a wrong count shows
        // up as wrong text.
        return {std::u16string(buf.data(), r), r, e};
    }
    std::u16string list(const char16_t* section, const char16_t* key, DWORD size, DWORD* ret) {
        std::vector<char16_t> buf(size + 1, u'#');
        *ret = GetPrivateProfileStringW(section, key, nullptr, buf.data(), size, name_.c_str());
        // Returns the whole buffer, because lists contain zeros and the tests check the closing
        // ones as well.
        return std::u16string(buf.data(), size);
    }
    void write(std::string_view bytes) { halvo::testing::write_file(file_, bytes); }
    std::string content() { return halvo::testing::read_file(file_); }
    bool put(const char16_t* section, const char16_t* key, const char16_t* value) {
        return WritePrivateProfileStringW(section, key, value, name_.c_str()) == TRUE;
    }
};

}  // namespace profile_test

using profile_test::Profile;

TEST_F(Profile, ReadRules) {
    write(profile_test::kSample);
    struct Case {
        const char16_t *section, *key;
        const char16_t* expected;
        DWORD error;
    } cases[] = {
        {u"Main", u"Key1", u"value one", 0},           // blanks around key and value
        {u"MAIN", u"KEY1", u"value one", 0},           // case-insensitive names
        {u"Main", u"quoted", u"  spaced  ", 0},        // matching quotes go, the inside stays
        {u"Main", u"single", u"x", 0},
        {u"Main", u"mismatched", u"\"abc'", 0},        // unmatched quotes stay
        {u"Main", u"empty", u"", 0},
        {u"Main", u"noequals", u"", 0},
        {u"Main", u"dup", u"first", 0},                // the first key of a name wins
        {u"Main", u"eq", u"a=b ; c", 0},               // split at the first "=", no trailing comments
        {u"Main", u"; key", u"DEF", ERROR_FILE_NOT_FOUND},  // comments are not keys
        {u"Main", u"other", u"DEF", ERROR_FILE_NOT_FOUND},  // only the first section of a name
        {u"Spaced Section", u"k", u"v", 0},
        {u"Broken", u"b", u"1", 0},                    // a header without "]" still opens a section
        {u"", u"top", u"DEF", ERROR_FILE_NOT_FOUND},   // lines before any header are in no section
        {u"Nope", u"k", u"DEF", ERROR_FILE_NOT_FOUND},
    };
    // The default "DEF" differs from every value in the sample, so getting it back means that the
    // key was not found.
    for (const auto& c : cases) {
        auto r = get(c.section, c.key);
        EXPECT_EQ(r.text, c.expected) << host::text::to_utf8(c.section) << "/" << host::text::to_utf8(c.key);
        EXPECT_EQ(r.ret, r.text.size());
        EXPECT_EQ(r.error, c.error) << host::text::to_utf8(c.key);
    }
}

TEST_F(Profile, BufferSizesAndDefaults) {
    // Six characters, so 7 is the smallest size that holds the value with its terminator and 6 is
    // the first that cuts it.
    write("[S]\nk=abcdef\n");
    struct Case {
        const char16_t *key, *def;
        DWORD size;
        const char16_t* expected;
        DWORD ret, error;
    } cases[] = {
        {u"k", nullptr, 7, u"abcdef", 6, 0},
        {u"k", nullptr, 6, u"abcde", 5, ERROR_MORE_DATA},  // cut: nSize - 1
        {u"k", nullptr, 1, u"", 0, ERROR_MORE_DATA},
        {u"missing", u"dflt   ", 10, u"dflt", 4, ERROR_FILE_NOT_FOUND},  // trailing blanks of the default go
        {u"missing", u"default", 4, u"def", 3, ERROR_MORE_DATA},
        {u"missing", nullptr, 4, u"", 0, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Extra '#' characters behind the stated size reveal a write past the end.
        std::vector<char16_t> buf(c.size + 4, u'#');
        DWORD r = GetPrivateProfileStringW(u"S", c.key, c.def, buf.data(), c.size, name_.c_str());
        EXPECT_EQ(GetLastError(), c.error) << c.size;
        EXPECT_EQ(r, c.ret);
        // Built without a length, so this also checks that the terminator is in place.
        EXPECT_EQ(std::u16string(buf.data()), c.expected);
        EXPECT_EQ(buf[c.size], u'#') << "wrote past the buffer";
    }
    // With size 0 there is no room even for a terminator, so the character must stay as it was.
    char16_t one = u'#';
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"k", nullptr, &one, 0, name_.c_str()), 0u);
    EXPECT_EQ(one, u'#');
}

TEST_F(Profile, MissingFileGivesTheDefault) {
    auto r = get(u"S", u"k", u"fallback");
    EXPECT_EQ(r.text, u"fallback");
    EXPECT_EQ(r.error, DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetPrivateProfileIntW(u"S", u"k", 42, name_.c_str()), 42u);
    // Reading must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Profile, NameListsEndWithTwoZerosAndCutAtSizeMinusTwo) {
    // "a" and the section "One" both appear twice, the section in another case, so the lists must
    // drop the repeats and keep the first spelling.
    write("[One]\na=1\nB=2\na=3\n[Two]\n[one]\nc=3\n");
    DWORD ret = 0;
    // The literals hold zeros, so their lengths are given; without them the string would end at
    // the first zero. The count of 8 is 3 + 1 + 3 + 1 and leaves out the final zero.
    EXPECT_EQ(list(nullptr, nullptr, 20, &ret).substr(0, 9), std::u16string(u"One\0Two\0\0", 9));
    EXPECT_EQ(ret, 8u);
    EXPECT_EQ(list(u"one", nullptr, 20, &ret).substr(0, 5), std::u16string(u"a\0B\0\0", 5));
    EXPECT_EQ(ret, 4u);
    // Cut: the last string is shortened and followed by two zeros.
    EXPECT_EQ(list(nullptr, nullptr, 6, &ret), std::u16string(u"One\0\0\0", 6));
    EXPECT_EQ(ret, 4u);
    // A size of 7 leaves 5 characters for text: "One", its zero and the "T" of "Two".
    EXPECT_EQ(list(nullptr, nullptr, 7, &ret), std::u16string(u"One\0T\0\0", 7));
    EXPECT_EQ(ret, 5u);
    EXPECT_EQ(list(u"Nope", nullptr, 4, &ret).substr(0, 2), std::u16string(u"\0\0", 2));
    EXPECT_EQ(ret, 0u);

    std::vector<char16_t> buf(32, u'#');
    // Unlike the list of key names, the section's contents keep both "a" lines: three strings of 4
    // characters give 12, and n + 1 takes in the closing zero.
    DWORD n = GetPrivateProfileSectionW(u"ONE", buf.data(), 32, name_.c_str());
    EXPECT_EQ(std::u16string(buf.data(), n + 1), std::u16string(u"a=1\0B=2\0a=3\0\0", 13));
    n = GetPrivateProfileSectionNamesW(buf.data(), 32, name_.c_str());
    EXPECT_EQ(std::u16string(buf.data(), n + 1), std::u16string(u"One\0Two\0\0", 9));
}

TEST_F(Profile, Integers) {
    write(
        "[N]\nplain=42\nneg=-5\nhex=0x1F\ntrail=12abc\nletters=abc\nempty=\nquoted=\"7\"\nspace=  9 \n");
    // 1234 is passed as the default, so a fallback cannot be mistaken for the 0 that "letters"
    // gives.
    struct Case {
        const char16_t* key;
        UINT expected;
    } cases[] = {
        {u"plain", 42},   {u"neg", UINT(-5)}, {u"hex", 31},   {u"trail", 12}, {u"letters", 0},
        {u"empty", 1234}, {u"quoted", 7},     {u"space", 9},  {u"missing", 1234},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPrivateProfileIntW(u"N", c.key, 1234, name_.c_str()), c.expected) << host::text::to_utf8(c.key);
}

TEST_F(Profile, WritesKeepTheFileInShape) {
    // Written with LF; the expected contents below have CR LF, because any change rewrites every
    // line.
    write("; head\n[A]\nx=1\n\n; about B\n[B]\ny=2\n");
    ASSERT_TRUE(put(u"a", u"new", u"v"));    // after the section's last entry, before the blank line
    ASSERT_TRUE(put(u"A", u"X", u"changed"));  // replaces the line in place
    ASSERT_TRUE(put(u"C", u"z", u" padded "));
    // The key takes the new spelling "X", and the blanks of " padded " stay in the file; they are
    // trimmed only on reading.
    EXPECT_EQ(content(),
              "; head\r\n[A]\r\nX=changed\r\nnew=v\r\n\r\n; about B\r\n[B]\r\ny=2\r\n[C]\r\nz= padded \r\n");
    EXPECT_EQ(get(u"C", u"z").text, u"padded");

    ASSERT_TRUE(put(u"B", u"y", nullptr));  // delete a key
    ASSERT_TRUE(put(u"A", nullptr, nullptr));  // delete a section
    // Section A reached as far as "[B]", so the blank line and "; about B" went with it. B lost
    // its only key but keeps its header.
    EXPECT_EQ(content(), "; head\r\n[B]\r\n[C]\r\nz= padded \r\n");
    ASSERT_TRUE(put(u"Nope", u"k", nullptr));  // nothing to delete
}

TEST_F(Profile, NewFileIsAnsiAndDeletesCreateNothing) {
    // Deleting from a missing file changes nothing, which counts as success and must not leave an
    // empty file behind.
    ASSERT_TRUE(put(u"S", u"k", nullptr));
    EXPECT_FALSE(std::filesystem::exists(file_));
    ASSERT_TRUE(put(u"Späße", u"schlüssel", u"wert ✓"));
    EXPECT_EQ(content(), "[Späße]\r\nschlüssel=wert ✓\r\n");
    EXPECT_EQ(get(u"SPÄSSE", u"k").error, DWORD(ERROR_FILE_NOT_FOUND));  // simple case mapping, no folding
    EXPECT_EQ(get(u"SPÄßE", u"SCHLÜSSEL").text, u"wert ✓");
}

TEST_F(Profile, EncodingsAreReadAndKept) {
    // Builds the input by hand, mark included, so that reading is not checked against the
    // library's own encoder.
    auto utf16 = [](std::u16string_view s, bool le) {
        std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t c : s) {
            char lo = char(c & 0xFF), hi = char(c >> 8);
            out += le ? lo : hi;
            out += le ? hi : lo;
        }
        return out;
    };
    // Each input holds the same key and value in another encoding; written_prefix is how the file
    // must start once it has been rewritten.
    struct Case {
        const char* name;
        std::string content;
        std::string written_prefix;
    } cases[] = {
        {"utf16le", utf16(u"[S]\r\nk=wért\r\n", true), "\xFF\xFE[\0S\0]\0\r\0\n\0"},
        {"utf16be", utf16(u"[S]\nk=wért\n", false), std::string("\xFE\xFF\0[\0S\0]", 8)},
        {"utf8bom", "\xEF\xBB\xBF[S]\nk=w\xC3\xA9rt\n", "\xEF\xBB\xBF[S]\r\n"},
        {"ansi", "[S]\nk=w\xC3\xA9rt\n", "[S]\r\n"},
    };
    for (const auto& c : cases) {
        write(c.content);
        EXPECT_EQ(get(u"S", u"k").text, u"wért") << c.name;
        // Adding a key forces a rewrite; the old value must then read back unchanged and the new
        // non-ASCII one correctly.
        ASSERT_TRUE(put(u"S", u"n", u"ü")) << c.name;
        auto bytes = content();
        EXPECT_EQ(bytes.substr(0, c.written_prefix.size()), c.written_prefix) << c.name;
        EXPECT_EQ(get(u"S", u"k").text, u"wért") << c.name;
        EXPECT_EQ(get(u"S", u"n").text, u"ü") << c.name;
    }
}

// Bytes that are not UTF-8 survive a rewrite of another key.
TEST_F(Profile, AnsiBytesSurviveRewrites) {
    // 0xFF 0xFE means UTF-16 only at the very start of a file. Here, inside a value, the bytes
    // must come through the conversion to UTF-16 and back untouched.
    write("[S]\nraw=a\xFF\xFE z\nother=1\n");
    ASSERT_TRUE(put(u"S", u"other", u"2"));
    EXPECT_EQ(content(), "[S]\r\nraw=a\xFF\xFE z\r\nother=2\r\n");
}

TEST_F(Profile, RefusedWrites) {
    // LF line ends on purpose: a rewrite would turn them into CR LF, so the comparison after the
    // loop proves that nothing was written.
    write("[S]\nk=1\n");
    struct Case {
        const char16_t *section, *key, *value;
        DWORD error;
    } cases[] = {
        {nullptr, u"k", u"v", ERROR_INVALID_PARAMETER},
        {u"S]x", u"k", u"v", ERROR_INVALID_PARAMETER},
        {u"S\nT", u"k", u"v", ERROR_INVALID_PARAMETER},
        {u"S", u"a=b", u"v", ERROR_INVALID_PARAMETER},
        {u"S", u" ;k", u"v", ERROR_INVALID_PARAMETER},
        {u"S", u"[k", u"v", ERROR_INVALID_PARAMETER},
        {u"S", u"k", u"v\r\n[Other]", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WritePrivateProfileStringW(c.section, c.key, c.value, name_.c_str()), FALSE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(content(), "[S]\nk=1\n");

    // The folder is opened for locking before the file is, so a missing folder gives
    // ERROR_PATH_NOT_FOUND and not ERROR_FILE_NOT_FOUND.
    auto missing = profile_test::w(dir_ / "no/such/folder.ini");
    EXPECT_EQ(WritePrivateProfileStringW(u"S", u"k", u"v", missing.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(WritePrivateProfileStringW(u"S", u"k", u"v", u"C:\\relative\\seam.ini"), FALSE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(WritePrivateProfileStringW(nullptr, nullptr, nullptr, name_.c_str()), TRUE);  // flush: nothing to do
}

TEST_F(Profile, FileThatIsNotRegularIsRefused) {
    // A directory can be opened for reading, so it is the type check after the open that refuses
    // it. The write fails at the same point, while loading.
    std::filesystem::create_directory(file_);
    EXPECT_EQ(get(u"S", u"k").error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WritePrivateProfileStringW(u"S", u"k", u"v", name_.c_str()), FALSE);
}

TEST_F(Profile, Structs) {
    // The bytes cover both ends of the range and add up to more than 255, so the checksum has to
    // wrap.
    const BYTE data[5] = {0x00, 0x7F, 0x80, 0xFF, 0x10};
    ASSERT_TRUE(WritePrivateProfileStructW(u"S", u"blob", data, 5, name_.c_str()));
    EXPECT_EQ(get(u"S", u"blob").text, u"007F80FF100E");  // checksum 0x20E mod 256
    BYTE back[5] = {};
    ASSERT_TRUE(GetPrivateProfileStructW(u"S", u"blob", back, 5, name_.c_str()));
    EXPECT_EQ(std::memcmp(back, data, 5), 0);

    BYTE untouched[5] = {1, 1, 1, 1, 1};
    // Four bytes would need 10 digits, but the stored value has 12.
    EXPECT_FALSE(GetPrivateProfileStructW(u"S", u"blob", untouched, 4, name_.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_LENGTH));
    // The data digits are intact and only the checksum is one too high.
    ASSERT_TRUE(put(u"S", u"blob", u"007F80FF100F"));
    EXPECT_FALSE(GetPrivateProfileStructW(u"S", u"blob", untouched, 5, name_.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    // "G" is not a hexadecimal digit. The bytes before it are good, yet none of them may reach the
    // buffer.
    ASSERT_TRUE(put(u"S", u"blob", u"007F80FF1G0E"));
    EXPECT_FALSE(GetPrivateProfileStructW(u"S", u"blob", untouched, 5, name_.c_str()));
    EXPECT_EQ(untouched[0], 1);

    // A null structure deletes the key, so the size does not matter.
    ASSERT_TRUE(WritePrivateProfileStructW(u"S", u"blob", nullptr, 0, name_.c_str()));
    EXPECT_EQ(get(u"S", u"blob").error, DWORD(ERROR_FILE_NOT_FOUND));
}

// Writers serialise on the folder: no update is lost.
TEST_F(Profile, ConcurrentWritersLoseNothing) {
    constexpr int kEach = 40;
    // Each call reads and rewrites the whole file, so without the lock one thread would put back
    // contents that lack the other's latest key.
    auto writer = [&](const char16_t* section) {
        for (int i = 0; i < kEach; ++i) {
            auto key = host::text::to_utf16("k" + std::to_string(i));
            EXPECT_TRUE(put(section, key.c_str(), u"1"));
        }
    };
    // Both threads use the same file but different sections, so a lost update shows as a missing
    // key in one of them.
    std::thread a(writer, u"A"), b(writer, u"B");
    a.join();
    b.join();
    for (auto s : {u"A", u"B"}) {
        DWORD n = 0;
        auto keys = list(s, nullptr, 4096, &n);
        // Each name ends in one zero and n leaves out the list's final one, so the zeros counted
        // are the keys: 40 for each section.
        EXPECT_EQ(std::count(keys.begin(), keys.begin() + n, u'\0'), kEach);
    }
    // Every write makes a temporary file next to the target; the rename must have used up each of
    // them.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename(), "test.ini") << "left-over temporary file";
}

TEST_F(Profile, PathTranslatorSeam) {
    // The translator is shared by the whole process and this one refers to the fixture, so it must
    // be removed before the test ends.
    host::profile::set_path_translator([&](std::u16string_view name) -> std::optional<std::string> {
        if (name == u"C:\\ProgramData\\x.ini") return file_.string();
        return std::nullopt;
    });
    // EXPECT and not ASSERT, so that the reset below runs even if the write fails.
    EXPECT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"v", u"C:\\ProgramData\\x.ini"));
    host::profile::set_path_translator({});
    // Reads through the real name with the default translator back in place, which shows that the
    // write landed in file_.
    EXPECT_EQ(get(u"S", u"k").text, u"v");
}
