/*
 * Checks how TelemetryLog turns UTF-16 JSON texts into lines of a file: how it rewrites them, what
 * it refuses and when it moves on to a new file. Each test has its own temporary directory and
 * reads the results back through lines_of(). The log's settings are the path and, in two of the
 * tests, the size limits for the file and for one text.
 */
#include "host/platform/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

namespace telemetry_test {

using host::platform::TelemetryLog;

// A missing file counts as having no lines. Text after the last newline is not returned but fails
// the check: for "a\nb" start ends at 2 while the size is 3.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::string text = std::filesystem::exists(p) ? halvo::testing::read_file(p) : std::string();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "a line without its end";
    return out;
}

TEST(TelemetryLog, EachEventIsOneCompactUtf8Line) {
    halvo::testing::TempDir dir;
    // Nothing in the test creates the directory t, so the log has to.
    TelemetryLog log({dir / "t/events.jsonl"});
    // The transport's own form: every value a string, control characters escaped.
    EXPECT_EQ(log.write(u"{\"UniqueIdentifier\":\"scan_start\",\"Event.Label\":\"a\\tb\\n\\\"c\\\" \\/ \u00e9\"}"), S_OK);
    // Blanks outside strings go, and the escaped 007F comes out as the raw byte, since JSON
    // requires escapes only below 0x20 and for quotes and backslashes.
    EXPECT_EQ(log.write(u" { \"x\" : \"\\u007F\" } "), S_OK);
    EXPECT_EQ(lines_of(dir / "t/events.jsonl"),
              (std::vector<std::string>{"{\"UniqueIdentifier\":\"scan_start\",\"Event.Label\":\"a\\tb\\n\\\"c\\\" / \xc3\xa9\"}",
                                        "{\"x\":\"\x7f\"}"}));
    struct stat st{};
    ASSERT_EQ(stat((dir / "t/events.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TelemetryLog, AnythingButOneJsonObjectIsRefusedAndNothingIsWritten) {
    halvo::testing::TempDir dir;
    // The text limit is 100; the last text below has 108 characters, 100 of them x.
    TelemetryLog log({dir / "events.jsonl", 1u << 20, 100});
    const std::u16string bad[] = {
        u"",
        u"not json",
        u"[\"a\"]",
        u"\"text\"",
        u"{\"a\":\"b\"}\n{\"c\":\"d\"}",   // two events in one text
        u"{\"a\":\"b\"",                  // cut short
        u"{\"a\":\"\\uD800\"}",           // a lone surrogate, escaped
        std::u16string(u"{\"a\":\"") + char16_t(0xDC00) + u"\"}",  // and raw
        u"{\"a\":\"" + std::u16string(100, u'x') + u"\"}",        // longer than the limit
    };
    for (const auto& text : bad) EXPECT_EQ(log.write(text), E_INVALIDARG) << std::string(text.begin(), text.end());
    // Checked once after the loop, so a line left by any of the texts would show. A file that was
    // never created passes too.
    EXPECT_TRUE(lines_of(dir / "events.jsonl").empty());
}

TEST(TelemetryLog, AFullFileBecomesTheOldOneAndANewOneStarts) {
    halvo::testing::TempDir dir;
    TelemetryLog log({dir / "events.jsonl", 40, 1000});
    // One digit keeps each text at 9 characters, 10 with the line end. Four lines make exactly 40,
    // which is still within the limit.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(log.write(u"{\"n\":\"" + std::u16string(1, u'0' + i) + u"\"}"), S_OK);
    // Each line is 10 bytes: four fit in 40, the fifth starts a new file.
    EXPECT_EQ(lines_of(dir / "events.jsonl.1"),
              (std::vector<std::string>{"{\"n\":\"0\"}", "{\"n\":\"1\"}", "{\"n\":\"2\"}", "{\"n\":\"3\"}"}));
    EXPECT_EQ(lines_of(dir / "events.jsonl"), std::vector<std::string>{"{\"n\":\"4\"}"});
    // A link at the file's place is not followed.
    std::filesystem::remove(dir / "events.jsonl");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "events.jsonl");
    // A new log holds nothing from the first one's use of the file, so it has to deal with the
    // link at the path.
    TelemetryLog again({dir / "events.jsonl", 40, 1000});
    EXPECT_EQ(again.write(u"{\"n\":\"5\"}"), STG_E_WRITEFAULT);
    // The link's target did not exist, so following the link for writing would have created it.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace telemetry_test
