/*
 * Checks the alert's JSON form, its state rules and the client's handling of replies against a
 * fake bus inside the test process. A test gives the bus an answer function or a request status,
 * calls the client, then reads the alert's state together with the recorded requests and log
 * lines. State reaches an alert by two paths, the reply to a request and notices delivered on its
 * status topics, and the sender must be the alert manager on both. The fixture loads the scripted
 * manager's answers before each test.
 */
#include "service/results/alert_manager_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/registry/registry.h"
#include "service/Utils/service_folders.h"
#include "service/results/tests/alert_fakes.h"

namespace alert_manager_client_test {

using namespace alert_fakes;
using Hkp::AlertState;

std::string utf8(std::u16string_view s) { return host::text::to_utf8(s); }

// The id {T} appears literally in status_topic and in topics and log lines expected further down,
// so a change here has to be made there too.
Hkp::AlertInfo sample_info() {
    return Hkp::AlertInfo(u"{T}", u"Yss", {u"Legacy"}, uR"({"title":"x"})", 15);
}

class AlertClient : public ::testing::Test {
protected:
    // Clients and alerts share this one bus, so a test can change its answer or request status
    // after they are built and the next call sees the change.
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    ScriptedManager manager;
    AnalyticsCapture analytics;
    KolLines log;

    // Assigning bus->answer later replaces the whole script, so a test that does this must also
    // answer GetId if it needs an instance id.
    void SetUp() override { bus->answer = manager.script(); }
    std::u16string status_topic(std::u16string_view status) {
        return u"AlertManager.Alert.{T}." + std::u16string(status) + u"." + manager.instance;
    }
};

TEST(AlertInfoJson, MembersInOrderWithUnsignedNumbersAndParsedContext) {
    // The time-out of -1 is written as an unsigned 32-bit number, 2^32 - 1 = 4294967295.
    Hkp::AlertInfo info(u"{T}", u"Yss", {u"Legacy", u"coreui"}, uR"({"b":1,"a":"q"})", -1);
    info.instanceId = u"I";
    info.source = 7;
    // The context is parsed and embedded as an object, not as a quoted string, and its keys keep
    // their order, b before a. Source 7 reads "unknown", while the untouched default below reads
    // "client".
    EXPECT_EQ(utf8(info.toJson()),
              R"({"id":"{T}","instanceId":"I","priority":"P2","product":"Yss","content":"","timeout":4294967295,)"
              R"("sessionId":0,"source":"unknown","forcePreferredViewer":false,"preferredViewer":["Legacy","coreui"],)"
              R"("context":{"b":1,"a":"q"}})");

    // No viewers: no member at all; a context that is not an object: an empty one.
    Hkp::AlertInfo bare(u"{T}", u"Yss", {}, u"not json", 15);
    EXPECT_EQ(utf8(bare.toJson()),
              R"({"id":"{T}","instanceId":"","priority":"P2","product":"Yss","content":"","timeout":15,)"
              R"("sessionId":0,"source":"client","forcePreferredViewer":false,"context":{}})");
}

TEST(AlertState, StatesOnlyGrowAndNothingLeavesAFinalState) {
    auto bus = std::make_shared<FakeBus>();
    KolLines log;
    struct Step {
        std::vector<AlertState> sets;
        AlertState expected;
    };
    // A state may only move forward: Queued after Shown changes nothing. Dismissed and Suppressed
    // are final, so the Failed or NotFound that follows is dropped, while a Deleted in between
    // does not keep an alert from reaching NotFound.
    const std::vector<Step> steps = {
        {{AlertState::Queued, AlertState::Shown}, AlertState::Shown},
        {{AlertState::Shown, AlertState::Queued}, AlertState::Shown},  // late Queued ignored
        {{AlertState::Dismissed, AlertState::Failed}, AlertState::Dismissed},
        {{AlertState::Suppressed, AlertState::NotFound}, AlertState::Suppressed},
        {{AlertState::Shown, AlertState::Deleted, AlertState::NotFound}, AlertState::NotFound},
        {{AlertState::Queued, AlertState::Queued}, AlertState::Queued},
    };
    for (const auto& s : steps) {
        // A new alert for each row keeps a final state of one row from blocking the next.
        Hkp::Alert alert(bus, u"I", sample_info());
        for (auto st : s.sets) alert.setState(st);
        EXPECT_EQ(alert.state(), s.expected) << utf8(Hkp::alertStateName(s.expected));
    }
    EXPECT_TRUE(log.has(u"Attempt to make invalid state transition was ignored."));
    EXPECT_EQ(utf8(Hkp::alertStateName(static_cast<AlertState>(6))), "Unknown");
}

TEST(AlertState, WaitForReturnsAtOnceWhenNothingCanChangeAndWakesOnAFinalState) {
    auto bus = std::make_shared<FakeBus>();
    KolLines log;
    Hkp::Alert pending(bus, u"I", sample_info());
    // A wait of 0 reports the current state without blocking, even though Pending is not final.
    EXPECT_EQ(pending.waitFor(0), AlertState::Pending);

    Hkp::Alert done(bus, u"J", sample_info());
    done.setState(AlertState::Dismissed);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(done.waitFor(20000), AlertState::Dismissed);
    // The bound lies far below the full wait, so passing it shows that the final state ended the
    // call and not the time-out; the slack allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    // Shown is not final: the wait goes on until Dismissed comes from another thread.
    Hkp::Alert shown(bus, u"K", sample_info());
    std::thread t([&] {
        shown.setState(AlertState::Shown);
        // The pause leaves Shown as the current state for a while, so a wait that wrongly ended
        // there would return Shown and fail the check.
        std::this_thread::sleep_for(50ms);
        shown.setState(AlertState::Dismissed);
    });
    EXPECT_EQ(shown.waitFor(20000), AlertState::Dismissed);
    // The thread uses the alert by reference and must end before the alert is destroyed;
    // destroying a joinable std::thread would also terminate the process.
    t.join();
}

TEST_F(AlertClient, StatusNoticesAreBelievedOnlyFromTheAlertManager) {
    Hkp::Alert alert(bus, manager.instance, sample_info());
    // The count is the bus's total. One alert takes five subscriptions when it is built, so a
    // second one brings it to 10 and its destruction back to 5.
    EXPECT_EQ(bus->subscriptions(), 5u);
    // A user process on the bus, or root without the service name, cannot move the alert.
    bus->deliver(status_topic(u"Dismissed"), stamped(status_topic(u"Dismissed"), u"", u"x", "", 1000));
    bus->deliver(status_topic(u"Dismissed"), stamped(status_topic(u"Dismissed"), u"", u"x", ""));
    // The right service name does not suffice either when it comes with user id 1000. Dismissed
    // suits these refused notices because it is final: had one been accepted, the Shown notice
    // below could no longer take effect.
    bus->deliver(status_topic(u"Dismissed"), stamped(status_topic(u"Dismissed"), u"", u"x", "alert manager", 1000));
    EXPECT_EQ(alert.state(), AlertState::Pending);
    bus->deliver(status_topic(u"Shown"), from_manager(status_topic(u"Shown")));
    EXPECT_EQ(alert.state(), AlertState::Shown);
    {
        Hkp::Alert other(bus, u"other", sample_info());
        EXPECT_EQ(bus->subscriptions(), 10u);
    }
    EXPECT_EQ(bus->subscriptions(), 5u);  // the destructor unsubscribed
}

TEST_F(AlertClient, ShowRepliesDecideTheStateOnlyWhenTheyNameThisAlert) {
    struct Case {
        const char16_t* reply;  // status in the reply topic
        // When set, a "0" is appended to the instance id in the reply topic, so the topic starts
        // like the right one but names another alert.
        bool other_instance;
        AlertState expected;
    };
    // Queued and Suppressed are accepted as replies to a show request. Shown is valid as a later
    // notice but not as this reply, so it fails the alert, as does a reply for another instance.
    for (const Case& c : {Case{u"Queued", false, AlertState::Queued}, Case{u"Suppressed", false, AlertState::Suppressed},
                          Case{u"Shown", false, AlertState::Failed}, Case{u"Queued", true, AlertState::Failed}}) {
        // The function refers to the loop's case by reference, so it may run only during this
        // iteration; no request is sent after the loop.
        bus->answer = [&](const Message::Ptr_t& m) -> Message::Ptr_t {
            if (m->getName() == u"AlertManager.Alert.GetId") return from_manager(m->getName(), manager.instance);
            return from_manager(u"AlertManager.Alert.{T}." + std::u16string(c.reply) + u"." + manager.instance +
                                (c.other_instance ? u"0" : u""));
        };
        Hkp::AlertManagerClient client(bus);
        auto alert = client.requestAndShowAlert(sample_info(), 30000);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->state(), c.expected) << utf8(c.reply) << c.other_instance;
        // The instance id comes from the GetId answer, so it is set on the alert and in its info
        // even when the show itself ends in Failed.
        EXPECT_EQ(alert->instanceId(), manager.instance);
        EXPECT_EQ(alert->info().instanceId, manager.instance);
    }
    EXPECT_EQ(bus->requested().back(), u"AlertManager.Alert.Show.{T}." + manager.instance);

    // Every show sends one analytics hit.
    auto hits = analytics.events();
    // Four cases give four hits, so shows that end in Failed are counted as well. The assertion
    // also guards the index into the list below.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].at(u"UniqueIdentifier"), u"AlertManager.SDK.Request");
    EXPECT_EQ(hits[0].at(u"Event.Category"), u"Hkp");
    EXPECT_EQ(hits[0].at(u"Hit.GUID"), u"{T}");
    EXPECT_EQ(hits[0].at(u"Event.Label"), u"Yss");
    EXPECT_EQ(hits[0].at(u"Hit.Result"), u"0");
}

TEST_F(AlertClient, WithoutTheUsersConsentNoAnalyticsHitIsSent) {
    auto constants = halvo::shared::shared_constants();
    ASSERT_TRUE(constants);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, constants->product_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD off = 0;
    ASSERT_EQ(RegSetValueExW(k, u"Telemetry", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), 4), ERROR_SUCCESS);
    // The client is built while the value is 0 and is used again after the value is deleted. The
    // second show sends a hit, so consent is looked up per show and an absent value counts as
    // consent.
    Hkp::AlertManagerClient client(bus);
    EXPECT_TRUE(client.requestAndShowAlert(sample_info(), 30000));
    // The value is removed before the checks, since it lives in the registry and would otherwise
    // silence the hits that other tests expect.
    RegDeleteValueW(k, u"Telemetry");
    RegCloseKey(k);
    EXPECT_TRUE(analytics.events().empty());
    // With consent the hit goes as before.
    EXPECT_TRUE(client.requestAndShowAlert(sample_info(), 30000));
    EXPECT_EQ(analytics.events().size(), 1u);
}

TEST_F(AlertClient, WithoutAReplyTheAlertWaitsForStatusNoticesThenFails) {
    // An impostor's reply counts as none; a Shown notice during the wait is the outcome.
    // The notice comes when the client says it will wait (its log line), on its own
    // thread, so no time-out can pass before it. The sink runs under the log's lock: a
    // valid state change logs nothing.
    bool noticed = false;
    // Setting an empty sink first is the way to get hold of the current one, which the new sink
    // then calls so that the log capture keeps seeing every line.
    auto previous = halvo::kol_log::set_sink(nullptr);
    halvo::kol_log::set_sink([&, previous](DWORD level, std::u16string_view text) {
        previous(level, text);
        if (!noticed && text.find(u"Will try to wait for alert status change") != std::u16string_view::npos) {
            noticed = true;
            bus->deliver(status_topic(u"Shown"), from_manager(status_topic(u"Shown")));
        }
    });
    bus->answer = [&](const Message::Ptr_t& m) -> Message::Ptr_t {
        if (m->getName() == u"AlertManager.Alert.GetId") return from_manager(m->getName(), manager.instance);
        // The topic is the right one and only the sender is wrong, so accepting this reply would
        // leave the alert Queued instead of Shown.
        return stamped(status_topic(u"Queued"), u"", u"x", "", 1000);
    };
    Hkp::AlertManagerClient client(bus);
    auto shown = client.requestAndShowAlert(sample_info(), 300);
    // The sink refers to locals of this test, so it is taken off before the assertions, one of
    // which can leave the test early.
    halvo::kol_log::set_sink(previous);
    EXPECT_TRUE(noticed);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state(), AlertState::Shown);
    EXPECT_TRUE(log.has(u"Ignoring an answer to 'AlertManager.Alert.Show."));

    manager.show_reply = u"";
    bus->answer = manager.script();
    // With neither a reply nor a notice the wait of 50 runs out. The caller still gets an alert,
    // in state Failed, which differs from the null returned when no instance id was obtained.
    auto silent = client.requestAndShowAlert(sample_info(), 50);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->state(), AlertState::Failed);
    EXPECT_TRUE(log.has(u"Failed to recieve alert status change. Returning an error. Alert id: {T}"));
}

TEST_F(AlertClient, NoInstanceIdMeansNoAlertAndARefusedShowFailsTheAlert) {
    bus->request_status = Orvik::MODULE_STATUS_NO_SUBSCRIBERS;
    Hkp::AlertManagerClient client(bus);
    EXPECT_FALSE(client.requestAndShowAlert(sample_info(), 30000));
    EXPECT_TRUE(log.has(u"Failed to request an instance id for the alert."));
    // Calling showAlert with a ready instance id skips the GetId request, so the refused status
    // now hits the show request itself.
    auto refused = client.showAlert(u"I", sample_info(), 30000);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state(), AlertState::Failed);
    EXPECT_TRUE(log.has(u"Failed to publish the request for showAlertMessage. Status: MODULE_STATUS_NO_SUBSCRIBERS."));

    bus->request_status = MODULE_STATUS_SUCCESS;
    // Here the bus accepts the request but no reply comes back, which is a different path from a
    // refused request and has its own log line.
    bus->answer = [](const Message::Ptr_t&) { return nullptr; };
    std::u16string id;
    EXPECT_FALSE(client.requestInstance(id));
    EXPECT_TRUE(log.has(u"Failed to get response to get instance id request."));
    // An instance id from anyone but the manager is no instance id.
    bus->answer = [](const Message::Ptr_t& m) { return stamped(m->getName(), u"forged", u"x", "", 1000); };
    EXPECT_FALSE(client.requestInstance(id));
    // The refused payload must not leak into the output parameter.
    EXPECT_TRUE(id.empty());
}

TEST_F(AlertClient, DeletionAnswersCountOnlyForThisInstance) {
    Hkp::AlertManagerClient client(bus);
    auto alert = client.requestAndShowAlert(sample_info(), 30000);
    ASSERT_TRUE(alert);
    struct Case {
        std::u16string topic;
        bool expected;
    };
    const std::u16string& id = manager.instance;
    // The alert id between the two dots is empty, so the match rests on the status word and the
    // instance id. NotFound counts as success like Deleted. The appended "9" shows that the
    // instance must match whole and not just as a prefix.
    for (const Case& c : {Case{u"AlertManager.Alert..Deleted." + id, true}, Case{u"AlertManager.Alert..NotFound." + id, true},
                          Case{u"AlertManager.Alert..Deleted." + id + u"9", false},
                          Case{u"AlertManager.Alert..Refused." + id, false}}) {
        bus->answer = [&](const Message::Ptr_t& m) {
            EXPECT_EQ(m->getName(), u"AlertManager.Alert.Delete." + id);
            return from_manager(c.topic);
        };
        EXPECT_EQ(client.deleteAlert(alert), c.expected) << utf8(c.topic);
    }
    EXPECT_EQ(alert->state(), AlertState::Queued);  // only a refused request changes it
    EXPECT_FALSE(client.deleteAlert(nullptr));
    bus->request_status = Orvik::MODULE_STATUS_TIMEOUT;
    EXPECT_FALSE(client.deleteAlert(alert));
    // Failing the alert comes last in this test, because the checks before it rely on the alert
    // still being Queued.
    EXPECT_EQ(alert->state(), AlertState::Failed);
}

TEST_F(AlertClient, QueueStatusReadsADecimalLikeStoi) {
    Hkp::AlertManagerClient client(bus);
    std::u16string payload;
    bus->answer = [&](const Message::Ptr_t& m) { return from_manager(m->getName(), payload); };
    // Leading blanks and a sign are accepted and reading stops at the first character that is no
    // digit, so "  -12abc" gives -12. The last value is the largest 32-bit int; one more,
    // 2147483648, throws below.
    for (auto [text, value] : std::vector<std::pair<std::u16string, int>>{{u"3", 3}, {u"  -12abc", -12}, {u"+2147483647", 2147483647}}) {
        payload = text;
        EXPECT_EQ(client.queueStatus(), value) << utf8(text);
    }
    payload = u"abc";
    EXPECT_THROW(client.queueStatus(), std::invalid_argument);
    payload = u"2147483648";
    EXPECT_THROW(client.queueStatus(), std::out_of_range);
    bus->answer = [](const Message::Ptr_t&) { return nullptr; };
    // No reply gives 0 and no exception, so a caller cannot tell it from an answer of 0.
    EXPECT_EQ(client.queueStatus(), 0);
}

}  // namespace alert_manager_client_test
