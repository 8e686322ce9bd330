/*
 * Checks the JSON text of two response messages and how the reboot record is saved as a setting.
 * ThreatNotCleanedResponse is compared as whole strings, so member order and escaping count too.
 * For RebootRequiredResponse the fixture replaces the source of settings clients with one that
 * stores properties in a map, and two switches make it offer no client or refuse to confirm.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "host/win/time.h"
#include "service/results/response_messages.h"
#include "service/results/tests/results_test_support.h"

namespace response_messages_test {

using results_test_support::LogCapture;

std::uint64_t now_ms() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts units of 100 nanoseconds, so after moving to the Unix epoch a division by
    // 10000 gives milliseconds: 50000 units are 5 ms.
    return (host::win::to_u64(ft) - host::win::kFileTimeUnixEpoch) / 10000;
}

TEST(ThreatNotCleaned, AFreshMessageHasItsSixMembersInOrder) {
    Orvik::ThreatNotCleanedResponse m(7, true, {u"Eicar-Test"}, {u"C:\\data\\a \"b\".exe"});
    EXPECT_EQ(m.getName(), u"Core.Antivirus.ThreatNotCleaned");
    EXPECT_EQ(m.toString(), u"{\"scanner\":\"ODS\",\"id\":7,\"type\":\"virus\",\"names\":[\"Eicar-Test\"],"
                            u"\"locations\":[\"C:\\\\data\\\\a \\\"b\\\".exe\"],\"restart\":true}");
    // The scan queue's change leaves six members, "scanner" holding "OAS" (a member set
    // again swaps places with the last one).
    m.setString(u"scanner", u"OAS");
    EXPECT_EQ(m.toString(), u"{\"restart\":true,\"id\":7,\"type\":\"virus\",\"names\":[\"Eicar-Test\"],"
                            u"\"locations\":[\"C:\\\\data\\\\a \\\"b\\\".exe\"],\"scanner\":\"OAS\"}");
}

TEST(ThreatNotCleaned, EmptyListsAreEmptyArrays) {
    Orvik::ThreatNotCleanedResponse m(0, false, {}, {});
    EXPECT_EQ(m.toString(),
              u"{\"scanner\":\"ODS\",\"id\":0,\"type\":\"virus\",\"names\":[],\"locations\":[],\"restart\":false}");
}

struct RebootRequired : ::testing::Test {
    void SetUp() override {
        // The installed source captures this fixture, so TearDown must put the previous one back
        // before the fixture is destroyed.
        previous = Orvik::set_settings_client_source([this]() -> std::optional<Orvik::property_setter> {
            if (!have_client) return std::nullopt;
            return Orvik::property_setter(
                [this](const std::u16string& name, const std::u16string& value, std::chrono::milliseconds timeout) {
                    // Counted before the confirmation is looked at, so a refused save still shows
                    // as a call.
                    ++calls;
                    last_timeout = timeout;
                    if (!confirm) return false;
                    properties[name] = value;
                    return true;
                });
        });
    }
    void TearDown() override { Orvik::set_settings_client_source(previous); }

    Orvik::settings_client_source previous;
    bool have_client = true;
    bool confirm = true;
    int calls = 0;
    std::chrono::milliseconds last_timeout{0};
    std::map<std::u16string, std::u16string> properties;
    LogCapture logs;
};

TEST_F(RebootRequired, TheRecordIsOneTimeStampStoredUnderItsName) {
    // Reading the clock before and after the constructor gives bounds for a time stamp whose exact
    // value cannot be known.
    const std::uint64_t before = now_ms();
    Orvik::RebootRequiredResponse first;
    const std::uint64_t after = now_ms();
    std::uint64_t stamp = 0;
    ASSERT_TRUE(first.getUInt64(u"timestamp", stamp));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(first.toString(), u"{\"timestamp\":" + std::u16string(host::text::format(u"%llu", stamp)) + u"}");

    ASSERT_TRUE(first.SaveToSettingsMgr());
    EXPECT_EQ(last_timeout, std::chrono::milliseconds(5000));
    Orvik::RebootRequiredResponse second;
    // The added 1 keeps the two records different even when both are made within the same
    // millisecond, so the comparison below proves that the second save replaced the first under
    // the same name.
    second.setUInt64(u"timestamp", stamp + 1);
    ASSERT_TRUE(second.SaveToSettingsMgr());
    ASSERT_EQ(properties.size(), 1u);
    EXPECT_EQ(properties[u"Core.Antivirus.OAS.ThreatNotCleaned.RebootRequired"], second.toString());
    EXPECT_EQ(logs.count(3, u"Setting saved successfully"), 2);
    EXPECT_EQ(logs.count_containing(u"Saving to SettingsManager - property: "
                                    u"'Core.Antivirus.OAS.ThreatNotCleaned.RebootRequired', value: '{\"timestamp\":"),
              2);
}

TEST_F(RebootRequired, WithoutAClientOrAConfirmationNothingIsSaved) {
    have_client = false;
    Orvik::RebootRequiredResponse m;
    EXPECT_FALSE(m.SaveToSettingsMgr());
    // Without a client the save stops before the setter is reached, which sets this case apart
    // from the refused confirmation below.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(logs.count(4, u"Failed to get SettingsManagerClient instance"), 1);
    have_client = true;
    confirm = false;
    EXPECT_FALSE(m.SaveToSettingsMgr());
    EXPECT_EQ(logs.count_containing(u"Failed to save to SettingsManager - property: "), 1);
}

}  // namespace response_messages_test
