#include "service/Utils/error_categories.h"

#include <gtest/gtest.h>

#include "host/win/guid.h"
#include "platform/messaging/module_status.h"

namespace error_categories_test {

TEST(ErrorCategories, MessagesOfEachCategory) {
    struct Case {
        std::error_code code;
        const char* message;
    };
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
    };
    for (const auto& c : cases) EXPECT_EQ(c.code.message(), c.message) << std::hex << c.code.value();
    EXPECT_STREQ(module_category().name(), "module_error");
    EXPECT_FALSE(std::error_code(0, module_category()).message().empty());
}

TEST(ErrorCategories, RepCodesAndGuids) {
    EXPECT_EQ(halvo::make_rep_error_code(1).value(), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(halvo::make_rep_error_code(static_cast<std::int32_t>(0xC0300020u)).value()),
              0xC0300020u);
    constexpr GUID g = host::win::make_guid("F7F1ED05-9F6D-47A2-AAAE-29D317C6F066");
    EXPECT_EQ(halvo::format_guid(g), u"F7F1ED05-9F6D-47A2-AAAE-29D317C6F066");
}

}  // namespace error_categories_test
