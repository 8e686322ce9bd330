/*
 * Runs the settings client against a real bus, with helper processes as the other party. The tests
 * show that values and change notices cross process borders, that an unprivileged user can read
 * but not change a setting, and that forged or broken notices are dropped. Callbacks run on bus
 * threads and record into a locked list, which the test thread polls until the expected entry
 * turns up.
 */
#include <sys/stat.h>

#include "platform/messaging/settings_manager.h"
#include "platform/messaging/tests/messaging_fixture.h"

namespace root_settings_integration_test {

using namespace messaging_fixture;
using messaging_fakes::LogWatch;
using Orvik::SettingsManagerClient;

// The settings manager is the platform service, which claims its reserved service name
// only as root.
class RootSettingsIntegration : public MessagingFixture {
protected:
    std::shared_ptr<Orvik::MessageBus> shared_client() { return std::shared_ptr<Orvik::MessageBus>(client()); }
};

// Names seen by a notice callback.
struct Seen {
    // Held by each method, because bus threads add entries while the test thread is looking.
    std::mutex mu;
    // A list and not a set, so a notice delivered twice is counted twice by size().
    std::vector<std::u16string> items;
    void add(std::u16string s) {
        std::lock_guard lock(mu);
        items.push_back(std::move(s));
    }
    bool has(const std::u16string& s) {
        std::lock_guard lock(mu);
        return std::find(items.begin(), items.end(), s) != items.end();
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return items.size();
    }
};

TEST_F(RootSettingsIntegration, ValuesSetInOneProcessAreReadInAnotherAndAnnounced) {
    HALVO_REQUIRE_ROOT();
    // Declared first, so they outlive the client whose bus threads call into them.
    Seen set_names, notify_values, prefix_only, removed, deleted;
    start_platform();
    // The test keeps its own reference to the bus it gives the client, so that it can later call
    // sync() on that same bus.
    auto bus = shared_client();
    ASSERT_TRUE(bus);
    SettingsManagerClient settings(bus);

    ASSERT_TRUE(settings.subscribePropertySet([&](const std::u16string& n) { set_names.add(n); }, u"Msg.Value"));
    ASSERT_TRUE(settings.subscribeNotifySet(
        [&](const std::u16string& n, const std::u16string& v) { notify_values.add(n + u"=" + v); }, u"Msg.Value"));
    // The name "Msg" selects its own notices only, not those of "Msg.Value".
    ASSERT_TRUE(settings.subscribeNotifySet(
        [&](const std::u16string& n, const std::u16string& v) { prefix_only.add(n + u"=" + v); }, u"Msg"));
    // Without a name the subscription covers each removed property; the one below is limited to
    // Msg.Value.
    ASSERT_TRUE(settings.subscribePropertyRemoved([&](const std::u16string& n) { removed.add(n); }));
    ASSERT_TRUE(settings.subscribeNotifyDelete([&](const std::u16string& n) { deleted.add(n); }, u"Msg.Value"));

    ASSERT_TRUE(settings.setProperty(u"Msg.Value", 42u, 5000ms));
    // Reading from a second process shows that the value reached the service and was not just
    // remembered by this client.
    auto got = run_child({"settings-get", "Msg.Value"});
    EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
    EXPECT_NE(got.out.find("value=42\n"), std::string::npos) << got.out;
    // Notices arrive some time after the set call returns, so the checks poll instead of looking
    // once.
    EXPECT_TRUE(halvo::testing::eventually([&] { return set_names.has(u"Msg.Value"); }));
    EXPECT_TRUE(halvo::testing::eventually([&] { return notify_values.has(u"Msg.Value=42"); }));

    // The other way round, and typed reads of what the other process wrote.
    ASSERT_EQ(run_child({"settings-set", "Msg.Other", "-17"}).exit_code, 0);
    std::int32_t number = 0;
    EXPECT_TRUE(settings.getProperty(u"Msg.Other", number, 5000ms));
    EXPECT_EQ(number, -17);
    std::uint32_t unsigned_number = 5;
    // The stored text is -17, which an unsigned type cannot hold: the read fails and the variable
    // keeps its 5.
    EXPECT_FALSE(settings.getProperty(u"Msg.Other", unsigned_number, 5000ms));
    EXPECT_EQ(unsigned_number, 5u);
    Orvik::SettingsManager::ValueMap values;
    EXPECT_TRUE(settings.getPropertiesByPrefix(u"Msg.", values, 5000ms));
    // An exact comparison, so a property from outside the prefix would fail it as surely as a
    // missing one.
    EXPECT_EQ(values, (Orvik::SettingsManager::ValueMap{{u"Msg.Value", u"42"}, {u"Msg.Other", u"-17"}}));
    auto statuses = settings.setVolatileProperties({{u"Msg.A", u"1"}, {u"Msg.B", u"2"}}, 5000ms);
    EXPECT_EQ(statuses, (Orvik::SettingsManager::StatusMap{{u"Msg.A", true}, {u"Msg.B", true}}));
    statuses = settings.getProperties({u"Msg.A", u"Msg.Missing"}, values, 5000ms);
    // A missing property does not spoil the whole request; it gets a false entry of its own.
    EXPECT_EQ(statuses, (Orvik::SettingsManager::StatusMap{{u"Msg.A", true}, {u"Msg.Missing", false}}));

    ASSERT_EQ(run_child({"settings-remove", "Msg.Value"}).exit_code, 0);
    EXPECT_TRUE(halvo::testing::eventually([&] { return removed.has(u"Msg.Value") && deleted.has(u"Msg.Value"); }));
    std::u16string text;
    EXPECT_FALSE(settings.getProperty(u"Msg.Value", text, 5000ms));
    EXPECT_EQ(settings.removeProperties({u"Msg.A", u"Msg.B"}, 5000ms),
              (Orvik::SettingsManager::StatusMap{{u"Msg.A", true}, {u"Msg.B", true}}));

    // The sync comes before the counts, since a count that must not grow proves little while a
    // notice may still be on its way.
    sync(*bus);
    EXPECT_EQ(prefix_only.size(), 0u);
    // One entry, although Msg.Other, Msg.A and Msg.B were set too: those names are not Msg.Value,
    // and a removal is not a set.
    EXPECT_EQ(notify_values.size(), 1u);
}

TEST_F(RootSettingsIntegration, UsersWhoAreNotAdministratorsCannotChangeSettings) {
    HALVO_REQUIRE_ROOT();
    open_root_to_everyone();
    start_platform();
    SettingsManagerClient settings(shared_client());
    ASSERT_TRUE(settings.setProperty(u"Msg.Guarded", u"original", 5000ms));

    // The helper and the module in a folder of their own that the user can read: the
    // framework finds the module beside the program.
    halvo::testing::TempDir folder("halvo-msg-user");
    // Mode 0755 gives everyone read and search access, which uid 65534 needs to open the copies.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    for (const fs::path& f : {helper(), stage("libMessageBus.so"), stage("libMessageBus.so.sig")})
        fs::copy_file(f, folder / f.filename());
    // Puts a setpriv command in front of the helper's arguments, so the helper starts with uid and
    // gid 65534. Clearing the groups matters as well, or the process would keep the supplementary
    // groups of root.
    auto as_user = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   (folder / "messaging_test_child").string()});
        return halvo::testing::run(args, {}, 30s);
    };
    // The read goes first: its success shows that the user can run the helper and reach the
    // service, so the exit codes of 1 below are refusals and not a broken setup.
    auto read = as_user({"settings-get", "Msg.Guarded"});
    ASSERT_EQ(read.exit_code, 0) << read.out << read.err;
    EXPECT_NE(read.out.find("value=original"), std::string::npos);
    EXPECT_EQ(as_user({"settings-set", "Msg.Guarded", "changed"}).exit_code, 1);
    EXPECT_EQ(as_user({"settings-remove", "Msg.Guarded"}).exit_code, 1);
    std::u16string value;
    // Read back through the root client, to show that the refused calls left the value alone.
    EXPECT_TRUE(settings.getProperty(u"Msg.Guarded", value, 5000ms));
    EXPECT_EQ(value, u"original");
}

TEST_F(RootSettingsIntegration, NoticesFromOthersAndMalformedNoticesNeverReachCallbacks) {
    HALVO_REQUIRE_ROOT();
    Seen names;  // outlives the client whose bus threads call into it
    auto bus = shared_client();
    ASSERT_TRUE(bus);
    SettingsManagerClient settings(bus);
    // Subscribed without a name, so a forged notice that slipped through would be recorded
    // whatever property it named.
    ASSERT_TRUE(settings.subscribePropertySet([&](const std::u16string& n) { names.add(n); }));
    LogWatch log;

    // Anyone but the settings manager: ignored, whatever its header claims.
    ASSERT_EQ(run_child({"publish", "SETTINGS_MANAGER_PROPERTY_SET", R"({"name":"Forged"})", "--forge"}).exit_code, 0);
    // The settings manager's name, but a payload that is no JSON object.
    const std::map<std::string, std::string> as_service = {{"HALVO_BUS_SERVICE", "settings manager"}};
    ASSERT_EQ(run_child({"publish", "SETTINGS_MANAGER_PROPERTY_SET", "{\"name\":"}, as_service).exit_code, 0);
    // The valid notice is sent last. Its arrival proves that the subscription works, so the count
    // of one below means the two earlier notices were dropped, not that delivery had failed.
    ASSERT_EQ(run_child({"publish", "SETTINGS_MANAGER_PROPERTY_SET", R"({"name":"Real"})"}, as_service).exit_code, 0);
    ASSERT_TRUE(halvo::testing::eventually([&] { return names.has(u"Real"); }));
    sync(*bus);
    EXPECT_EQ(names.size(), 1u);
    // Just one such line: the cut-off payload came from the accepted sender, so it passed this
    // check and failed later, at the parsing step.
    EXPECT_EQ(log.with(u"Ignoring a settings notice from an unexpected sender").size(), 1u) << log.dump();
    EXPECT_TRUE(log.has(u"Failed to parse setting property data.")) << log.dump();
}

}  // namespace root_settings_integration_test
