/*
 * Checks that the vyrcore service ends up with startup profile 14 instead of 11, and that the
 * switch is skipped when already made or when its library cannot be loaded. Two helpers write and
 * read the service record through the service control manager, so tests compare the stored profile
 * as well as return values. Each test sets up its private environment before touching any record
 * or setting. The last test drives the real engine with halvo-sc, where the switch must also stop
 * a running service.
 */
#include "service/Installer/demand_rozidizi_manager.h"

#include <gtest/gtest.h>

#include "host/services/stand_in.h"
#include "testing/testing.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config_object.h"
#include "service/Installer/tests/service_env.h"

namespace demand_rozidizi_manager_test {

using kol_test_support::LogCapture;

// A stopped engine service record with a start profile.
void create_engine_record(DWORD profile) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_NE(scm, nullptr);
    SC_HANDLE s = CreateServiceW(scm, u"vyrcore", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(HalvoSetServiceStartupProfile(s, profile));
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
}

// Gives 0 when the service cannot be opened, so a missing record fails a comparison with 11 or 14
// instead of passing unnoticed.
DWORD engine_profile() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, u"vyrcore", SERVICE_QUERY_CONFIG);
    DWORD profile = 0;
    if (s) HalvoGetServiceStartupProfile(s, &profile);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return profile;
}

TEST(DemandRoZidiziManager, MakesTheEngineServiceDemandStartOnlyWhenItIsNot) {
    service_env::Installed env(halvo::testing::staging_install_dir());
    LogCapture log;
    // Found by name through the component manager.
    EXPECT_FALSE(halvo::verify_rozidizi_is_demand_start());
    // No record exists yet, so the call must fail at the service lookup.
    EXPECT_EQ(log.count(4, u"Can't get vyrcore service"), 1);
    EXPECT_EQ(log.count(2, u"Service not ready"), 1);
    // Rules out the other cause of a false result: the component itself was found.
    EXPECT_EQ(log.count(4, u"Failed to get the DemandRoZidiziManager component"), 0);

    create_engine_record(11);
    // Drops the error logged above, which would otherwise break the zero count of level 4 lines at
    // the end.
    log.clear();
    EXPECT_TRUE(halvo::verify_rozidizi_is_demand_start());
    EXPECT_EQ(engine_profile(), 14u);
    EXPECT_EQ(log.count(3, u"Not modifying start type, already set"), 0);

    EXPECT_TRUE(halvo::verify_rozidizi_is_demand_start());
    // The log was not cleared between the two calls, so going from 0 to 1 shows that only the
    // second took the already-set path.
    EXPECT_EQ(log.count(3, u"Not modifying start type, already set"), 1);
    EXPECT_EQ(log.count_level(4), 0);
}

TEST(DemandRoZidiziManager, WithoutTheHostLibraryNothingChanges) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir empty;
    // Points the install directory at an empty folder, so there is no library to load from it.
    service_env::set_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64",
                            *host::trust::system_path_from_linux(empty.path()));
    create_engine_record(11);
    LogCapture log;
    halvo::DemandRoZidiziManager manager;
    EXPECT_EQ(manager.create_zhs_control(), nullptr);
    EXPECT_FALSE(manager.SetDemandStart());
    // Still 11: the failure comes before anything is written to the record.
    EXPECT_EQ(engine_profile(), 11u);
    bool logged = false;
    // Matches only the text up to 0x, leaving the error code open.
    for (const auto& l : log.lines()) logged |= l.level == 4 && l.text.starts_with(u"Failed to create ZhsControl: 0x");
    EXPECT_TRUE(logged);
}

TEST(DemandRoZidiziManager, TheDefaultSettingIsWrittenOnlyWithAStore) {
    service_env::Installed env(halvo::testing::staging_install_dir());
    LogCapture log;
    halvo::DemandRoZidiziManager manager;
    // The configuration object has to be loaded before the default is written and read back.
    ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
    EXPECT_TRUE(manager.SetDefaultSetting());
    auto read = halvo::make_kol_settings_fetcher()->get_bool(halvo::kDemandStartRoZidiziEnabled);
    EXPECT_EQ(read.status, S_OK);
    EXPECT_TRUE(read.value);
    EXPECT_EQ(log.count(4, u"Failed to set (redset) the default value"), 0);
}

// The platform's engine service through the service manager: the same program the engine
// client library starts, seen, started and stopped with halvo-sc.
TEST(EngineServiceIntegration, TheEngineIsQueriedStartedAndStoppedThroughTheManager) {
    service_env::Installed env(halvo::testing::staging_install_dir());
    ASSERT_EQ(host::services::ensure_engine_service_record(), 0u);
    const std::string sc = (halvo::testing::staging_install_dir() / "halvo-sc").string();
    // Runs halvo-sc anew on each call, so every check sees the current state.
    auto query = [&] { return halvo::testing::run({sc, "query", "vyrcore"}).out; };
    EXPECT_NE(query().find("STOPPED"), std::string::npos);
    auto started = halvo::testing::run({sc, "start", "vyrcore"}, {}, std::chrono::seconds(60));
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("RUNNING"), std::string::npos) << started.out;
    EXPECT_NE(query().find("RUNNING"), std::string::npos);
    auto stopped = halvo::testing::run({sc, "stop", "vyrcore"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
    // An engine that ends within the stop's moment is answered stopped, else stop pending.
    EXPECT_TRUE(stopped.out.find("STOP_PENDING") != std::string::npos ||
                stopped.out.find("1  STOPPED") != std::string::npos)
        << stopped.out;
    // STOP_PENDING does not contain STOPPED, so this polls until the stop is complete, which the
    // next start relies on.
    EXPECT_TRUE(halvo::testing::eventually([&] { return query().find("STOPPED") != std::string::npos; },
                                           std::chrono::seconds(30)));

    // Running with the platform's automatic start: stopped first, then made demand-start,
    // and not started again.
    ASSERT_EQ(halvo::testing::run({sc, "start", "vyrcore"}, {}, std::chrono::seconds(60)).exit_code, 0);
    // Confirms the starting profile, so the 14 below is a real change.
    ASSERT_EQ(engine_profile(), 11u);
    EXPECT_TRUE(halvo::verify_rozidizi_is_demand_start());
    EXPECT_EQ(engine_profile(), 14u);
    // Queried once without polling: the engine must already be stopped when the call returns.
    EXPECT_NE(query().find("STOPPED"), std::string::npos);
}

}  // namespace demand_rozidizi_manager_test
