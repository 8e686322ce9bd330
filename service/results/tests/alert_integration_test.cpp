// The alerts against the real broker and halvo-platformd's alert manager. Root: only
// root may claim the name "alert manager", and the client believes nothing else.
#include <gtest/gtest.h>

#include <thread>

#include "host/platform/alert_manager.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/errors.h"
#include "platform/messaging/tests/messaging_fixture.h"
#include "service/results/alert_kinds.h"
#include "service/results/alert_request.h"
#include "service/results/session_alert_handler.h"
#include "service/results/tests/alert_fakes.h"
#include "service/results/tests/results_test_support.h"

namespace alert_integration_test {

using messaging_fixture::MessagingFixture;
using alert_fakes::AnalyticsCapture;
using alert_fakes::FixedTexts;
using alert_fakes::MemorySettings;
using Hkp::AlertState;
using Orvik::Message;
using namespace std::chrono_literals;

std::string utf8(std::u16string_view s) { return host::text::to_utf8(s); }

class RootAlertsIntegration : public MessagingFixture {
protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        MessagingFixture::SetUp();
        start_platform();
        bus_ = std::shared_ptr<Orvik::MessageBus>(client());
        ASSERT_TRUE(bus_);
    }

    // The instance ids of the alerts the manager holds, shown first.
    std::vector<std::u16string> alerts() {
        std::shared_ptr<Orvik::Reply> reply;
        if (bus_->request(Message::create(u"AlertManager.Alert.List", u"", u""), reply, 5000ms) !=
                Orvik::MODULE_STATUS_SUCCESS ||
            reply->getStatus() != Orvik::Reply::READY)
            return {};
        Orvik::JSONParser p;
        std::vector<std::u16string> ids;
        if (p.parse(reply->getMessage()->getUserData())) p.getStringArray(u"alerts", ids, u"instanceId");
        return ids;
    }
    // The list's text as the manager answers it.
    std::u16string list_text() {
        std::shared_ptr<Orvik::Reply> reply;
        if (bus_->request(Message::create(u"AlertManager.Alert.List", u"", u""), reply, 5000ms) !=
                Orvik::MODULE_STATUS_SUCCESS ||
            reply->getStatus() != Orvik::Reply::READY)
            return {};
        return reply->getMessage()->getUserData();
    }
    // Answers through the bus tool, as a person at the machine would.
    halvo::testing::ProcessResult answer_with_tool(const std::u16string& instance, const std::string& action) {
        return halvo::testing::run({messaging_fixture::stage("halvo-bus").string(), "request", "AlertManager.Alert.Answer",
                                    "{\"instanceId\":\"" + utf8(instance) + "\",\"action\":\"" + action + "\"}"},
                                   {}, 30s);
    }

    AnalyticsCapture analytics_;
    std::shared_ptr<Orvik::MessageBus> bus_;
};

TEST_F(RootAlertsIntegration, ThePersonsAnswerReachesTheServiceAndForgeriesDoNot) {
    Hkp::AlertManagerClient client(bus_);
    halvo::detail::alert_request r(u"xrg", u"Body", u"Title", halvo::detail::kAlertTypeId, u"", 60,
                                   {{1, u"Quarantine"}, {2, u"Trust"}}, {});
    ASSERT_FALSE(r.show_async(client, *bus_));
    ASSERT_EQ(r.handle()->poll_for(10000), AlertState::Shown);
    const std::u16string instance = r.handle()->alert()->instanceId();
    EXPECT_EQ(alerts(), std::vector<std::u16string>{instance});

    // A process on the bus that is not the alert manager cannot answer for the user,
    // even knowing the topic and the instance.
    ASSERT_EQ(bus_->publish(Message::create(r.message_name(), instance, u"1")), Orvik::MODULE_STATUS_SUCCESS);
    sync(*bus_);

    auto tool = answer_with_tool(instance, "2");
    ASSERT_EQ(tool.exit_code, 0) << tool.out << tool.err;
    EXPECT_NE(tool.out.find("\\\"status\\\":true"), std::string::npos) << tool.out;
    auto got = r.wait_for_user_action_impl();
    EXPECT_FALSE(got.code) << got.code.message();
    EXPECT_EQ(got.value, 2);
    EXPECT_EQ(r.handle()->alert()->waitFor(10000), AlertState::Dismissed);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(RootAlertsIntegration, RansomGuardAlertsAreSuppressedOrTimeOutAsTheManagerDecides) {
    Hkp::AlertManagerClient client(bus_);
    FixedTexts texts;
    MemorySettings settings;
    settings.values[u"hexward_alert_timeout_seconds"] = 1;
    // Nobody answers: the manager's time-out answer comes back as "timed out".
    auto timed_out = halvo::detail::show_xrg_alert_impl(texts, client, *bus_, u"C:\\p.exe", u"C:\\f.doc", &settings);
    EXPECT_EQ(timed_out.code, std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(timed_out.value, 0);

    const char data[] = "*\0\0";  // REG_SZ "*"
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, host::platform::kAlertSuppressedKey, u"*", REG_SZ, data, 4),
              ERROR_SUCCESS);
    auto suppressed = halvo::detail::show_xrg_alert_impl(texts, client, *bus_, u"C:\\p.exe", u"C:\\f.doc", &settings);
    EXPECT_EQ(suppressed.code, halvo::make_kol_error_code(halvo::kol_errc::feature_disabled));
    EXPECT_TRUE(alerts().empty());
}

TEST_F(RootAlertsIntegration, TheOtherVendorAlertReturnsWhenTheUserDismissesIt) {
    std::thread t([] { halvo::show_third_party_av_alert(); });
    std::vector<std::u16string> shown;
    ASSERT_TRUE(halvo::testing::eventually([&] { return !(shown = alerts()).empty(); }, 20s, 50ms));
    const auto t0 = std::chrono::steady_clock::now();
    auto tool = answer_with_tool(shown[0], "dismissal");
    t.join();
    EXPECT_EQ(tool.exit_code, 0) << tool.out << tool.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // not the 30 s bound
}

// No session on the machine (servers, containers: no login manager), so no session's
// handler takes an on-access detection: its alert waits at the alert manager, root lists
// it with what it is about, and root's answer with the bus tool removes the item from the
// session's enumerator.
TEST_F(RootAlertsIntegration, AnOnAccessAlertWithoutASessionWaitsForAnAdministrator) {
    MemorySettings settings;
    settings.values[u"oas_alert_timeout_seconds"] = 600;
    halvo::oas_manager_alerts manager(std::make_unique<FixedTexts>(), std::make_unique<Hkp::AlertManagerClient>(bus_),
                                      bus_, &settings);
    halvo::session_alert_options o;
    o.drain_at_exit = false;
    o.active_sessions = [] { return halvo::make_success_result(std::vector<std::uint32_t>{}); };
    o.find_handler = [](std::uint32_t, std::uint32_t, halvo::IQvObOASEvent**) { return false; };
    o.infection_report = [](const qvsuite::OASAlertRecord&, const halvo::alert_item&) { return std::error_code(); };
    o.post_detection_report = [] {};
    o.manager_alert = [&manager](std::u16string_view path, std::u16string_view threat, UINT outcome,
                                 std::function<void(const std::u16string&)> answered) {
        return manager.show(path, threat, outcome, std::move(answered));
    };
    halvo::InfectionYssHandler handler(o);
    auto detection = std::make_shared<results_test_support::TestEvent>(u"C:\\srv\\evil.exe");
    detection->finish(halvo::scan_reaction::BLOCK, 5);
    handler.HandleScanResult(detection);
    ASSERT_TRUE(handler.wait_idle(60000));

    const auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u) << utf8(list_text());
    const std::u16string listed = list_text();
    for (const char16_t* part : {u"evil.exe", u"Eicar-Test", u"T2080T2081", u"T2085"})
        EXPECT_NE(listed.find(part), std::u16string::npos) << utf8(part) << " in " << utf8(listed);
    std::unique_ptr<halvo::CVyrObAnnAlert, void (*)(halvo::CVyrObAnnAlert*)> items(
        handler.prompts().find(0), [](halvo::CVyrObAnnAlert* e) {
            if (e) e->Release();
        });
    ASSERT_TRUE(items.get());
    EXPECT_EQ(items->size(), 1u);

    auto tool = answer_with_tool(shown[0], "1");
    ASSERT_EQ(tool.exit_code, 0) << tool.out << tool.err;
    EXPECT_NE(tool.out.find("\\\"status\\\":true"), std::string::npos) << tool.out;
    EXPECT_TRUE(halvo::testing::eventually([&] { return items->size() == 0 && manager.waiting() == 0; }, 20s, 20ms));
    EXPECT_TRUE(alerts().empty());
}

}  // namespace alert_integration_test
