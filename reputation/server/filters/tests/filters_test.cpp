#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/text/case.h"
#include "host/text/utf.h"
#include "reputation/server/filters/filters.h"
#include "testing/testing.h"

namespace {

using host::text::to_utf16;
using host::text::to_utf8;

constexpr std::uint32_t kCmdLine = 0x2063A6;
constexpr std::uint32_t kName = 0x2005A6;

// Homes here read C:\home\<user>; the Default User's profile sits beside them.
class Filters : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_fixed_root(); }
    static void use_fixed_root() {
        Rvn::SetProfilesRootSource([] { return std::u16string(u"C:\\home\\Default"); });
        Rvn::ResetProfilesRootForTest();
    }
};

Rvn::RvnComplexItem wide(const std::u16string& s) {
    Rvn::RvnComplexItem v;
    v.set_wstring(s.c_str());
    return v;
}

std::string filtered(const std::string& text, std::uint32_t id) {
    Rvn::ItemFilterSet set(wide(to_utf16(text)), id);
    auto* p = set.value.get_wstring();
    return p ? to_utf8(p) : std::string("<no payload>");
}

std::string hashed(const std::string& token) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lX,%zu",
                  crc32(0L, reinterpret_cast<const Bytef*>(token.data()), static_cast<uInt>(token.size())),
                  to_utf16(token).size());
    return buf;
}

TEST_F(Filters, ProfilesRootIsTheParentOfTheDefaultProfileInLowerCase) {
    EXPECT_EQ(Rvn::GetProfilesRoot(), u"c:\\home\\");
}

TEST_F(Filters, AnonymizePathReplacesTheProfileFolderInEveryForm) {
    struct Case {
        const char* in;
        const char* out;  // null: unchanged and AnonymizeUserPath answers false
    } cases[] = {
        {R"(C:\home\alice\Desktop\a.exe)", R"(C:\home\obfuscated\Desktop\a.exe)"},
        {R"(c:\HOME\Alice\x)", R"(c:\HOME\obfuscated\x)"},
        {R"(C:\home\alice)", R"(C:\home\alice)"},
        {R"(C:\Users\Alice\Docs\Alice.txt)", R"(C:\Users\obfuscated\Docs\Alice.txt)"},
        {R"(D:\Users\Bob\x.exe)", R"(D:\Users\obfuscated\x.exe)"},
        {R"(D:\home\Bob\x.exe)", R"(D:\home\obfuscated\x.exe)"},
        {R"(\Device\HarddiskVolume3\Users\Bob\x)", R"(\Device\HarddiskVolume3\Users\obfuscated\x)"},
        {R"(\Device\HarddiskVolume12\Users\Bob\x)", R"(\Device\HarddiskVolume12\Users\obfuscated\x)"},
        {R"(\Device\HarddiskVolume12\Documents and Settings\Bob\x)",
         R"(\Device\HarddiskVolume12\Documents and Settings\obfuscated\x)"},
        {R"(\\localhost\c$\Users\Bob\x)", R"(\\localhost\c$\Users\obfuscated\x)"},
        {R"(\\?\C:\Users\Bob\x)", R"(\\?\C:\Users\obfuscated\x)"},
        {R"(\\?\C:\home\Bob\x)", R"(\\?\C:\home\obfuscated\x)"},
        {R"(\\?\C:\Documents and Settings\Bob\x)", R"(\\?\C:\Documents and Settings\obfuscated\x)"},
        {R"(C:\Documents and Settings\Bob\x)", R"(C:\Documents and Settings\obfuscated\x)"},
        {R"(x C:\Users\A\a D:\Users\B\b)", R"(x C:\Users\obfuscated\a D:\Users\B\b)"},
        {R"(C:\Windows\notepad.exe)", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::u16string out;
        EXPECT_EQ(Rvn::AnonymizeUserPath(to_utf16(c.in), out), c.out != nullptr);
        EXPECT_EQ(to_utf8(Rvn::AnonymizePath(to_utf16(c.in))), c.out ? c.out : c.in);
    }
}

TEST_F(Filters, LimitPathLengthKeepsBothEndsAndNeverSplitsAPair) {
    EXPECT_EQ(Rvn::LimitPathLength(std::u16string(2048, u'a')), std::u16string(2048, u'a'));
    for (std::size_t n : {2049u, 5000u}) {
        auto out = Rvn::LimitPathLength(std::u16string(n, u'a'));
        ASSERT_EQ(out.size(), 2049u);
        EXPECT_EQ(out[1024], u'|');
    }
    // A pair across either cut, and a lone surrogate: the result is valid UTF-16.
    std::u16string text(3000, u'a');
    text[1023] = 0xD83D, text[1024] = 0xDE00;
    text[3000 - 1025] = 0xD83D, text[3000 - 1024] = 0xDE00;
    text[10] = 0xDC00;
    text[2990] = 0xD800, text[2991] = 0xDC01;  // an intact pair stays
    auto out = Rvn::LimitPathLength(text);
    ASSERT_EQ(out.size(), 2049u);
    std::string utf8;
    EXPECT_TRUE(host::text::to_utf8_strict(out, utf8));
    EXPECT_EQ(out[1023], 0xFFFD);
    EXPECT_EQ(out[1025], 0xFFFD);
    EXPECT_EQ(out[10], 0xFFFD);
    EXPECT_EQ(out.substr(2049 - 10, 2), std::u16string(u"\xD800\xDC01"));
    EXPECT_EQ(Rvn::LimitPathLength(u"a\xD800"), u"a\xFFFD");
}

TEST_F(Filters, FiltersActOnlyOnTheirIdsAndWideTexts) {
    auto untouched = wide(u"C:\\Users\\bob\\x a b");
    Rvn::ItemFilterSet other(untouched, 0x200168);
    EXPECT_EQ(std::u16string(other.value.get_wstring()), u"C:\\Users\\bob\\x a b");

    Rvn::RvnComplexItem empty;
    empty.set_type(Rvn::ATTR_TYPE_WSTRING);
    for (auto id : {kCmdLine, kName}) {
        Rvn::ItemFilterSet set(empty, id);
        EXPECT_FALSE(set.value.has_value);
    }
    Rvn::RvnComplexItem number;
    number.set_uint32(7);
    Rvn::PathFilter path;
    Rvn::CmdLineFilter cmd;
    EXPECT_THROW(path.Apply(number, kName), std::runtime_error);
    EXPECT_THROW(cmd.Apply(number, kCmdLine), std::runtime_error);
    EXPECT_THROW(Rvn::ItemFilterSet(number, kCmdLine), std::runtime_error);
    EXPECT_EQ(number.get_uint32(), 7u);
    // Too long for a payload once hashed: the value is emptied.
    std::u16string huge = u"x.exe y";
    for (int i = 0; i < 3300; ++i) huge += u" abcdefghi";
    Rvn::ItemFilterSet big(wide(huge), kCmdLine);
    EXPECT_FALSE(big.value.has_value);
}

TEST_F(Filters, CommandLinesKeepProgramOptionsAndHashFreeTokens) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"x.exe y abc", "x.exe y 0x352441C2,3 "},
        {"x.exe y end", "x.exe y 0xFC33B1,3 "},
        {"a.exe", "a.exe "},
        {"   ", ""},
        {"a.exe one two -x /y five:six", "a.exe one " + hashed("two") + " -x /y " + hashed("five") + " " + hashed("six") + " "},
        {"run.exe CORP\\bob next", "run.exe <user-filtered> " + hashed("next") + " "},
        {"run.exe a \"CORP\\bob\"", "run.exe a " + hashed("\"CORP\\bob\"") + " "},
        {"x.exe 10.0.0.1 done", "x.exe <IP-filtered> " + hashed("done") + " "},
        {"x.exe fe80:0:0:0:1:2:3:4 y", "x.exe <IP-filtered> " + hashed("y") + " "},
        {"x.exe JavaScript:alert(1); z", "x.exe JavaScript:alert(1); " + hashed("z") + " "},
        {"x.exe \\\\server\\share\\dir\\f.txt", "x.exe  \\\\server\\share\\dir\\f.txt "},
        {"p.exe auth=xyz def", "p.exe <auth-filtered> " + hashed("def") + " "},
        {"p.exe a b auth=xyz", "p.exe a " + hashed("b") + " " + hashed("<auth-filtered>") + " "},
    };
    for (auto& c : cases) EXPECT_EQ(filtered(c.in, kCmdLine), c.out) << c.in;
}

// Real-looking inputs: no personal string may survive either filter.
TEST_F(Filters, NoPersonalStringSurvives) {
    const char* personal[] = {"alice", "bob", "s3cret", "tok123", "zz9key", "10.1.2.3", "fe80", "carol", "sid42"};
    struct Case {
        const char* text;
        bool path;  // also a path attribute
    } cases[] = {
        {R"("C:\Users\alice\AppData\app.exe" --run)", false},
        {R"(C:\Users\alice\AppData\app.exe)", true},
        {R"(app.exe D:\Users\alice\file.txt)", true},
        {R"(app.exe "D:\Users\alice\file.txt")", false},
        {R"(\\localhost\c$\Users\alice\f.txt)", true},
        {R"(app.exe "\\localhost\c$\Users\alice\f.txt")", false},
        {R"(\\?\C:\Users\alice\f.txt)", true},
        {R"(app.exe \\?\C:\Users\alice\f.txt)", false},
        {R"(app.exe "\\?\C:\Users\alice\f.txt")", false},
        {R"(\Device\HarddiskVolume12\Users\alice\f.txt)", true},
        {R"(app.exe \Device\HarddiskVolume12\Users\alice\f.txt)", false},
        {R"(app.exe "\Device\HarddiskVolume12\Users\alice\f.txt")", false},
        {R"(C:\Documents and Settings\alice\f.txt)", true},
        {R"(app.exe "C:\Documents and Settings\alice\f.txt")", false},
        {R"(C:\home\alice\bin\tool.exe)", true},
        {R"(app.exe C:\home\alice\notes.txt)", false},
        {R"("C:\home\alice\bin\tool.exe" -v)", false},
        {R"(mail.exe --to alice@example.com)", false},
        {R"(mail.exe "carol.alice@corp.example")", false},
        {R"(net.exe use /user:CORP\bob)", false},
        {R"(app.exe -u alice -p s3cret)", false},
        {R"(app.exe --user=alice --password=s3cret)", false},
        {R"(app.exe /u:alice /pass=s3cret -username bob)", false},
        {R"(app.exe name=carol)", false},
        {R"(curl.exe https://srv.example/x?token=tok123&auth=zz9key)", false},
        {R"(curl.exe https://alice:s3cret@srv.example/x)", false},
        {R"(run.exe CORP\bob next)", false},
        {R"(ping.exe 10.1.2.3 -t)", false},
        {R"(ping.exe fe80:1:2:3:4:5:6:7 x)", false},
        // Linux folders of one user each, in the system's form and as a command line holds them.
        {R"(C:\media\alice\USB\f.txt)", true},
        {R"(C:\run\media\alice\USB\f.txt)", true},
        {R"(\\?\C:\run\media\alice\f.txt)", true},
        {R"(app.exe C:\media\alice\f.txt)", false},
        {R"(app.exe "C:\run\media\alice\f.txt")", false},
        {R"(/home/alice/bin/tool)", true},
        {R"(cat /home/alice/notes.txt)", false},
        {R"(cp "/run/media/alice/USB/f" --to=/media/bob/x/)", false},
        // Passwords glued to their option; URL query values.
        {R"(mysql -u alice -ps3cret db)", false},
        {R"(7z.exe x a.7z -Ps3cret)", false},
        {R"(curl.exe https://srv.example/x?session=sid42&k=s3cret#top)", false},
    };
    for (auto& c : cases) {
        std::vector<std::uint32_t> ids{kCmdLine};
        if (c.path) ids.push_back(kName);
        for (auto id : ids) {
            auto out = filtered(c.text, id);
            for (auto* p : personal)
                EXPECT_EQ(host::text::to_lower(to_utf16(out)).find(to_utf16(p)), std::u16string::npos)
                    << c.text << " -> " << out << " (id " << std::hex << id << ")";
        }
    }
}

// As the provider library wires it: the root from the shell's Default User profile, so
// homes (C:\home\<user>) are scrubbed as profiles are, in every form.
TEST_F(Filters, ProfilesRootFromTheShellScrubsHomes) {
    halvo::testing::PrivateRoot root;
    Rvn::SetProfilesRootSource(&Rvn::ShellDefaultUserProfile);
    Rvn::ResetProfilesRootForTest();
    EXPECT_EQ(Rvn::ShellDefaultUserProfile(), u"C:\\home\\Default");
    EXPECT_EQ(Rvn::GetProfilesRoot(), u"c:\\home\\");
    struct Case {
        const char* text;
        bool path;  // also a path attribute
    } cases[] = {
        {R"(C:\home\dave\bin\tool.exe)", true},
        {R"(c:\HOME\Dave\x.txt)", true},
        {R"(D:\home\dave\x.txt)", true},
        {R"(\\?\C:\home\dave\x.txt)", true},
        {R"(\\localhost\c$\home\dave\x.txt)", true},
        {R"(\Device\HarddiskVolume12\home\dave\x.txt)", true},
        {R"(tool.exe C:\home\dave\notes.txt)", false},
        {R"("C:\home\dave\bin\tool.exe" -v)", false},
        {R"(tool.exe "D:\home\dave\notes.txt")", false},
        {R"(tool.exe \\?\C:\home\dave\notes.txt)", false},
    };
    for (auto& c : cases) {
        std::vector<std::uint32_t> ids{kCmdLine};
        if (c.path) ids.push_back(kName);
        for (auto id : ids) {
            auto out = filtered(c.text, id);
            EXPECT_EQ(host::text::to_lower(to_utf16(out)).find(u"dave"), std::u16string::npos)
                << c.text << " -> " << out << " (id " << std::hex << id << ")";
        }
    }
    use_fixed_root();
}

TEST_F(Filters, ReplacementsOutsideQuotesAndMarks) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"a \"b\" c", u"a \"b\" c"},
        {u"x CORP\\bob \"y CORP\\bob \" z CORP\\bob", u"x<user-filtered>\"y CORP\\bob \" z<user-filtered>"},
        {u"x CORP\\bob \"y CORP\\bob", u"x<user-filtered>\"y CORP\\bob"},
        {u"\"\"", u"\"\""},
        {u"", u""},
    };
    for (auto& c : cases) {
        auto text = c.in;
        Rvn::ApplyRegexReplacementsOutsideQuotes(text, u"<user-filtered>");
        EXPECT_EQ(text, c.out) << to_utf8(c.in);
    }
    Rvn::CmdLineFilter f;
    f.ResetMask(5);
    Rvn::PatternList xy{*host::text::Regex::compile(u"xy"), *host::text::Regex::compile(u"^")};
    f.MarkMatches(u"xy-xy", xy);  // an empty match must not loop either
    EXPECT_EQ(std::string(f.mask().begin(), f.mask().end()), "**_**");
}

TEST_F(Filters, ARegexLimitStopsTheListAndIsTraced) {
    std::vector<std::pair<int, std::string>> traced;
    std::mutex m;
    Rvn::SetFilterTraceSink([&](int msg, const char* text) {
        std::lock_guard lock(m);
        traced.emplace_back(msg, text);
    });
    Rvn::PatternList list{*host::text::Regex::compile(u"x"), *host::text::Regex::compile(u"(a|aa)+$"),
                          *host::text::Regex::compile(u"y")};
    const std::u16string original = u"xy" + std::u16string(60, u'a') + u"b";
    std::u16string text = original;
    Rvn::ApplyRegexReplacements(text, list, u"Q");
    EXPECT_EQ(text.substr(0, 2), u"Qy");
    Rvn::CmdLineFilter f;
    f.ResetMask(original.size());
    f.MarkMatches(original, list);
    EXPECT_EQ(f.mask()[0], '*');
    EXPECT_EQ(f.mask()[1], '_');
    Rvn::SetFilterTraceSink(nullptr);
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0].first, 10);
    EXPECT_EQ(traced[1].first, 11);
}

TEST(DetectionNames, Table) {
    std::vector<std::uint8_t> md5{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> sha1(20, 0x11);
    struct Case {
        std::uint16_t reputation;
        std::int32_t rule;
        std::optional<std::vector<std::uint8_t>> hash;
        const char* scanner;
        std::string text, verdict;
    } cases[] = {
        {15, 1234, md5, "Ztk", "Ztk/Suspect.1234!0123456789ab", "Suspect!0123456789ab"},
        {85, 7, std::nullopt, "Rvn", "Rvn/Trusted.7", "Trusted"},
        {49, 1, sha1, "Rvn", "Rvn/Suspect.1", "Suspect"},
        {51, 1, std::nullopt, "Rvn", "Rvn/Trusted.1", "Trusted"},
        {100, 1, std::nullopt, "Rvn", "Rvn/Trusted.1", "Trusted"},
        {50, 1, md5, "Rvn", "", ""},
        {0, 1, md5, "Rvn", "", ""},
        {30, 0, std::nullopt, "Rvn", "", "Suspect"},
    };
    for (auto& c : cases) {
        auto name = Rvn::MakeDetectionName(c.scanner, c.reputation, c.rule, c.hash);
        EXPECT_EQ(name.rule, c.rule);
        EXPECT_EQ(name.text, c.text);
        EXPECT_EQ(name.ToWide(), to_utf16(c.text));
        auto verdict = Rvn::MakeVerdictName(c.reputation, c.hash);
        EXPECT_EQ(verdict.rule, 0);
        EXPECT_EQ(verdict.text, c.verdict);
    }
    try {
        Rvn::MakeDetectionName(nullptr, 15, 1, std::nullopt);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Must specifiy scanner name");
    }
}

}  // namespace
