// Scans over the on-demand scan COM server, end to end: the staging protection service
// (with the engine and its test signatures) on a private root, the broker, the platform
// service and the module in its default transport.
#include "vscan_module/tests/root_scan_fixture.h"

namespace orqmod_com_scan_test {

using namespace orqmod_root_scan;

TEST_F(RootOrqModComScan, ARightClickScanIsFollowedToItsResults) {
    LoadedModule m;
    ASSERT_TRUE(m.run());
    const fs::path folder = scan_folder();
    right_click(folder);
    auto last = final_record();
    ASSERT_TRUE(last);
    auto all = inbox_.all();
    EXPECT_EQ(member(all.front(), u"status"), u"starting");
    EXPECT_EQ(member(last, u"status"), u"completed");
    EXPECT_EQ(member(last, u"scan_type"), u"custom_scan");
    auto found = threats();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(u"eicar.com"), std::u16string::npos) << host::text::to_utf8(found[0]);

    auto settings = SettingsManagerClient::getInstance();
    ASSERT_TRUE(settings);
    std::u16string results;
    ASSERT_TRUE(settings->getProperty(u"Core.Antivirus.ScanResults", results, 5000ms));
    EXPECT_NE(results.find(uR"("status":"completed")"), std::u16string::npos) << host::text::to_utf8(results);
    EXPECT_NE(results.find(uR"("issues_found":1)"), std::u16string::npos) << host::text::to_utf8(results);

    // The retained session of the ended scan does not keep the next scan out.
    const std::size_t before = inbox_.size();
    right_click(folder);
    last = final_record(before);
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"completed");
}

// The module as the platform runs it: halvo-modhost started after the service, as
// scripts/run starts it, with its own bus handle and the name "OrqMod".
TEST_F(RootOrqModComScan, ThroughTheModuleHostEachDetectionIsReported) {
    ASSERT_NO_FATAL_FAILURE(start_modhost());
    const fs::path folder = scan_folder();
    halvo::testing::write_file(folder / "eicar.zip", service_env::stored_zip("eicar.com", service_env::kEicar));
    {
        // Held in its first file until the module reports it running: a scan of three small
        // files may otherwise end between two of the module's polls, which is then reported
        // as started and completed only.
        service_env::FrozenEngine frozen(env_.root);
        ASSERT_TRUE(frozen.frozen());
        right_click(folder);
        ASSERT_TRUE(progress_record(0, {u"running"}, 60s));
    }
    auto last = final_record();
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"completed");
    const auto seen = statuses();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), u"starting");
    auto found = threats();
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].find(u"eicar.com"), std::u16string::npos) << host::text::to_utf8(found[0]);
    EXPECT_NE(found[1].find(u"eicar.zip"), std::u16string::npos) << host::text::to_utf8(found[1]);
    // The summary is stored before the final record goes out.
    const std::u16string results = scan_results();
    EXPECT_NE(results.find(uR"("status":"completed")"), std::u16string::npos) << host::text::to_utf8(results);
    EXPECT_NE(results.find(uR"("issues_found":2)"), std::u16string::npos) << host::text::to_utf8(results);

    // SIGTERM: the module is stopped and the host ends cleanly (its watchdog would end it
    // with 3 after five seconds).
    modhost_->signal(SIGTERM);
    auto r = modhost_->wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace orqmod_com_scan_test
