/*
 * Tests the behaviour scan component against doubles, then its settings reader and the engine
 * object that stands in when none is installed. A Rig supplies the component's dependencies as
 * lambdas over its own fields, so a test sets texts and error codes first, drives the component,
 * and then reads what the doubles recorded. Detections run the other way: the component hands its
 * handler to the engine double, and the test calls it as the engine would. The Rig has to outlive
 * the component made from it, because the lambdas and the pending-scan pointer refer back to it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/orq_config.h"
#include "host/win/errors.h"
#include "service/Utils/event_dispatcher.h"
#include "service/onaccess/behaviour_static_scanner.h"
#include "service/onaccess/tests/livgard_double.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "service/suite_com/component_status.h"
#include "testing/testing.h"

namespace behaviour_static_scanner_test {

using namespace std::chrono_literals;
using halvo::KestrinScanComponent;

// The behaviour scanner double: records what it is asked and answers as told.
class EngineDouble final : public livgard_doubles::NotSupported {
public:
    // The handler is kept so that a test can play the engine's part and report a detection by
    // calling `report`.
    std::error_code set_detection_handler(detection_handler fn) override {
        report = std::move(fn);
        return {};
    }
    std::error_code set_tracing_complete_handler(tracing_complete_handler) override { return {}; }
    std::error_code set_quarantine_ops(halvo::livgard_quarantine_ops ops) override {
        quarantine = std::move(ops);
        return {};
    }
    // The call is recorded even when it is told to fail, so a test can tell a refused start from
    // one that was never tried. Default-constructed error codes mean success.
    std::error_code configure_livgard(const std::u16string& path, const halvo::livgard_settings&) override {
        std::lock_guard l(m);
        configured.push_back(path);
        return configure_error;
    }
    std::error_code request_process_monitoring(const halvo::livgard_process& p) override {
        std::lock_guard l(m);
        processes.push_back(p);
        return add_error;
    }
    std::error_code stop_monitoring_process_by_id(std::uint32_t pid) override {
        std::lock_guard l(m);
        stopped.push_back(pid);
        return {};
    }
    // Answers with a fixed reputation, 99 unless a test changes it, and keeps the digest and cloud
    // level it was given. An empty static_paths therefore proves that the engine was not asked.
    std::error_code get_static_file_reputation(const std::u16string& path, const std::vector<std::uint8_t>& md5,
                                               std::uint32_t, std::uint32_t cloud,
                                               halvo::livgard_static_result& result) override {
        std::lock_guard l(m);
        static_paths.push_back(path);
        last_md5 = md5;
        last_cloud = static_cast<std::int32_t>(cloud);
        result.reputation = static_reputation;
        result.detection_name = u"Behaviour.Static";
        return {};
    }
    std::error_code update_new_livgard_scanner_path(const std::u16string& path,
                                                    const halvo::livgard_settings&) override {
        std::lock_guard l(m);
        updated.push_back(path);
        return update_error;
    }
    std::error_code shutdown_livgard() override {
        ++shutdowns;
        return {};
    }

    std::mutex m;
    detection_handler report;
    std::vector<std::u16string> configured, updated, static_paths;
    std::vector<halvo::livgard_process> processes;
    std::vector<std::uint32_t> stopped;
    halvo::livgard_quarantine_ops quarantine;
    std::vector<std::uint8_t> last_md5;
    // A value none of the tests expects to be passed on, so a call that never came cannot look
    // like a correct one.
    std::int32_t last_cloud = -99;
    std::uint32_t static_reputation = 99;
    std::error_code configure_error, add_error, update_error;
    int shutdowns = 0;
};

// `ok` is what reading the settings returns and `on` is the enabled flag it leaves behind, so a
// failed read and a switched-off scanner can be told apart.
struct FixedSettings final : halvo::KestrinSettings {
    bool ok = true;
    bool on = true;
    bool ReadSettings() override {
        enabled = on;
        return ok;
    }
};

// A scanner over the doubles, with settings, statuses and hand-offs recorded.
struct Rig {
    std::shared_ptr<EngineDouble> engine = std::make_shared<EngineDouble>();
    std::map<std::u16string, std::u16string> texts;
    bool settings_ok = true, enabled = true;
    std::vector<std::pair<std::u16string, int>> statuses;
    std::vector<std::shared_ptr<halvo::IFileSensorEvent>> handed;
    std::vector<std::pair<bool, std::u16string>> marks;
    std::mutex m;
    halvo::pending_kestrin_scans pending{std::chrono::hours(1), [this](bool add, const std::u16string& p) {
                                             std::lock_guard l(m);
                                             marks.emplace_back(add, p);
                                         }};
    std::shared_ptr<scan_queue_doubles::SubscriberDouble> subscriber =
        std::make_shared<scan_queue_doubles::SubscriberDouble>();
    std::u16string content_version = u"7.1";
    bool record_statuses = true;  // false: the service's own repair server table

    // Each call builds a new component over the same doubles, so what they recorded adds up across
    // components of one Rig. The settings lambda reads settings_ok and enabled when it is called,
    // and the texts are looked up by name at each read, so changes made after make() still count.
    std::unique_ptr<KestrinScanComponent> make() {
        halvo::kestrin_scan_deps d;
        d.engine = engine;
        d.pending = &pending;
        d.make_settings = [this] {
            auto s = std::make_unique<FixedSettings>();
            s->ok = settings_ok;
            s->on = enabled;
            return s;
        };
        d.read_text = [this](const char16_t* name) {
            std::lock_guard l(m);
            return texts[name];
        };
        d.read_timeout = [] { return std::int64_t{1234}; };
        d.content_version = [this] { return content_version; };
        // Left unset, notify_status falls to the component's own default, which is what the repair
        // server table test needs.
        if (record_statuses)
            d.notify_status = [this](const char16_t* status, std::error_code e) {
                std::lock_guard l(m);
                statuses.emplace_back(status, e.value());
            };
        d.hand_to_queue = [this](std::shared_ptr<halvo::IFileSensorEvent> e, const halvo::kestrin_detection&) {
            std::lock_guard l(m);
            handed.push_back(std::move(e));
            return true;
        };
        d.subscriber = subscriber;
        return std::make_unique<KestrinScanComponent>(std::move(d));
    }
    // Delivers a content update as the bus would and waits for its handling.
    void content_update(KestrinScanComponent& s) {
        // The callback is copied under the subscriber's lock and called after the lock is
        // released, so the handling may use the subscriber itself. at() throws if nothing has
        // subscribed to the topic yet.
        std::function<void(const std::u16string&)> cb;
        {
            std::lock_guard l(subscriber->m);
            cb = subscriber->topics.at(halvo::kContentUpdatedTopic);
        }
        cb(u"7.1");
        // The handling may still be running when the callback returns; without this wait the
        // checks that follow would race with it.
        s.join_content_update();
    }
};

// What the scanner answered for one event.
struct Answers {
    // One entry is added per callback, so the size shows whether an event was answered exactly
    // once.
    std::vector<halvo::ScanResult> results;
    halvo::IFileScanner::ResultCallback callback() {
        return [this](const std::shared_ptr<halvo::IFileSensorEvent>&, const halvo::ScanResult& r) {
            results.push_back(r);
        };
    }
};

TEST(BehaviourStaticScanner, DisabledOrUnreadableSettingsRefuseToStartAndShutTheEngineDown) {
    // The scanner is switched off in both rounds; they differ in whether reading the settings
    // succeeds. A valid content path is given, so a missing path cannot be the reason for the
    // refusal.
    for (bool readable : {false, true}) {
        Rig rig;
        rig.settings_ok = readable;
        rig.enabled = false;
        rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
        auto s = rig.make();
        EXPECT_FALSE(s->Initialize({}));
        EXPECT_FALSE(s->is_ready());
        EXPECT_EQ(rig.engine->shutdowns, 1);
        EXPECT_TRUE(rig.engine->configured.empty());
    }
}

TEST(BehaviourStaticScanner, AFailedEngineStartIsReportedAndLeavesItNotReady) {
    Rig rig;
    rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
    // ERROR_NOT_SUPPORTED is 50, the value expected with the status below. The failed start must
    // also shut the engine down once.
    rig.engine->configure_error = host::win::make_win32_error(ERROR_NOT_SUPPORTED);
    auto s = rig.make();
    EXPECT_FALSE(s->Initialize({}));
    EXPECT_EQ(rig.engine->shutdowns, 1);
    EXPECT_EQ(rig.statuses, (std::vector<std::pair<std::u16string, int>>{{u"ERROR_OCCURRED", 50}}));
}

// The service's default: the status goes to the repair server's table, as ERROR_OCCURRED
// with the error, and a later RUNNING leaves the error in place.
TEST(BehaviourStaticScanner, StatusesReachTheRepairServersTable) {
    // The table is shared by the whole process, so it is emptied first. The Restore object resets
    // it again even when an ASSERT leaves the test early, and being declared before the Rig it
    // runs after the component is gone.
    auto& table = halvo::ComponentStatusTable::instance();
    table.reset_for_tests({}, [](const std::u16string&, std::error_code) {});
    struct Restore {
        ~Restore() { halvo::ComponentStatusTable::instance().reset_for_tests(); }
    } restore;
    Rig rig;
    rig.record_statuses = false;
    auto s = rig.make();
    ASSERT_TRUE(s->Initialize({}));
    rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
    rig.texts[u"livgard_static_scanner_path"] = u"C:\\content\\vqs.bin";
    rig.content_update(*s);
    std::int32_t status = 0;
    ASSERT_TRUE(table.get(halvo::kKestrinScannerComponent, status));
    EXPECT_EQ(status, halvo::kComponentRunning);

    // A second component whose engine refuses to start writes to the same table entry, and its
    // error must replace the RUNNING left by the first.
    Rig failing;
    failing.record_statuses = false;
    failing.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
    failing.engine->configure_error = host::win::make_win32_error(ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(failing.make()->Initialize({}));
    ASSERT_TRUE(table.get(halvo::kKestrinScannerComponent, status));
    EXPECT_EQ(status, halvo::kComponentErrorOccurred);
}

TEST(BehaviourStaticScanner, TheServiceDefaultEngineIsNotAvailable) {
    Rig rig;
    rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
    // d.engine stays unset, so the component has to fall back on the service's engine. Settings
    // and content path are fine, which leaves the engine as the only reason for both refusals.
    halvo::kestrin_scan_deps d;
    d.pending = &rig.pending;
    d.make_settings = [] { return std::make_unique<FixedSettings>(); };
    d.read_text = [&](const char16_t* name) { return rig.texts[name]; };
    d.notify_status = [](const char16_t*, std::error_code) {};
    KestrinScanComponent s(std::move(d));
    EXPECT_FALSE(s.Initialize({}));
    EXPECT_FALSE(s.MonitorProcess(7, u"C:\\a.exe"));
}

TEST(BehaviourStaticScanner, WithoutContentTheFirstContentUpdateMakesItUsable) {
    Rig rig;
    auto s = rig.make();
    // Missing content is no start failure: Initialize succeeds without configuring the engine, and
    // only able_to_scan is false until content arrives.
    ASSERT_TRUE(s->Initialize({}));
    EXPECT_TRUE(rig.engine->configured.empty());
    EXPECT_FALSE(s->able_to_scan());
    EXPECT_EQ(s->GetTimeout(), 1234);

    rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
    rig.texts[u"livgard_static_scanner_path"] = u"C:\\content\\vqs.bin";
    rig.content_update(*s);
    // The path arrives through the update call, not through configure_livgard, which was skipped
    // at the start for want of a path.
    EXPECT_EQ(rig.engine->updated, std::vector<std::u16string>{u"C:\\content\\vq.bin"});
    EXPECT_TRUE(s->able_to_scan());
    EXPECT_EQ(rig.statuses, (std::vector<std::pair<std::u16string, int>>{{u"RUNNING", 0}}));

    // The same paths again: the engine is not touched.
    onaccess_test_support::LogCapture log;
    rig.content_update(*s);
    EXPECT_EQ(rig.engine->updated.size(), 1u);
    EXPECT_EQ(log.count_containing(u"Content update but no change in Livgard detected"), 1);

    // A content update without a version or a scanner path is a logic error, ignored.
    rig.content_version.clear();
    rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq2.bin";
    rig.content_update(*s);
    EXPECT_EQ(rig.engine->updated.size(), 1u);
}

TEST(BehaviourStaticScanner, AFailedContentUpdateIsReportedAndDoesNotMakeItReady) {
    Rig rig;
    auto s = rig.make();
    ASSERT_TRUE(s->Initialize({}));
    // Initialize has succeeded, so the component is taken out of the ready state first; otherwise
    // is_ready could not show whether the failed update had set it.
    s->Shutdown();  // not ready
    rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
    // ERROR_INVALID_FUNCTION is 1, the value expected with the status below.
    rig.engine->update_error = host::win::make_win32_error(ERROR_INVALID_FUNCTION);
    rig.content_update(*s);
    EXPECT_FALSE(s->is_ready());
    EXPECT_EQ(rig.statuses, (std::vector<std::pair<std::u16string, int>>{{u"ERROR_OCCURRED", 1}}));
}

// Starts each test with a component that has its scanner path from the beginning and can scan at
// once, with its results going to `answers`. A fatal failure in SetUp keeps the test body from
// running. `rig` is declared before `scanner` so that it is destroyed after it.
struct BehaviourScanning : ::testing::Test {
    void SetUp() override {
        rig.texts[u"kestrin_scanner_path"] = u"C:\\content\\vq.bin";
        scanner = rig.make();
        ASSERT_TRUE(scanner->Initialize({}));
        ASSERT_TRUE(scanner->able_to_scan());
        scanner->SetResultCallback(answers.callback());
    }
    Rig rig;
    std::unique_ptr<KestrinScanComponent> scanner;
    Answers answers;
};

TEST_F(BehaviourScanning, OfflineEventsAreNotScanned) {
    auto e = scan_queue_doubles::make_event(u"C:\\data\\a.exe", false, 4);
    ASSERT_TRUE(e);
    // The same event is asked about twice, so the online flag is the only thing that can change
    // the answer.
    EXPECT_TRUE(scanner->should_scan(e));
    e->SetOnline(false);
    EXPECT_FALSE(scanner->should_scan(e));
}

TEST_F(BehaviourScanning, AFileOutsideDeepDetectionGetsTheInitialAnswerOnce) {
    // Object kind 1 with a document, as opposed to the kind 4 used for process images: the
    // component answers by itself, and the empty static_paths shows that the engine was left out.
    auto e = scan_queue_doubles::make_event(u"C:\\data\\a.doc", false, 1);
    ASSERT_TRUE(e);
    scanner->ScanFile(e);
    ASSERT_EQ(answers.results.size(), 1u);
    EXPECT_EQ(answers.results[0].reputation, 50u);
    EXPECT_EQ(answers.results[0].detection_name, u"Suspect");
    EXPECT_TRUE(answers.results[0].has(halvo::scanner_type::KestrinStatic));
    EXPECT_TRUE(answers.results[0].not_judged);  // its initial answer judged nothing
    EXPECT_TRUE(rig.engine->static_paths.empty());
}

TEST_F(BehaviourScanning, AProcessImageIsAskedWithItsDigestAndAKnownCloudLevel) {
    const std::u16string digest = u"00112233445566778899AABBCCDDEEFF";
    // The modes 0, 64 and -1 reach the engine unchanged, while 3 and 129, which are not levels it
    // knows, are replaced by 1.
    struct Case {
        std::int32_t mode;
        std::int32_t passed;
    } cases[] = {{0, 0}, {64, 64}, {-1, -1}, {3, 1}, {129, 1}};
    for (const Case& c : cases) {
        auto e = scan_queue_doubles::make_event(u"C:\\data\\p.exe", false, 4);
        ASSERT_TRUE(e);
        std::list<std::u16string> data{digest};
        // The digest travels with the event as 32 hex digits, so the image need not exist on disk
        // for the engine to be asked.
        e->SetMonitorData(data);
        e->SetStaticScanMode(c.mode);
        // Cleared in each round so that the count below covers one event only.
        answers.results.clear();
        scanner->ScanFile(e);
        ASSERT_EQ(answers.results.size(), 1u);
        EXPECT_EQ(answers.results[0].reputation, 99u);
        EXPECT_FALSE(answers.results[0].not_judged);
        EXPECT_EQ(rig.engine->last_cloud, c.passed) << c.mode;
    }
    // 32 hex digits make 16 bytes. The size is an ASSERT because the next lines index the vector;
    // the first and last byte together show that the order was kept.
    ASSERT_EQ(rig.engine->last_md5.size(), 16u);
    EXPECT_EQ(rig.engine->last_md5[0], 0x00);
    EXPECT_EQ(rig.engine->last_md5[15], 0xFF);
}

// The digest the engine is asked with is that of the image the request holds, not of
// whatever its path names by then.
TEST_F(BehaviourScanning, TheHeldImagesDigestIsAskedWith) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "p.exe", "abc");
    onaccess_test_support::FakeSensorEvent sensor;
    sensor.object = *host::trust::system_path_from_linux(dir.path() / "p.exe");
    sensor.type = 4;
    auto e = std::make_shared<scan_queue_doubles::HeldEvent>(dir.path() / "p.exe");
    ASSERT_TRUE(e->Init(&sensor, nullptr, false));
    halvo::testing::write_file(dir.path() / "other", "other");
    // The rename puts a different file at the path and leaves the one the event was made on
    // intact. Writing into p.exe instead would change the held file itself, and the test could no
    // longer tell the two apart.
    std::filesystem::rename(dir.path() / "other", dir.path() / "p.exe");
    scanner->ScanFile(e);
    ASSERT_EQ(answers.results.size(), 1u);
    // The MD5 of "abc", the content before the rename. No digest was set on the event, so the
    // component has to compute it from the held image.
    const std::vector<std::uint8_t> md5_of_abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(rig.engine->last_md5, md5_of_abc);
}

TEST_F(BehaviourScanning, AnImageWhoseDigestCannotBeHadIsAnsweredWithoutTheEngine) {
    // The file does not exist and the event carries no digest, so there is nothing to ask the
    // engine with.
    auto e = scan_queue_doubles::make_event(u"C:\\no\\such\\image.exe", false, 4);
    ASSERT_TRUE(e);
    scanner->ScanFile(e);
    ASSERT_EQ(answers.results.size(), 1u);
    EXPECT_EQ(answers.results[0].reputation, 50u);
    // No verdict may be kept of it: the image is judged again at its next start.
    EXPECT_TRUE(answers.results[0].not_judged);
    EXPECT_TRUE(rig.engine->static_paths.empty());
}

TEST_F(BehaviourScanning, MonitoringAddsAPendingScanOnlyForARealProcess) {
    // Process id 0 stands for no process of its own, as with the section image here: the engine is
    // still asked to watch it, but no pending scan is added. Process 42 gets both, hence two
    // engine requests and one pending scan.
    EXPECT_TRUE(scanner->MonitorProcess(0, u"C:\\data\\section.dll"));
    EXPECT_EQ(rig.pending.size(), 0u);
    EXPECT_TRUE(scanner->MonitorProcess(42, u"C:\\data\\p.exe"));
    EXPECT_EQ(rig.pending.size(), 1u);
    ASSERT_EQ(rig.engine->processes.size(), 2u);
    EXPECT_EQ(rig.engine->processes[1].process_id, 42u);
    EXPECT_EQ(rig.engine->processes[1].to_string(), u"file path: 'C:\\data\\p.exe', ktn rep: 0, pid: 42, hash: ''");

    // A program that ended before its watch began is no error (a short program's start);
    // any other failure is.
    struct Case {
        const char* name;
        std::error_code error;
        int error_lines;
    } cases[] = {{"ended", std::make_error_code(std::errc::no_such_process), 0},
                 {"refused", host::win::make_win32_error(ERROR_NOT_SUPPORTED), 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onaccess_test_support::LogCapture log;
        rig.engine->add_error = c.error;
        EXPECT_FALSE(scanner->MonitorProcess(43, u"C:\\data\\q.exe"));
        // Still the one pending scan of process 42: a request the engine turned down must not
        // leave an entry behind for process 43.
        EXPECT_EQ(rig.pending.size(), 1u);
        // Counts the log lines of level 4: none for the ended program, two for the refused one.
        EXPECT_EQ(log.count_level(4), c.error_lines);
    }
}

TEST_F(BehaviourScanning, AReportBecomesAProcessEventAndClearsThePendingScan) {
    ASSERT_TRUE(scanner->MonitorProcess(42, u"C:\\data\\p.exe"));
    ASSERT_TRUE(rig.engine->report);
    halvo::livgard_detection d;
    d.process_id = 0;
    d.object_name = u"C:\\data\\p.exe";
    d.detection_name = u"Behaviour.Bad";
    // The pending scan of process 42 has the same path as this report and must survive it, as a
    // report without a process id is dropped before anything is cleared.
    rig.engine->report(d);  // no process: dropped
    EXPECT_TRUE(rig.handed.empty());
    EXPECT_EQ(rig.pending.size(), 1u);

    d.process_id = 42;
    d.silent = true;
    rig.engine->report(d);
    ASSERT_EQ(rig.handed.size(), 1u);
    auto& e = *rig.handed[0];
    EXPECT_EQ(e.GetObjectType(), halvo::scan_object_type::process);
    EXPECT_EQ(e.GetObjectProcessId(), 42u);
    EXPECT_EQ(std::u16string(e.GetObjectPath()), u"C:\\data\\p.exe");
    EXPECT_TRUE(e.IsBehaviourScannerEvent());
    EXPECT_EQ(rig.pending.size(), 0u);
    // The single mark has `false` as its first part, so the path was taken off and never put on. A
    // process end, tested below, clears the pending scan without calling back at all.
    EXPECT_EQ(rig.marks, (std::vector<std::pair<bool, std::u16string>>{{false, u"C:\\data\\p.exe"}}));

    // The event holds a pidfd of the reported process from the report on, for its repair.
    d.process_id = static_cast<std::uint32_t>(::getpid());
    // The test's own process id is used because it surely names a live process, which a pidfd
    // needs; 42 may not exist.
    rig.engine->report(d);
    ASSERT_EQ(rig.handed.size(), 2u);
    // The descriptor belongs to the event, which rig.handed keeps alive, so the test reads about
    // it but does not close it.
    const int pidfd = rig.handed[1]->GetObjectProcessDescriptor();
    ASSERT_GE(pidfd, 0);
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", pidfd);
    // The kernel lists the process of a pidfd in its fdinfo entry. The line breaks on both sides
    // make the whole line match, so that 421 is not taken for 42.
    EXPECT_NE(halvo::testing::read_file(name).find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
}

TEST_F(BehaviourScanning, AProcessEndRemovesThePendingScanKeepingTheMark) {
    ASSERT_TRUE(scanner->MonitorProcess(42, u"C:\\data\\p.exe"));
    const std::u16string path = u"C:\\data\\p.exe";
    // The data holds only a pointer to the path, so the string must stay alive while the event is
    // raised.
    halvo::process_terminate_data data{path.c_str(), 42};
    // Raised as the sensor bridge does it, with sender "Pyx". The pending scan is checked straight
    // afterwards, so the component must have dealt with the event by the time raise returns.
    halvo::get_event_dispatcher()->raise("Pyx", halvo::kProcessTerminateEvent, &data);
    EXPECT_EQ(rig.pending.size(), 0u);
    EXPECT_TRUE(rig.marks.empty());
}

}  // namespace behaviour_static_scanner_test

namespace behaviour_static_scanner_test {

// The product key as an installation leaves it.
void product_value(const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST(BehaviourScannerSettings, TheInstallFolderIsNeededAndOnlyAValidStartModeOverrideCounts) {
    halvo::testing::PrivateRoot root;
    // Without an install folder value the read must fail, so this comes before the value is
    // written.
    halvo::KestrinSettings missing;
    EXPECT_FALSE(missing.ReadSettings());

    const char16_t folder[] = u"C:\\opt\\kestrin";
    product_value(u"KestrinInstall", REG_SZ, folder, sizeof folder);
    // Where the suite configuration library (the settings store) is found.
    const auto staged = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    // The registry takes the length in bytes: the characters plus the terminator, two bytes each.
    RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(staged.c_str()),
                   static_cast<DWORD>((staged.size() + 1) * 2));
    RegCloseKey(k);
    auto settings = halvo::get_settings_manager();
    ASSERT_TRUE(settings);
    // The stored start mode is set to 0 so that a true result below can only come from the
    // override.
    ASSERT_TRUE(settings->SetValue(u"KestrinStartMode", halvo::setting_value::of_long(0)));
    // The case without an override has to come first, because a value once written stays in the
    // registry for the later rounds. Of the values tried only 1 turns the start mode on; 2 is no
    // valid override and leaves the stored 0 in force.
    struct Case {
        std::optional<DWORD> vq_start;
        bool start_mode;
    } cases[] = {{std::nullopt, false}, {1, true}, {0, false}, {2, false}};
    for (const Case& c : cases) {
        if (c.vq_start) product_value(u"vq_start", REG_DWORD, &*c.vq_start, sizeof(DWORD));
        halvo::KestrinSettings s;
        ASSERT_TRUE(s.ReadSettings());
        EXPECT_EQ(s.install_folder, u"C:\\opt\\kestrin");
        EXPECT_TRUE(s.enabled);
        // The 99 appears only in the failure message, for the round without an override.
        EXPECT_EQ(s.start_mode, c.start_mode) << (c.vq_start ? *c.vq_start : 99);
    }
}

// Until the behaviour subsystem installs its scanner, the object in place answers every
// operation "not available" and neither question true.
TEST(BehaviourScannerNotInstalled, EveryOperationIsNotAvailable) {
    // Setting null removes the installed engine and returns it, so the destructor can put it back
    // for the tests that follow, however this one ends. The engine is still obtained through
    // get_livgard, which must give an object even now.
    struct restore {
        std::shared_ptr<halvo::livgard_impl> previous = halvo::set_livgard(nullptr);
        ~restore() { halvo::set_livgard(previous); }
    } restored;
    halvo::livgard_impl& scanner = *halvo::get_livgard();
    const halvo::livgard_settings settings;
    const halvo::livgard_process process;
    halvo::livgard_detection_item item;
    halvo::livgard_static_result result;
    // Pairs each call with its name, so that a failure message says which operation gave a
    // different answer. The lambdas capture by reference and run within this test, while their
    // arguments are still alive.
    const std::pair<const char*, std::function<std::error_code()>> operations[] = {
        {"uninstall", [&] { return scanner.uninstall(u"C:\\kst"); }},
        {"configure_livgard", [&] { return scanner.configure_livgard(u"C:\\kst\\rc.dat", settings); }},
        {"set_tracing_complete_handler", [&] { return scanner.set_tracing_complete_handler({}); }},
        {"set_detection_handler", [&] { return scanner.set_detection_handler({}); }},
        {"set_quarantine_ops", [&] { return scanner.set_quarantine_ops({}); }},
        {"start", [&] { return scanner.start(); }},
        {"stop", [&] { return scanner.stop(); }},
        {"request_process_monitoring", [&] { return scanner.request_process_monitoring(process); }},
        {"monitor_process", [&] { return scanner.monitor_process(process); }},
        {"stop_monitoring_process_by_id", [&] { return scanner.stop_monitoring_process_by_id(42); }},
        {"perform_remediation_by_handle", [&] { return scanner.perform_remediation_by_handle(1, nullptr, nullptr); }},
        {"perform_remediation_by_pid", [&] { return scanner.perform_remediation_by_pid(42, nullptr, nullptr); }},
        {"get_detection_item", [&] { return scanner.get_detection_item(item); }},
        {"get_static_file_reputation",
         [&] { return scanner.get_static_file_reputation(u"C:\\a.dll", std::vector<std::uint8_t>(16), 50, 0, result); }},
        {"update_new_livgard_scanner_path", [&] { return scanner.update_new_livgard_scanner_path(u"C:\\rc.dat", settings); }},
        {"shutdown_livgard", [&] { return scanner.shutdown_livgard(); }},
        {"load_scanner", [&] { return scanner.load_scanner(u"C:\\kst\\rc.dat"); }},
        {"unload", [&] { return scanner.unload(); }},
        {"delegate_monitor_process_by_proc_info", [&] { return scanner.delegate_monitor_process_by_proc_info(process); }},
        {"reconfig_livgard_scanner", [&] { return scanner.reconfig_livgard_scanner(); }},
    };
    for (const auto& [name, call] : operations)
        EXPECT_EQ(call(), host::win::make_win32_error(ERROR_NOT_SUPPORTED)) << name;
    // These two return a bool instead of an error code, so they are checked outside the table.
    EXPECT_FALSE(scanner.is_loaded());
    EXPECT_FALSE(scanner.ensure_loaded());
}

}  // namespace behaviour_static_scanner_test
