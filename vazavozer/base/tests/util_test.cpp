/*
 * Checks durations as text, UTF-8 conversion and the cutting of thread names, mostly at the edges:
 * zero, negative, empty and just below or above a unit.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

#include "vazavozer/base/util.h"

namespace kb = keelbase::v1;

namespace {

// 61 seconds give one minute with the rest dropped. -5 is below the first limit, so it stays in
// nanoseconds.
TEST(DurationText, LargestWholeUnit) {
    const std::pair<std::int64_t, std::u16string> table[] = {
        {0, u""},
        {1, u"1+ nanosecond(s)"},
        {999, u"999+ nanosecond(s)"},
        {1000, u"1+ microsecond(s)"},
        {1500, u"1+ microsecond(s)"},
        {59'999'000'000, u"59+ second(s)"},
        {61'000'000'000, u"1+ minute(s)"},
        {3'600'000'000'000, u"1+ hour(s)"},
        {100 * 3'600'000'000'000, u"100+ hour(s)"},
        {999, u"999+ nanosecond(s)"},
        {999'999, u"999+ microsecond(s)"},
        {-5, u"-5+ nanosecond(s)"},
    };
    for (const auto& [ns, text] : table) EXPECT_EQ(kb::to_wstring(ns), text) << ns;
}

TEST(Utf8ToUtf16, ConvertsAndKeepsEmpty) {
    auto empty = kb::utf8_to_utf16(nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, u"");
    const char text[] = "C:\\\xc3\xa9t\xc3\xa9";
    // The size is reduced by one to leave out the literal's closing NUL.
    auto r = kb::utf8_to_utf16(text, sizeof(text) - 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, u"C:\\\u00e9t\u00e9");
}

// Uses a new thread so that the test's own thread keeps its name; the join comes before out is
// read.
std::string thread_name_after(std::u16string name) {
    std::string out;
    std::thread([&] {
        kb::set_thread_description(name);
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        out = buf;
    }).join();
    return out;
}

TEST(ThreadName, CutToFifteenBytesWithoutSplittingACharacter) {
    // The first 15 characters end inside the word store.
    EXPECT_EQ(thread_name_after(u"nqa: cache store cold_cache"), "nqa: cache stor");
    EXPECT_EQ(thread_name_after(u"short"), "short");
    // 14 ASCII bytes and a two-byte character: the character does not fit and is dropped.
    EXPECT_EQ(thread_name_after(u"abcdefghijklmn\u00e9"), "abcdefghijklmn");
}

}  // namespace
