/*
 * These tests change registry values below the settings key and check that each change is reported
 * by section and name. The first drives a SettingNotices object directly: start takes the present
 * values as known, and each poll hands over the changes found since. The second runs the broker
 * and the platform daemon and listens on the bus for the same news as a message.
 */
#include "host/platform/setting_notices.h"
#include "host/platform/tests/platform_fixture.h"
#include "host/suitecfg/suitecfg.h"

namespace setting_notices_test {

using namespace platform_fixture;
using host::platform::SettingNotices;

// The section may hold a backslash, as in "Orq\OAS", and then names a nested key. Missing keys are
// created.
LSTATUS set_dword(const std::u16string& section, const char16_t* name, DWORD v) {
    const std::u16string key = std::u16string(host::suitecfg::kSettingsKey) + u"\\" + section;
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &v, sizeof v);
}

std::vector<std::u16string> names(const std::vector<SettingNotices::Change>& changes) {
    std::vector<std::u16string> out;
    for (const auto& c : changes) out.push_back(c.section + u":" + c.name);
    return out;
}

// Polls until a change is seen (the watch signals asynchronously) or the time-out.
std::vector<std::u16string> next(SettingNotices& n) {
    // A poll hands its changes over once, so the batch that ends the wait is kept here; asking
    // again would find it gone. On time-out the result is empty.
    std::vector<std::u16string> out;
    halvo::testing::eventually([&] { return !(out = names(n.poll())).empty(); }, 10s);
    return out;
}

TEST(SettingNotices, EachChangedAddedOrRemovedValueIsNamedOnce) {
    halvo::testing::PrivateRoot root;
    // Written before start, so it belongs to the known state and the first poll is empty.
    ASSERT_EQ(set_dword(u"KOL", u"OASEnabled", 1), ERROR_SUCCESS);
    SettingNotices notices;
    ASSERT_EQ(notices.start(), ERROR_SUCCESS);
    EXPECT_TRUE(notices.poll().empty());

    ASSERT_EQ(set_dword(u"KOL", u"OASEnabled", 0), ERROR_SUCCESS);
    EXPECT_EQ(next(notices), std::vector<std::u16string>{u"KOL:OASEnabled"});
    EXPECT_TRUE(notices.poll().empty());  // once

    // The same value again changes nothing; a value of a new section and one of another
    // are both named.
    ASSERT_EQ(set_dword(u"KOL", u"OASEnabled", 0), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(u"Orq\\OAS", u"Exclusion_file", 7), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(u"KOL", u"EmailScan", 1), ERROR_SUCCESS);
    std::vector<std::u16string> seen;  // the writes may span two looks
    halvo::testing::eventually(
        [&] {
            auto more = names(notices.poll());
            seen.insert(seen.end(), more.begin(), more.end());
            return seen.size() >= 2;
        },
        10s);
    // The order in which the two changes are reported is not fixed, so they are sorted before
    // comparing. The rewritten OASEnabled must not be among them.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"KOL:EmailScan", u"Orq\\OAS:Exclusion_file"}));

    const std::u16string kol = std::u16string(host::suitecfg::kSettingsKey) + u"\\KOL";
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kol.c_str(), u"EmailScan"), ERROR_SUCCESS);
    // A removal is reported in the same form as a change; the reader has to look up the value to
    // tell them apart.
    EXPECT_EQ(next(notices), std::vector<std::u16string>{u"KOL:EmailScan"});
}

class RootNoticeIntegration : public PlatformFixture {};

TEST_F(RootNoticeIntegration, PlatformdPublishesAChangedSettingByName) {
    HALVO_REQUIRE_ROOT();
    start_broker();
    start_platform();
    auto c = open();
    ASSERT_TRUE(c);
    Inbox inbox;
    ASSERT_NE(c->subscribe(u"kol.setting_changed.OASEnabled", inbox.handler()), 0u);
    // Until platformd's first look the value may predate it: write until it is heard.
    DWORD v = 0;
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            // The value alternates between 0 and 1, so each write after the first is a real
            // change; writing the same value again would announce nothing.
            set_dword(u"KOL", u"OASEnabled", v++ % 2);
            return inbox.wait_for(1, 200ms);
        },
        20s));
    const Message m = inbox.all()[0];
    // The topic ends with the value's name, and the body carries the section.
    EXPECT_EQ(m.data, u"KOL");
    auto who = m.identity();
    ASSERT_TRUE(who);
    EXPECT_EQ(who->service(), "settings manager");
}

}  // namespace setting_notices_test
