// The reputation scanner component over the real stack: the signed provider loaded by
// the binding, the signed libZtkScanner.so handing out the provider's factory, the
// provider's reputation scanner with the real profiler and a signed test content. And
// the component's own rules: the scan time-out, setting changes, a tampered library.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/loader/loader.h"
#include "service/suite_com/component_status.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/reputation/reputation_observer.h"
#include "service/reputation/rvn_api.h"
#include "service/reputation/ztk/tests/ztk_fixture.h"
#include "service/reputation/ztk/ztk_scanner_component.h"
#include "service/reputation/ztk_settings.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "testing/testing.h"

namespace {

using namespace ztk_test;
using halvo::ZtkScannerComponent;
using rvn_test::LogLines;

std::shared_ptr<ZtkScannerComponent> make_component() {
    auto [error, component] = halvo::ComponentManager::Instance()->CreateComponent(halvo::kZtkScannerComponentName);
    EXPECT_FALSE(error) << error.message();
    return std::dynamic_pointer_cast<ZtkScannerComponent>(component);
}

std::shared_ptr<halvo::PyxFileSensorEvent> file_event(const fs::path& path) {
    auto event = std::make_shared<halvo::PyxFileSensorEvent>();
    event->Init(windows_path(path), 0);
    return event;
}

// The scan queue waits for a scan at most the component's time-out: it is the setting's
// value (or its default) whether or not a bus subscriber exists.
TEST_F(Components, ScanTimeOutIsReadWithOrWithoutSubscriber) {
    struct Case {
        bool subscriber;
        std::optional<std::int64_t> stored;
        std::int64_t expected;
    };
    const Case cases[] = {{false, std::nullopt, 10000}, {false, 2500, 2500}, {true, std::nullopt, 10000},
                          {true, 2500, 2500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "subscriber " << c.subscriber << " stored " << c.stored.value_or(-1));
        register_components(c.subscriber);
        settings.values.erase(u"ztk_async_scan_timeout_ms");
        if (c.stored) settings.values[u"ztk_async_scan_timeout_ms"] = setting_value::of_long(*c.stored);
        LogLines log;
        auto component = make_component();
        ASSERT_TRUE(component);
        EXPECT_EQ(component->GetTimeout(), c.expected);
        EXPECT_EQ(log.contains(u"Failed to create a MessageBusSubscriber; continuing..."), !c.subscriber);
        EXPECT_EQ(handlers.count(u"Settings Manager Update"), c.subscriber ? 1u : 0u);
        component->Shutdown();
        EXPECT_EQ(handlers.count(u"Settings Manager Update"), 0u);
        TearDown();
    }
}

// Without a binding the component is "not ready": its start reports 21 and every scan
// gives the empty result, still through the result callback.
TEST_F(Components, UnboundComponentIsNotReady) {
    register_components(true);
    auto component = make_component();
    ASSERT_TRUE(component);
    std::vector<std::uint32_t> statuses;
    component->Start([&](std::uint32_t s) { statuses.push_back(s); });
    EXPECT_EQ(statuses, std::vector<std::uint32_t>{halvo::kZtkStartNotReady});

    LogLines log;
    int delivered = 0;
    component->SetResultCallback([&](const std::shared_ptr<halvo::IFileSensorEvent>&, const halvo::ScanResult& r) {
        ++delivered;
        EXPECT_TRUE(r.has(halvo::scanner_type::Ztk));
        EXPECT_EQ(r.reputation, 0u);
        EXPECT_TRUE(r.detection_name.empty());
        EXPECT_TRUE(r.not_judged);  // never a verdict to keep
    });
    component->ScanFile(file_event("/usr/bin/true"));
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(log.contains(u"Ztk scanner not ready!"));

    // A content change with nothing bound uses no scanner object.
    handlers.at(u"Settings Manager Update")(u"ZtkContentScannerPaths");
    EXPECT_TRUE(log.contains(u"Can't get Ztk Scanner configuration"));
}

// A request whose initiating process has no image path the scanner can find.
struct ActorlessEvent final : halvo::PyxFileSensorEvent {
    halvo::event_information info;
    explicit ActorlessEvent(const fs::path& path) {
        Init(windows_path(path), 0);
        info = *PyxFileSensorEvent::GetEventInfo();
        info.process_path = nullptr;
        info.initiator_pid = 0x3FFFFFFF;  // above any pid_max
    }
    const halvo::event_information* GetEventInfo() const override { return &info; }
    const halvo::event_information* GetEventInfo() override { return &info; }
};

// The diagnostics of repeated 0xC031002F failures go out once for the process: only the
// 101st failure sends them, however many threads fail at once.
TEST(ZtkFailureCounter, OnlyTheHundredAndFirstFailureSends) {
    halvo::reset_ztk_failure_counter();
    for (int i = 1; i <= 250; ++i) EXPECT_EQ(halvo::count_ztk_failure(), i == 101) << i;
    halvo::reset_ztk_failure_counter();
    std::atomic<int> senders{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) senders += halvo::count_ztk_failure();
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(senders, 1);
    halvo::reset_ztk_failure_counter();
}

// libZtkScanner.so only hands out a provider that is already loaded.
TEST(ZtkScannerLibrary, NoProviderInTheProcessGivesNoFactory) {
    const fs::path lib = halvo::testing::staging_install_dir() / "libZtkScanner.so";
    HMODULE module = LoadLibraryW(windows_path(lib).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = reinterpret_cast<void* (*)()>(GetProcAddress(module, "CreateFactory"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create(), nullptr);
    FreeLibrary(module);
}

class ZtkScannerIntegration : public Components {
protected:
    void SetUp() override {
        register_components(true);
        ASSERT_TRUE(halvo::KtnClientSettings::WriteDefaultCredentials(&settings));
    }
    // Loads and starts the provider, then binds a component made by the factory.
    std::shared_ptr<ZtkScannerComponent> bind(const std::string& tamper = {}, const fs::path& provider_content = {}) {
        make_install_folder(install.path(), tamper, provider_content);
        EXPECT_EQ(api.InitializeLoad(), 0u);
        EXPECT_TRUE(api.Initialize(halvo::make_reputation_observer()));
        auto component = make_component();
        if (component) bound = api.InitializeZtkScanner(*component);
        return component;
    }
    void use_test_content() {
        settings.values[u"ZtkContentScannerPaths"] =
            setting_value::of_text(u"{\"content\":\"" + json_escaped(windows_path(ZTK_TEST_CONTENT)) + u"\"}");
    }
    static std::u16string json_escaped(const std::u16string& text) {
        std::u16string out;
        for (char16_t c : text) {
            if (c == u'\\' || c == u'"') out += u'\\';
            out += c;
        }
        return out;
    }

    halvo::testing::TempDir install{"halvo-ztk-install"};
    halvo::RvnApi api;
    bool bound = false;
};

TEST_F(ZtkScannerIntegration, ScansThroughTheProvidersScanner) {
    use_test_content();
    LogLines log;
    // The provider runs the test content too: the scan makes it judge the sample, and the
    // shipped rules' regular expressions are not this test's subject.
    halvo::ComponentStatusTable::instance().reset_for_tests();
    auto component = bind({}, ZTK_TEST_CONTENT);
    ASSERT_TRUE(component);
    ASSERT_TRUE(bound) << log.text();
    std::vector<std::uint32_t> statuses;
    component->Start([&](std::uint32_t s) { statuses.push_back(s); });
    ASSERT_EQ(statuses, std::vector<std::uint32_t>{0}) << log.text();
    std::int32_t status = 0;
    ASSERT_TRUE(halvo::ComponentStatusTable::instance().get(halvo::kZtkScannerComponentName, status));
    EXPECT_EQ(status, halvo::kComponentRunning);

    std::vector<halvo::ScanResult> results;
    component->SetResultCallback(
        [&](const std::shared_ptr<halvo::IFileSensorEvent>&, const halvo::ScanResult& r) { results.push_back(r); });
    // The test content's deciding rule convicts any profiled PE image at 20.
    const fs::path sample = install / "sample.bin";
    fs::copy_file(fs::path(ZTK_SAMPLES) / "HALVOINSTALLTEST.EXE", sample);
    auto event = file_event(sample);
    component->ScanFile(event);
    ASSERT_EQ(results.size(), 1u);
    const halvo::ScanResult& r = results[0];
    EXPECT_TRUE(r.has(halvo::scanner_type::Ztk));
    EXPECT_EQ(r.reputation, 20u) << log.text();
    EXPECT_EQ(r.detection_name.rfind(u"Ztk/Suspect.28673", 0), 0u) << host::text::to_utf8(r.detection_name);
    EXPECT_GT(r.step_duration, 0);
    EXPECT_TRUE(log.contains(u"Ztk scanned '"));

    // The provider's reputation queries go on beside the scanner.
    halvo::rvn_result_ref answer;
    EXPECT_EQ(api.GetReputation(file_event("/usr/bin/true"), 0, answer), 0u);
    answer.reset();

    // A scanner failure gives the empty result and never throws.
    halvo::ScanResult failed;
    failed.reputation = 77;
    EXPECT_FALSE(component->ScanFile(std::make_shared<ActorlessEvent>(sample), failed));
    EXPECT_EQ(failed.reputation, 0u);
    EXPECT_TRUE(failed.not_judged);
    EXPECT_TRUE(log.contains(u"Ztk scan: error scanning '")) << log.text();
    EXPECT_TRUE(log.contains(u"status=3224436783")) << log.text();

    // A file no rule is for (no program image: the EICAR file) gets the rules' own empty
    // answer: judged, and no error line.
    const fs::path text = install / "eicar.com";
    halvo::testing::write_file(text, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$NOT-THE-TEST-FILE");
    onaccess_test_support::FakeSensorEvent opened;
    opened.type = 6;  // an open of the file, by this program
    opened.object = windows_path(text);
    opened.process = windows_path(fs::read_symlink("/proc/self/exe"));
    opened.initiator = static_cast<std::uint32_t>(::getpid());
    auto open_event = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(open_event->Init(&opened, nullptr, false));
    halvo::ScanResult plain;
    EXPECT_FALSE(component->ScanFile(open_event, plain)) << log.text();
    EXPECT_FALSE(plain.not_judged);
    EXPECT_TRUE(log.contains(u"Ztk scan: no rules for '")) << log.text();
    EXPECT_EQ(log.count_at(4, u"eicar.com"), 0u) << log.text();

    // A content change re-initialises the same scanner object; other names do nothing.
    const std::size_t inits = log.count(u"Successfully initialized Ztk scanner");
    const int reads = settings.reads[u"ZtkContentScannerPaths"];
    handlers.at(u"Settings Manager Update")(u"ZtkSecurityPosture");
    EXPECT_EQ(settings.reads[u"ZtkContentScannerPaths"], reads);
    handlers.at(u"Settings Manager Update")(u"ZtkContentScannerPaths");
    EXPECT_EQ(settings.reads[u"ZtkContentScannerPaths"], reads + 1);
    EXPECT_EQ(log.count(u"Successfully initialized Ztk scanner"), inits + 1) << log.text();
    ASSERT_TRUE(component->ScanFile(event, results.emplace_back()));
    EXPECT_EQ(results.back().reputation, 20u);

    component->Shutdown();
    EXPECT_FALSE(component->ScanFile(event, results.emplace_back()));
    EXPECT_TRUE(log.contains(u"Ztk scanner not ready!"));
    component->OnSettingsUpdated(u"ZtkContentScannerPaths");
    EXPECT_TRUE(log.contains(u"not handling update message, we are shutting down"));
    api.Shutdown();
}

// Scans run on several pool threads while the bus thread re-initialises the scanner
// object and the service then shuts the component down: each scan gives the verdict or
// the empty result, none runs on a released object, and later scans find it not ready.
TEST_F(ZtkScannerIntegration, ScansAcrossReinitialisationAndShutdown) {
    use_test_content();
    auto component = bind({}, ZTK_TEST_CONTENT);
    ASSERT_TRUE(component && bound);
    std::uint32_t status = 99;
    component->Start([&](std::uint32_t s) { status = s; });
    ASSERT_EQ(status, 0u);
    const fs::path sample = install / "sample.bin";
    fs::copy_file(fs::path(ZTK_SAMPLES) / "HALVOINSTALLTEST.EXE", sample);

    std::atomic<bool> stop{false};
    std::atomic<int> scanned{0}, verdicts{0}, odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto event = file_event(sample);
            while (!stop) {
                halvo::ScanResult r;
                const bool mapped = component->ScanFile(event, r);
                if (mapped && r.reputation == 20) ++verdicts;
                if (mapped ? r.reputation != 20 : r.reputation != 0) ++odd;
                ++scanned;
            }
        });
    auto wait_for_scans = [&](int more) {
        const int target = scanned + more;
        while (scanned < target) std::this_thread::yield();
    };
    wait_for_scans(8);
    for (int i = 0; i < 2; ++i) {
        handlers.at(u"Settings Manager Update")(u"ZtkContentScannerPaths");
        wait_for_scans(8);
    }
    component->Shutdown();
    wait_for_scans(8);
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_GT(verdicts, 0);
    EXPECT_EQ(odd, 0);
    halvo::ScanResult after;
    EXPECT_FALSE(component->ScanFile(file_event(sample), after));
    api.Shutdown();
}

// Which content and profiler the configuration names: the setting's content when it is
// JSON naming a file on disk, else "RvnContent.dat" and "RvnProfiler.dll" of the install
// folder (and the scanner starts over that fall-back).
TEST_F(ZtkScannerIntegration, ConfigurationPathsAndFallBack) {
    auto component = bind();
    ASSERT_TRUE(bound);
    const std::u16string dir = windows_path(install.path());
    const std::u16string test_content = windows_path(ZTK_TEST_CONTENT);
    struct Case {
        std::optional<std::u16string> setting;
        std::u16string content;
        const char16_t* line;
    };
    const Case cases[] = {
        {std::nullopt, dir + u"\\RvnContent.dat", u"Failed to get ztk content path. (Expected in CD install)"},
        {u"not json", dir + u"\\RvnContent.dat", u"Failed to get ztk content path. (Expected in CD install)"},
        {u"{\"other\":\"x\"}", dir + u"\\RvnContent.dat", u"Failed to get ztk content field"},
        {u"{\"content\":\"C:\\\\no\\\\such.dat\"}", dir + u"\\RvnContent.dat",
         u"content paths found but dlls are not on disk"},
        {u"{\"content\":\"" + json_escaped(test_content) + u"\"}", test_content, u"Got content and scanner paths"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(host::text::to_utf8(c.setting.value_or(u"(none)")));
        settings.values.erase(u"ZtkContentScannerPaths");
        if (c.setting) settings.values[u"ZtkContentScannerPaths"] = setting_value::of_text(*c.setting);
        LogLines log;
        Ztk::ZtkScanConfiguration config{};
        config.size = sizeof config;
        ASSERT_TRUE(component->GetConfiguration(config));
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(config.product_id, 16037u);
        EXPECT_EQ(config.interface_version, 200u);
        EXPECT_EQ(config.security_level, 2u);
        ASSERT_NE(config.paths, nullptr);
        Rvn::IAttribute* content = config.paths->FindAttribute(Ztk::kZtkContentPathId);
        Rvn::IAttribute* profiler = config.paths->FindAttribute(Ztk::kZtkProfilerPathId);
        ASSERT_TRUE(content && profiler);
        EXPECT_EQ(std::u16string(content->GetWString()), c.content);
        EXPECT_EQ(std::u16string(profiler->GetWString()), dir + u"\\RvnProfiler.dll");
        config.paths->Release();
    }
    settings.values.erase(u"ZtkContentScannerPaths");
    settings.values[u"ZtkSecurityPosture"] = setting_value::of_long(3);
    EXPECT_FALSE(component->InitReinitZtkScanner());
    Ztk::ZtkScanConfiguration config{};
    config.size = sizeof config;
    ASSERT_TRUE(component->GetConfiguration(config));
    EXPECT_EQ(config.security_level, 3u);
    config.paths->Release();
    component->Shutdown();
    api.Shutdown();
}

// A scanner object that refuses its configuration (an unsigned content) fails the start
// with 1627; its scans then answer the empty result.
TEST_F(ZtkScannerIntegration, RefusedConfigurationFailsTheStart) {
    const fs::path unsigned_content = install / "unsigned_rules.so";
    fs::copy_file(ZTK_TEST_CONTENT, unsigned_content);
    settings.values[u"ZtkContentScannerPaths"] =
        setting_value::of_text(u"{\"content\":\"" + json_escaped(windows_path(unsigned_content)) + u"\"}");
    LogLines log;
    auto& table = halvo::ComponentStatusTable::instance();
    table.reset_for_tests({}, [](const std::u16string&, std::error_code) {});
    struct Restore {
        ~Restore() { halvo::ComponentStatusTable::instance().reset_for_tests(); }
    } restore;
    auto component = bind();
    ASSERT_TRUE(component && bound);
    std::vector<std::uint32_t> statuses;
    component->Start([&](std::uint32_t s) { statuses.push_back(s); });
    EXPECT_EQ(statuses, std::vector<std::uint32_t>{halvo::kZtkStartFailed});
    // The failure is the repair server's to tell.
    std::int32_t status = 0;
    ASSERT_TRUE(table.get(halvo::kZtkScannerComponentName, status));
    EXPECT_EQ(status, halvo::kComponentErrorOccurred);
    EXPECT_TRUE(log.contains(u"error initializing the ztk scanner")) << log.text();
    halvo::ScanResult result;
    EXPECT_FALSE(component->ScanFile(file_event("/usr/bin/true"), result));
    EXPECT_EQ(result.reputation, 0u);
    component->Shutdown();
    api.Shutdown();
}

// Status 0xC031002F (no image path for the initiating process) on 250 scans: one set of
// "GIT740" diagnostics, sent by the 101st failure.
TEST_F(ZtkScannerIntegration, RepeatedActorFailuresSendOneSetOfDiagnostics) {
    halvo::reset_ztk_failure_counter();
    use_test_content();
    auto component = bind({}, ZTK_TEST_CONTENT);
    ASSERT_TRUE(component && bound);
    std::uint32_t status = 99;
    component->Start([&](std::uint32_t s) { status = s; });
    ASSERT_EQ(status, 0u);
    utils_test_support::LogCapture telemetry;
    auto diagnostics = [&] {
        int n = 0;
        for (const auto& line : telemetry.lines()) n += line.text.find(u"kol_diagnostic_GIT740") != std::u16string::npos;
        return n;
    };
    auto event = std::make_shared<ActorlessEvent>(fs::path("/usr/bin/true"));
    for (int i = 1; i <= 250; ++i) {
        halvo::ScanResult r;
        ASSERT_FALSE(component->ScanFile(event, r));
        if (i == 100 || i == 101) {
            EXPECT_EQ(diagnostics(), i == 100 ? 0 : 4) << i;
        }
    }
    EXPECT_EQ(diagnostics(), 4);
    halvo::reset_ztk_failure_counter();
    component->Shutdown();
    api.Shutdown();
}

// A tampered libZtkScanner.so is refused by the verified load (kol_error 8): the
// component stays not ready, its scans answer the empty result, and the provider's own
// queries go on.
TEST_F(ZtkScannerIntegration, TamperedScannerLibraryIsRefused) {
    LogLines log;
    auto component = bind("libZtkScanner.so");
    ASSERT_TRUE(component);
    EXPECT_FALSE(bound);
    EXPECT_TRUE(log.contains(u"Can't load Ztk scanner DLL")) << log.text();
    EXPECT_TRUE(log.contains(u"operation was rejected due to security reasons")) << log.text();
    std::vector<std::uint32_t> statuses;
    component->Start([&](std::uint32_t s) { statuses.push_back(s); });
    EXPECT_EQ(statuses, std::vector<std::uint32_t>{halvo::kZtkStartNotReady});

    auto event = file_event("/usr/bin/true");
    halvo::ScanResult result;
    EXPECT_FALSE(component->ScanFile(event, result));
    EXPECT_EQ(result.reputation, 0u);
    halvo::rvn_result_ref answer;
    EXPECT_EQ(api.GetReputation(event, 0, answer), 0u);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->reputation, 0u);
    component->Shutdown();
    api.Shutdown();
}

}  // namespace
