// Scans driven over the bus: the suite's requests become "kol." requests of the service,
// the service's broadcasts become the suite's records; commands that change a scan come
// only from administrators, and the service's answers only from the service.
#include <algorithm>
#include <limits>

#include "host/text/utf.h"
#include "platform/messaging/settings_manager.h"
#include "vscan_module/orqmod.h"
#include "vscan_module/scan_bus.h"
#include "vscan_module/tests/orqmod_fixture.h"

namespace orqmod_scan_test {

using namespace orqmod_fixture;
using namespace Orvik;

const std::map<std::string, std::string> kAsService = {{"HALVO_BUS_SERVICE", "VyrAVSvc"}};

class RootOrqModScan : public OrqModBusFixture {};

TEST_F(RootOrqModScan, RequestsBecomeKolRequestsUnderTheirSenderIds) {
    HALVO_REQUIRE_ROOT();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    send({"Core.Antivirus.RunScan", R"({"scan_type":"right_click","paths":["C:\\x"]})",  // no bus form
          "Core.Antivirus.RunScan", R"({"scan_type":"removable_drive"})",
          "Core.Antivirus.StopScan", "{}",
          "Core.Antivirus.RemovableDriveScanSetting", R"({"enable":"true"})",  // not a bool: refused
          "Core.Antivirus.RemovableDriveScanSetting", R"({"enable":true})",
          "Core.Antivirus.RemovableDriveRememberChoice", R"({"always_scan":false})",
          "Core.Antivirus.SetScanParameters", R"({"shutdown_on_complete":true})",
          "Core.Antivirus.GetScanParameters", "{}",
          "Core.Antivirus.RefreshScanProgress", "{}"});
    auto got = until(u"kol.get_scan_results");
    ASSERT_EQ(topics(got), (std::vector<std::u16string>{u"kol.start_scan", u"kol.stop_scan",
                                                        u"kol.toggle_removable_drive_scan",
                                                        u"kol.toggle_remember_drive_scan", u"kol.set_scan_parameters",
                                                        u"kol.get_scan_parameters", u"kol.get_scan_results"}));
    // The start names who asked (root here), whose rights the scan takes.
    const std::u16string expected[] = {
        uR"({"sender_id":"2E449734-1481-487E-9744-A51FE2184E0F","payload":{"type":2,"callingpid":)",
        uR"({"sender_id":"C83AEBF5-84B8-402C-AAFE-1CB48834FE25","payload":{}})",
        uR"({"sender_id":"9F57761A-46EC-4140-83A3-89F10515B441","payload":{"enable":true}})",
        uR"({"sender_id":"9F57761A-46EC-4140-83A3-89F10515B441","payload":{"always_scan":false}})",
        uR"({"sender_id":"9D022FD5-E7AB-441C-A11B-EA0A567EA2E7","payload":{"shutdown_on_complete":true}})",
        uR"({"sender_id":"4BBBCF06-C62E-4401-A9C2-6CDC959F0DAF","payload":{}})",
        uR"({"sender_id":"02D2DD8F-2C1D-446A-8934-C2EE0B10CAA8","payload":{}})",
    };
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i == 0) {
            EXPECT_TRUE(got[i]->getUserData().starts_with(expected[i])) << host::text::to_utf8(got[i]->getUserData());
            EXPECT_NE(got[i]->getUserData().find(uR"("callinguid":0,"callinggid":0,"callingsession":0})"),
                      std::u16string::npos)
                << host::text::to_utf8(got[i]->getUserData());
        } else {
            EXPECT_EQ(got[i]->getUserData(), expected[i]) << i;
        }
        EXPECT_EQ(got[i]->getSender(), u"OrqMod");
    }
}

// Each command that changes a scan, from a user who is no administrator, changes nothing;
// the same commands from root go through.
TEST_F(RootOrqModScan, CommandsFromOtherUsersAreRefused) {
    HALVO_REQUIRE_ROOT();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    const std::vector<std::string> commands = {
        "Core.Antivirus.StopScan", "{}",
        "Core.Antivirus.PauseScan", R"({"timeout":0})",
        "Core.Antivirus.ResumeScan", "{}",
        "Core.Antivirus.RemovableDriveScanSetting", R"({"enable":true})",
        "Core.Antivirus.RemovableDriveRememberChoice", R"({"always_scan":true})",
        "Core.Antivirus.SetScanParameters", R"({"shutdown_on_complete":true})",
    };
    auto with_sync = commands;
    with_sync.insert(with_sync.end(), {"Core.Antivirus.RefreshScanProgress", "{}"});
    send_as_user(with_sync);
    EXPECT_EQ(topics(until(u"kol.get_scan_results")), (std::vector<std::u16string>{u"kol.get_scan_results"}));

    // A user's right-click scan would read the user's paths as root: the error record.
    std::size_t seen = inbox_.size();
    send_as_user({"Core.Antivirus.RunScan", R"({"scan_type":"right_click","paths":["C:\\root"]})"});
    auto error = until(u"Core.Antivirus.ScanProgress", seen);
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.back()->getUserData().find(uR"("status":"error")"), std::u16string::npos);

    // A user's quick, full or removable-drive scan is relayed naming that user, whose
    // rights the service then takes (as for the user's own request).
    seen = inbox_.size();
    send_as_user({"Core.Antivirus.RunScan", R"({"scan_type":"quick"})", "Core.Antivirus.RunScan",
                  R"({"scan_type":"full"})", "Core.Antivirus.RefreshScanProgress", "{}"});
    auto relayed = until(u"kol.get_scan_results", seen);
    ASSERT_EQ(topics(relayed), (std::vector<std::u16string>{u"kol.start_scan", u"kol.start_scan",
                                                            u"kol.get_scan_results"}));
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NE(relayed[i]->getUserData().find(uR"("callinguid":65534,"callinggid":65534,)"), std::u16string::npos)
            << host::text::to_utf8(relayed[i]->getUserData());

    seen = inbox_.size();
    send(with_sync);
    EXPECT_EQ(topics(until(u"kol.get_scan_results", seen)),
              (std::vector<std::u16string>{u"kol.stop_scan", u"kol.pause_scan", u"kol.resume_scan",
                                           u"kol.toggle_removable_drive_scan", u"kol.toggle_remember_drive_scan",
                                           u"kol.set_scan_parameters", u"kol.get_scan_results"}));
}

TEST_F(RootOrqModScan, OnlyTheServicesBroadcastsBecomeRecords) {
    HALVO_REQUIRE_ROOT();
    LoadedModule m;
    ASSERT_TRUE(m.run());
    const std::string progress = R"({"msg_type":"scan_progress","payload":{"progress":250,"scanned":7}})";
    // Root, but not the service: ignored.
    send({"core_broadcast", progress, "Core.Antivirus.RefreshScanProgress", "{}"});
    EXPECT_EQ(topics(until(u"kol.get_scan_results")), (std::vector<std::u16string>{u"kol.get_scan_results"}));

    std::size_t seen = inbox_.size();
    send({"core_broadcast", R"({"msg_type":"scan_started","payload":{}})", "core_broadcast", progress,
          "core_broadcast", R"({"msg_type":"scan_infected","payload":{"item_name":"C:\\e.com","malware_name":"EICAR",)"
                            R"("malware_type":"virus","status":3}})",
          "core_broadcast", R"({"msg_type":"scan_finished","payload":{"progress":100,"scanned":9,"found":1}})",
          "core_response", R"({"sender_id":"02D2DD8F-2C1D-446A-8934-C2EE0B10CAA8","payload":{"state":2}})"},
         kAsService);
    auto got = until(u"Core.Antivirus.ScanProgress", seen + 4);
    ASSERT_EQ(got.size(), 1u);
    auto all = inbox_.all();
    ASSERT_EQ(all.size(), seen + 5);
    auto member = [](const Message::Ptr_t& msg, const char16_t* name) {
        JSONParser p;
        p.parse(msg->getUserData());
        std::u16string v;
        p.getValueAsString(name, v);
        return v;
    };
    EXPECT_EQ(member(all[seen], u"status"), u"starting");
    EXPECT_EQ(member(all[seen], u"KOL"), u"true");
    EXPECT_EQ(member(all[seen + 1], u"status"), u"running");
    EXPECT_EQ(member(all[seen + 1], u"progress"), u"100");
    EXPECT_EQ(member(all[seen + 1], u"items_scanned"), u"7");
    EXPECT_EQ(all[seen + 2]->getName(), u"Core.Antivirus.ODSThreat");
    EXPECT_EQ(member(all[seen + 2], u"item_number"), u"1");
    EXPECT_EQ(member(all[seen + 2], u"id"), u"0");
    EXPECT_EQ(member(all[seen + 2], u"status"), u"detected");
    EXPECT_EQ(member(all[seen + 3], u"status"), u"completed");
    EXPECT_EQ(member(all[seen + 4], u"status"), u"paused");  // the answer to "kol.get_scan_results"

    // The finished scan's results are stored with the settings manager.
    auto settings = SettingsManagerClient::getInstance();
    ASSERT_TRUE(settings);
    std::u16string results;
    ASSERT_TRUE(settings->getProperty(u"Core.Antivirus.ScanResults", results, 5000ms));
    EXPECT_NE(results.find(uR"("status":"completed","files_scanned":9,"issues_found":1,"issues_resolved":0,"KOL":true)"),
              std::u16string::npos)
        << host::text::to_utf8(results);

    // The threats seen are replayed on request.
    seen = inbox_.size();
    send({"Core.Antivirus.RefreshODSThreats", "{}", "Core.Antivirus.RefreshScanProgress", "{}"});
    EXPECT_EQ(topics(until(u"kol.get_scan_results", seen)),
              (std::vector<std::u16string>{u"Core.Antivirus.ODSThreat", u"kol.get_scan_results"}));
}

// The pause time-out, on the module object with a shortened second.
class OrqModPauseIntegration : public OrqModObjectFixture {
protected:
    void SetUp() override {
        OrqModObjectFixture::SetUp();
        if (module_) module_->setPauseSecond(1ms);
    }
};

TEST_F(OrqModPauseIntegration, APauseWithATimeOutResumesByItself) {
    ASSERT_EQ(module_->pauseScan(admin(u"Core.Antivirus.PauseScan", uR"({"timeout":1})")), 0u);
    EXPECT_EQ(topics(until(u"kol.resume_scan")), (std::vector<std::u16string>{u"kol.pause_scan", u"kol.resume_scan"}));
}

// The longest pause (2^31 - 1 minutes) waits; a resume request ends it, and the scan is
// resumed once.
TEST_F(OrqModPauseIntegration, TheLongestPauseWaitsUntilResumed) {
    module_->setPauseSecond(1000ms);
    ASSERT_EQ(module_->pauseScan(admin(u"Core.Antivirus.PauseScan", uR"({"timeout":2147483647})")), 0u);
    ASSERT_EQ(module_->resumeScan(admin(u"Core.Antivirus.ResumeScan")), 0u);
    ASSERT_EQ(module_->refreshScanProgress(admin(u"Core.Antivirus.RefreshScanProgress")), 0u);
    EXPECT_EQ(topics(until(u"kol.get_scan_results")),
              (std::vector<std::u16string>{u"kol.pause_scan", u"kol.resume_scan", u"kol.get_scan_results"}));
}

TEST(OrqModPause, DeadlinesOfTheLongestPausesLieAhead) {
    const auto now = std::chrono::steady_clock::now();
    const auto century = std::chrono::hours(24 * 365 * 100);
    const std::int64_t longest = std::numeric_limits<std::int32_t>::max() * 60ll;
    EXPECT_EQ(OrqModImpl::pauseDeadline(now, 300, 1000ms), now + 300s);
    EXPECT_EQ(OrqModImpl::pauseDeadline(now, -60, 1000ms), now);
    EXPECT_EQ(OrqModImpl::pauseDeadline(now, longest, 1000ms), now + century);
    EXPECT_EQ(OrqModImpl::pauseDeadline(now, longest, 1ms), now + std::chrono::milliseconds(longest));
}

// Bus lanes run in parallel: pauses with time-outs and resumes from several senders at
// once start and end the worker one at a time. Every pause starts a worker, never while
// another runs; none is left after the cancel, and none resumed the scan by itself (no
// time-out ran out), so the engine heard exactly the requests.
TEST_F(OrqModPauseIntegration, PauseAndResumeStormsLeaveOneWorker) {
    module_->setPauseSecond(1000ms);
    std::atomic<int> running{0}, most{0}, started{0};
    module_->setPauseWorkerObserver([&](int change) {
        const int now = running += change;
        if (change > 0) ++started;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    });
    constexpr int kLanes = 8, kRounds = 300;
    std::atomic<int> pauses{0}, resumes{0};
    std::vector<std::thread> lanes;
    for (int t = 0; t < kLanes; ++t)
        lanes.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 3 == 2) {
                    if (module_->resumeScan(admin(u"Core.Antivirus.ResumeScan")) == 0u) ++resumes;
                } else if (module_->pauseScan(admin(u"Core.Antivirus.PauseScan", uR"({"timeout":60})")) == 0u) {
                    ++pauses;
                }
            }
        });
    for (auto& l : lanes) l.join();
    module_->cancelPauseTimeout();
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(started.load(), pauses.load());
    EXPECT_EQ(pauses.load() + resumes.load(), kLanes * kRounds);
    EXPECT_EQ(module_->refreshScanProgress(admin(u"Core.Antivirus.RefreshScanProgress")), 0u);
    const auto heard = topics(until(u"kol.get_scan_results"));
    EXPECT_EQ(std::count(heard.begin(), heard.end(), u"kol.pause_scan"), pauses.load());
    EXPECT_EQ(std::count(heard.begin(), heard.end(), u"kol.resume_scan"), resumes.load());
}

TEST_F(OrqModPauseIntegration, APauseFromAUserChangesNothing) {
    EXPECT_EQ(module_->pauseScan(stamped(u"Core.Antivirus.PauseScan", uR"({"timeout":1})", false, 1000)), 0x80000002u);
    EXPECT_EQ(module_->pauseScan(Message::create(u"Core.Antivirus.PauseScan", u"forged", uR"({"timeout":1})")),
              0x80000002u);
    ASSERT_EQ(module_->refreshScanProgress(admin(u"Core.Antivirus.RefreshScanProgress")), 0u);
    EXPECT_EQ(topics(until(u"kol.get_scan_results")), (std::vector<std::u16string>{u"kol.get_scan_results"}));
}

}  // namespace orqmod_scan_test

namespace orqmod_scan_test {

// The COM driver's scanner is dropped by its worker while bus threads ask for it: requests
// racing the module's stop either queue or get the error record, and nothing reads a
// scanner that is going.
class OrqModComDriverIntegration : public OrqModBusFixture {};

TEST_F(OrqModComDriverIntegration, RequestsRacingTheWorkersEndAreRefusedWithTheErrorRecord) {
    const DWORD zero = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt", u"useKolMessagingAPI", REG_DWORD, &zero,
                              sizeof zero),
              ERROR_SUCCESS);
    for (int round = 0; round < 5; ++round) {
        auto module = std::make_unique<OrqModImpl>(nullptr);
        ASSERT_FALSE(module->usesBus());
        std::shared_ptr<MessageBus> bus(client());
        ASSERT_EQ(module->baseInitialize(u"OrqMod", u"", {},
                                         std::make_shared<internal::ModuleManagerShim>(nullptr, manager_callback), bus),
                  0u);
        auto settings = std::shared_ptr<SettingsManager>(SettingsManagerClient::getInstance());
        ASSERT_TRUE(settings);
        module->container()->registerInstance<SettingsManager>(Keelbase::IOCContainer::kUnnamed, settings);
        ASSERT_EQ(module->start(), 0u);  // the worker waits for the server's status event
        std::atomic<bool> go{true};
        std::vector<std::thread> lanes;
        for (int t = 0; t < 4; ++t)
            lanes.emplace_back([&] {
                while (go) {
                    module->runScan(stamped(u"Core.Antivirus.RunScan", uR"({"scan_type":"quick"})", true));
                    module->dismissScan(stamped(u"Core.Antivirus.DismissScan", u"{}", true));
                    module->refreshScanProgress(stamped(u"Core.Antivirus.RefreshScanProgress", u"{}", true));
                }
            });
        module->stop();
        go = false;
        for (auto& l : lanes) l.join();
        // After the worker's end a start is refused with the error record.
        const std::size_t seen = inbox_.size();
        EXPECT_EQ(module->runScan(stamped(u"Core.Antivirus.RunScan", uR"({"scan_type":"quick"})", true)), 0x80000002u);
        auto got = until(u"Core.Antivirus.ScanProgress", seen);
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back()->getUserData().find(uR"("status":"error")"), std::u16string::npos);
    }
}

// The scan server would see only the module's root process: on COM a user's scan of any
// kind gets the error record and is never queued; an administrator's is.
TEST_F(OrqModComDriverIntegration, AUsersScanIsRefusedWithTheErrorRecord) {
    const DWORD zero = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt", u"useKolMessagingAPI", REG_DWORD, &zero,
                              sizeof zero),
              ERROR_SUCCESS);
    auto module = std::make_unique<OrqModImpl>(nullptr);
    ASSERT_FALSE(module->usesBus());
    std::shared_ptr<MessageBus> bus(client());
    ASSERT_EQ(module->baseInitialize(u"OrqMod", u"", {},
                                     std::make_shared<internal::ModuleManagerShim>(nullptr, manager_callback), bus),
              0u);
    auto settings = std::shared_ptr<SettingsManager>(SettingsManagerClient::getInstance());
    ASSERT_TRUE(settings);
    module->container()->registerInstance<SettingsManager>(Keelbase::IOCContainer::kUnnamed, settings);
    ASSERT_EQ(module->start(), 0u);  // the worker waits for the server's status event
    for (const char16_t* kind : {u"quick", u"full", u"removable_drive"}) {
        SCOPED_TRACE(host::text::to_utf8(kind));
        const std::u16string request = u"{\"scan_type\":\"" + std::u16string(kind) + u"\"}";
        const std::size_t seen = inbox_.size();
        EXPECT_EQ(module->runScan(stamped(u"Core.Antivirus.RunScan", request, false, 65534)), 0x80000002u);
        auto got = until(u"Core.Antivirus.ScanProgress", seen);
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back()->getUserData().find(uR"("status":"error")"), std::u16string::npos);
    }
    EXPECT_EQ(module->runScan(stamped(u"Core.Antivirus.RunScan", uR"({"scan_type":"quick"})", true)), 0u);
    module->stop();
}

}  // namespace orqmod_scan_test
