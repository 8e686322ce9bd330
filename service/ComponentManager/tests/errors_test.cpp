/*
 * Checks how error codes are turned into text and how report_error logs them. The first test
 * compares category messages and formatted strings. The others report codes through one helper and
 * count the captured lines by level, with and without scopes that silence or downgrade chosen
 * codes. Those scopes add to per-thread lists and take their entries off again when they end, so
 * the nesting of the blocks decides what each count must be.
 */
#include "service/ComponentManager/errors.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/win/errors.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/utils_log.h"

namespace errors_test {

using kol_test_support::LogCapture;

// Fixes the call text and source position, so the expected log line is the same wherever a test
// reports from.
std::error_code report(std::error_code c) { return halvo::report_error(c, u"Call()", u"f.cpp", u"fn", 7); }

TEST(KolErrors, CategoryTextsAndFormats) {
    struct Case {
        std::error_code code;
        const char* message;
    };
    const Case cases[] = {
        {{0, halvo::kol_category()}, "success"},
        {{13, halvo::kol_category()}, "not yet classified"},
        {{12, halvo::kol_category()}, "not yet classified"},
        {{-1, halvo::kol_category()}, "not yet classified"},
        {{1000, halvo::kol_category()}, "livgard setup already called"},
        {{2000, halvo::kol_category()}, "failed to get the file reputation from the remediation engine"},
        {halvo::make_windows_error_code(ERROR_ACCESS_DENIED), "Access is denied."},
        {halvo::make_windows_error_code(E_INVALIDARG), "The parameter is incorrect."},
    };
    for (const auto& c : cases) {
        std::string m = c.code.message();
        EXPECT_EQ(m, c.message) << c.code.value();
        // Windows system messages usually end in a line break, which would split a log line. The
        // text must come without it.
        EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_STREQ(halvo::kol_category().name(), "kol_error");
    EXPECT_STREQ(halvo::win32_category_instance().name(), "win32");
    EXPECT_EQ(halvo::format_error_code(halvo::make_windows_error_code(5)),
              "[KOL][error_code: 0x5][reason: Access is denied.] (win32)");
    EXPECT_EQ(halvo::error_code_to_string(halvo::make_kol_error_code(halvo::kol_errc::bad_state)), "kol_error:0xb");
    // std::errc codes print with the Windows C runtime's numbers (ENOTSUP is 129 there).
    EXPECT_EQ(halvo::error_code_to_string(std::make_error_code(std::errc::not_supported)), "generic:0x81");
    WCHAR buf[8];
    // Seven digits and the terminator just fill the eight slots. Eight digits don't fit: the
    // answer is -1, and the last slot still holds the terminator.
    EXPECT_EQ(halvo::format_wide_truncating(buf, 8, u"%d", 1234567), 7);
    EXPECT_EQ(halvo::format_wide_truncating(buf, 8, u"%d", 12345678), -1);
    EXPECT_EQ(buf[7], 0);
}

TEST(ReportError, LogsTheLineAndReturnsTheCode) {
    LogCapture log;
    auto code = halvo::make_windows_error_code(ERROR_ACCESS_DENIED);
    EXPECT_EQ(report(code), code);
    // The whole text is compared, so this also shows that the file, function and line number
    // passed in are not part of the message.
    EXPECT_EQ(log.count(4, u"[KOL][error_code: 0x5] 'Call()' failed with reason: Access is denied. (win32)"), 1);
    // Success logs nothing, in any category.
    log.clear();
    EXPECT_EQ(report({0, halvo::kol_category()}), std::error_code(0, halvo::kol_category()));
    EXPECT_EQ(report({0, std::generic_category()}).value(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ReportError, SilenceAndDowngradeArePerThreadAndNest) {
    LogCapture log;
    // Two distinct Windows codes, so that one can be silenced while the other is still logged.
    auto a = halvo::make_windows_error_code(2), b = halvo::make_windows_error_code(259);
    auto other_instance = host::win::make_win32_error(2);  // same name and number, other category object
    {
        halvo::suppress_errors_in_scope<halvo::silence> outer(a);
        {
            // Adds b on top of the outer scope's a. Both are silent inside this block, and its end
            // takes off b alone.
            halvo::suppress_errors_in_scope<halvo::silence> inner({b});
            halvo::suppress_errors_in_scope<halvo::downgrade> both(a);  // silenced wins
            report(a);
            report(b);
            EXPECT_TRUE(log.lines().empty());
        }
        report(a);
        EXPECT_TRUE(log.lines().empty());
        report(b);
        EXPECT_EQ(log.count_level(4), 1);
        // std::error_code compares categories by address, so this code differs from a and is
        // logged. The level-4 count runs on: b made it 1, this makes it 2 and the other thread
        // makes it 3.
        report(other_instance);
        EXPECT_EQ(log.count_level(4), 2);
        // Another thread is not silenced.
        std::thread([&] { report(a); }).join();
        EXPECT_EQ(log.count_level(4), 3);
    }
    log.clear();
    {
        halvo::suppress_errors_in_scope<halvo::downgrade> d(a);
        report(a);
        EXPECT_EQ(log.count_level(3), 1);
        // A scope over an empty list adds nothing and must take nothing off when it ends, while
        // the downgrade around it is still in force.
        halvo::suppress_errors_in_scope<halvo::silence> none(std::vector<std::error_code>{});
    }
    report(a);
    EXPECT_EQ(log.count_level(4), 1);
}

TEST(ReportError, RestoringBeyondTheListIsLoggedAndHarmless) {
    // The lists live in the utilities, which log through their own front.
    std::vector<std::pair<int, std::u16string>> lines;
    // The sink writes to the local vector by reference, so the previous one has to be put back
    // before this test returns.
    auto previous = halvo::utils_log::set_sink(
        [&](int level, std::u16string_view text) { lines.emplace_back(level, std::u16string(text)); });
    halvo::remove_suppressed<halvo::silence>(0);
    halvo::utils_log::set_sink(previous);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2);
    EXPECT_EQ(lines[0].second, u"Not enough errors to remove. Tried to erase from index=0, actual size=0");
}

}  // namespace errors_test
