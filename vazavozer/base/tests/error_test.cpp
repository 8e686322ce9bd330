/*
 * Checks how errors are worded, reported and turned into codes, and how the failure handlers
 * behave. Log lines are read back through log_capture, which holds the sink while a test runs.
 * Tests that end the process run as death tests, where the child's stderr is the evidence, so
 * their sink and callback print there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>

#include "host/text/utf.h"
#include "host/win/errors.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/fail_fast.h"
#include "vazavozer/base/records.h"
#include "vazavozer/base/util.h"
#include "log_capture.h"

namespace kb = keelbase::v1;

namespace {

TEST(Win32Category, MessagesAreCleaned) {
    EXPECT_EQ(kb::clean_windows_message("Access is denied.\r\n"), "Access is denied.");
    // The literal is split after \x7f because the c that follows is a hex digit and would be read
    // as part of the escape. Control characters inside the text become spaces, and those at the
    // end are dropped.
    EXPECT_EQ(kb::clean_windows_message("a\tb\x7f" "c\n\x01"), "a b c");
    EXPECT_EQ(kb::clean_windows_message("\r\n"), "");
    EXPECT_STREQ(kb::windows_category().name(), "win32");
    EXPECT_EQ(kb::make_win32_error(5).message(), "Access is denied.");
    EXPECT_EQ(&kb::make_win32_error(5).category(), &kb::windows_category());
}

TEST(Win32Category, LastErrorOfTheThread) {
    SetLastError(32);
    EXPECT_EQ(kb::last_win32_error(), kb::make_win32_error(32));
}

TEST(ErrorReporter, TaggedAndUntaggedLines) {
    vz_test::log_capture cap;
    // The fields are file, function, line, tag, flags and level; the checks below find each of
    // them but the flags again in the captured line.
    const kb::report_context ctx{"src/file.cpp", "do_it", 42, u"cache", 0, 4};
    std::error_code c = kb::report_error(kb::make_win32_error(5), ctx, u"failed to open '<<C:\\x>>'");
    EXPECT_EQ(c, kb::make_win32_error(5));
    // A null tag leaves out the leading bracket, so the line begins with the category and code.
    std::error_code n = KB_REPORT(nqa::cache_error::not_cached, nullptr, 6, u"no %ls for %d", u"verdict", 7);
    EXPECT_EQ(n, nqa::cache_error::not_cached);

    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    // The code is written in hexadecimal, and the category's own message follows the text in
    // parentheses.
    EXPECT_EQ(lines[0].text, u"[cache] [win32:0x5] failed to open '<<C:\\x>>' (Access is denied.)");
    EXPECT_EQ(lines[0].level, 4u);
    EXPECT_EQ(lines[0].file, "src/file.cpp");
    EXPECT_EQ(lines[0].function, "do_it");
    EXPECT_EQ(lines[0].line, 42u);
    EXPECT_EQ(lines[1].text, u"[nqa.cache:0x6] no verdict for 7 (file was not cached)");
    EXPECT_EQ(lines[1].level, 6u);
    // The macro takes the name of the enclosing function, and GoogleTest puts the body of a test
    // into a method called TestBody.
    EXPECT_EQ(lines[1].function, "TestBody");
}

// A zero code passes through with its category kept, with or without format arguments.
TEST(ErrorReporter, ZeroIsReturnedUnlogged) {
    vz_test::log_capture cap;
    std::error_code zero(0, kb::windows_category());
    EXPECT_EQ(KB_REPORT(zero, u"cache", 4, u"never"), zero);
    EXPECT_EQ(KB_REPORT(zero, u"cache", 4, u"never %d", 1), zero);
    EXPECT_TRUE(cap.take().empty());
}

// A sink for the death test below: EXPECT_DEATH matches its pattern against what the child writes
// to stderr.
void print_to_stderr(std::uint32_t, std::uint32_t, const char*, const char*, const char16_t* text, std::uint64_t n) {
    std::fprintf(stderr, "%s\n", host::text::to_utf8(std::u16string_view(text, n)).c_str());
}

TEST(ErrorReporterDeathTest, StrictZeroIsAFailedAssertion) {
    // The threadsafe style starts the test binary anew for the child instead of only forking, so
    // threads of the parent do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kb::set_log_sink(&print_to_stderr);
            kb::report_error(std::error_code(), KB_REPORT_CONTEXT(u"cache", kb::report_strict, 4), u"x");
        },
        "Assertion failed: .*error.cpp report_error [0-9]+ !strict");
}

TEST(ErrorReporter, ExceptionsBecomeCodes) {
    vz_test::log_capture cap;
    auto ctx = KB_REPORT_CONTEXT(u"cold_cache", 0, 4);
    std::system_error sys(std::error_code(42, std::generic_category()), "bad bytes");
    // A system_error keeps its own code and category; the other exceptions, bad_alloc included,
    // become code 4 of the generic category.
    EXPECT_EQ(kb::report_exception(sys, ctx, u"reading"), std::error_code(42, std::generic_category()));
    EXPECT_EQ(kb::report_exception(std::runtime_error("odd"), ctx, u"reading"),
              std::error_code(4, std::generic_category()));
    EXPECT_EQ(kb::report_exception(std::bad_alloc(), ctx, u"writing"), std::error_code(4, std::generic_category()));
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 is a test for a prefix. Only the start is compared because the
    // system's wording for the code follows it; 42 is 0x2a.
    EXPECT_EQ(lines[0].text.rfind(u"[cold_cache] [generic:0x2a] bad bytes: ", 0), 0u);
    EXPECT_NE(lines[0].text.find(u": 'reading' ("), std::u16string::npos);
    EXPECT_EQ(lines[1].text.rfind(u"[cold_cache] [generic:0x4] exception 'odd': reading (", 0), 0u);
}

// The library is unloaded from the service again: it must leave no runtime hook behind.
TEST(FailureHandlers, InstallNoRuntimeHooks) {
    std::terminate_handler terminate_before = std::get_terminate();
    std::new_handler new_before = std::get_new_handler();
    kb::install_failure_handlers(nullptr);
    EXPECT_EQ(std::get_terminate(), terminate_before);
    EXPECT_EQ(std::get_new_handler(), new_before);
    // Runs on a thread of its own and is joined first, so the next check sees whatever
    // start_thread did to the process-wide handler.
    std::thread([] { kb::start_thread(u"nqa: worker"); }).join();
    EXPECT_EQ(std::get_terminate(), terminate_before);
}

// Kinds 1 to 8 have a code each; 0 and the first kind past the end, 9, give 0.
TEST(FailureHandlers, KindsToCodes) {
    const std::pair<std::uint32_t, std::uint32_t> table[] = {{0, 0},    {1, 713}, {2, 14}, {3, 1223}, {4, 87},
                                                             {5, 13},   {6, 739}, {7, 160}, {8, 10}, {9, 0}};
    for (auto [kind, code] : table) EXPECT_EQ(kb::failure_code(kind), code) << kind;
}

// stderr is unbuffered, so this text is out before the process ends.
void announce(std::uint32_t kind, std::uint32_t code, const void*) {
    std::fprintf(stderr, "fail-fast kind %u code %u\n", kind, code);
}

TEST(FailureHandlersDeathTest, FailFastCallsTheCallbackThenEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kb::install_failure_handlers(&announce);
            kb::fail_fast(2, nullptr);
        },
        "fail-fast kind 2 code 14");
}

}  // namespace
