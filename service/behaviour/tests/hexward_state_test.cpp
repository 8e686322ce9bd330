// The ransomware guard's state: product definitions and the analytics switch, as the bus
// broker delivers them with their verified senders, turn the guard on and off in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/behaviour/hexward_state.h"
#include "service/behaviour/tests/staged_root.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
using sender_t = std::optional<host::bus::SenderIdentity>;

// The bus as the broker delivers to the service: each message with the identity the
// broker stamped.
struct bus final : halvo::IMessageBusSubscriber, halvo::IMessageBusPublisher {
    std::u16string GetName() const override { return u"bus"; }
    void Shutdown() override {}
    // A second subscription to the same topic replaces the first, because the map holds one
    // handler per topic.
    bool Subscribe(const std::u16string& type, Callback cb) override {
        plain[type] = std::move(cb);
        return true;
    }
    bool SubscribeVerified(const std::u16string& type, VerifiedCallback cb) override {
        verified[type] = std::move(cb);
        return true;
    }
    bool SubscribeAll(CallbackAll) override { return false; }
    bool Unsubscribe(const std::u16string&) override { return true; }
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        published.push_back(type + u":" + payload);
        return true;
    }
    // Runs the handler on the caller's thread. A verified handler takes precedence and gets the
    // sender; a plain one gets the payload alone. A topic with neither is dropped silently.
    void deliver(const std::u16string& type, const sender_t& sender, const std::u16string& payload) {
        if (auto it = verified.find(type); it != verified.end()) return it->second(sender, payload);
        if (auto it = plain.find(type); it != plain.end()) it->second(payload);
    }
    std::map<std::u16string, Callback> plain;
    std::map<std::u16string, VerifiedCallback> verified;
    std::vector<std::u16string> published;
};

host::bus::SenderIdentity identity(std::uint32_t uid, std::uint16_t flags, const char* service = "") {
    host::bus::SenderIdentity s;
    s.layout = host::bus::kIdentityLayout;
    s.uid = uid;
    s.flags = flags;
    s.pid = 1234;
    // strncpy zero-fills what the name leaves of kServiceNameMax, so the empty default name clears
    // that whole range.
    std::strncpy(s.service_name, service, host::bus::kServiceNameMax);
    return s;
}

const sender_t kManager =
    identity(0, host::bus::kSenderRoot | host::bus::kSenderAdmin, "product definition manager");
// Same uid and flags as kManager but no service name, so a case that refuses kRoot shows that
// being root is not enough there.
const sender_t kRoot = identity(0, host::bus::kSenderRoot | host::bus::kSenderAdmin);
const sender_t kUser = identity(1000, 0);

struct HexwardState : ::testing::Test {
    halvo::testing::PrivateRoot root;
    kol_test_support::RegistrationsScope registrations;
    std::shared_ptr<bus> b = std::make_shared<bus>();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (state, model)
    // Declared last so that it is destroyed first: its consumer callback uses m, cv and calls
    // above.
    std::unique_ptr<halvo::hexward_state> state;

    void SetUp() override {
        behaviour_test::stage_folders();
        ASSERT_TRUE(halvo::get_settings_manager());
        auto [e, made] = halvo::make_hexward_state_impl(
            [this](std::uint32_t s, halvo::model_type model) {
                // The lock and the notification let the consumer be called on another thread than
                // the one waiting in next().
                std::lock_guard l(m);
                calls.emplace_back(s, static_cast<std::uint32_t>(model));
                cv.notify_all();
            },
            {&halvo::handle_state_change, b, b, halvo::make_kol_settings_fetcher()});
        ASSERT_FALSE(e);
        state = std::move(made);
        // Takes the starting call off the queue; left there, it would be returned to the test's
        // first next() and shift every later expectation by one.
        ASSERT_EQ(next(), std::make_pair(halvo::kXrgStateOff, 0u)) << "the state at start";
        // Creating the state publishes exactly one message, the request for its definition,
        // recorded as topic, colon, payload.
        EXPECT_EQ(b->published, std::vector<std::u16string>{u"PDMgr.PDSettings.Request:hexward"});
    }
    // Ends the state while the private root, the bus and the call queue still exist.
    void TearDown() override { state.reset(); }

    // The consumer's next call, in order.
    std::pair<std::uint32_t, std::uint32_t> next() {
        std::unique_lock l(m);
        // The predicate also catches a call that came before the wait. After 10 s without one, the
        // model 99 matches no expected model (0 or 1), so the comparison fails instead of hanging.
        if (!cv.wait_for(l, 10s, [&] { return !calls.empty(); })) return {99, 99};
        auto c = calls.front();
        calls.erase(calls.begin());
        return c;
    }
    // For "2" this gives {"id": "hexward", "value": "2"}: the value is a JSON string, and is
    // inserted unescaped, so it must hold no quotes or backslashes.
    static std::u16string definition(const char16_t* value) {
        return std::u16string(u"{\"id\": \"hexward\", \"value\": \"") + value + u"\"}";
    }
};

TEST_F(HexwardState, ProductDefinitionsFromTheManagerTurnTheGuardOnWithTheirModel) {
    // The value carries both state and model: "2" is on with model 1, "1" is on with model 0, and
    // "0" is off.
    b->deliver(u"PDMgr.PDSettings.Response", kManager, definition(u"2"));
    EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOn, 1u));
    b->deliver(u"PDMgr.PDSettings.Response", kManager, definition(u"1"));
    EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOn, 0u));
    // A fetcher of its own, not the one the state was given, so these reads show that the
    // definition reached the stored settings.
    auto fetcher = halvo::make_kol_settings_fetcher();
    EXPECT_TRUE(fetcher->get_bool(u"hexward_enabled").value);
    EXPECT_EQ(fetcher->get_int(u"hexward_model").value, 0);
    // The file sensor's typed read, which decides whether it hands processes to the guard.
    EXPECT_TRUE(halvo::get_setting_value(halvo::bool_setting{u"hexward_enabled", false}));
    // On-access scanning switched off turns the guard off; other settings are not read.
    ASSERT_EQ(fetcher->set_bool(u"OASEnabled", false), S_OK);
    // The message names a setting but carries no value. Had this one caused a call, next() below
    // would return it ahead of the off call that OASEnabled brings.
    b->deliver(u"Settings Manager Update", std::nullopt, u"hexward_model");
    b->deliver(u"Settings Manager Update", std::nullopt, u"OASEnabled");
    EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOff, 0u));
    ASSERT_EQ(fetcher->set_bool(u"OASEnabled", true), S_OK);
    // The new value has to be stored before this message, which only says which setting to look
    // at. The guard comes back with model 0, as the last definition left it.
    b->deliver(u"Settings Manager Update", std::nullopt, u"OASEnabled");
    EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOn, 0u));
    b->deliver(u"PDMgr.PDSettings.Response", kManager, definition(u"0"));
    EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOff, 0u)) << "off keeps the model";
}

TEST_F(HexwardState, OnlyAllowedSendersChangeTheGuard) {
    // Starts from on, so that a refused message that got through would show as an off call.
    b->deliver(u"PDMgr.PDSettings.Response", kManager, definition(u"1"));
    ASSERT_EQ(next(), std::make_pair(halvo::kXrgStateOn, 0u));
    // Each refused message would turn the guard off; the manager's next answer (model 2)
    // is the first change that shows.
    const struct {
        const char* name;
        const char16_t* topic;
        sender_t sender;
        std::u16string payload;
    } refused[] = {
        {"switch from a user", u"kol.enable_xrg", kUser, u"{\"enable\": false}"},
        {"switch with no identity", u"kol.enable_xrg", std::nullopt, u"{\"enable\": false}"},
        {"definition from a user", u"PDMgr.PDSettings.Response", kUser, definition(u"0")},
        {"definition from root, not the manager", u"PDMgr.PDSettings.Response", kRoot, definition(u"0")},
        {"definition with no identity", u"PDMgr.PDSettings.Response", std::nullopt, definition(u"0")},
    };
    for (const auto& c : refused) {
        // EXPECT failures do not end the loop, so the trace tells which case a failure belongs to.
        SCOPED_TRACE(c.name);
        b->deliver(c.topic, c.sender, c.payload);
        // If the refused message had counted, its off call would be first in the queue and next()
        // would return that instead of on with model 1.
        b->deliver(u"PDMgr.PDSettings.Response", kManager, definition(u"2"));
        EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOn, 1u));
        // Puts the model back to 0, so that the next case's "2" is a change again.
        b->deliver(u"PDMgr.PDSettings.Response", kManager, definition(u"1"));
        EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOn, 0u));
    }
    // Root's switch counts, and a later definition does not turn the guard back on.
    b->deliver(u"kol.enable_xrg", kRoot, u"{\"enable\": false}");
    EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOff, 0u));
    // The definition still updates the model, from 0 to 1, while the switch keeps the state off;
    // hence a call with off and model 1.
    b->deliver(u"PDMgr.PDSettings.Response", kManager, definition(u"2"));
    EXPECT_EQ(next(), std::make_pair(halvo::kXrgStateOff, 1u));
}

}  // namespace
