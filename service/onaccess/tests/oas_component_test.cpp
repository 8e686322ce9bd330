/*
 * Drives the on-access scanner with doubles for the bus, the settings, the scan queue and the
 * sensor, and checks what it passes between them. Rig owns the doubles and hands them over as
 * parts; initialisation creates the sensor and the subscriptions, and Start then brings up the
 * queue and the sensor. Tests deliver a message by calling a callback kept in the fake subscriber,
 * or call a handler directly, and then read what the doubles recorded. The enabled flag, the
 * notification binder and the guard state factory live outside Rig, and tests that replace one of
 * the last two put it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/onaccess/on_access_scanner.h"
#include "service/onaccess/rvn_interface.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/sensor_bridge_doubles.h"

namespace oas_component_test {

using sensor_bridge_doubles::FakeQueue;
using sensor_bridge_doubles::FakeSensor;

// Keeps the callbacks by topic, so that a test delivers a message by calling one. The two maps
// show which form of subscription was used, and a topic held in either map is refused in both.
class FakeSubscriber : public halvo::IMessageBusSubscriber {
public:
    std::u16string failing;  // a topic whose subscription is refused
    std::map<std::u16string, Callback> plain;
    std::map<std::u16string, VerifiedCallback> verified;
    std::vector<std::u16string> unsubscribed;

    std::u16string GetName() const override { return u"sub"; }
    void Shutdown() override {}
    // As the subscriber component: a second subscription of a topic is refused.
    bool Subscribe(const std::u16string& type, Callback cb) override {
        if (type == failing || plain.count(type) || verified.count(type)) return false;
        plain[type] = std::move(cb);
        return true;
    }
    bool SubscribeAll(CallbackAll) override { return false; }
    bool SubscribeVerified(const std::u16string& type, VerifiedCallback cb) override {
        if (type == failing || plain.count(type) || verified.count(type)) return false;
        verified[type] = std::move(cb);
        return true;
    }
    // Records the topics in the order they are left. The callbacks stay in the maps, so a later
    // subscription to the same topic is still refused.
    bool Unsubscribe(const std::u16string& type) override {
        unsubscribed.push_back(type);
        return true;
    }
};

class FakePublisher : public halvo::IMessageBusPublisher {
public:
    bool result = true;
    std::vector<std::pair<std::u16string, std::u16string>> sent;
    std::u16string GetName() const override { return u"pub"; }
    void Shutdown() override {}
    // The message is recorded before the result is given, so a test that sets result to false can
    // still see what was sent.
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        sent.emplace_back(type, payload);
        return result;
    }
};

class FakeSettings : public halvo::ISettingsManager {
public:
    std::map<std::u16string, halvo::setting_value> values;
    bool SetValue(const std::u16string& n, const halvo::setting_value& v) override {
        values[n] = v;
        return true;
    }
    // A name without a stored value answers false and leaves v as it was; this is how a test plays
    // an unreadable setting.
    bool GetValue(const std::u16string& n, halvo::setting_value& v) override {
        auto it = values.find(n);
        if (it == values.end()) return false;
        v = it->second;
        return true;
    }
    bool Initialize(std::unique_ptr<halvo::ISettingsPersistence>, halvo::ManagerRef) override { return true; }
};

class RecordingSensor : public FakeSensor {
public:
    // The two lists stay apart so that a test can tell the value given at the start from a later
    // switch.
    std::vector<bool> starts, switches;
    std::vector<halvo::model_type> hexward_on;
    int hexward_off = 0;
    // A counter kept elsewhere, because the scanner drops its sensor at shutdown and a count held
    // in the sensor would go with it.
    int* stops = nullptr;  // outlives the sensor
    DWORD start_result = 0;
    DWORD Start(bool enable) override {
        starts.push_back(enable);
        return start_result;
    }
    DWORD Stop() override {
        if (stops) ++*stops;
        return 0;
    }
    DWORD EnableDisableSensor(bool enable) override {
        switches.push_back(enable);
        return 0;
    }
    bool enable_hexward(halvo::model_type m) override {
        hexward_on.push_back(m);
        return true;
    }
    void disable_hexward() override { ++hexward_off; }
};

// Builds the identity of a message's sender. The name is copied for a non-root sender too, which
// gives a user who merely claims to be a service.
host::bus::SenderIdentity sender(bool root, const char* service) {
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.uid = root ? 0 : 1000;
    id.flags = root ? (host::bus::kSenderRoot | host::bus::kSenderAdmin) : 0;
    if (service && *service) {
        // The service flag needs both root and a name, so a claimed name without root does not
        // carry it.
        if (root) id.flags |= host::bus::kSenderService;
        // strncpy fills the rest of the field with zeros but adds no terminator to a name of
        // kServiceNameMax characters or more, so test names must be shorter.
        std::strncpy(id.service_name, service, host::bus::kServiceNameMax);
    }
    return id;
}

// The scanner is declared last and so is destroyed first, while the queue it knows by plain
// pointer and the sensor stop counter still exist.
struct Rig {
    std::shared_ptr<FakeSubscriber> subscriber = std::make_shared<FakeSubscriber>();
    std::shared_ptr<FakeSubscriber> hexward_subscriber = std::make_shared<FakeSubscriber>();
    std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    FakeQueue queue;
    // Null until initialisation creates the sensor, which the scanner then owns. The pointer must
    // not be used after Shutdown; read sensor_stops instead.
    RecordingSensor* sensor = nullptr;
    int sensor_stops = 0;
    halvo::OnAccessScanner oas;

    halvo::on_access_scanner_parts parts() {
        halvo::on_access_scanner_parts p;
        // Both handlers are dropped, so no event comes from the fake sensor; tests call OnEvent
        // and on_rvn_event themselves. The lambda keeps this Rig's address, so the Rig must not be
        // moved.
        p.make_sensor = [this](halvo::IFileSensor::EventHandler, halvo::IFileSensor::RvnHandler) {
            auto s = std::make_unique<RecordingSensor>();
            s->stops = &sensor_stops;
            sensor = s.get();
            return std::unique_ptr<halvo::IFileSensor>(std::move(s));
        };
        p.subscriber = subscriber;
        p.hexward_subscriber = hexward_subscriber;
        p.publisher = publisher;
        p.settings = settings;
        p.queue = &queue;
        return p;
    }
    bool init() { return oas.initialize_impl(parts()); }
    // Calls the handler without going through the bus, because its return value would not be
    // visible through a subscribed callback.
    bool respond(const std::optional<host::bus::SenderIdentity>& who, const std::u16string& payload) {
        return oas.on_product_definition_response(who, payload);
    }
};

TEST(OasComponent, InitializeNeedsItsParts) {
    struct Case {
        const char* name;
        // Takes the parts and the subscriber, since a part is dropped from the former while a
        // refused subscription has to be set on the double itself.
        std::function<void(halvo::on_access_scanner_parts&, FakeSubscriber&)> drop;
    };
    const Case cases[] = {
        {"no subscriber", [](auto& p, auto&) { p.subscriber = nullptr; }},
        {"a subscription refused", [](auto&, auto& s) { s.failing = u"PDMgr.PDSettings.Response"; }},
        {"no settings", [](auto& p, auto&) { p.settings = nullptr; }},
        {"no scan queue", [](auto& p, auto&) { p.queue = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto p = rig.parts();
        c.drop(p, *rig.subscriber);
        EXPECT_FALSE(rig.oas.initialize_impl(std::move(p)));
        bool called = false;
        // After a failed initialisation Start is refused with 21 and the state callback stays
        // uncalled, so the caller must look at the return value.
        EXPECT_EQ(rig.oas.Start([&](std::int32_t, std::uint32_t) { called = true; }), 21u);
        EXPECT_FALSE(called);
    }
}

// Start answers 0 in all rows. The queue's result reaches the caller through the callback instead:
// state 3 with 0 when the queue started, and state 2 with the queue's code when it did not.
TEST(OasComponent, StartFollowsTheSwitchAndTheQueue) {
    struct Case {
        const char* name;
        std::optional<bool> stored;  // "OASEnabled"; none: unreadable
        std::uint32_t queue_result;
        std::int32_t state;
        bool sensor_on;
    };
    const Case cases[] = {
        {"switch unreadable counts as on", std::nullopt, 0, 3, true},
        {"switch off", false, 0, 3, false},
        {"queue failed, sensor still started", true, 1627, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // With no stored value the fake settings answer false, which is the unreadable case.
        if (c.stored) rig.settings->values[u"OASEnabled"] = halvo::setting_value::of_bool(*c.stored);
        rig.queue.start_result = c.queue_result;
        ASSERT_TRUE(rig.init());
        std::vector<std::pair<std::int32_t, std::uint32_t>> told;
        EXPECT_EQ(rig.oas.Start([&](std::int32_t s, std::uint32_t e) { told.emplace_back(s, e); }), 0u);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], std::make_pair(c.state, c.queue_result));
        EXPECT_EQ(static_cast<std::int32_t>(rig.oas.state()), c.state);
        // With the switch off the sensor is still started once, but with false, so that a later
        // change of the setting has a sensor to switch.
        EXPECT_EQ(rig.sensor->starts, std::vector<bool>{c.sensor_on});
        // The flag is global and outlives each Rig. The rows expect on, off, on, so a value left
        // over from the row before would be noticed.
        EXPECT_EQ(halvo::oas_enabled.load(), c.sensor_on);
    }
}

// The reputation module's notifications go to the queue this scanner starts, bound on
// every start (also when the queue fails: its notifications then fail on the queue).
TEST(OasComponent, StartBindsReputationNotificationsToItsQueue) {
    // Static, so that the binder can reach it without a capture. It is cleared because it would
    // otherwise keep entries when the test is repeated in one process.
    static std::vector<halvo::IScanQueue*> bound;
    bound.clear();
    const auto previous = halvo::set_rvn_notification_binder([](halvo::IScanQueue* q) { bound.push_back(q); });
    // Puts the former binder back from a destructor, so that it also happens when an ASSERT leaves
    // the test early.
    struct Restore {
        halvo::rvn_notification_binder b;
        ~Restore() { halvo::set_rvn_notification_binder(b); }
    } restore{previous};
    std::size_t starts = 0;
    for (const std::uint32_t queue_result : {0u, 1627u}) {
        Rig rig;
        rig.queue.start_result = queue_result;
        ASSERT_TRUE(rig.init());
        EXPECT_EQ(bound.size(), starts);  // not before the start
        EXPECT_EQ(rig.oas.Start(nullptr), 0u);
        // The expected count goes 0, 1, 2 over the two rounds, so the second scanner has to bind
        // again although the first has already done so.
        ASSERT_EQ(bound.size(), ++starts);
        EXPECT_EQ(bound.back(), static_cast<halvo::IScanQueue*>(&rig.queue));
    }
}

TEST(OasComponent, ASensorThatCannotStartLeavesOnAccessOffAndTheServiceRunning) {
    onaccess_test_support::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.init());
    // Set after initialisation, because the sensor does not exist before it, and before Start,
    // which reads the result.
    rig.sensor->start_result = 1314;  // no right to watch the file systems
    // The sensor's code is not handed to the caller: Start answers 0, the state becomes started,
    // and 1314 shows up in the log line.
    EXPECT_EQ(rig.oas.Start(nullptr), 0u);
    EXPECT_EQ(log.count(u"On-access scanning is off: the access sensor did not start (1314)"), 1);
    EXPECT_EQ(rig.oas.state(), halvo::oas_state::started);
}

TEST(OasComponent, EventsBeforeStartAreReleasedAtOnce) {
    Rig rig;
    ASSERT_TRUE(rig.init());
    auto event = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(event->Init(u"C:\\a.exe", 0));
    rig.oas.OnEvent(event, true);
    // With a timeout of 0 the wait is true only if the event has already been released, so this
    // shows that OnEvent let it go before returning.
    EXPECT_TRUE(event->WaitForScanResult(nullptr, 0));  // its waiter is free
    EXPECT_EQ(rig.queue.handled.load(), 0);

    ASSERT_EQ(rig.oas.Start(nullptr), 0u);
    auto later = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(later->Init(u"C:\\b.exe", 0));
    rig.oas.OnEvent(later, true);
    // The same call after Start reaches the queue; the count is 1, not 2, because the earlier
    // event was not kept for later.
    EXPECT_EQ(rig.queue.handled.load(), 1);
    rig.oas.OnEvent(nullptr, true);  // dropped with a line
}

TEST(OasComponent, ProcessTerminatesGoToTheReputationModuleThroughTheQueue) {
    Rig rig;
    ASSERT_TRUE(rig.init());
    halvo::PyxFileSensorEvent event;
    ASSERT_TRUE(event.Init(u"C:\\a.exe", 0));
    // Start has not been called here, so this path does not depend on the scanner's state as
    // OnEvent does.
    rig.oas.on_rvn_event(event);
    EXPECT_EQ(rig.queue.rvn_events.load(), 1);
    EXPECT_EQ(rig.queue.handled.load(), 0);
}

TEST(OasComponent, OnlyTheExactSwitchNameSwitchesTheSensor) {
    Rig rig;
    ASSERT_TRUE(rig.init());
    ASSERT_EQ(rig.oas.Start(nullptr), 0u);
    // The stored value is changed before the updates arrive, so a wrongly accepted name would
    // switch the sensor and be seen at once.
    rig.settings->values[u"OASEnabled"] = halvo::setting_value::of_bool(false);
    // The message carries the name of the changed setting, not its value; the scanner reads the
    // new value from the settings.
    auto& update = rig.subscriber->plain.at(u"Settings Manager Update");
    update(u"oasenabled");
    update(u"OASEnabled ");
    // The start was recorded in starts, so an empty list here means that neither the other letter
    // case nor the trailing space matched.
    EXPECT_TRUE(rig.sensor->switches.empty());
    update(u"OASEnabled");
    EXPECT_EQ(rig.sensor->switches, std::vector<bool>{false});
    EXPECT_FALSE(halvo::oas_enabled.load());
}

TEST(OasComponent, RemovableDriveDefinitionIsRequestedAndRefreshed) {
    Rig rig;
    ASSERT_TRUE(rig.init());
    // The first request goes out during initialisation, before Start. A refresh message sends it
    // once more, whatever its payload says.
    ASSERT_EQ(rig.publisher->sent.size(), 1u);
    EXPECT_EQ(rig.publisher->sent[0], std::make_pair(std::u16string(u"PDMgr.PDSettings.Request"),
                                                     std::u16string(u"usb_scanning")));
    rig.subscriber->plain.at(u"PDMgr.PDString.Refresh")(u"anything");
    EXPECT_EQ(rig.publisher->sent.size(), 2u);
}

// The values "1" and "2" both enable the scan and "0" disables it. A definition with another id
// counts as handled but publishes nothing, while a bad value or a payload that cannot be read is
// refused with one log line.
TEST(OasComponent, ProductDefinitionResponses) {
    struct Case {
        const char* name;
        std::u16string payload;
        bool handled;
        const char16_t* published;  // null: nothing
        const char16_t* log;
    };
    const Case cases[] = {
        {"usb 2", uR"({"id":"usb_scanning","value":"2"})", true, uR"({"payload":{"enable":true}})", nullptr},
        {"usb 1", uR"({"id":"usb_scanning","value":"1"})", true, uR"({"payload":{"enable":true}})", nullptr},
        {"usb 0", uR"({"id":"usb_scanning","value":"0"})", true, uR"({"payload":{"enable":false}})", nullptr},
        {"usb 3", uR"({"id":"usb_scanning","value":"3"})", false, nullptr, u"product definition value is invalid"},
        {"other id", uR"({"id":"hexward","value":"1"})", true, nullptr, nullptr},
        {"empty value", uR"({"id":"usb_scanning","value":""})", false, nullptr, u"product definition value is not set"},
        {"no id", uR"({"value":"1"})", false, nullptr, u"Product definition response doesn't have id field"},
        {"not json", u"usb_scanning=1", false, nullptr, u"Failed to parse product definition response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onaccess_test_support::LogCapture log;
        Rig rig;
        ASSERT_TRUE(rig.init());
        // Initialisation has already sent its own request, which would otherwise be counted as an
        // answer to this response.
        rig.publisher->sent.clear();
        EXPECT_EQ(rig.respond(sender(true, "product definition manager"), c.payload), c.handled);
        if (c.published) {
            // Fatal, because the next lines read the first element and need it to exist.
            ASSERT_EQ(rig.publisher->sent.size(), 1u);
            EXPECT_EQ(rig.publisher->sent[0].first, u"kol.toggle_removable_drive_scan");
            EXPECT_EQ(rig.publisher->sent[0].second, c.published);
        } else {
            EXPECT_TRUE(rig.publisher->sent.empty());
        }
        if (c.log) {
            EXPECT_EQ(log.count(c.log), 1);
        }
    }
}

TEST(OasComponent, ProductDefinitionsOnlyFromTheProductDefinitionManager) {
    const std::optional<host::bus::SenderIdentity> impostors[] = {
        std::nullopt,                                    // not stamped by the broker
        sender(false, "product definition manager"),     // a user claiming the name
        sender(true, "settings manager"),                // another platform service
        sender(true, ""),                                // root without the name
    };
    for (const auto& who : impostors) {
        Rig rig;
        ASSERT_TRUE(rig.init());
        rig.publisher->sent.clear();
        // The payload is one that the genuine sender gets accepted, so the refusal can come from
        // the sender alone.
        EXPECT_FALSE(rig.respond(who, uR"({"id":"usb_scanning","value":"0"})"));
        EXPECT_TRUE(rig.publisher->sent.empty());
    }
    // The subscription itself goes through the verified form.
    Rig rig;
    ASSERT_TRUE(rig.init());
    ASSERT_TRUE(rig.subscriber->verified.count(u"PDMgr.PDSettings.Response"));
    // A plain callback receives no sender, so a subscription in that form would leave the handler
    // nothing to check.
    EXPECT_FALSE(rig.subscriber->plain.count(u"PDMgr.PDSettings.Response"));
    rig.publisher->sent.clear();
    // Delivered through the stored callback, which shows that the subscription passes the sender
    // on to the check.
    rig.subscriber->verified.at(u"PDMgr.PDSettings.Response")(sender(false, ""), uR"({"id":"usb_scanning","value":"1"})");
    EXPECT_TRUE(rig.publisher->sent.empty());
}

// A call is compared with the pair of state and model held so far, and only a difference reaches
// the sensor. From the pair (1, partial_least_squares), the change to 0 with bootstrap_forest
// enables that model, its repeat does nothing, and the change back to 1 disables it.
TEST(OasComponent, HexwardStateChangesReachTheSensorOnce) {
    onaccess_test_support::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.init());
    // The state object could not be made, so no calls come from it and the ones below are the only
    // ones the scanner sees.
    EXPECT_EQ(log.count(u"Unable to create the hexward state object. Xrg will remain disabled"), 1);
    rig.oas.on_hexward_state(1, halvo::model_type::partial_least_squares);  // the stored pair
    EXPECT_TRUE(rig.sensor->hexward_on.empty());
    EXPECT_EQ(rig.sensor->hexward_off, 0);
    rig.oas.on_hexward_state(0, halvo::model_type::bootstrap_forest);
    rig.oas.on_hexward_state(0, halvo::model_type::bootstrap_forest);
    EXPECT_EQ(rig.sensor->hexward_on, std::vector<halvo::model_type>{halvo::model_type::bootstrap_forest});
    rig.oas.on_hexward_state(1, halvo::model_type::bootstrap_forest);
    EXPECT_EQ(rig.sensor->hexward_off, 1);
}

// The guard's state listens to the product definitions this component listens to too: it
// subscribes on a subscriber of its own, so both subscriptions hold and the state is made.
TEST(OasComponent, TheGuardStateSubscribesOnASubscriberOfItsOwn) {
    struct state final : halvo::hexward_state {};
    std::vector<std::shared_ptr<halvo::IMessageBusSubscriber>> given;
    // Plays the real factory by subscribing to two topics that the scanner also takes. The fake
    // subscriber refuses a topic it already holds, so sharing the scanner's subscriber would make
    // this return an error and no state.
    auto saved = halvo::set_hexward_state_factory(
        [&](halvo::hexward_state_callback, halvo::hexward_state_dependencies deps)
            -> std::pair<std::error_code, std::unique_ptr<halvo::hexward_state>> {
            given.push_back(deps.subscriber);
            for (const char16_t* topic : {u"PDMgr.PDString.Refresh", u"PDMgr.PDSettings.Response"})
                if (!deps.subscriber || !deps.subscriber->Subscribe(topic, [](const std::u16string&) {}))
                    return {std::make_error_code(std::errc::argument_out_of_domain), nullptr};
            return {std::error_code(), std::make_unique<state>()};
        });
    // Restores the former factory on every way out. It is declared before the Rig, so the scanner
    // is destroyed first.
    struct restore {
        halvo::hexward_state_factory f;
        ~restore() { halvo::set_hexward_state_factory(std::move(f)); }
    } restored{std::move(saved)};
    onaccess_test_support::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.init());
    // This line is logged when the state cannot be made, so its absence shows that both
    // subscriptions were accepted.
    EXPECT_EQ(log.count(u"Unable to create the hexward state object. Xrg will remain disabled"), 0);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0], rig.hexward_subscriber);
    EXPECT_TRUE(rig.subscriber->verified.count(u"PDMgr.PDSettings.Response"));
    EXPECT_TRUE(rig.hexward_subscriber->plain.count(u"PDMgr.PDSettings.Response"));
}

TEST(OasComponent, ShutdownStopsTheSensorAndLeavesTheBus) {
    Rig rig;
    ASSERT_TRUE(rig.init());
    ASSERT_EQ(rig.oas.Start(nullptr), 0u);
    rig.oas.Shutdown();
    // Read from the Rig, because the sensor that counted the stop no longer belongs to the scanner
    // at this point.
    EXPECT_EQ(rig.sensor_stops, 1);
    // The comparison includes the order, so a change in the sequence of unsubscribing fails here
    // as well.
    EXPECT_EQ(rig.subscriber->unsubscribed,
              (std::vector<std::u16string>{u"Settings Manager Update", u"PDMgr.PDString.Refresh",
                                           u"PDMgr.PDSettings.Response"}));
    EXPECT_EQ(rig.oas.sensor(), nullptr);
    EXPECT_EQ(rig.oas.state(), halvo::oas_state::not_started);
    // After the shutdown a switch is refused with 21, the same code that Start gives without a
    // successful initialisation.
    EXPECT_EQ(rig.oas.EnableDisable(true), 21u);
}

TEST(OasComponent, TheServiceStartsItThroughItsStartInterface) {
    Rig rig;
    ASSERT_TRUE(rig.init());
    // The scanner is first reduced to its component interface, so the cast has to find the start
    // interface from there, as a caller that knows it only as a component would.
    auto* start = dynamic_cast<halvo::IServiceOnAccessScanner*>(static_cast<halvo::IComponent*>(&rig.oas));
    ASSERT_NE(start, nullptr);
    // Not a state the tests expect, so a callback that was never called cannot pass for a started
    // scanner.
    std::int32_t told = -1;
    EXPECT_EQ(start->Start([&](std::int32_t state, std::uint32_t) { told = state; }), 0u);
    EXPECT_EQ(told, 3);
}

}  // namespace oas_component_test
