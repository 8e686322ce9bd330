#include <gtest/gtest.h>

#include "vazavozer/base/log.h"
#include "log_capture.h"

namespace kb = keelbase::v1;

namespace {

// Lines around the stack buffer's size, and far beyond it, reach the host whole.
TEST(LogEntry, LongLinesArriveWhole) {
    vz_test::log_capture cap;
    for (std::size_t n : {std::size_t(0), std::size_t(2047), std::size_t(2048), std::size_t(70000)}) {
        std::u16string text(n, u'x');
        if (n) text.back() = u'z';
        KB_LOG(kb::log_level_failure, u"%ls", text);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u) << n;
        EXPECT_EQ(lines[0].text, text) << n;
        EXPECT_TRUE(lines[0].terminated) << n;
        EXPECT_EQ(lines[0].level, 4u);
    }
}

// A format that does not match its arguments still gives a line and the process goes on.
TEST(LogEntry, MismatchedFormatStillLogs) {
    vz_test::log_capture cap;
    KB_LOG(kb::log_level_trace, u"value %d of %ls and %s", u"text", 5);
    KB_LOG(kb::log_level_trace, u"trailing %");
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.rfind(u"value text of ", 0), 0u);
    EXPECT_EQ(lines[1].text, u"trailing %");
}

TEST(LogEntry, LevelsBelowTheMinimumAndNoSinkWriteNothing) {
    {
        vz_test::log_capture cap;
        KB_LOG(2, u"below");
        KB_LOG(3, u"at %d", 3);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, u"at 3");
    }
    KB_LOG(4, u"nobody listens");  // no sink installed: dropped
}

TEST(StringFormat, NarrowWideAndAppend) {
    EXPECT_EQ(kb::string_format("%hs-%u", "a", 7u), "a-7");
    EXPECT_EQ(kb::string_format(u"%ls", u""), u"");
    std::u16string s = u"x";
    kb::string_append(s, u"[%ls]", u"y");
    EXPECT_EQ(s, u"x[y]");
}

}  // namespace
