/*
 * Checks printf-style formatting into narrow and wide strings: the text produced, the mismatch
 * reports sent to the log, and the cutting of output that does not fit a fixed buffer. The row
 * helpers call the formatter while a table is being built, so a finished row holds both the result
 * and the wanted text, and the loop after it only compares. A test that looks at reports must
 * therefore have its ReportCapture in place before the formatter runs. The later tests call the
 * formatter directly, on raw memory, small buffers and strings that already hold text.
 */
#include "host/text/format.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "host/log/log.h"
#include "host/text/utf.h"
#include "host/win/types.h"

namespace format_test {

namespace ht = host::text;

// Collects what the formatter reports while it lives.
class ReportCapture {
public:
    // The sink installed here keeps the address of this object, so the object has to stay where it
    // was built until the destructor puts the earlier sink back.
    ReportCapture() {
        old_ = host::log::set_sink([this](host::log::Level level, std::string_view component, std::string_view m) {
            // Other levels and components are dropped, so unrelated logging cannot upset the
            // counts the tests compare.
            if (level == host::log::Level::Error && component == "format") lines.emplace_back(m);
        });
    }
    ~ReportCapture() { host::log::set_sink(std::move(old_)); }
    // Reports in the order they arrived; empty means the formatter had nothing to complain about.
    std::vector<std::string> lines;

private:
    host::log::Sink old_;
};

// One finished comparison. The format is kept only to name the row when it fails.
struct Row {
    std::string fmt, got, want;
};
// The wanted text comes first because the argument pack has to be last. Arguments are taken by
// reference, so a string literal arrives as an array, and the result is an owned string that
// outlives the temporaries in the row.
template <class... A>
Row row(std::string want, const char* fmt, const A&... a) {
    return {fmt, ht::format(fmt, a...), std::move(want)};
}

struct Row16 {
    std::u16string fmt, got, want;
};
// The char16_t format is what selects wide output, and with it the meaning of a bare %s or %c.
template <class... A>
Row16 row16(std::u16string want, const char16_t* fmt, const A&... a) {
    return {fmt, ht::format(fmt, a...), std::move(want)};
}

// Builds a pointer with a chosen value. It is only ever printed, so it need not point at anything.
void* ptr(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

// 200 would turn into -56 if the value were read as a signed byte; the narrow table expects "200"
// from %d.
enum class Small : std::uint8_t { High = 200 };
enum Signed : int { MinusTwo = -2 };

// "C:\Temp\😀.txt" in both encodings: a character outside the BMP.
const std::u16string kWidePath = u"C:\\Temp\\\U0001F600.txt";
// The last character of the name takes four bytes here and two units in the wide form, so the
// lengths of the two paths differ.
const std::string kNarrowPath = "C:\\Temp\\\xF0\x9F\x98\x80.txt";

}  // namespace format_test

// Format strings the system uses, and the Windows rules behind them.
TEST(Format, NarrowTable) {
    using namespace format_test;
    // Has to stand before the table: the formatter runs while the rows are initialised.
    ReportCapture reports;
    // %p prints 16 upper-case digits and a shorter precision does not trim them, so 0x1234ABCD
    // gives 000000001234ABCD. %#hx keeps the low 16 bits, so 0x10005 gives 0x5. %0.3lu pads 7 to
    // 007 through its precision. A '*' width of -5 means left-justified in five columns, so 42 is
    // followed by three blanks. %.0d prints nothing for 0, while %#.0o still prints one 0.
    const Row rows[] = {
        row("scan.cpp(42): [INFO]: [engine]: started", "%s(%d): [INFO]: [%s]: %s", "scan.cpp", 42,
            std::string("engine"), std::string_view("started")),
        row("Rule: TrustedVendor (7) exiting from connectivityLevel:-1 ",
            "Rule: %s (%d) exiting from connectivityLevel:%d ", "TrustedVendor", 7, -1),
        row("ExpectedDataType[ 0x1a], ActualDataType[0xffffffff]", "ExpectedDataType[ 0x%x], ActualDataType[0x%x]",
            0x1Au, DWORD{0xFFFFFFFF}),
        row("No bridge available [000000001234ABCD].", "No bridge available [%p].", ptr(0x1234ABCD)),
        row("[this: 0x00007F00DEADBEEF]", "[this: 0x%.8p]", ptr(0x7F00DEADBEEF)),
        row("alert 0X00000000000000FF", "alert %#p", ptr(0xFF)),
        row("[KOL][error_code: 0x5] 'Install' failed with reason: denied (E_ACCESSDENIED)",
            "[KOL][error_code: 0x%x] '%s' failed with reason: %hs (%hs)", 5, "Install", "denied", "E_ACCESSDENIED"),
        row("18446744073709551615", "%I64u", std::numeric_limits<std::uint64_t>::max()),
        row("-5 7", "%I64d %Iu", -5LL, std::size_t{7}),
        row("03/07/24 9:05:00 ", "%02d/%02d/%02d %d:%02d:%02d ", 3, 7, 24, 9, 5, 0),
        row("12/31/2024 23:59:01 PM", "%02hu/%02hu/%hu %02hu:%02hu:%02hu %s", WORD{12}, WORD{31}, WORD{2024},
            WORD{23}, WORD{59}, WORD{1}, "PM"),
        row("\\StringFileInfo\\040904b0\\FileVersion", "\\StringFileInfo\\%04x%04x\\%s", 0x0409, 0x04B0,
            "FileVersion"),
        row("Publish of message 'scan' failed (5).", "Publish of message '%s' failed (%lu).", "scan", DWORD{5}),
        row("Failed to revert impersonation, hr = 0x80070005", "Failed to revert impersonation, hr = 0x%lx",
            static_cast<HRESULT>(0x80070005)),
        row("error: '-2147024891'.", "error: '%ld'.", static_cast<LONG>(0x80070005)),
        row("[0xdeadbeefcafe]", "[0x%llx]", 0xDEADBEEFCAFEull),
        row("[XRG] variable size mismatch 24 -> 32", "[XRG] variable size mismatch %zu -> %zu", std::size_t{24},
            std::size_t{32}),
        row("[0x10] Exec [tid:0x00001A2B]: Rule:0x00000042 initiator:[1234]'C:\\x.exe'",
            "[0x%llx] %s [tid:0x%.*zX]: Rule:0x%.8lX initiator:[%llu]'%s'", 0x10ull, "Exec", 8, std::size_t{0x1A2B},
            0x42u, 1234ull, "C:\\x.exe"),
        row("007.log", "%0.3lu%s", 7u, ".log"),
        row("abc       |", "%-10s|", "abc"),
        row("  3.1", "%5.1f", 3.14159),
        row("1.234568e+04", "%e", 12345.678),
        row("000A BEEF", "%04X %04X", 0xA, 0xBEEF),
        row("192.168.0.1", "%u.%u.%u.%u", BYTE{192}, BYTE{168}, BYTE{0}, BYTE{1}),
        row("0000001F C0000005", "%08lX %08lX", 0x1F, 0xC0000005u),
        row(kNarrowPath + "(3)", "%ls(%lu)", kWidePath, 3u),
        row("<<" + kNarrowPath + ">>", "<<%S>>", kWidePath.c_str()),
        row("abc|" + kNarrowPath, "%.3ls|%ws", u"abcdef", std::u16string_view(kWidePath)),
        row("Age: (13)", "Age: (%.f)", 12.7),
        row("_KestrinApiCallbackFn[message=0x5]", "_KestrinApiCallbackFn[message=%#hx]", 0x10005),
        row("[Letter: E] 'x'", "[Letter: %c] '%C'", 'E', u'x'),
        row("\xC3\xA9|\xD0\xB6", "%C|%lc", 0xE9, u'\u0436'),
        row("-9223372036854775808 -5", "%lld %i", std::numeric_limits<long long>::min(), -5),
        row("   42|0xff|010|0|0", "%5lu|%#lx|%#o|%#.0o|%#x", 42u, 255u, 8, 0, 0),
        row("+5| 5|5    |-0042||  007|+7    |", "%+d|% d|%-5d|%05d|%.0d|%5.3d|%-+6d|", 5, 5, 5, -42, 0, 7, 7),
        row("   42|42   |42   |ab", "%*d|%-*d|%*d|%.*s", 5, 42, 5, 42, -5, 42, 2, "abcdef"),
        row("000ab|   ab|ab   |", "%05s|%5s|%-05s|", "ab", "ab", "ab"),
        row("100%", "100%%"),
        row("1 200 -2 1", "%d %d %d %u", true, Small::High, MinusTwo, std::uint8_t{1}),
        row("(null)|(nu|    (null)", "%s|%.3s|%10ls", static_cast<const char*>(nullptr),
            static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
        row(std::string("a\0b|", 4), "%s|", std::string("a\0b", 3)),
        row("abc     |", "%-8.3s|", "abcdef"),
        // Floats: two exponent digits at least, 13 hex digits for %a, inf/nan words.
        row("99.50|1e-05|0.0001|1E+20|1.000e-300|0.000000e+00", "%.2f|%g|%g|%G|%.3e|%e", 99.5, 1e-5, 1e-4, 1e20,
            1e-300, 0.0),
        row("0x1.0000000000000p+0|0x1.8p+1|+1.5|1.50000", "%a|%.1a|%+.1f|%#g", 1.0, 3.0, 1.5, 1.5),
        row("-inf|INF|nan|nan|  nan|  inf|+inf", "%f|%F|%f|%e|%5.1f|%05f|%+g",
            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
            std::nan(""), std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()),
        row("2.5|2.5", "%g|%Lg", 2.5f, 2.5L),
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.fmt;
    // Every row pairs its conversions with fitting arguments, so a single report fails the test
    // even if all the texts are right.
    EXPECT_EQ(reports.lines, std::vector<std::string>{});
}

TEST(Format, WideTable) {
    using namespace format_test;
    ReportCapture reports;
    // In a wide format, bare %s and %c take wide arguments and %S takes a narrow one, the reverse
    // of the narrow table. %hs stays narrow and %ls and %ws stay wide in both. Narrow text is
    // decoded as UTF-8 on its way in, which is how kNarrowPath comes out equal to kWidePath.
    const Row16 rows[] = {
        row16(u"scan.cpp(42): [INFO]: [engine]: started", u"%s(%d): [INFO]: [%s]: %s", u"scan.cpp", 42,
              std::u16string(u"engine"), std::u16string_view(u"started")),
        row16(u"failed to open '" + kWidePath + u"'", u"failed to open '%ls'", kWidePath),
        row16(u"<<" + kWidePath + u">>|" + kWidePath, u"<<%ws>>|%s", kWidePath.c_str(), kWidePath),
        row16(u"[KOL][error_code: 0x5] 'Install' failed with reason: denied (" + kWidePath + u")",
              u"[KOL][error_code: 0x%x] '%s' failed with reason: %hs (%hs)", 5, u"Install", "denied", kNarrowPath),
        row16(u"Unable to read registry value :Version, code: 0x2", u"Unable to read registry value :%S, code: 0x%x",
              "Version", 2),
        row16(u"No bridge available [000000001234ABCD].", u"No bridge available [%p].", ptr(0x1234ABCD)),
        row16(u"18446744073709551615", u"%I64u", std::numeric_limits<std::uint64_t>::max()),
        row16(u"0000001F 000A 192.168.0.1", u"%08lX %04X %u.%u.%u.%u", 0x1Fu, 0xA, 192, 168, 0, 1),
        row16(u"  3.1|1.234568e+04", u"%5.1f|%e", 3.14159, 12345.678),
        row16(u"abc       |", u"%-10s|", u"abc"),
        // A lone byte 0xE9 is no UTF-8 character: it takes the lossless form U+DCE9.
        row16(u"\u00e9|x|y|\u0436|\xDCE9|\u00e9", u"%c|%C|%hc|%lc|%hc|%c", u'\u00e9', 'x', 'y', u'\u0436', 0xE9,
              0xE9),
        row16(u"(null)|(nu", u"%s|%.3hs", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)),
        row16(u"007.log", u"%0.3lu%s", 7u, u".log"),
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << ht::to_utf8(r.fmt);
    EXPECT_EQ(reports.lines, std::vector<std::string>{});
}

// Windows reads an integer at the width the length modifier names.
TEST(Format, IntegerWidthsFollowTheLengthModifier) {
    using namespace format_test;
    // The value is cut to the named width and then read as signed or unsigned: 70000 - 65536 =
    // 4464 for %hu, 300 - 256 = 44 for %hhu, and 200 as a signed byte is -56. A narrower signed
    // argument is sign-extended first, so an 8-bit -1 under %lu gives 4294967295. %lu is 32 bits
    // wide here, whatever the size of long on the building platform.
    const Row rows[] = {
        row("4464 4464 44 -56", "%hu %hd %hhu %hhd", 70000, 70000, 300, 200),
        row("4294967295 4294967295 ffffffff", "%lu %u %lx", -1, std::int8_t{-1}, -1LL),
        row("5 -1 5", "%d %d %I32d", 0x100000005LL, 0xFFFFFFFFu, 0x100000005ULL),
        row("18446744073709551615 18446744073709551615", "%llu %zu", -1, std::int16_t{-1}),
        row("-61 233", "%d %d", '\xC3', u'\u00e9'),  // char is signed, as on Windows
        row("0000000000000010 16", "%p %llu", 16, ptr(16)),
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.fmt;
}

// Precision counts output units, reads no further than it allows, and never splits a character.
TEST(Format, StringPrecisionKeepsCharactersWhole) {
    using namespace format_test;
    // Two bytes and then four, six in all; as UTF-16 it is one unit and then two.
    const std::string e_smile = "\xC3\xA9\xF0\x9F\x98\x80";  // é😀
    // A character that would cross the limit is dropped whole. In "%.5s", "ab" uses two bytes and
    // the next character needs four, which makes six, so only "ab" remains. For wide text the
    // bytes written are counted: "%.4ls" stops after the two bytes of é. In "%4.5ls" those two
    // bytes are then padded with two blanks to reach width 4.
    const Row rows[] = {
        row("ab", "%.5s", "ab\xF0\x9F\x98\x80"),
        row("ab\xF0\x9F\x98\x80", "%.6s", "ab\xF0\x9F\x98\x80"),
        row("\xC3\xA9", "%.4ls", u"\u00e9\U0001F600"),
        row(e_smile, "%.6ls", u"\u00e9\U0001F600"),
        row("", "%.1ls", u"\u00e9"),
        row("  \xC3\xA9", "%4.5ls", u"\u00e9\U0001F600"),  // width counts bytes too
        // An invalid byte at the real end of the text is kept (the lossless treatment).
        row("a\xF0", "%.5s", std::string_view("a\xF0", 2)),
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.fmt;
    // Here %ls counts UTF-16 units, but %hs counts the narrow bytes it reads. "%.3hs" therefore
    // gives only é: the next character would need bytes three to six, although the result would
    // fit in three units. Width counts units, so "%-3S" adds no blank to a text of exactly three.
    const Row16 rows16[] = {
        row16(u"ab", u"%.3ls", u"ab\U0001F600"),
        row16(u"ab\U0001F600", u"%.4ls", u"ab\U0001F600"),
        row16(u"\u00e9", u"%.2hs", e_smile),
        row16(u"\u00e9", u"%.3hs", e_smile),
        row16(u"\u00e9\U0001F600", u"%.6hs", e_smile),
        row16(u"\u00e9\U0001F600|", u"%-3S|", e_smile),
    };
    for (const auto& r : rows16) EXPECT_EQ(r.got, r.want) << ht::to_utf8(r.fmt);
}

// A text with its length ("%.*s") need not be zero-terminated; a fixed buffer is read
// up to its first zero and never beyond it.
TEST(Format, UnterminatedTextIsNotOverread) {
    // The heap block is exactly as long as the text, so reading a sixth byte would leave the
    // allocation, where a memory checker can notice it.
    std::unique_ptr<char[]> narrow(new char[5]);
    std::memcpy(narrow.get(), "abcde", 5);
    std::unique_ptr<char16_t[]> wide(new char16_t[3]);
    std::memcpy(wide.get(), u"xyz", 3 * sizeof(char16_t));
    // Through plain pointers the size of the block is lost, and the precision is the only thing
    // that ends the read.
    const char* n = narrow.get();
    const char16_t* w = wide.get();
    EXPECT_EQ(host::text::format("'%.*hs' '%.*ls'", 5, n, 3, w), "'abcde' 'xyz'");
    EXPECT_EQ(host::text::format(u"'%.*hs' '%.*ls'", 5, n, 3, w), u"'abcde' 'xyz'");

    // The arrays themselves are passed below; a pointer would lose the size of four that has to
    // end the read of buf.
    char buf[4] = {'a', 'b', 'c', 'd'};  // no terminator
    char16_t buf16[260] = u"C:\\Windows";
    EXPECT_EQ(host::text::format("%s|%ls", buf, buf16), "abcd|C:\\Windows");
}

// A mismatch prints what it can, and is reported once per call.
TEST(Format, MismatchesAreReportedNotUndefined) {
    using namespace format_test;
    struct Case {
        std::string got, want, fragment, report;
    };
    // The first element of the pack is the format. The capture lives for this one call, so exactly
    // one line is expected even when a call has several faults, and the line is copied out before
    // the capture goes.
    auto run = [](std::string want, std::string fragment, auto&&... a) {
        ReportCapture cap;
        std::string got = ht::format(a...);
        // An ASSERT would not compile here, since it returns nothing from a lambda that returns a
        // Case. The test goes on after a failure, which is why lines[0] is guarded below.
        EXPECT_EQ(cap.lines.size(), 1u) << fragment;
        return Case{got, std::move(want), std::move(fragment), cap.lines.empty() ? "" : cap.lines[0]};
    };
    // Handed to %n, which in the C library would store the count of characters written so far. The
    // value must still be 7 at the end.
    int target = 7;
    // A mismatched argument is printed after its own kind, with the width kept: "%5d" with "ab"
    // gives three blanks and "ab". Output ends at the first conversion that has no argument, and
    // an unusable '*' argument is consumed but ignored, so 42 still prints. In the row with 1, 2,
    // 3 the integer given to %s is described, and the argument left over becomes "(and 1 more)".
    const Case cases[] = {
        run("42", "argument 1 is an integer, \"%s\" wants a narrow string", "%s", 42),
        run("   ab|", "argument 1 is a narrow string, \"%5d\" wants an integer", "%5d|", "ab"),
        run("1.5", "argument 1 is a floating-point number, \"%x\" wants an integer", "%x", 1.5),
        run("3.000000", "argument 1 is an integer, \"%f\" wants a floating-point number", "%f", 3),
        run("x", "argument 1 is a character, \"%s\" wants", "%s", 'x'),
        run("wide", "argument 1 is a wide string, \"%hs\" wants a narrow string", "%hs", u"wide"),
        run("000000000000002A", "argument 1 is a pointer, \"%c\" wants a character", "%c", ptr(42)),
        run("1 ", "too few arguments for \"%d\"", "%d %d", 1),
        run("1", "1 argument left over", "%d", 1, 2),
        run("[]", "\"%n\" is not supported", "[%n]", &target),
        run("%y|%", "invalid conversion \"%y\"", "%y|%"),
        run("1 2", "\"%d %s\": argument 2 is an integer, \"%s\" wants a narrow string (and 1 more)", "%d %s", 1,
            2, 3),
        run("42", "argument 1 is a narrow string, '*' in \"%*d\" wants an int", "%*d", "x", 42),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.fragment;
        EXPECT_NE(c.report.find(c.fragment), std::string::npos) << c.report;
    }
    EXPECT_EQ(target, 7);

    // The text is still converted from UTF-8, but a narrow string for a bare %s in a wide format
    // counts as a mismatch.
    ReportCapture cap;
    EXPECT_EQ(ht::format(u"%s", std::string("\xC3\xA9")), u"\u00e9");
    // Must stop the test on failure, because the next line indexes the first report.
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], "mismatch in format \"%s\": argument 1 is a narrow string, \"%s\" wants a wide string");
}

// Fixed buffers: _TRUNCATE rules, and a cut never leaves half a character.
TEST(FormatBuffer, TruncatesAndTerminates) {
    // The size comes from the array type: seven characters and the terminating zero.
    char b8[8];
    EXPECT_EQ(host::text::snformat(b8, "%s", "abc"), 3);
    EXPECT_STREQ(b8, "abc");
    EXPECT_EQ(host::text::snformat(b8, "%s%d", "abcdef", 7), 7);  // exactly fits
    EXPECT_STREQ(b8, "abcdef7");
    // -1 says the text was cut; the first seven characters stay in the buffer, terminated.
    EXPECT_EQ(host::text::snformat(b8, "%s", "abcdefgh"), -1);
    EXPECT_STREQ(b8, "abcdefg");
    // Building a billion columns before cutting them would cost about a gigabyte.
    EXPECT_EQ(host::text::snformat(b8, "%*d", 1000000000, 1), -1);  // stops filling when full
    EXPECT_STREQ(b8, "       ");

    char b5[5];
    // Four bytes are free: a and é take three, and € needs three more, so the fourth stays unused.
    EXPECT_EQ(host::text::snformat(b5, "a%ls", u"\u00e9\u20ac"), -1);  // a é € needs 6 bytes
    EXPECT_STREQ(b5, "a\xC3\xA9");

    char16_t w4[4];
    // After "ab" one unit is left, too little for a surrogate pair, so the pair is left out whole.
    EXPECT_EQ(host::text::snformat(w4, u"ab%ls", u"\U0001F600"), -1);
    EXPECT_EQ(std::u16string(w4), u"ab");
    // Two units for the pair and one for x fill the three free places exactly.
    EXPECT_EQ(host::text::snformat(w4, u"%hs", "\xF0\x9F\x98\x80x"), 3);
    EXPECT_EQ(std::u16string(w4), u"\U0001F600x");

    char16_t one[1] = {u'z'};
    // With room for the terminator alone, only empty output counts as fitting.
    EXPECT_EQ(host::text::snformat(one, u""), 0);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(host::text::snformat(one, u"x"), -1);
    EXPECT_EQ(one[0], 0);
    char untouched = 'q';
    // With size 0 there is no room even for a terminator, so the buffer must not be touched.
    EXPECT_EQ(host::text::snformat(&untouched, 0, "x"), -1);
    EXPECT_EQ(untouched, 'q');
}

TEST(FormatBuffer, AppendingFormsKeepWhatIsThere) {
    std::u16string line = u"[INFO] ";
    host::text::format_to(line, u"%ls=%lu", u"count", 3u);
    EXPECT_EQ(line, u"[INFO] count=3");
    std::string narrow = ">";
    const std::string x = "x";  // the records refer to it: it must outlive them
    auto args = host::text::make_format_args(x, 2.5);
    // Takes the arguments already packed, and like format_to adds to the end of the string.
    host::text::vformat_to(narrow, "%s:%.1f", args);
    EXPECT_EQ(narrow, ">x:2.5");
}
