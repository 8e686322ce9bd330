// The status server served from this process to client processes of other users, over
// the real settings manager and registry of a private root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/bus/socket.h"
#include "host/com/com.h"
#include "host/registry/endpoint.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config.h"
#include "service/suite_com/announcer.h"
#include "service/suite_com/tests/suite_test_support.h"
#include "testing/testing.h"

namespace status_server_test {

using namespace std::chrono_literals;
using halvo::testing::ChildProcess;
using halvo::testing::PrivateRoot;

using suite_test::client;
using suite_test::line;

class StatusServer : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The suite's configuration library, where the settings manager keeps "KOL".
        auto folder = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        set_string(halvo::kOrbeltInstallSettingsKey, u"Install Dir", folder);
        HKEY product = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\VyrAV", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &product, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(product);
        settings_ = std::make_shared<halvo::SettingsManager>();
        ASSERT_TRUE(settings_->Initialize(std::make_unique<halvo::yss_kol_settings_persistence>(), {}));
        ASSERT_TRUE(settings_->SetValue(u"OASEnabled", halvo::setting_value::of_bool(true)));
    }
    void TearDown() override {
        halvo::CVyrObAnnAdmin::set_minute(60s);
        CoUninitialize();
    }
    static void set_string(const char16_t* key, const char16_t* name, const std::u16string& value) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(k);
    }
    // An administration object the test owns; Shutdown runs before it is released.
    struct AdminDeleter {
        void operator()(halvo::CVyrObAnnAdmin* a) const {
            a->shutdown_locally();
            a->Release();
        }
    };
    using Admin = std::unique_ptr<halvo::CVyrObAnnAdmin, AdminDeleter>;
    static Admin make_admin(std::shared_ptr<halvo::SettingsManager> settings) {
        auto* a = new halvo::CVyrObAnnAdmin(std::move(settings));
        a->AddRef();
        return Admin(a);
    }
    bool oas_enabled() {
        bool on = false;
        EXPECT_TRUE(settings_->GetBoolValue(u"OASEnabled", on));
        return on;
    }
    static bool marker() { return halvo::RegQueryIsRTSReenableAfterReboot(); }

    PrivateRoot root_;
    std::shared_ptr<halvo::SettingsManager> settings_;
};

// Clients are processes of their own, of root and of another user.
class RootStatusServer : public StatusServer {
protected:
    void SetUp() override {
        StatusServer::SetUp();
        if (halvo::testing::is_root()) suite_test::share_run_dir(root_);
    }
    // The bus broker and the platform service, whose telemetry server writes the file.
    void start_platform() {
        broker_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-busd").string()});
        ASSERT_TRUE(halvo::testing::eventually([] { return std::filesystem::exists(host::bus::socket_path()); }, 20s));
        platform_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-platformd").string()});
        ASSERT_TRUE(halvo::testing::eventually(
            [] { return std::filesystem::exists(host::registry::endpoint::socket_path()); }, 20s))
            << platform_->stderr_so_far();
    }
    void TearDown() override {
        platform_.reset();
        broker_.reset();
        StatusServer::TearDown();
    }
    std::unique_ptr<ChildProcess> broker_, platform_;
};

TEST_F(RootStatusServer, EveryoneReadsTheStateOnlyAdministratorsChangeIt) {
    HALVO_REQUIRE_ROOT();
    halvo::YssObAnn server(settings_);
    ASSERT_FALSE(server.start());
    ASSERT_FALSE(server.start());  // a second start registers nothing again
    ASSERT_EQ(CoResumeClassObjects(), S_OK);

    // A user who is no administrator reads the state, through late binding too.
    std::string out = client({"state"}, "65534");
    EXPECT_NE(out.find(line("GETSTATE", S_OK)), std::string::npos) << out;
    EXPECT_NE(out.find(line("STATE", 3)), std::string::npos) << out;
    EXPECT_NE(out.find(line("RESULT", 0)), std::string::npos) << out;
    EXPECT_NE(out.find(line("EXTENDED", 0x201)), std::string::npos) << out;
    EXPECT_NE(out.find(line("DISPID", 1)), std::string::npos) << out;

    // ... and may neither turn scanning off nor switch e-mail scanning.
    for (auto args : {std::vector<std::string>{"suspend2", "1", "5"}, {"suspend3", "-1", "4294967295"}}) {
        out = client(args, "65534");
        EXPECT_NE(out.find(line("HR", E_ACCESSDENIED)), std::string::npos) << out;
        EXPECT_NE(out.find(line("RESULT", 0x04020005)), std::string::npos) << out;
    }
    out = client({"email", "0"}, "65534");
    EXPECT_NE(out.find(line("HR", E_ACCESSDENIED)), std::string::npos) << out;
    EXPECT_NE(out.find(line("RESULT", 0x04100005)), std::string::npos) << out;
    EXPECT_TRUE(oas_enabled());
    EXPECT_EQ(server.admin()->state(), halvo::RTS_STATE_ENABLED);

    // An administrator's five-minute suspension: off, and the marker written, so that a
    // service that dies before the timer fires scans again after its restart.
    out = client({"suspend2", "1", "5"});
    EXPECT_NE(out.find(line("HR", S_OK)), std::string::npos) << out;
    EXPECT_NE(out.find(line("RESULT", 0)), std::string::npos) << out;
    out = client({"state"}, "65534");
    EXPECT_NE(out.find(line("STATE", 0xFFFFFFE4)), std::string::npos) << out;
    EXPECT_NE(out.find(line("EXTENDED", 0x210)), std::string::npos) << out;
    EXPECT_FALSE(oas_enabled());
    EXPECT_EQ(server.admin()->state(), halvo::RTS_STATE_TEMPORARILY_DISABLED);
    EXPECT_TRUE(marker());

    // Suspend3 with 1 (not VARIANT_TRUE) suspends too: off for good drops the marker.
    out = client({"suspend3", "1", "4294967295"});
    EXPECT_NE(out.find(line("RESULT", 0)), std::string::npos) << out;
    EXPECT_EQ(server.admin()->state(), halvo::RTS_STATE_PERMANENTLY_DISABLED);
    EXPECT_FALSE(marker());
    out = client({"suspend2", "0", "0"});
    EXPECT_NE(out.find(line("RESULT", 0)), std::string::npos) << out;
    EXPECT_TRUE(oas_enabled());
}

// The re-enable timer (minutes shortened) turns scanning on, and the event reaches the
// platform's telemetry file.
TEST_F(RootStatusServer, TheTimerTurnsScanningOnAndTellsTelemetry) {
    HALVO_REQUIRE_ROOT();
    start_platform();
    halvo::CVyrObAnnAdmin::set_minute(20ms);
    halvo::YssObAnn server(settings_);
    ASSERT_FALSE(server.start());
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    const std::string out = client({"suspend2", "1", "5"});
    EXPECT_NE(out.find(line("RESULT", 0)), std::string::npos) << out;
    ASSERT_TRUE(halvo::testing::eventually([&] { return server.admin()->state() == halvo::RTS_STATE_ENABLED; }, 30s));
    EXPECT_TRUE(oas_enabled());
    const auto file = root_.data() / "telemetry/events.jsonl";
    EXPECT_TRUE(halvo::testing::eventually(
        [&] {
            return halvo::testing::read_file(file).find("\"Trigger\":\"suspension_timer_expired\"") != std::string::npos;
        },
        30s))
        << halvo::testing::read_file(file);
}

// The service's own calls (no COM caller) under the rules of the state machine.
TEST_F(StatusServer, SuspensionsMarkersAndResultCodes) {
    auto admin = make_admin(settings_);
    LONG result = -1;
    EXPECT_EQ(admin->Suspend2(1, 0, nullptr), E_INVALIDARG);
    // Off until restart: the marker; Shutdown turns scanning on and leaves it.
    EXPECT_EQ(admin->Suspend(1, &result), S_OK);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(marker());
    EXPECT_FALSE(oas_enabled());
    EXPECT_EQ(admin->Shutdown(&result), S_OK);
    EXPECT_EQ(admin->Shutdown(&result), S_FALSE);
    EXPECT_TRUE(oas_enabled());
    EXPECT_TRUE(marker());
    admin.reset();

    // A long suspension's due time does not wrap: 100000 minutes are 6000000 seconds.
    {
        kol_test_support::LogCapture log;
        auto timed = make_admin(settings_);
        EXPECT_EQ(timed->Suspend2(1, 100000, &result), S_OK);
        EXPECT_TRUE(halvo::testing::eventually(
            [&] { return log.count(3, u"RTS re-enable timer set, due time -6000000 secs") == 1; }));
    }

    // A service that died during a suspension: "OASEnabled" false and the marker at start
    // turn scanning on again; without a marker (off for good) it stays off.
    for (bool with_marker : {true, false}) {
        ASSERT_TRUE(settings_->SetValue(u"OASEnabled", halvo::setting_value::of_bool(false)));
        if (with_marker) ASSERT_TRUE(marker());
        auto restarted = make_admin(settings_);
        EXPECT_EQ(restarted->state(),
                  with_marker ? halvo::RTS_STATE_ENABLED : halvo::RTS_STATE_PERMANENTLY_DISABLED);
        EXPECT_EQ(oas_enabled(), with_marker);
        EXPECT_FALSE(marker());
    }

    // No settings manager: the state answers 0x0402000E, the e-mail switch 0x0410000E.
    auto without = make_admin(nullptr);
    EXPECT_EQ(without->Suspend2(1, 5, &result), S_OK);
    EXPECT_EQ(result, 0x0402000E);
    EXPECT_EQ(without->email_scan_enable(VARIANT_FALSE, &result), S_OK);
    EXPECT_EQ(result, 0x0410000E);
}

// A timed suspension that ran its course leaves no marker: the next start neither turns
// on an "OASEnabled" set false since nor reports a re-enable after a restart.
TEST_F(StatusServer, ATimedSuspensionThatEndedLeavesNoMarker) {
    halvo::CVyrObAnnAdmin::set_minute(20ms);
    auto admin = make_admin(settings_);
    LONG result = -1;
    ASSERT_EQ(admin->Suspend2(1, 5, &result), S_OK);
    ASSERT_TRUE(marker());
    ASSERT_TRUE(halvo::testing::eventually([&] { return admin->state() == halvo::RTS_STATE_ENABLED; }, 30s));
    EXPECT_TRUE(oas_enabled());
    EXPECT_FALSE(marker());
    admin.reset();

    ASSERT_TRUE(settings_->SetValue(u"OASEnabled", halvo::setting_value::of_bool(false)));
    auto restarted = make_admin(settings_);
    EXPECT_EQ(restarted->state(), halvo::RTS_STATE_PERMANENTLY_DISABLED);
    EXPECT_FALSE(oas_enabled());
}

TEST_F(StatusServer, StateObjectAnswers) {
    auto* state = new halvo::CVyrObAnnState(settings_);
    state->AddRef();
    ULONG word = 0x55;
    LONG result = -1;
    EXPECT_EQ(state->GetState(&word, nullptr), E_INVALIDARG);
    // "OASEnabled" as a long 1 reads as on.
    ASSERT_TRUE(settings_->SetValue(u"OASEnabled", halvo::setting_value::of_long(1)));
    EXPECT_EQ(state->GetState(&word, &result), S_OK);
    EXPECT_EQ(word, 3u);
    EXPECT_EQ(state->GetExtendedState2(2, &word, &result), E_INVALIDARG);
    EXPECT_EQ(result, 0x04020057);
    EXPECT_EQ(state->GetExtendedState2(8, &word, &result), S_OK);
    EXPECT_EQ(word, 0x201u);
    EXPECT_EQ(state->RegisterClient(1, nullptr, nullptr, nullptr, &result), E_NOTIMPL);
    EXPECT_EQ(result, 0x04020078);
    VARIANT_BOOL email = 0;
    EXPECT_EQ(state->is_email_scan_enabled(&email, &result), S_OK);
    EXPECT_EQ(email, VARIANT_TRUE);  // the setting's default
    state->Release();
}

}  // namespace status_server_test
