/*
 * Tests the texts, printed numbers and report levels of the service's error codes. The first three
 * tests feed codes from several categories through the message, conversion and formatting
 * functions; the last follows scoped suppressions through report_error to the log. LogCapture
 * objects are created before the calls whose lines they are to collect.
 */
#include "service/Utils/error_categories.h"

#include <gtest/gtest.h>

#include "host/win/guid.h"
#include "host/win/errors.h"
#include "platform/messaging/module_status.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/seams.h"
#include "service/Utils/tests/utils_test_support.h"

namespace error_categories_test {

TEST(ErrorCategories, MessagesOfEachCategory) {
    struct Case {
        std::error_code code;
        const char* message;
    };
    // Codes above 0x7FFFFFFF are cast because std::error_code stores an int; their bit pattern is
    // kept. The rep rows differ in the upper half of the code, which selects the "Rvn" or "Ztk"
    // prefix: 0xC030 and 0xC031 have one, 0xC032 has none.
    const Case cases[] = {
        {{0, halvo::engrix_category()}, "success"},
        {{5, halvo::engrix_category()}, "Not an Engrix Error!"},
        {{static_cast<int>(0x80004005u), halvo::engrix_category()}, "not yet classified"},
        {{static_cast<int>(0xA7F40900u), halvo::engrix_category()}, "client not connected"},
        {{static_cast<int>(0xC0300027u), halvo::rep_category()},
         "Rvn - Call failed because of no system resources to allocate"},
        {{static_cast<int>(0xC0310032u), halvo::rep_category()},
         "Ztk - Call failed because of no system resources to allocate"},
        {{static_cast<int>(0xC0320001u), halvo::rep_category()}, "Not a Rvn or Ztk Error"},
        {{static_cast<int>(0xC030003Cu), halvo::rep_category()}, "Rvn - Not yet classified"},
        {{0, halvo::rep_category()}, "Success"},
        {{5, halvo::kernix_category()}, "Access is denied."},
        {{static_cast<int>(0x80000001u), module_category()}, "MODULE_STATUS_NOT_SUPPORTED"},
    };
    // The value is streamed in hexadecimal so that a failing row can be found in the table by its
    // code.
    for (const auto& c : cases) EXPECT_EQ(c.code.message(), c.message) << std::hex << c.code.value();
    EXPECT_STREQ(module_category().name(), "module_error");
    EXPECT_FALSE(std::error_code(0, module_category()).message().empty());
}

TEST(ErrorCategories, RepCodesAndGuids) {
    utils_test_support::LogCapture log;
    // A value of 1 is replaced by 0, so it no longer counts as an error, and the change leaves one
    // level 1 line in the log.
    EXPECT_EQ(halvo::make_rep_error_code(1).value(), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, 1);
    EXPECT_EQ(log.lines()[0].text, u"Changing rep error code from 0x1 to 0");
    // Cast back to unsigned for the comparison, as the stored int is negative for this code. It
    // passes through unchanged.
    EXPECT_EQ(static_cast<std::uint32_t>(halvo::make_rep_error_code(static_cast<std::int32_t>(0xC0300020u)).value()),
              0xC0300020u);
    constexpr GUID g = host::win::make_guid("F7F1ED05-9F6D-47A2-AAAE-29D317C6F066");
    EXPECT_EQ(halvo::format_guid(g), u"F7F1ED05-9F6D-47A2-AAAE-29D317C6F066");
}

// What the system prints for a code: Windows' numbers, whatever the C++ library made.
TEST(ErrorCategories, PrintedValuesAreWindowsNumbers) {
    struct Case {
        std::error_code code;
        int printed;
    };
    // Generic and system codes are translated to Windows' numbers, while codes of the other
    // categories keep theirs. That is why 38 in the win32 category stays 38 and 95 in
    // engrix_category stays 95, although function_not_supported has to print 40 and not_supported
    // 129.
    const Case cases[] = {
        {std::make_error_code(std::errc::not_supported), 129},
        {std::make_error_code(std::errc::function_not_supported), 40},
        {std::make_error_code(std::errc::bad_message), 104},
        {std::make_error_code(std::errc::operation_canceled), 105},
        {std::make_error_code(std::errc::not_connected), 126},
        {std::make_error_code(std::errc::state_not_recoverable), 127},
        {std::make_error_code(std::errc::invalid_argument), 22},
        {std::make_error_code(std::errc::resource_unavailable_try_again), 11},
        {std::error_code(0, std::generic_category()), 0},
        {std::error_code(0, std::system_category()), 0},
        {std::error_code(EACCES, std::system_category()), static_cast<int>(ERROR_ACCESS_DENIED)},
        {std::error_code(38, experimental::Keelbase::win32_category()), 38},
        {std::error_code(95, halvo::engrix_category()), 95},
    };
    for (const auto& c : cases) EXPECT_EQ(halvo::printed_code_value(c.code), c.printed) << c.code.message();

    utils_test_support::LogCapture log;
    halvo::utils::report_error(std::make_error_code(std::errc::not_supported), u"Create()");
    // 129 is 0x81 in hexadecimal, so report_error logs the translated number and not the library's
    // own.
    EXPECT_EQ(log.count(u"[KOL][error_code: 0x81] 'Create()' failed with reason: "), 1);
}

TEST(ErrorCategories, SilencedAndDowngradedCodesArePerThreadAndScoped) {
    utils_test_support::LogCapture log;
    const std::error_code a = std::make_error_code(std::errc::invalid_argument);
    const std::error_code b(ERROR_ACCESS_DENIED, experimental::Keelbase::win32_category());
    {
        // Both objects act for as long as they live, and each affects just the code it was given:
        // silence takes level 4 to 0, downgrade takes it to 3.
        halvo::suppress_errors_in_scope<halvo::silence> quiet(a);
        halvo::suppress_errors_in_scope<halvo::downgrade> low{b};
        EXPECT_EQ(halvo::reported_level(a, 4), 0);
        EXPECT_EQ(halvo::reported_level(b, 4), 3);
        halvo::utils::report_error(a, u"a()");
        halvo::utils::report_error(b, u"b()");
        // A new thread still sees level 4 for the silenced code. It is joined at once, so the
        // check runs while the suppression is active.
        std::thread([&] { EXPECT_EQ(halvo::reported_level(a, 4), 4); }).join();
    }
    // Leaving the block has destroyed both objects, and the levels are back to what was passed in.
    EXPECT_EQ(halvo::reported_level(a, 4), 4);
    EXPECT_EQ(halvo::reported_level(b, 4), 4);
    auto lines = log.lines();
    // Two errors were reported inside the block, but the silenced one leaves no line; the
    // remaining one is logged at the lowered level.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
}

}  // namespace error_categories_test
