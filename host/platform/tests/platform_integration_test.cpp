/*
 * Runs the real broker and halvo-platformd as child processes and checks what clients see: replies
 * and notices on the bus, telemetry over COM, and what is left on disk. Each test starts the
 * broker before the daemon, since the daemon is probed over the bus. Tests that count notices
 * subscribe before the daemon or the change that causes them. Product definitions are written
 * straight to the registry, while settings go through bus requests, some of them from a second
 * user.
 */
#include "host/platform/product_definitions.h"
#include "host/platform/settings_manager.h"
#include "host/platform/telemetry.h"
#include "host/platform/tests/platform_fixture.h"
#include "host/registry/store.h"

namespace platform_integration_test {

using namespace platform_fixture;
namespace abi = host::bus::abi;  // not the C++ runtime's ::abi

// Stores a definition as REG_SZ, whose size counts the terminator: u"1" becomes two bytes of text
// plus two zero bytes, so 4 in all. The first test calls it before any daemon runs, so the write
// must succeed without one.
LSTATUS define(const char16_t* id, std::u16string_view value) {
    std::string data = host::registry::utf16_bytes(value);
    data.append(2, '\0');
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, host::platform::kProductDefinitionsKey, id, REG_SZ, data.data(),
                           static_cast<DWORD>(data.size()));
}

class PlatformIntegration : public PlatformFixture {};

TEST_F(PlatformIntegration, ProductDefinitionsAreAnsweredAndChangesAskForARefresh) {
    ASSERT_EQ(define(u"usb_scanning", u"1"), ERROR_SUCCESS);
    start_broker();
    auto c = open();
    Inbox refresh, responses;
    // Subscribed before start_platform(), because the refresh sent at startup goes out once and a
    // later subscriber would miss it.
    ASSERT_NE(c->subscribe(host::platform::kPdRefreshTopic, refresh.handler()), 0u);
    ASSERT_NE(c->subscribe(host::platform::kPdResponseTopic, responses.handler()), 0u);
    start_platform();
    // Coming up, the manager asks everyone to ask again.
    ASSERT_TRUE(refresh.wait_for(1)) << platform_->stderr_so_far();

    // The request is a plain publish of the bare id; the answer is published too.
    Message req = Message::make(host::platform::kPdRequestTopic, u"usb_scanning", u"KOL Controlled Setting");
    ASSERT_EQ(c->publish(req), abi::MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(responses.wait_for(1));
    Message answer = responses.all()[0];
    EXPECT_EQ(answer.data, uR"({"id":"usb_scanning","value":"1"})");
    auto from = answer.identity();
    ASSERT_TRUE(from);
    // The sender's service name and flag are compared only when the tests run as root; for other
    // users it is enough that the answer carries an identity.
    if (halvo::testing::is_root()) {
        EXPECT_EQ(from->service(), "product definition manager");
        EXPECT_TRUE(from->flags & host::bus::kSenderService);
    }

    // A change of the definitions is announced; asking again gives the new value.
    std::size_t before = refresh.all().size();
    // The count of refreshes was taken before this write. Taken afterwards, it could already
    // include the new notice, and the wait for one more would time out.
    ASSERT_EQ(define(u"usb_scanning", u"0"), ERROR_SUCCESS);
    ASSERT_TRUE(refresh.wait_for(before + 1));
    ASSERT_EQ(c->publish(req), abi::MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(responses.wait_for(2));
    EXPECT_EQ(responses.all()[1].data, uR"({"id":"usb_scanning","value":"0"})");

    // Asked as a bus request, the answer is the reply; an unknown id has an empty value.
    auto [st, reply] = ask(*c, host::platform::kPdRequestTopic, u"third_party_av");
    ASSERT_EQ(st, abi::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(reply.name, host::platform::kPdResponseTopic);
    EXPECT_EQ(reply.data, uR"({"id":"third_party_av","value":""})");

    // A stop by SIGTERM must also remove the socket file. start_platform() takes that file as part
    // of its sign of readiness, so a leftover would weaken the check at the next start.
    auto end = stop_platform();
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.err;
    EXPECT_FALSE(fs::exists(host::registry::endpoint::socket_path()));
}

// start_platform() returns only once the first daemon answers, so the second is certain to be the
// late one. The checks after its exit show that the refused start neither took over the bus topics
// nor removed the first daemon's socket.
TEST_F(PlatformIntegration, ASecondServiceRefusesToStartAndTheFirstGoesOn) {
    start_broker();
    start_platform();
    auto second = halvo::testing::run({stage("halvo-platformd").string()}, {}, 20s);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("another platform service is running"), std::string::npos) << second.err;
    auto c = open();
    auto [st, reply] = ask(*c, u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"x"})");
    EXPECT_EQ(st, abi::MODULE_STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(host::registry::endpoint::socket_path()));
}

TEST_F(PlatformIntegration, TelemetryEventsBecomeLinesInTheDataFolder) {
    start_broker();
    start_platform();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        // The inner block releases the proxy before CoUninitialize(), which must not run while COM
        // pointers are still held.
        host::com::ComPtr<ITelemetryEvents> t;
        // The service registers the class after its registry endpoint, which is what
        // start_platform() waits for: until then the class is not registered.
        HRESULT hr = E_FAIL;
        ASSERT_TRUE(halvo::testing::eventually([&] {
            hr = CoCreateInstance(host::platform::CLSID_TelemetryServer, nullptr, CLSCTX_LOCAL_SERVER,
                                  ITelemetryEvents::iid, t.put_void());
            // Only "not registered" is retried. Any other failure ends the wait at once, and the
            // assertion below then shows its code.
            return hr != REGDB_E_CLASSNOTREG;
        }));
        ASSERT_EQ(hr, S_OK);
        // A proxy proves that the object lives in the daemon and was not created inside the test
        // process.
        EXPECT_TRUE(host::com::is_proxy(t.get()));
        host::com::Bstr empty(u""), event(uR"({"UniqueIdentifier":"scan_start","__transport.name":"Legacy v1"})"),
            bad(u"[1]");
        EXPECT_EQ(t->TrackEvent(empty.get(), event.get(), empty.get()), S_OK);
        EXPECT_EQ(t->TrackEvent(empty.get(), bad.get(), empty.get()), E_INVALIDARG);
        EXPECT_EQ(t->TrackEvent(empty.get(), nullptr, empty.get()), E_INVALIDARG);
    }
    CoUninitialize();
    // Comparing the whole file also shows that the two rejected events, a JSON array and a null
    // string, left no line behind.
    EXPECT_EQ(halvo::testing::read_file(root_.data() / "telemetry/events.jsonl"),
              "{\"UniqueIdentifier\":\"scan_start\",\"__transport.name\":\"Legacy v1\"}\n");
}

class RootPlatformIntegration : public PlatformFixture {};

TEST_F(RootPlatformIntegration, SettingsRoundTripOverTheBusWithNotices) {
    HALVO_REQUIRE_ROOT();
    start_broker();
    auto c = open();
    Inbox set, set_alpha, removed, removed_alpha;
    ASSERT_NE(c->subscribe(u"SETTINGS_MANAGER_PROPERTY_SET", set.handler()), 0u);
    ASSERT_NE(c->subscribe(u"SettingsManager.Notify.Set.Alpha", set_alpha.handler()), 0u);
    ASSERT_NE(c->subscribe(u"SETTINGS_MANAGER_PROPERTY_REMOVED", removed.handler()), 0u);
    // The last part of this topic is the property's name, so removing Alpha.One does not count
    // here, though it does count under the general topic.
    ASSERT_NE(c->subscribe(u"SettingsManager.Notify.Delete.Alpha", removed_alpha.handler()), 0u);
    start_platform();

    auto [st, reply] = ask(*c, u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Alpha","value":"42","volatile":false})");
    ASSERT_EQ(st, abi::MODULE_STATUS_SUCCESS);
    EXPECT_EQ(reply.data, uR"({"name":"Alpha","status":true})");
    auto replier = reply.identity();
    ASSERT_TRUE(replier);
    EXPECT_EQ(replier->service(), "settings manager");
    EXPECT_TRUE(replier->flags & host::bus::kSenderService);

    // Notices come through their own subscriptions, apart from the reply, so each is waited for.
    // The general one carries just the name, the one for Alpha also the value.
    ASSERT_TRUE(set.wait_for(1));
    ASSERT_TRUE(set_alpha.wait_for(1));
    EXPECT_EQ(set.all()[0].data, uR"({"name":"Alpha"})");
    EXPECT_EQ(set_alpha.all()[0].data, uR"({"name":"Alpha","value":"42"})");
    EXPECT_EQ(set_alpha.all()[0].identity()->service(), "settings manager");

    std::tie(st, reply) = ask(*c, u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Alpha"})");
    EXPECT_EQ(reply.data, uR"({"name":"Alpha","status":true,"value":"42"})");
    std::tie(st, reply) = ask(*c, u"SettingsManager.SetProperties.Request",
                              uR"({"properties":[{"name":"Alpha.One","value":"1","volatile":true}]})");
    EXPECT_EQ(reply.name, u"SettingsManager.SetProperties.Response");
    EXPECT_EQ(reply.data, uR"({"responses":[{"name":"Alpha.One","status":true}]})");
    // With isPrefix, "Alpha" matches itself and "Alpha.One"; the reply lists the parent first.
    std::tie(st, reply) = ask(*c, u"SettingsManager.GetProperties.Request",
                              uR"({"properties":[{"name":"Alpha","isPrefix":true}]})");
    EXPECT_EQ(reply.data, uR"({"responses":[{"name":"Alpha","status":true,"value":"42"},)"
                          uR"({"name":"Alpha.One","status":true,"value":"1"}]})");

    // The state is the registry's: the daemon's restart keeps the persistent property.
    auto end = stop_platform();
    EXPECT_EQ(end.exit_code, 0) << end.err;
    start_platform();
    std::tie(st, reply) = ask(*c, u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Alpha"})");
    EXPECT_EQ(reply.data, uR"({"name":"Alpha","status":true,"value":"42"})");

    // Removal answers in the opposite order, child before parent. Alpha.One was set as volatile
    // yet is still found here, so volatile properties outlive a restart of the daemon alone.
    std::tie(st, reply) = ask(*c, u"SettingsManager.RemoveProperties.Request",
                              uR"({"properties":[{"name":"Alpha","isPrefix":true}]})");
    EXPECT_EQ(reply.data, uR"({"responses":[{"name":"Alpha.One","status":true},{"name":"Alpha","status":true}]})");
    ASSERT_TRUE(removed.wait_for(2));
    ASSERT_TRUE(removed_alpha.wait_for(1));
    EXPECT_EQ(removed_alpha.all()[0].data, uR"({"name":"Alpha"})");
    std::tie(st, reply) = ask(*c, u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Alpha"})");
    // A missing property is still a successful request: status is false and there is no value
    // field.
    EXPECT_EQ(reply.data, uR"({"name":"Alpha","status":false})");
}

TEST_F(RootPlatformIntegration, AnotherUserMayReadSettingsButNotChangeThem) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    start_broker();
    start_platform();
    auto c = open();
    ask(*c, u"SETTINGS_MANAGER_SET_PROPERTY", uR"({"name":"Alpha","value":"42"})");

    // Runs halvo-bus as nobody and returns its whole output. rest() reads to the end before
    // wait(), so the child cannot block on a full pipe.
    auto tool = [](std::vector<std::string> args) {
        args.insert(args.begin(), stage("halvo-bus").string());
        AsUser u(kNobody, kNogroup, args);
        auto lines = u.rest();
        EXPECT_EQ(u.wait(), 0) << u.seen();
        return u.seen();
    };
    std::string got = tool({"request", "SETTINGS_MANAGER_GET_PROPERTY", R"({"name":"Alpha"})"});
    // The tool prints the body as a quoted string, so the quotes inside it appear with
    // backslashes.
    EXPECT_NE(got.find(R"(\"value\":\"42\")"), std::string::npos) << got;
    got = tool({"request", "SETTINGS_MANAGER_SET_PROPERTY", R"({"name":"Alpha","value":"evil"})"});
    // A refusal is an ordinary reply with status false, and the tool still exits with 0.
    EXPECT_NE(got.find(R"(data="{\"name\":\"Alpha\",\"status\":false}")"), std::string::npos) << got;
    got = tool({"request", "SETTINGS_MANAGER_REMOVE_PROPERTY", R"({"name":"Alpha"})"});
    EXPECT_NE(got.find(R"(data="{\"name\":\"Alpha\",\"status\":false}")"), std::string::npos) << got;

    // Reading again as the first user shows that neither the refused set nor the refused removal
    // touched the value.
    auto [st, reply] = ask(*c, u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"Alpha"})");
    EXPECT_EQ(reply.data, uR"({"name":"Alpha","status":true,"value":"42"})");
    EXPECT_TRUE(platform_->wait_for_output("refused to set \"Alpha\" for uid 65534", 5s)) << platform_->stderr_so_far();
}

}  // namespace platform_integration_test
