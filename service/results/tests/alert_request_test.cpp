/*
 * Checks a request that shows an alert and turns the user's answer into an action number.
 * show_async obtains an instance through the client and subscribes to the request's own message
 * name; the answer arriving there is kept until wait_for_user_action_impl collects it. A time-out,
 * whether the waiter's own or one reported by the viewer, gives an error and publishes a deletion.
 * The fixture plays the bus and the manager, and the tests deliver the user's answers by hand.
 */
#include "service/results/alert_request.h"

#include <gtest/gtest.h>

#include "host/text/regex.h"
#include "service/Utils/error_categories.h"
#include "service/results/tests/alert_fakes.h"

namespace alert_request_test {

using namespace alert_fakes;
using halvo::detail::alert_request;
using Hkp::AlertState;

std::string utf8(std::u16string_view s) { return host::text::to_utf8(s); }

// The time-out is in seconds: the alert content below shows 15 as 15000. The two numbered actions
// are the answers a user can give.
alert_request make_request(std::uint64_t timeout = 15, alert_request::numbered_texts options = {}) {
    return alert_request(u"xrg", u"Body", u"Title", u"{T}", u"Desc", timeout, {{1, u"A"}, {2, u"B"}}, options);
}

class AlertRequest : public ::testing::Test {
protected:
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    ScriptedManager manager;
    AnalyticsCapture analytics;
    KolLines log;
    // Members are initialized in the order they are declared, so the client must stay below the
    // bus it is built from.
    Hkp::AlertManagerClient client{bus};

    void SetUp() override { bus->answer = manager.script(); }
    // The manager's answer on the request's topic: from the manager, naming the alert.
    Message::Ptr_t answer(const alert_request& r, std::u16string_view payload) {
        return from_manager(r.message_name(), std::u16string(payload), manager.instance);
    }
    void deliver(const alert_request& r, const Message::Ptr_t& m) { bus->deliver(r.message_name(), m); }
    // Looks at published messages, not at requests: the withdrawal of a timed-out alert is sent
    // without waiting for an answer, unlike the client's own deleteAlert.
    std::size_t deletions() {
        std::size_t n = 0;
        for (auto& m : bus->published())
            if (m->getName() == u"AlertManager.Alert.Delete." + manager.instance) ++n;
        return n;
    }
};

TEST(AlertRequestContent, MessageNamesAreDistinctSequencedAndUnguessable) {
    KolLines log;
    const std::u16string a = alert_request::generate_message_name(u"xrg");
    const std::u16string b = alert_request::generate_message_name(u"xrg");
    auto re = host::text::Regex::compile(u"^kol\\.alert\\.xrg\\.(\\d+)\\.[0-9a-f]{32}$");
    ASSERT_TRUE(re);
    EXPECT_EQ(re->match(a), host::text::RegexStatus::matched) << utf8(a);
    EXPECT_EQ(re->match(b), host::text::RegexStatus::matched) << utf8(b);
    // The prefix "kol.alert." has 10 characters and "xrg." has 4, so the number starts at offset
    // 14; stoull stops at the dot after it.
    const auto seq = [](const std::u16string& s) { return std::stoull(utf8(s).substr(10 + 4)); };
    EXPECT_EQ(seq(b), seq(a) + 1);
    // Compares only the parts from the last dot on, the 32 hex digits, since the sequence numbers
    // alone would make the full names differ.
    EXPECT_NE(a.substr(a.rfind(u'.')), b.substr(b.rfind(u'.')));
    EXPECT_TRUE(log.has(u"Created message name '" + a + u"'"));
}

TEST(AlertRequestContent, ContentAndInfoCarryTheActionsTimeOutAndAnswerTopic) {
    KolLines log;
    auto r = make_request(15);
    const std::string n = utf8(r.message_name());
    // The whole text is compared, so member order counts too. The time-out is in milliseconds here
    // but stays 15 in the alert info, the first action is the default one, and each possible
    // answer carries the request's message name.
    const std::string expected =
        R"({"title":"Title","category":"","shortdescription":"","longdescription":"","timeout":15000,"langid":"",)"
        R"("detailscontent":"","defaultcontent":"Body","recommendedtext":"","detaillinktext":"","detaillinkcontext":"",)"
        R"("appid":"Orq","plugin":"","alertmarketdescription":"","typedescription":"Desc","telemetry":"","legacy":true,)"
        R"("width":400,"detaillinktype":0,"status":2,"SuppressAlertByDefault":false,)"
        R"("timeoutactions":[{"messagename":")" + n + R"(","payload":"timeout"}],)"
        R"("dismissalactions":[{"messagename":")" + n + R"(","payload":"dismissal"}],)"
        R"("actions":[{"id":"1","text":"A","defaultmessage":{"messagename":")" + n + R"(","payload":"1"},"default":true},)"
        R"({"id":"2","text":"B","defaultmessage":{"messagename":")" + n + R"(","payload":"2"},"default":false}]})";
    EXPECT_EQ(utf8(r.to_alert_content()), expected);  // no options: no "options" member

    Hkp::AlertInfo info = r.to_alert_info();
    EXPECT_EQ(info.id, u"{T}");
    EXPECT_EQ(info.product, u"Yss");
    EXPECT_EQ(info.preferredViewer, std::vector<std::u16string>{u"Legacy"});
    EXPECT_EQ(info.timeout, 15);

    auto with_option = make_request(15, {{0, u"O"}});
    EXPECT_NE(utf8(with_option.to_alert_content()).find(R"("options":[{"id":"0","text":"O","selected":false}])"),
              std::string::npos);

    // An action's own options carry the action's message.
    Hkp::AlertContent c;
    // The option is built with the message "other" and "9", yet the output shows "m" and "1", the
    // message of the action that holds it.
    c.actions.push_back({u"1", u"A", {u"m", u"1"}, true, {{{u"x", u"y"}, {u"other", u"9"}}}});
    EXPECT_NE(utf8(c.toJson()).find(R"("options":[{"idList":["x","y"],"message":{"messagename":"m","payload":"1"}}])"),
              std::string::npos);
}

TEST_F(AlertRequest, TheUsersAnswerBecomesTheActionNumber) {
    struct Case {
        std::u16string answer;
        std::int32_t action;
    };
    // "dismissal" gives action 0 without an error, and so does a number too large for 32 bits, so
    // 0 means that no action was chosen.
    for (const Case& c : {Case{u"2", 2}, Case{u"dismissal", 0}, Case{u"99999999999", 0}}) {
        auto r = make_request();
        // show_async returns an error code, so false means success.
        ASSERT_FALSE(r.show_async(client, *bus));
        ASSERT_TRUE(r.handle());
        EXPECT_EQ(r.handle()->poll_for(0), AlertState::Queued);
        // The answer arrives before anyone waits for it and must be kept until the wait below
        // collects it.
        deliver(r, answer(r, c.answer));
        auto got = r.wait_for_user_action_impl();
        EXPECT_FALSE(got.code) << utf8(c.answer);
        EXPECT_EQ(got.value, c.action) << utf8(c.answer);
    }
    // An alert the user has answered needs no withdrawal.
    EXPECT_EQ(deletions(), 0u);
}

TEST_F(AlertRequest, AnswersFromOthersOrForAnotherAlertAreRefusedAndASecondAnswerIsHarmless) {
    auto r = make_request(1);
    ASSERT_FALSE(r.show_async(client, *bus));
    deliver(r, stamped(r.message_name(), u"2", manager.instance, "", 1000));   // a user
    deliver(r, stamped(r.message_name(), u"2", manager.instance, "VyrAVSvc"));  // another service
    deliver(r, from_manager(r.message_name(), u"2", u"another-instance"));      // another alert
    // The refused messages all carry "2" and the first valid one carries "1", so the final value
    // tells which of them was taken.
    deliver(r, answer(r, u"1"));
    deliver(r, answer(r, u"2"));  // one-shot: ignored, and nothing escapes to the bus thread
    auto got = r.wait_for_user_action_impl();
    EXPECT_FALSE(got.code);
    EXPECT_EQ(got.value, 1);
    EXPECT_TRUE(log.has(u"Ignoring a second answer"));
    // The result can be collected once; a second wait on the same request throws instead of
    // blocking.
    EXPECT_THROW(r.wait_for_user_action_impl(), std::future_error);
}

TEST_F(AlertRequest, NoAnswerOrTheViewersTimeOutWithdrawsTheAlert) {
    auto silent = make_request(1);
    ASSERT_FALSE(silent.show_async(client, *bus));
    // Nothing is delivered for this request, so the call really lasts until the one-second
    // time-out has run out.
    auto got = silent.wait_for_user_action_impl();
    EXPECT_EQ(got.code, std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(got.value, 0);
    EXPECT_EQ(deletions(), 1u);
    // The deletion names the instance, comes from the answer topic and carries the info.
    auto del = bus->published().back();
    EXPECT_EQ(del->getSender(), silent.message_name());
    EXPECT_NE(utf8(del->getUserData()).find("\"instanceId\":\"" + utf8(manager.instance) + "\""), std::string::npos);
    EXPECT_TRUE(log.has(u"timed out without callback"));

    auto viewer = make_request(60);
    ASSERT_FALSE(viewer.show_async(client, *bus));
    // The viewer's "timeout" payload ends the wait long before the 60 seconds are over, with the
    // same error and the same withdrawal as silence.
    deliver(viewer, answer(viewer, u"timeout"));
    EXPECT_EQ(viewer.wait_for_user_action_impl().code, std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(deletions(), 2u);
}

TEST_F(AlertRequest, ShowingFailsWithoutAnInstanceAndTheHandleEndsItsSubscription) {
    bus->request_status = Orvik::MODULE_STATUS_NO_SUBSCRIBERS;
    auto r = make_request();
    EXPECT_EQ(r.show_async(client, *bus), std::make_error_code(std::errc::not_connected));
    EXPECT_FALSE(r.handle());
    // The printed number comes from a mapping of its own and is not the raw error value, which is
    // usually 107 on Linux.
    EXPECT_EQ(halvo::printed_code_value(std::make_error_code(std::errc::not_connected)), 126);

    bus->request_status = MODULE_STATUS_SUCCESS;
    {
        auto shown = make_request();
        ASSERT_FALSE(shown.show_async(client, *bus));
        const auto names = bus->subscribed_names();
        EXPECT_NE(std::find(names.begin(), names.end(), shown.message_name()), names.end());
    }
    EXPECT_EQ(bus->subscriptions(), 0u);  // handle and alert both let go

    // A refused answer subscription is thrown as the bus status in "module_error".
    bus->subscribe_status = Orvik::MODULE_STATUS_NO_MEMORY;
    auto refused = make_request();
    try {
        refused.show_async(client, *bus);
        // Without this the test would pass when nothing is thrown, since the checks sit in the
        // handler.
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), static_cast<int>(Orvik::MODULE_STATUS_NO_MEMORY));
        EXPECT_STREQ(e.code().category().name(), "module_error");
    }
}

TEST_F(AlertRequest, PollingEndsAsSoonAsTheAlertIsShown) {
    auto r = make_request();
    ASSERT_FALSE(r.show_async(client, *bus));
    const std::u16string shown = u"AlertManager.Alert.{T}.Shown." + manager.instance;
    std::thread t([&] {
        std::this_thread::sleep_for(50ms);
        bus->deliver(shown, from_manager(shown));
    });
    const auto t0 = std::chrono::steady_clock::now();
    // Shown ends this poll although it is not a final state, whereas the alert's own waitFor goes
    // on past it.
    EXPECT_EQ(r.handle()->poll_for(20000), AlertState::Shown);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // The thread uses the bus and the topic by reference, so it must end before the test returns.
    t.join();
    EXPECT_TRUE(log.has(u"Alert manager returning state 'Shown'"));
}

}  // namespace alert_request_test
