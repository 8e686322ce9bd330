#include "host/text/regex.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "host/text/utf.h"

namespace regex_test {

using host::text::Regex;
using host::text::RegexFlags;
using host::text::RegexMatch;
using host::text::RegexStatus;

constexpr RegexFlags kNone = RegexFlags::none;
constexpr RegexFlags kI = RegexFlags::icase;
constexpr RegexFlags kM = RegexFlags::multiline;

Regex make(std::u16string_view pattern, RegexFlags flags = kNone) {
    std::string error;
    auto re = Regex::compile(pattern, flags, &error);
    EXPECT_TRUE(re.has_value()) << host::text::to_utf8(pattern) << ": " << error;
    return re ? *re : *Regex::compile(u"(?!)");
}

std::string show(std::u16string_view s) {
    std::string r;
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7F) {
            r.push_back(static_cast<char>(c));
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            r += buf;
        }
    }
    return r;
}

struct Case {
    std::u16string_view pattern;
    RegexFlags flags;
    std::u16string_view text;
    bool whole;   // match(): the whole text
    bool found;   // search(): anywhere
};

// Each row pins one place where ECMAScript and PCRE2's defaults differ.
const Case kCases[] = {
    // "." excludes exactly the four line terminators.
    {u"a.c", kNone, u"abc", true, true},
    {u"a.c", kNone, u"a\nc", false, false},
    {u"a.c", kNone, u"a\rc", false, false},
    {u"a.c", kNone, u"a\u2028c", false, false},
    {u"a.c", kNone, u"a\u2029c", false, false},
    {u"a.c", kNone, u"a\u0085c", true, true},  // NEL is no line terminator
    {u"a.c", kNone, u"a\vc", true, true},
    {u".*", kNone, u"run.exe\n/evil", false, true},
    {u"a.c", kNone, u"a\xD800" u"c", true, true},  // a lone surrogate is one unit
    {u"^.$", kNone, u"\U0001F600", false, false},   // a pair is two
    {u"^..$", kNone, u"\U0001F600", true, true},
    // "$" is the very end; never before a final line feed.
    {u"abc$", kNone, u"abc\n", false, false},
    {u"^abc$", kNone, u"abc", true, true},
    {u"abc$", kM, u"abc\ndef", false, true},
    {u"abc$", kM, u"abc\rdef", false, true},
    {u"abc$", kM, u"abc\u2028def", false, true},
    {u"abc$", kM, u"abc\u0085def", false, false},
    {u"^def", kNone, u"abc\ndef", false, false},
    {u"^def", kM, u"abc\ndef", false, true},
    {u"^def", kM, u"abc\u2029def", false, true},
    {u"^def", kM, u"abc\fdef", false, false},
    {u"^$", kM, u"a\r\nb", false, true},  // \r and \n are two terminators: an empty line between
    // "\s" is ECMAScript's set, "\d" and "\w" are ASCII.
    {u"a\\sb", kNone, u"a\u00A0b", true, true},
    {u"a\\sb", kNone, u"a\uFEFFb", true, true},
    {u"a\\sb", kNone, u"a\u1680b", true, true},
    {u"a\\sb", kNone, u"a\u200Ab", true, true},
    {u"a\\sb", kNone, u"a\u202Fb", true, true},
    {u"a\\sb", kNone, u"a\u3000b", true, true},
    {u"a\\sb", kNone, u"a\vb", true, true},
    {u"a\\sb", kNone, u"a\u2029b", true, true},
    {u"a\\sb", kNone, u"a\u200Bb", false, false},  // zero-width space is not white space
    {u"a\\sb", kNone, u"a\u0085b", false, false},
    {u"a[\\s]b", kNone, u"a\u3000b", true, true},
    {u"a\\Sb", kNone, u"a\u00A0b", false, false},
    {u"a[^\\s]b", kNone, u"a\u205Fb", false, false},
    {u"\\d", kNone, u"\u0663", false, false},  // Arabic-Indic three
    {u"\\D", kNone, u"\u0663", true, true},
    {u"\\w+", kNone, u"\u00E9t\u00E9", false, true},
    {u"\\w", kNone, u"\u00E9", false, false},
    {u"\\bt", kNone, u"\u00E9t", false, true},  // é is no word character
    {u"\\Bt", kNone, u"at", false, true},
    {u"\\bx\\b", kNone, u"\u00C0x\u00FF", false, true},
    {u"[\\w-.]+", kNone, u"a-b.c", true, true},  // "-" beside a class escape is literal
    // Escapes.
    {u"\\u0041\\u00e9", kNone, u"A\u00E9", true, true},
    {u"\\x41\\x7E", kNone, u"A~", true, true},
    {u"[\\u0430-\\u044F]+", kNone, u"\u0444\u0430\u0439\u043B", true, true},
    {u"\\cJ\\cm", kNone, u"\n\r", true, true},
    {u"a\\0b", kNone, std::u16string_view(u"a\0b", 3), true, true},
    {u"\\t\\v\\f", kNone, u"\t\v\f", true, true},
    {u"[\\b]", kNone, u"\b", true, true},
    {u"C:\\\\Windows\\\\", kNone, u"C:\\Windows\\", true, true},
    {u"\\.\\-\\/\\$", kNone, u".-/$", true, true},
    {u"\\uD83D\\uDE00", kNone, u"\U0001F600", true, true},
    // Classes: "[^]" is any unit, "[]" none, "]" and "{" stand for themselves.
    {u"a[^]b", kNone, u"a\nb", true, true},
    {u"a[]b", kNone, u"ab", false, false},
    {u"[]]", kNone, u"]", false, false},  // "[]" then a literal "]": never matches
    {u"x]", kNone, u"x]", true, true},
    {u"[^\\][^:]", kNone, u"a", true, true},  // "\]" inside a class is "]"
    {u"[^\\][^:]", kNone, u"[", false, false},
    {u"[[:alpha:]]", kNone, u":]", true, true},  // no POSIX classes: "[" ":" "a" ... then "]"
    {u"{GUID}", kNone, u"{GUID}", true, true},
    {u"a{2}", kNone, u"aa", true, true},
    {u"a{2,}", kNone, u"aaaa", true, true},
    {u"a{1,2}", kNone, u"aaa", false, true},
    {u"a{,2}", kNone, u"a{,2}", true, true},
    {u"a{x}", kNone, u"a{x}", true, true},
    // Back-references: an unset group matches empty text.
    {u"(a)?b\\1", kNone, u"b", true, true},
    {u"(?:(a)|b)\\1c", kNone, u"bc", true, true},
    {u"(a)\\1", kNone, u"aa", true, true},
    {u"(a)\\1", kNone, u"aA", false, false},
    {u"\\1(a)", kNone, u"a", true, true},  // a forward reference is unset when read
    {u"(?<q>['\"]).*\\k<q>", kNone, u"'x'", true, true},
    {u"(?<q>['\"]).*\\k<q>", kNone, u"'x\"", false, false},
    {u"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10", kNone, u"abcdefghijj", true, true},
    // Caseless: the system's simple upper-case mapping, units above ASCII never
    // equal to ASCII ones.
    {u"program files", kI, u"PROGRAM Files", true, true},
    {u"\u00E9t\u00E9", kI, u"\u00C9T\u00C9", true, true},
    {u"\u03C3", kI, u"\u03A3", true, true},
    {u"\u03C3", kI, u"\u03C2", true, true},  // final sigma upper-cases to Σ too
    {u"[a-z]+", kI, u"ABC", true, true},
    {u"[\u00E0-\u00FE]", kI, u"\u00C9", true, true},
    {u"[^a-z]", kI, u"Q", false, false},
    {u"[^A-Z]", kI, u"q", false, false},
    {u"\\W", kI, u"k", false, false},
    {u"s", kI, u"\u017F", false, false},  // long s upper-cases to ASCII "S": kept apart
    {u"k", kI, u"\u212A", false, false},  // Kelvin sign
    {u"[a-z]", kI, u"\u212A", false, false},
    {u"i", kI, u"\u0130", false, false},  // I with dot
    {u"stra\u00DFe", kI, u"STRASSE", false, false},  // no full case folding
    {u"(\u00E9)\\1", kI, u"\u00E9\u00C9", true, true},  // back-references compare canonically
    {u"abc", kNone, u"ABC", false, false},
    {u"\\bword\\b", kI, u"a WORD here", false, true},
    // Lookaround, lazy quantifiers, alternation.
    {u"(?=.*\\.exe$).*", kI, u"C:\\x\\RUN.EXE", true, true},
    {u"(?!.*\\.exe$).*", kI, u"C:\\x\\RUN.EXE", false, true},
    {u"(?<=\\\\)[a-z]+", kI, u"C:\\dir", false, true},
    {u"(?<!\\\\)dir", kI, u"C:\\dir", false, false},
    {u"a+?b", kNone, u"aab", true, true},
    {u"cmd|powershell", kI, u"PowerShell", true, true},
    {u"", kNone, u"", true, true},
    {u"", kNone, u"abc", false, true},
};

TEST(Regex, EcmaScriptProfile) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(show(c.pattern) + " on " + show(c.text));
        Regex re = make(c.pattern, c.flags);
        EXPECT_EQ(re.match(c.text), c.whole ? RegexStatus::matched : RegexStatus::no_match);
        EXPECT_EQ(re.search(c.text), c.found ? RegexStatus::matched : RegexStatus::no_match);
    }
}

TEST(Regex, GroupSpans) {
    Regex re = make(u"(\\w+)@(?:(x)|(\\w+))(?<tail>\\.com)?", kI);
    RegexMatch m;
    ASSERT_EQ(re.search(u"mail to USER@host now", &m), RegexStatus::matched);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m.position(), 8u);
    EXPECT_EQ(m.str(), u"USER@host");
    EXPECT_EQ(m.str(1), u"USER");  // the text's own case, not the canonical one
    EXPECT_FALSE(m.matched(2));
    EXPECT_EQ(m.position(2), RegexMatch::npos);
    EXPECT_EQ(m.str(2), u"");
    EXPECT_TRUE(m.matched(3));
    EXPECT_EQ(m.position(3), 13u);
    EXPECT_EQ(m.length(3), 4u);
    EXPECT_FALSE(m.matched(4));
    EXPECT_EQ(re.group_index(u"tail"), 4);
    EXPECT_EQ(re.group_index(u"none"), -1);
    EXPECT_EQ(re.group_count(), 4u);
    EXPECT_EQ(m.prefix(), u"mail to ");
    EXPECT_EQ(m.suffix(), u" now");

    // A group matched empty is set, not unset.
    Regex opt = make(u"a(b*)c");
    ASSERT_EQ(opt.match(u"ac", &m), RegexStatus::matched);
    EXPECT_TRUE(m.matched(1));
    EXPECT_EQ(m.length(1), 0u);
    EXPECT_EQ(opt.match(u"acx", &m), RegexStatus::no_match);
    EXPECT_TRUE(m.empty());
}

TEST(Regex, WholeMatchBacktracksIntoAlternatives) {
    // The first alternative alone would match a prefix; the whole text needs the second.
    Regex re = make(u"a|ab");
    RegexMatch m;
    EXPECT_EQ(re.match(u"ab", &m), RegexStatus::matched);
    EXPECT_EQ(m.str(), u"ab");
    EXPECT_EQ(re.search(u"ab", &m), RegexStatus::matched);
    EXPECT_EQ(m.str(), u"a");
}

TEST(Regex, SearchFromOffsetSeesEarlierText) {
    Regex word = make(u"\\bb");
    RegexMatch m;
    EXPECT_EQ(word.search(u"ab b", &m, 1), RegexStatus::matched);
    EXPECT_EQ(m.position(), 3u);
    Regex start = make(u"^b");
    EXPECT_EQ(start.search(u"ab", &m, 1), RegexStatus::no_match);
    EXPECT_EQ(start.search(std::u16string_view(u"ab").substr(1), &m), RegexStatus::matched);
    Regex line = make(u"^b", kM);
    EXPECT_EQ(line.search(u"a\nb", &m, 2), RegexStatus::matched);
    EXPECT_EQ(word.search(u"b", &m, 2), RegexStatus::no_match);  // past the end
}

TEST(Regex, Replace) {
    struct Row {
        std::u16string_view pattern, text, format, expected;
        bool first_only;
    };
    const Row rows[] = {
        {u"b", u"abc", u"[$&]", u"a[b]c", false},
        {u"b", u"abc", u"[$`]", u"a[a]c", false},
        {u"b", u"abc", u"[$']", u"a[c]c", false},
        {u"b", u"abc", u"$$", u"a$c", false},
        {u"b", u"abc", u"$", u"a$c", false},
        {u"b", u"abc", u"$x$", u"a$x$c", false},
        {u"(a)(b)?", u"a", u"[$1|$2]", u"[a|]", false},              // unset group: empty
        {u"(a)", u"a", u"$0 $2 $01 $10", u"$0 $2 a a0", false},        // $0 and missing groups stay
        {u"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", u"abcdefghijk", u"$11$10$1", u"kja", false},
        {u"(?<d>\\d+)", u"x12", u"<$<d>|$<e>|$<d>", u"x<12||12", false},
        {u"\\d", u"a1b", u"$<d>", u"a$<d>b", false},                  // no named groups: literal
        {u"o", u"foo boo", u"0", u"f00 b00", false},
        {u"o", u"foo boo", u"0", u"f0o boo", true},
        {u"x*", u"abc", u"-", u"-a-b-c-", false},                     // empty matches advance
        {u"a*?", u"aa", u"-", u"-a-a-", false},
        {u"(?:)", u"", u"-", u"-", false},
        {u"^", u"ab", u"> ", u"> ab", false},
        {u"^", u"a\nb", u"> ", u"> a\n> b", false},                   // multiline below
        {u"secret=\\S+", u"run secret=hunter2 --x", u"<password-filtered>",
         u"run <password-filtered> --x", false},
        {u"z", u"abc", u"-", u"abc", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(show(r.pattern) + " on " + show(r.text) + " with " + show(r.format));
        bool multi = r.text == u"a\nb";
        Regex re = make(r.pattern, multi ? kM : kNone);
        std::u16string out = u"unchanged";
        RegexStatus st = re.replace(r.text, r.format, out, r.first_only);
        EXPECT_EQ(st, r.text == r.expected ? RegexStatus::no_match : RegexStatus::matched);
        EXPECT_EQ(out, r.expected);
    }
    // Caseless patterns replace in the text's own case.
    std::u16string out;
    EXPECT_EQ(make(u"user(\\w+)", kI).replace(u"UserBob and userAnn", u"<$1>", out), RegexStatus::matched);
    EXPECT_EQ(out, u"<Bob> and <Ann>");
}

TEST(Regex, InvalidPatternsExplainThemselves) {
    const std::u16string_view bad[] = {
        u"(abc", u"abc)", u"[abc", u"*a", u"a**", u"a{2}{3}", u"a|+", u"^*", u"\\", u"[z-a]",
        u"a{3,1}", u"a{70000}", u"\\2(a)", u"\\k<x>", u"(?<x>a)\\k<y>", u"(?i)a", u"(?x)", u"\\p{L}", u"\\u{41}",
        u"\\u00", u"\\xG1", u"\\c1", u"\\q", u"\\A", u"\\z", u"\\01", u"(?<1a>x)", u"(?<=a)*", u"(?<=a+)b",
        u"(*UTF)a",
    };
    for (std::u16string_view p : bad) {
        SCOPED_TRACE(show(p));
        std::string error;
        EXPECT_FALSE(Regex::compile(p, kNone, &error).has_value());
        EXPECT_THAT(error, testing::HasSubstr(" at offset "));
    }
    std::string error;
    EXPECT_FALSE(Regex::compile(u"ab(cd", kNone, &error));
    EXPECT_EQ(error, "missing closing parenthesis at offset 5");
    // PCRE2's own complaints point into the caller's pattern, not the translation.
    EXPECT_FALSE(Regex::compile(u"\\s\\s(?<=x+)", kNone, &error));
    EXPECT_THAT(error, testing::HasSubstr("at offset 4"));
}

TEST(Regex, Utf8PatternAndAccessors) {
    auto re = Regex::compile(std::string_view("caf\xC3\xA9"), RegexFlags::icase | RegexFlags::multiline);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->pattern(), u"caf\u00E9");
    EXPECT_EQ(re->flags(), RegexFlags::icase | RegexFlags::multiline);
    EXPECT_EQ(re->match(u"CAF\u00C9"), RegexStatus::matched);
    EXPECT_STREQ(host::text::to_string(RegexStatus::limit_exceeded), "regular expression match limit exceeded");
}

TEST(Regex, ManyThreadsShareOneRegex) {
    Regex re = make(u"^(\\w+)=(\\d+)$", kI);
    Regex copy = re;  // copies share the compiled pattern
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const Regex& r = t % 2 ? re : copy;
            for (int i = 0; i < 300; ++i) {
                std::u16string text = host::text::to_utf16("key" + std::to_string(t) + "=" + std::to_string(i));
                RegexMatch m;
                if (r.match(text, &m) != RegexStatus::matched || m.str(2) != host::text::to_utf16(std::to_string(i)))
                    ++wrong;
                std::u16string out;
                if (r.replace(text, u"$2", out) != RegexStatus::matched || out != m.str(2)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A 32,767-character command line against backtracking patterns ends within the
// limits with an error, not a crash; long but linear matches still succeed.
TEST(Regex, LongCommandLineHitsLimitNotStack) {
    const std::u16string as(32767, u'a');
    const std::u16string bang = std::u16string(32766, u'a') + u"!";
    struct Row {
        std::u16string_view pattern;
        const std::u16string& text;
    };
    const Row explosive[] = {
        {u"(a+)+[^a]", as},     {u"(.*a){12}[^a]", as}, {u"(a|aa)+[b-z]", as},
        {u"(?:a*)*[^a]", as},   {u"^(\\w+\\s?)*$", bang},
    };
    for (const Row& r : explosive) {
        SCOPED_TRACE(show(r.pattern));
        Regex re = make(r.pattern, kI);
        EXPECT_EQ(re.match(r.text), RegexStatus::limit_exceeded);
        EXPECT_EQ(re.search(r.text), RegexStatus::limit_exceeded);
        std::u16string out = u"kept";
        EXPECT_EQ(re.replace(r.text, u"x", out), RegexStatus::limit_exceeded);
        EXPECT_TRUE(out == u"kept");
    }
    // A pattern whose required literal is absent fails at once rather than at the limit.
    EXPECT_EQ(make(u"(a+)+b").search(as), RegexStatus::no_match);

    std::u16string mixed;
    for (int i = 0; i < 32767; ++i) mixed.push_back(i % 3 ? u'a' : u'B');
    EXPECT_EQ(make(u"(a|b)*", kI).match(mixed), RegexStatus::matched);
    EXPECT_EQ(make(u"(?:\\w|\\s)*(b)", kI).match(mixed), RegexStatus::matched);
    EXPECT_EQ(make(u"^(\\w+\\s?)*$").match(as), RegexStatus::matched);
    EXPECT_EQ(make(u"[^\"]*").match(as), RegexStatus::matched);
    EXPECT_EQ(make(u".*(a)\\1$").match(as), RegexStatus::matched);
    std::u16string out;
    EXPECT_EQ(make(u"a").replace(as, u"$&b", out), RegexStatus::matched);
    EXPECT_EQ(out.size(), 2 * as.size());
}

// A library carrying this code (as the rules content does) matches on a thread and is
// unloaded: what the match needed went with the thread, nothing is left behind unowned.
TEST(HostRegex, ALibraryUnloadedAfterMatchingOnAThreadLeavesNothing) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the leak checker of the sanitizer build";
#else
    void* lib = ::dlopen(HALVO_REGEX_UNLOAD_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto matches = reinterpret_cast<bool (*)(const char16_t*)>(::dlsym(lib, "regex_fixture_matches"));
    ASSERT_NE(matches, nullptr);
    bool matched = false;
    std::thread([&] { matched = matches(u"aab"); }).join();
    EXPECT_TRUE(matched);
    ::dlclose(lib);
    EXPECT_EQ(::dlopen(HALVO_REGEX_UNLOAD_FIXTURE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace regex_test
