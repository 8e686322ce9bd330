// The engine client component, the monitor and the content update against the real engine
// service: vyrcore started by the component on a private root.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "service/Utils/error_categories.h"
#include "service/engine/content_update.h"
#include "service/engine/engine_api.h"
#include "service/engine/rozidizi_binding.h"
#include "service/engine/rozidizi_monitor.h"
#include "service/engine/tests/client_fake_engine.h"
#include "service/onaccess/file_sensor_event.h"
#include "testing/testing.h"

namespace client_integration_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::eventually;

// The standard antivirus test string, harmless by design. The doubled backslash in the source is a
// single character in the file.
const std::string kEicarText = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Scan modes as both the component and the engine's own policy report them: kNormal while the full
// signature set is held, kGraphene for the light one.
constexpr std::uint32_t kNormal = 0, kGraphene = 2;

// Gives a host path the Windows form the scan API is called with: /tmp/a/eicar.com becomes
// C:\tmp\a\eicar.com. The path must be absolute, or nothing separates the drive from the first
// name.
std::u16string to_win(const fs::path& p) {
    std::u16string out = u"C:";
    for (char16_t c : host::text::to_utf16(p.string())) out += c == u'/' ? u'\\' : c;
    return out;
}

// SetUp only installs the settings. The engine starts when a test calls start_engine(), so a test
// can first prepare what the engine reads at its start, such as a registry key.
class ClientIntegration : public ::testing::Test {
protected:
    // Order matters: the monitor's source hands out component_, and the front's lambda returns the
    // raw scanner pointer, so each user goes before the object it reaches for.
    void TearDown() override {
        monitor_.reset();
        front_.reset();
        scanner_.reset();
        component_.reset();
        // Called through the binding, not the component, so the service is asked to stop even when
        // start_engine() gave up half-way.
        halvo::engine::rozidizi().AVRoZidiziStopService();
        halvo::set_engine_settings_source({});
    }
    void SetUp() override {
        // The lambda holds its own shared pointer to the settings, so it does not depend on the
        // fixture's member.
        halvo::set_engine_settings_source([s = settings_] { return std::static_pointer_cast<halvo::settings_fetcher>(s); });
    }

    // The engine client component (which starts vyrcore), the scanner object and its front.
    void start_engine() {
        component_ = std::make_shared<halvo::EngrixClientComponent>();
        ASSERT_TRUE(component_->Initialize({})) << "the component starts the engine service";
        halvo::AVScanner::dependencies d;
        d.settings = settings_;
        d.subscriber = [] { return std::shared_ptr<halvo::IMessageBusSubscriber>(); };
        scanner_ = std::make_unique<halvo::AVScanner>(std::move(d));
        // The front asks for the scanner through this lambda and is not handed a pointer to keep.
        front_ = std::make_unique<halvo::RIRidudaApiImpl>(domain_, [this] { return scanner_.get(); });
        ASSERT_FALSE(front_->Initialize({}));
        monitor_ = std::make_unique<halvo::RoZidiziMonitorComponent>();
        // Set before start(), so the source is in place when the monitor begins work. It reports
        // no error and yields the same component on each call.
        monitor_->set_engine_source([this] {
            return std::make_pair(std::error_code(), std::static_pointer_cast<halvo::IEngineModeSwitch>(component_));
        });
        ASSERT_FALSE(monitor_->start());
    }

    // Writes the data into the test's temporary directory and returns the name in the form that
    // scan() takes.
    std::u16string file(const std::string& name, const std::string& data) {
        halvo::testing::write_file(dir_.path() / name, data);
        return to_win(dir_.path() / name);
    }
    // The detection name of a scan through the API front, or the scan's error; bracketed
    // as the engine scanner component brackets its scans.
    std::pair<std::error_code, std::u16string> scan(const std::u16string& path, bool bracket = true) {
        std::optional<halvo::ScopedRoZidiziOperation> op;
        // The bracket lives until the function returns, so it covers the whole ScanFile call.
        // Without it the scan runs in whatever mode the engine is in, which the checks of the
        // light set need.
        if (bracket) op.emplace(monitor_.get(), halvo::rozidizi_operation::av_scan, path);
        auto e = std::make_shared<halvo::PyxFileSensorEvent>();
        e->Init(path, 1);
        halvo::engine_scan_record record;
        std::error_code error = front_->ScanFile(e, record);
        // No error with an empty name means that the file was scanned and nothing was found.
        return {error, record.name};
    }
    std::uint32_t engine_scan_mode() {
        // 99 is neither mode, so if the engine does not fill in the value, the comparison in the
        // test fails.
        std::uint32_t value = 99;
        AV_PolicyAttribute a{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &value};
        halvo::engine::rozidizi().AVPolicyGetAttribute(u"GLOBAL", &a);
        return value;
    }
    // Reads the process id from the engine's lock file. The result is 0 when the file is absent or
    // holds no number.
    pid_t engine_pid() const {
        std::ifstream in(root_.run() / "vyrcore.lock");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    // Declared first and so destroyed last: the private root outlives the members that use it.
    halvo::testing::PrivateRoot root_;
    halvo::testing::TempDir dir_{"halvo-engine-client"};
    std::shared_ptr<client_fake_engine::memory_settings> settings_ =
        std::make_shared<client_fake_engine::memory_settings>();
    std::shared_ptr<halvo::EngrixClientComponent> component_;
    std::unique_ptr<halvo::AVScanner> scanner_;
    halvo::ririduda_front_domain domain_;
    std::unique_ptr<halvo::RIRidudaApiImpl> front_;
    std::unique_ptr<halvo::RoZidiziMonitorComponent> monitor_;
};

TEST_F(ClientIntegration, EngineStartsSmallAndHoldsTheFullSetOnlyWhileScansRun) {
    // The registry key the installer makes: the component writes GRAPHENE into it before
    // the engine starts.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    start_engine();
    // Both views are checked: the mode the component believes in and the one the engine's policy
    // holds.
    EXPECT_EQ(component_->current_scan_mode(), kGraphene);
    EXPECT_EQ(engine_scan_mode(), kGraphene);
    // Kept short so that the return to the light set, awaited below, comes soon after the last
    // bracket closes.
    monitor_->set_decay_time_ms(300);

    const std::u16string eicar = file("eicar.com", kEicarText);
    const std::u16string full = file("full.bin", "xx HALVO-FULL-SET-TEST-SIGNATURE xx");
    EXPECT_EQ(scan(eicar, false).second, u"Halvo.Test.EICAR");  // the light set has it
    // The empty name shows that this signature is absent from the light set, which makes the file
    // a probe for the full one.
    EXPECT_EQ(scan(full, false).second, u"");
    {
        // This outer operation keeps the full set in place through the checks. The scan inside
        // opens a bracket of its own, nested in this one.
        halvo::ScopedRoZidiziOperation op(monitor_.get(), halvo::rozidizi_operation::av_scan, u"full scan");
        EXPECT_EQ(component_->current_scan_mode(), kNormal);
        EXPECT_EQ(engine_scan_mode(), kNormal);
        EXPECT_EQ(scan(full).second, u"Halvo.Test.FullSet-1");
    }
    // The drop back comes some time after the bracket closes, so it is polled for.
    ASSERT_TRUE(eventually([&] { return component_->current_scan_mode() == kGraphene; }, 20s, 20ms));
    EXPECT_EQ(engine_scan_mode(), kGraphene);
    // The probe file is missed again, so the full set is really gone and not just the mode value
    // changed.
    EXPECT_EQ(scan(full, false).second, u"");
    EXPECT_EQ(scan(eicar, false).second, u"Halvo.Test.EICAR");
}

TEST_F(ClientIntegration, EngineCrashDuringScansIsTornDownAndDetectionResumes) {
    start_engine();
    std::atomic<int> tear_downs{0};
    monitor_->add_tear_down_callback(u"RIRidudaScannerComponent", [&] {
        // Counted before the reset, so detected_after includes detections from the moment a
        // tear-down begins.
        ++tear_downs;
        return front_->Reset();
    });
    const std::u16string eicar = file("eicar.com", kEicarText);
    {
        // One good scan first, so that later failures can be put down to the crash.
        auto [error, name] = scan(eicar);
        ASSERT_EQ(name, u"Halvo.Test.EICAR") << error.message() << " mode " << engine_scan_mode();
    }

    std::atomic<bool> stop{false};
    std::atomic<int> failed{0}, detected_after{0}, odd_errors{0}, missed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each scan adds to at most one outcome: an error, a missed detection, or a detection
            // after the tear-down. Detections before it are not counted.
            while (!stop) {
                auto [error, name] = scan(eicar);  // each bounded by the engine's time-outs
                if (error) {
                    ++failed;
                    // Overlapping the reset: generic error 11; in flight: the engine's error.
                    const bool expected = error == std::error_code(11, std::generic_category()) ||
                                          error.category() == halvo::engrix_category();
                    if (!expected) ++odd_errors;
                } else if (name != u"Halvo.Test.EICAR") {
                    // A scan that succeeds without the name would pass EICAR as clean, the one
                    // outcome that must not occur.
                    ++missed;
                } else if (tear_downs.load() > 0) {
                    ++detected_after;
                }
            }
        });
    // Gives the four threads time to have scans in flight when the engine is killed.
    std::this_thread::sleep_for(200ms);
    const pid_t pid = engine_pid();
    // Needed before the kill: a pid of 0 would send the signal to the test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Kept in a variable and checked later, because the threads must be stopped and joined before
    // the test may return.
    const bool torn_down = eventually([&] { return tear_downs.load() > 0; }, 10s, 10ms);
    // A changed pid is not enough, since an unreadable lock file gives 0. The detection shows that
    // an engine answers again.
    const bool resumed = eventually([&] { return engine_pid() != pid && detected_after.load() > 0; }, 20s, 20ms);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(torn_down) << "the monitor saw the crash";
    EXPECT_TRUE(resumed) << "EICAR is detected again after the restart";
    // Scans that meet the crash wait for the restarted engine, or fail while the scanner
    // object is reset: none answers without the detection.
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(odd_errors.load(), 0);
    // Waits out any reset still under way, so the last scan cannot overlap it.
    ASSERT_TRUE(monitor_->wait_tear_down_idle(10s));
    EXPECT_EQ(scan(eicar).second, u"Halvo.Test.EICAR");
}

TEST_F(ClientIntegration, ContentUpdateWhileScansRunFailsNoScan) {
    start_engine();
    const std::u16string eicar = file("eicar.com", kEicarText);
    const std::u16string fresh = file("fresh.bin", "xx HALVO-CONTENT-UPDATE-SIGNATURE xx");
    // The baseline: the signature is unknown before the update, so a later detection must come
    // from the new content.
    EXPECT_EQ(scan(fresh).second, u"");

    // The new content, where the next update finds it (readable by the engine's user).
    const fs::path update = root_.data() / "engine/update/halvo-update.ndb";
    std::string hex;
    // Spells each byte as two hex digits, high half first: 'H' is 0x48 and becomes "48".
    for (unsigned char c : std::string("HALVO-CONTENT-UPDATE-SIGNATURE")) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // One signature line with four fields parted by colons: the detection name, 0, *, and the
    // bytes to match in hex.
    halvo::testing::write_file(update, "Halvo.Test.Update-1:0:*:" + hex + "\n");
    fs::permissions(update, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);

    std::atomic<bool> stop{false};
    std::atomic<int> failed{0}, scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                auto [error, name] = scan(eicar);
                // Stricter than the crash test: during an update an error counts as a failure too.
                if (error || name != u"Halvo.Test.EICAR") ++failed;
                ++scans;
            }
        });
    int posts = 0;
    // Only the post task is supplied, so the update step itself is the updater's own and reaches
    // the engine.
    auto updater = halvo::engrix_updater::make_content_updater(halvo::engrix_updater::make([&] {
        ++posts;
        return std::error_code();
    }));
    const std::error_code e = updater->update(1, 1, 0, halvo::engrix_update_mode{});
    // Lets the threads go on scanning for a while after the update has returned.
    std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(posts, 1);
    // Without this the next check would also hold if no scan had run.
    EXPECT_GT(scans.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(scan(fresh).second, u"Halvo.Test.Update-1");
}

}  // namespace client_integration_test
