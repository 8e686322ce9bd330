/*
 * Runs the consumer bus against a real broker process, started for each test by the fixture.
 * Messages go from a publisher component, or from a changed setting, through the broker to
 * subscribers in this process or in a helper tool. Delivery is asynchronous: callbacks store what
 * they get under a mutex, and the tests poll until the expected state is reached. Other tests
 * cover refusal after shutdown, limits on size and rate, and the settings change monitor.
 */
#include "service/ComponentManager/consumer_bus.h"

#include <gtest/gtest.h>

#include "host/bus/socket.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/bus_broker.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config.h"
#include "testing/testing.h"

namespace consumer_bus_test {

using namespace std::chrono_literals;
using kol_test_support::LogCapture;

// Members are destroyed in reverse order, so the bus and its broker go down while the private root
// still exists.
struct ConsumerBusIntegration : ::testing::Test {
    halvo::testing::PrivateRoot root;
    kol_test_support::BusBroker bus;
    void SetUp() override { bus.start(); }
    std::unique_ptr<halvo::testing::ChildProcess> bus_tool(std::vector<std::string> args) {
        args.insert(args.begin(), (halvo::testing::staging_install_dir() / "halvo-bus").string());
        return std::make_unique<halvo::testing::ChildProcess>(args);
    }
};

TEST_F(ConsumerBusIntegration, ASettingsUpdateReachesASubscriberInAnotherProcess) {
    auto sub = bus_tool({"subscribe", "Settings Manager Update", "--count", "1"});
    // The setting may change only once the tool is listening, since a message sent earlier could
    // be missed.
    ASSERT_TRUE(sub->wait_for_output("ready", 20s)) << sub->stderr_so_far();
    auto sm = halvo::get_settings_manager();
    ASSERT_TRUE(sm);
    ASSERT_TRUE(sm->SetValue(u"ods_thread_count", halvo::setting_value::of_long(3)));
    // The tool was told to take one message, so waiting for it to exit yields its complete output.
    auto got = sub->wait(20s);
    ASSERT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find("data=\"ods_thread_count\""), std::string::npos) << got.out;
}

TEST_F(ConsumerBusIntegration, SubscriptionsDeliverAndEndWithTheirSubscriber) {
    auto subscriber = halvo::get_typed_component<halvo::IMessageBusSubscriber>(halvo::kSubscriberComponent);
    auto publisher = halvo::get_typed_component<halvo::IMessageBusPublisher>(halvo::kPublisherComponent);
    ASSERT_TRUE(subscriber && publisher);
    std::mutex m;
    std::vector<std::u16string> got, all;
    ASSERT_TRUE(subscriber->Subscribe(u"kol.scan_file", [&](const std::u16string& p) {
        std::lock_guard l(m);
        got.push_back(p);
    }));
    EXPECT_FALSE(subscriber->Subscribe(u"KOL.SCAN_FILE", nullptr));  // duplicate, without case
    // The catch-all callback also receives the sender and the type, and sees messages that a named
    // subscription takes as well.
    ASSERT_TRUE(subscriber->SubscribeAll([&](const std::u16string& sender, const std::u16string& type,
                                             const std::u16string&) {
        std::lock_guard l(m);
        all.push_back(sender + u"|" + type);
    }));
    ASSERT_TRUE(publisher->Publish(u"kol.scan_file", u"C:\\a.exe"));
    // Both callbacks must have run before the first entries are read, so the wait covers both
    // lists.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::lock_guard l(m);
        return got.size() == 1 && !all.empty();
    }));
    EXPECT_EQ(got[0], u"C:\\a.exe");
    EXPECT_EQ(all[0], u"Message Bus Publisher Component|kol.scan_file");
    EXPECT_TRUE(subscriber->Unsubscribe(u"kol.scan_file"));
    EXPECT_FALSE(subscriber->Unsubscribe(u"kol.scan_file"));

    // After the bus goes down, components keep no bridge and refuse.
    halvo::IMessageBus::ForceShutdown();
    LogCapture log;
    EXPECT_FALSE(publisher->Publish(u"kol.scan_file", u"x"));
    EXPECT_EQ(log.count_level(4), 1);
    // Creating a component still works with the bus down; it is Subscribe that refuses.
    auto late = halvo::get_typed_component<halvo::IMessageBusSubscriber>(halvo::kSubscriberComponent);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->Subscribe(u"a", nullptr));
}

// What any sender but a root service may hand the subscriptions: messages over the size
// are ignored, and so are those past the sender's rate until time allows more.
TEST_F(ConsumerBusIntegration, ASenderPastTheSizeOrItsRateIsIgnoredUntilTimeAllowsMore) {
    auto subscriber = halvo::get_typed_component<halvo::IMessageBusSubscriber>(halvo::kSubscriberComponent);
    auto publisher = halvo::get_typed_component<halvo::IMessageBusPublisher>(halvo::kPublisherComponent);
    ASSERT_TRUE(subscriber && publisher);
    const auto start = std::chrono::steady_clock::now();
    // Atomic because the limiter reads the clock while it handles messages, outside the control of
    // the test's own thread.
    std::atomic<int> seconds{0};
    halvo::SenderLimits limits;
    limits.max_payload = 1000;
    limits.per_second = 1;
    limits.burst = 3;
    limits.clock = [&] { return start + std::chrono::seconds(seconds.load()); };
    // The installed clock refers to start and seconds on this stack. Restore is declared after
    // them and so is destroyed before them, which puts the old limits back even if an assertion
    // leaves the test early.
    auto old = halvo::set_sender_limits(limits);
    struct Restore {
        halvo::SenderLimits limits;
        ~Restore() { halvo::set_sender_limits(std::move(limits)); }
    } restore{std::move(old)};

    std::mutex m;
    std::vector<std::u16string> got;
    ASSERT_TRUE(subscriber->Subscribe(u"kol.flood", [&](const std::u16string& p) {
        std::lock_guard l(m);
        got.push_back(p);
    }));
    LogCapture log;
    auto runs_begun = [&] {
        int n = 0;
        for (auto& line : log.lines()) n += line.text.starts_with(u"Ignoring messages from uid");
        return n;
    };
    // The message over the size uses up none of the burst, as three more are still taken after it.
    // The fourth is refused, one second then buys exactly one message, and after ten more seconds
    // there is room again.
    struct Step {
        std::size_t units;
        int later;  // seconds the clock moves on before it is sent
        bool taken;
    } steps[] = {
        {1001, 0, false},                                  // over the size
        {1000, 0, true},                                   // the burst...
        {10, 0, true},    {10, 0, true},  {10, 0, false},  // ...is spent
        {10, 1, true},                                     // a second gives one more
        {10, 0, false},   {10, 10, true},
    };
    std::vector<std::u16string> expected;
    int runs = 0;
    bool ignoring = false;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // Steps without a delay need no wait, because the clock reads the same whenever they are
        // handled.
        if (steps[i].later) {
            // The clock is read as each message is handled: let the ones sent be handled
            // first (one sender's messages are handled in order).
            ASSERT_TRUE(halvo::testing::eventually([&] {
                std::lock_guard l(m);
                return got.size() == expected.size() && runs_begun() == runs;
            })) << "before step "
                << i;
            seconds += steps[i].later;
        }
        std::u16string text = host::text::to_utf16(std::to_string(i));
        // The step number makes each payload distinct and dots fill it to the exact length: step 0
        // is "0" and 1000 dots, 1001 units, one over the limit.
        text += std::u16string(steps[i].units - text.size(), u'.');
        ASSERT_TRUE(publisher->Publish(u"kol.flood", text));
        if (steps[i].taken) expected.push_back(text);
        // Counts only the change from taken to ignored, so it must run before ignoring is updated.
        // Steps 0, 4 and 6 are refused, each after a taken message or at the start, which gives
        // three runs; steps 1, 2, 3, 5 and 7 are expected.
        runs += !steps[i].taken && !ignoring;
        ignoring = !steps[i].taken;
    }
    // The last step is one that is taken, and messages are handled in order, so once it has
    // arrived the earlier refusals are settled too.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::lock_guard l(m);
        return got.size() == expected.size();
    }));
    std::lock_guard l(m);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(runs_begun(), runs) << "one line when each run of ignored messages begins";
    // Refused payloads here reach 1001 units, so a line below 600 can't hold the whole of one.
    for (auto& line : log.lines()) EXPECT_LT(line.text.size(), 600u) << "a payload is logged only in part";
}

}  // namespace consumer_bus_test

#include "service/ComponentManager/controlled_setting.h"

namespace consumer_bus_test {

// The callback gets the whole name, prefix included, and not just the setting's part of it. A
// message without the kol.setting_changed prefix must not reach it.
TEST_F(ConsumerBusIntegration, ASettingChangeMonitorGetsTheFullMessageName) {
    std::mutex m;
    std::vector<std::u16string> names;
    auto monitor = halvo::make_settings_change_monitor([&](const std::u16string& n) {
        std::lock_guard l(m);
        names.push_back(n);
    });
    auto publisher = halvo::get_typed_component<halvo::IMessageBusPublisher>(halvo::kPublisherComponent);
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->Publish(u"kol.other", u""));
    ASSERT_TRUE(publisher->Publish(u"kol.setting_changed.Exclusion_file", u""));
    // One sender's messages arrive in order: once the last is in, "kol.other" would be too.
    ASSERT_TRUE(publisher->Publish(u"kol.setting_changed.Last", u""));
    // Waiting for two or more, not exactly two, lets a stray name through to the comparison below,
    // where it shows up in the failure output.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::lock_guard l(m);
        return names.size() >= 2;
    }));
    std::lock_guard l(m);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"kol.setting_changed.Exclusion_file", u"kol.setting_changed.Last"}));
}

}  // namespace consumer_bus_test
