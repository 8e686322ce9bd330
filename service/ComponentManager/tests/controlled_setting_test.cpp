/*
 * Exercises a boolean setting that is kept in a store and changed by answers from one particular
 * bus sender. The unit tests pass sender identities and JSON texts straight to
 * process_product_definition_response, then compare is_enabled(), the in-memory store and the
 * captured log. The fixture at the end does the same over a broker and platform started as child
 * processes, with the definition placed in the registry. There the broker's socket and the bus
 * module folder must be ready before the platform starts.
 */
#include "service/ComponentManager/controlled_setting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

#include "host/bus/client.h"
#include "host/bus/socket.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config.h"
#include "testing/testing.h"

namespace controlled_setting_test {

using kol_test_support::LogCapture;
using namespace std::chrono_literals;

// Booleans in memory; counts writes.
struct MemoryFetcher : halvo::settings_fetcher {
    // Mutable because get_bool is const yet has to lock. Both accessors of the map take it, so a
    // write from another thread can't overlap a read through the fetcher.
    mutable std::mutex m;
    std::map<std::u16string, bool> values;
    int writes = 0;
    bool is_ready() const override { return true; }
    std::error_code status() const override { return {}; }
    halvo::fetch_result<std::u16string> get_string(const std::u16string&) const override { return {}; }
    halvo::fetch_result<std::int32_t> get_int(const std::u16string&) const override { return {}; }
    halvo::fetch_result<std::uint32_t> get_ulong(const std::u16string&) const override { return {}; }
    halvo::fetch_result<bool> get_bool(const std::u16string& n) const override {
        std::lock_guard l(m);
        auto it = values.find(n);
        // A missing name gives the HRESULT form of ERROR_FILE_NOT_FOUND with the value false, so a
        // caller can tell "not stored" from a stored false by the status.
        if (it == values.end()) return {static_cast<HRESULT>(0x80070002), false};
        return {0, it->second};
    }
    HRESULT for_each_string(const std::u16string&, const std::function<void(const std::u16string&)>&) const override {
        return E_FAIL;
    }
    halvo::fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string&) const override {
        return {};
    }
    HRESULT set_string(const std::u16string&, const std::u16string&) override { return E_FAIL; }
    HRESULT set_int(const std::u16string&, std::int32_t) override { return E_FAIL; }
    HRESULT set_ulong(const std::u16string&, std::uint32_t) override { return E_FAIL; }
    HRESULT set_bool(const std::u16string& n, bool v) override {
        std::lock_guard l(m);
        values[n] = v;
        // Counts calls, not changes: storing the same value again also adds one. That is what lets
        // a test notice a redundant write.
        ++writes;
        return 0;
    }
    HRESULT set_string_list(const std::u16string&, const std::vector<std::u16string>&) override { return E_FAIL; }
};

// Makes up a sender. Uid 0 gets the root and admin flags, and a non-empty service name adds the
// service flag whatever the uid. So identity(0, "") is root without a service, and identity(1000,
// "") has no flags at all.
host::bus::SenderIdentity identity(std::uint32_t uid, const char* service) {
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.uid = uid;
    id.flags = uid == 0 ? (host::bus::kSenderRoot | host::bus::kSenderAdmin) : 0;
    if (*service) id.flags |= host::bus::kSenderService;
    std::strncpy(id.service_name, service, host::bus::kServiceNameMax);
    return id;
}

// Feeds the rows in order to one setting and one store. State carries over from row to row, so
// reordering or inserting a valid answer changes what the later rows must expect.
TEST(ControlledSetting, OnlyTheManagersValidAnswersChangeIt) {
    LogCapture log;
    auto store = std::make_shared<MemoryFetcher>();
    halvo::controlled_setting s(u"amsi_memory_scan", store, false);
    EXPECT_FALSE(s.is_enabled());
    const auto manager = identity(0, "product definition manager");
    struct Case {
        // Empty stands for a message that carries no sender identity.
        std::optional<host::bus::SenderIdentity> sender;
        std::u16string text;
        bool enabled_after;
        // Running total since the start of the test, not the writes of this row alone. The three
        // valid rows give 1, 1 and 2: the first "1" is written, its repeat is not, and the "0" is.
        int writes_after;
    };
    const Case cases[] = {
        // Forged: another root client, a user claiming nothing, a locally made message.
        {identity(0, ""), uR"({"id":"amsi_memory_scan","value":"1"})", false, 0},
        {identity(0, "settings manager"), uR"({"id":"amsi_memory_scan","value":"1"})", false, 0},
        {identity(1000, ""), uR"({"id":"amsi_memory_scan","value":"1"})", false, 0},
        {std::nullopt, uR"({"id":"amsi_memory_scan","value":"1"})", false, 0},
        // Malformed or unrelated answers from the manager.
        {manager, u"{not json", false, 0},
        {manager, uR"({"value":"1"})", false, 0},
        {manager, uR"({"id":"third_party_av","value":"1"})", false, 0},
        {manager, uR"({"id":"AMSI_MEMORY_SCAN","value":"1"})", false, 0},
        {manager, uR"({"id":"amsi_memory_scan","value":""})", false, 0},
        {manager, uR"({"id":"amsi_memory_scan","value":"2"})", false, 0},
        // Valid: written once per real change.
        {manager, uR"({"id":"amsi_memory_scan","value":"1"})", true, 1},
        {manager, uR"({"id":"amsi_memory_scan","value":"1"})", true, 1},
        {manager, uR"({"id":"amsi_memory_scan","value":"0"})", false, 2},
    };
    // Numbers the rows from 0, so a failure names the row that caused it.
    int i = 0;
    for (const auto& c : cases) {
        s.process_product_definition_response(c.sender, c.text);
        EXPECT_EQ(s.is_enabled(), c.enabled_after) << "case " << i;
        EXPECT_EQ(store->writes, c.writes_after) << "case " << i;
        ++i;
    }
    // One row carries this other id, hence one line. The upper-case id row is refused too, which
    // shows that ids are compared with case.
    EXPECT_EQ(log.count(1, u"Unrelated PDMgr message 'third_party_av'. Doesn't correspond to subscription for "
                           u"'amsi_memory_scan'."),
              1);
    EXPECT_EQ(log.count(4, u"Product definition value: '2' is invalid."), 1);
    // The value is kept under the id plus "_enabled". The call to at() throws if that name was
    // never written, so a missing entry can't pass for false.
    EXPECT_EQ(store->values.at(u"amsi_memory_scan_enabled"), false);
}

// The extra "note" member holds a marker, so any log line that quotes the payload can be found. It
// doesn't keep the answer from being accepted.
TEST(ControlledSetting, APayloadIsLoggedOnlyFromTheManagerAndOnlyAtTheMostVerboseLevel) {
    LogCapture log;
    auto store = std::make_shared<MemoryFetcher>();
    halvo::controlled_setting s(u"amsi_memory_scan", store, false);
    const std::u16string text = uR"({"id":"amsi_memory_scan","value":"1","note":"marker-7f3a9"})";
    // Returns the level of each line holding the marker, so one comparison checks both how many
    // lines there are and their levels.
    auto lines_with_marker = [&] {
        std::vector<DWORD> levels;
        for (const auto& l : log.lines())
            if (l.text.find(u"marker-7f3a9") != std::u16string::npos) levels.push_back(l.level);
        return levels;
    };
    s.process_product_definition_response(identity(1000, ""), text);
    EXPECT_TRUE(lines_with_marker().empty());
    EXPECT_FALSE(s.is_enabled());
    s.process_product_definition_response(identity(0, "product definition manager"), text);
    EXPECT_EQ(lines_with_marker(), std::vector<DWORD>{1});
    EXPECT_TRUE(s.is_enabled());
}

// The stored "_enabled" value counts without any answer having arrived. The master value is added
// after the setting was built and still turns it off, so it is looked up when is_enabled() is
// called. While it is absent it blocks nothing.
TEST(ControlledSetting, PersistedAndMasterValues) {
    auto store = std::make_shared<MemoryFetcher>();
    store->values[u"third_party_av_enabled"] = true;
    halvo::controlled_setting s(u"third_party_av", store, false);
    EXPECT_TRUE(s.is_enabled());
    store->values[u"third_party_av_master_enabled"] = false;
    EXPECT_FALSE(s.is_enabled());
}

// The product-definition manager of halvo-platformd, over a real broker.
struct RootIntegrationControlledSetting : ::testing::Test {
    // Members are destroyed in reverse order: platform, then broker, then root. Keep root declared
    // first so that it outlives both child process objects.
    halvo::testing::PrivateRoot root;
    std::unique_ptr<halvo::testing::ChildProcess> broker, platform;
    void SetUp() override {
        // A skip here leaves both process pointers null. The test body then doesn't run, but
        // TearDown does.
        if (!halvo::testing::is_root()) GTEST_SKIP() << "needs root; skipped";
        halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", "50");
        auto stage = halvo::testing::staging_install_dir();
        broker = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{(stage / "halvo-busd").string()});
        // The platform needs a broker to connect to, so wait up to ten seconds for the socket file
        // before going on.
        ASSERT_TRUE(halvo::testing::eventually([&] { return std::filesystem::exists(host::bus::socket_path()); }, 10s))
            << broker->stderr_so_far();
        ASSERT_TRUE(kol_test_support::set_bus_module_folder(stage));
        platform = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{(stage / "halvo-platformd").string(), "--no-registry-endpoint"});
    }
    void TearDown() override { halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", std::nullopt); }
    // Returns void because the ASSERT macros need it. A failure ends this helper but not the test
    // that called it.
    static void define(const char16_t* id, const char16_t* value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvo\\Platform\\ProductDefinitions", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        std::u16string v(value);
        // The size is in bytes and includes the terminator: "1" takes (1 + 1) * 2 = 4.
        ASSERT_EQ(RegSetValueExW(k, id, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                                 static_cast<DWORD>((v.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
};

TEST_F(RootIntegrationControlledSetting, TheManagerFlipsItAndAForgedAnswerDoesNot) {
    define(u"amsi_memory_scan", u"1");
    auto store = std::make_shared<MemoryFetcher>();
    halvo::controlled_setting s(u"amsi_memory_scan", store, true);
    ASSERT_TRUE(s.connected());
    // The manager may come up after our first request; a refresh or a new request reaches it.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            // Looks first and asks again only while the setting is off. At 200 ms a round, a late
            // manager gets many requests within the 20 seconds.
            if (s.is_enabled()) return true;
            s.request_product_definition();
            return false;
        },
        20s, 200ms))
        << platform->stderr_so_far();
    EXPECT_TRUE(store->values.at(u"amsi_memory_scan_enabled"));

    // A forged "0" from another root client: it reaches the setting and changes nothing.
    std::string err;
    auto module = host::bus::Module::load(host::bus::Module::default_path(), err);
    ASSERT_TRUE(module) << err;
    host::bus::abi::Status st = 0;
    auto forger = host::bus::Client::open(module, st);
    ASSERT_TRUE(forger);
    // Installed before the forged message is published, so the refusal can't be logged before
    // anyone listens.
    LogCapture log;
    auto m = host::bus::Message::make(halvo::kPdResponse, uR"({"id":"amsi_memory_scan","value":"0"})");
    ASSERT_EQ(forger->publish(m), 0u);
    // Waiting for the refusal proves that the message was delivered. Without it the checks below
    // could pass simply because nothing had arrived yet.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        for (auto& l : log.lines())
            if (l.text.find(u"unauthorised sender") != std::u16string::npos) return true;
        return false;
    }));
    EXPECT_TRUE(s.is_enabled());
    EXPECT_TRUE(store->values.at(u"amsi_memory_scan_enabled"));
}

}  // namespace controlled_setting_test
