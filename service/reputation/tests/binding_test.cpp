// The binding over the real, signed libRvnProvider.so of the staging tree, as the service
// drives it: load, start (phase 2), queries, the content-update refresh, the quick-exit
// cache save, shutdown; and a tampered library. The provider starts again after its
// shutdown in the same process, as when the service restarts its component.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "host/fs/open.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/text/utf.h"
#include "reputation/engine/values.h"
#include "service/suite_com/component_status.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/exit_handlers.h"
#include "service/onaccess/hexward.h"
#include "service/reputation/reputation_observer.h"
#include "service/reputation/rvn_api.h"
#include "service/reputation/rvn_component.h"
#include "service/reputation/tests/fakes.h"
#include "service/reputation/ztk_settings.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using halvo::setting_value;
using rvn_test::LogLines;
using rvn_test::MapSettings;
using rvn_test::SettingsComponent;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The service's install folder; the system core's libraries (vyravfa, vyrhida, vyrdwta)
// the provider binds stay the staging tree's.
void set_install_dir(const fs::path& folder) {
    ASSERT_TRUE(rvn_test::set_install_dirs(folder, halvo::testing::staging_install_dir()));
}

// The "Settings Manager Component" over a map, and a "Message Bus Subscriber Component"
// that keeps the handlers it is given.
// Handlers get a message as the broker stamps one from the given uid (root: 0).
struct SubscriberComponent final : halvo::IMessageBusSubscriber {
    static inline std::map<std::u16string, Callback>* handlers = nullptr;
    static inline std::uint32_t sender_uid = 0;
    bool Subscribe(const std::u16string&, Callback) override { return false; }
    bool SubscribeVerified(const std::u16string& type, VerifiedCallback cb) override {
        (*handlers)[type] = [cb = std::move(cb)](const std::u16string& payload) {
            host::bus::SenderIdentity sender;
            sender.uid = sender_uid;
            sender.flags = sender_uid == 0 ? host::bus::kSenderRoot : 0;
            cb(sender, payload);
        };
        return true;
    }
    bool SubscribeAll(CallbackAll) override { return false; }
    bool Unsubscribe(const std::u16string& type) override { return handlers->erase(type) == 1; }
    std::u16string GetName() const override { return halvo::kSubscriberComponent; }
    void Shutdown() override {}
};

// An install folder as the service's: the signed provider and its runtime, the rules
// content library under the name the provider loads by default (RvnCoreRules.dll), and
// the communicator's signed double in the communicator's place.
void make_install_folder(const fs::path& dir) {
    const fs::path stage = halvo::testing::staging_install_dir();
    const std::pair<fs::path, const char*> files[] = {{stage / "libRvnProvider.so", "libRvnProvider.so"},
                                                      {stage / "libRvnRts.so", "libRvnRts.so"},
                                                      {stage / "libRvnContent.so", "libRvnCoreRules.so"},
                                                      {RVN_COMMUNICATOR_DOUBLE, "libRvnCommunicator.so"}};
    for (const auto& [from, to] : files) {
        fs::copy_file(from, dir / to, fs::copy_options::overwrite_existing);
        fs::copy_file(from.string() + ".sig", dir / (std::string(to) + ".sig"), fs::copy_options::overwrite_existing);
    }
}

// The background scan component: records what it is asked.
struct BackgroundDouble final : halvo::IComponent, halvo::ZtkL2blScanner {
    static inline std::vector<std::string> calls;
    std::u16string GetName() const override { return halvo::kZtkL2blScannerComponent; }
    void Shutdown() override {}
    void DoFullScan(std::uint32_t pid, std::uint64_t) override { calls.push_back("full " + std::to_string(pid)); }
    void CancelScan(std::uint64_t) override { calls.push_back("cancel"); }
    bool PauseScan() override {
        calls.push_back("pause");
        return true;
    }
    bool ResumeScan() override {
        calls.push_back("resume");
        return true;
    }
};

class RvnBindingIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        registrations_.emplace();
        SettingsComponent::target = &settings;
        SubscriberComponent::handlers = &handlers;
        auto& f = halvo::ComponentFactory::Instance();
        f.Register(halvo::kSettingsManagerComponent, [](halvo::ManagerRef) {
            return halvo::ComponentResult{{}, std::make_unique<SettingsComponent>()};
        });
        f.Register(halvo::kSubscriberComponent, [](halvo::ManagerRef) {
            return halvo::ComponentResult{{}, std::make_unique<SubscriberComponent>()};
        });
        ASSERT_TRUE(halvo::KtnClientSettings::WriteDefaultCredentials(&settings));
        make_install_folder(install.path());
        set_install_dir(install.path());
    }
    void TearDown() override {
        halvo::ComponentManager::Instance()->Shutdown();
        registrations_.reset();
    }

    std::shared_ptr<halvo::PyxFileSensorEvent> file_event(const fs::path& path) {
        auto event = std::make_shared<halvo::PyxFileSensorEvent>();
        event->Init(host::trust::system_path_from_linux(path).value_or(u""), 0);
        return event;
    }
    // The content's TRv3 verification sample, known to its rule by MD5 alone (reputation 1).
    // A plain query runs the rules of the reputation-scan event (36912), for which that
    // rule is registered; the location rules (recycle bin, roaming) are not, and answer
    // only load and start events.
    fs::path copy_trv3_sample() {
        const fs::path to = folder / "HALVOTRV3SAMPLE.EXE";
        fs::copy_file(fs::path(RVN_CONTENT_SAMPLES) / "HALVOTRV3SAMPLE.EXE", to);
        return to;
    }
    static std::string hex(const std::vector<std::uint8_t>& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (std::uint8_t b : bytes) s += {digits[b >> 4], digits[b & 15]};
        return s;
    }

    MapSettings settings;
    std::map<std::u16string, halvo::IMessageBusSubscriber::Callback> handlers;
    halvo::testing::TempDir folder{"halvo-rvn-binding"};
    halvo::testing::TempDir install{"halvo-rvn-install"};

private:
    std::optional<kol_test_support::RegistrationsScope> registrations_;
};

TEST_F(RvnBindingIntegration, StartsQueriesRefreshesAndShutsDown) {
    LogLines start_log;
    halvo::RvnApi api;
    ASSERT_EQ(api.InitializeLoad(), 0u) << start_log.text();
    ASSERT_TRUE(api.Initialize(halvo::make_reputation_observer())) << start_log.text();
    std::uint32_t status = 99;
    EXPECT_TRUE(api.IsInitialized(status));
    EXPECT_EQ(status, 0u) << std::hex << status;

    const fs::path file = folder / "program";
    fs::copy_file("/bin/true", file);
    auto event = file_event(file);
    halvo::rvn_result_ref answer;
    EXPECT_EQ(api.GetReputation(event, 0, answer), 0u);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->reputation, 50u);  // no rule knows it
    EXPECT_EQ(event->GetFinalReputationValue(), answer->reputation);
    // A file a shipped rule knows by its digest: the rule's verdict comes back.
    {
        auto sample = file_event(copy_trv3_sample());
        halvo::rvn_result_ref known;
        EXPECT_EQ(api.GetReputation(sample, 0, known), 0u) << start_log.text();
        ASSERT_TRUE(known);
        EXPECT_EQ(known->reputation, 1u);
        EXPECT_EQ(sample->GetFinalReputationValue(), 1u);
    }
    // The digest of the answer reaches the event.
    const auto md5sum = halvo::testing::run({"md5sum", file.string()});
    EXPECT_EQ(hex(event->GetMd5()), md5sum.out.substr(0, 32));

    LogLines log;
    ASSERT_EQ(handlers.count(u"ContentUpdatedMessage"), 1u);
    int reads = settings.reads[u"ZtkKtnEnabled"];
    // A local user's message changes nothing.
    SubscriberComponent::sender_uid = 1000;
    handlers.at(u"ContentUpdatedMessage")(u"content 1");
    SubscriberComponent::sender_uid = 0;
    EXPECT_EQ(settings.reads[u"ZtkKtnEnabled"], reads);
    EXPECT_TRUE(log.contains(u"Refused 'ContentUpdatedMessage' from a sender that is not allowed (uid 1000)"));
    handlers.at(u"ContentUpdatedMessage")(u"content 2");
    EXPECT_EQ(settings.reads[u"ZtkKtnEnabled"], reads + 1);
    EXPECT_TRUE(log.contains(u"Updating Rvn configuration due to: 'content update, msg: 'content 2''"));
    EXPECT_TRUE(halvo::get_event_dispatcher()->raise("test", 6, nullptr));
    EXPECT_TRUE(log.contains(u"Updating Rvn configuration due to: 'trv3 state event'"));
    EXPECT_FALSE(log.contains(u"Error updating Rvn configuration"));

    // A ransomware-guard detection (dispatcher event 5) reaches the provider as scanner
    // 4337's verdict, unless switched off.
    halvo::hexward_detection_info detection;
    detection.target_path = event->GetObjectPath();
    detection.detection = 1;
    EXPECT_TRUE(halvo::get_event_dispatcher()->raise("test", 5, &detection));
    EXPECT_FALSE(log.contains(u"Failed to update reputation for Xrg detection")) << log.text();
    EXPECT_EQ(api.update_reputation(detection), std::error_code());
    settings.values[u"hexward_update_rep"] = setting_value::of_bool(false);
    EXPECT_EQ(api.update_reputation(detection), std::error_code());
    EXPECT_TRUE(log.contains(u"reputation updates for Xrg are disabled"));

    // The online state: reused within the interval, asked again once it passed.
    static std::atomic<std::int64_t> now;
    now = 0;  // kept from an earlier run of this test in the process
    api.set_clock([] { return now.load(); });
    now = 299'000'000'000;
    EXPECT_TRUE(api.update_online_status(false));
    EXPECT_FALSE(log.contains(u"querying online state"));
    now = 301'000'000'000;
    const bool online = api.update_online_status(false);
    EXPECT_TRUE(log.contains(u"querying online state"));
    EXPECT_EQ(online, !log.contains(u"RepDisconnected -> offline"));
    // Asked at every program start: the interval is not read again until the settings tell
    // of its change, then read once, and counts from the next start on.
    const int made = SettingsComponent::made;
    const int interval_reads = settings.reads[u"rvn_online_status_query_interval_sec"];
    for (int i = 0; i < 3; ++i) api.update_online_status(false);
    EXPECT_EQ(SettingsComponent::made - made, 0);
    EXPECT_EQ(settings.reads[u"rvn_online_status_query_interval_sec"] - interval_reads, 0);
    const std::size_t queried = log.count(u"querying online state");
    now += 2'000'000'000;
    api.update_online_status(false);
    EXPECT_EQ(log.count(u"querying online state"), queried) << "2 s within the interval of 300 s";
    settings.values[u"rvn_online_status_query_interval_sec"] = setting_value::of_long(1);
    handlers.at(u"Settings Manager Update")(u"some_other_setting");
    EXPECT_EQ(settings.reads[u"rvn_online_status_query_interval_sec"] - interval_reads, 0);
    handlers.at(u"Settings Manager Update")(u"rvn_online_status_query_interval_sec");
    EXPECT_EQ(settings.reads[u"rvn_online_status_query_interval_sec"] - interval_reads, 1);
    api.update_online_status(false);
    EXPECT_EQ(log.count(u"querying online state"), queried + 1) << "2 s beyond the new interval of 1 s";

    answer.reset();
    api.Shutdown();
    EXPECT_EQ(handlers.count(u"ContentUpdatedMessage"), 0u);
    EXPECT_FALSE(api.IsInitialized(status));
    halvo::rvn_result_ref after;
    EXPECT_EQ(api.GetReputation(event, 0, after), halvo::kRvnNotReady);
    EXPECT_FALSE(api.forward_system_event(*event));
    EXPECT_FALSE(api.finalize_reputation(event));
}

// The service restarts its component in the same process: a new binding loads and starts
// the provider again, whose content judges again. The second start is from an install
// folder of its own (as after an update moved it), so its libraries are loaded anew
// while the first start's, which ran rules on the provider's threads, are going.
TEST_F(RvnBindingIntegration, TheProviderStartsAgainAfterItsShutdown) {
    const fs::path sample = copy_trv3_sample();
    halvo::testing::TempDir moved{"halvo-rvn-install"};
    make_install_folder(moved.path());
    for (const fs::path& dir : {install.path(), moved.path()}) {
        SCOPED_TRACE(dir);
        set_install_dir(dir);
        LogLines log;
        halvo::RvnApi api;
        ASSERT_EQ(api.InitializeLoad(), 0u) << log.text();
        ASSERT_TRUE(api.Initialize(halvo::make_reputation_observer())) << log.text();
        halvo::rvn_result_ref known;
        EXPECT_EQ(api.GetReputation(file_event(sample), 0, known), 0u) << log.text();
        ASSERT_TRUE(known);
        EXPECT_EQ(known->reputation, 1u);
        known.reset();
        api.Shutdown();
    }
}

TEST_F(RvnBindingIntegration, ATamperedLibraryIsRefusedAndQueriesAnswerNotReady) {
    halvo::testing::tamper_file(install.path() / "libRvnProvider.so");
    LogLines log;
    halvo::RvnApi api;
    EXPECT_EQ(api.InitializeLoad(), halvo::kRvnFunctionFailed);
    EXPECT_TRUE(log.contains(u"Can't load Rvn module")) << log.text();
    EXPECT_TRUE(log.contains(u"[KOL][error_code: 0x8]")) << log.text();
    EXPECT_FALSE(api.Initialize(halvo::make_reputation_observer()));
    EXPECT_TRUE(log.contains(u"Can't init rep provider factory, not ready"));

    const fs::path file = folder / "file";
    halvo::testing::write_file(file, "data");
    auto event = file_event(file);
    halvo::rvn_result_ref answer;
    EXPECT_EQ(api.GetReputation(event, 0, answer), halvo::kRvnNotReady);
    EXPECT_FALSE(answer);
    // Without a provider the last online state stands.
    EXPECT_TRUE(api.update_online_status(true));

    // The component scans on: a null answer merged, the reputation scanner marked. With
    // the background scan component there, InitRvn succeeds all the same and forwards.
    BackgroundDouble::calls.clear();
    halvo::ComponentFactory::Instance().Register(halvo::kZtkL2blScannerComponent, [](halvo::ManagerRef) {
        return halvo::ComponentResult{{}, std::make_unique<BackgroundDouble>()};
    });
    halvo::RvnComponent component;
    EXPECT_FALSE(component.Initialize());
    EXPECT_TRUE(component.InitRvn());
    component.LaunchL2BLScan(77, 1);
    EXPECT_TRUE(component.PauseL2BLScan(false));
    EXPECT_TRUE(component.ResumeL2BLScan(false));
    halvo::ScanResult result;
    result.reputation = 85;
    component.ScanFile(event, result, halvo::rvn_query::cache_only);
    EXPECT_EQ(result.reputation, 0u);
    EXPECT_TRUE(log.contains(u"Warning: RVN Result is null"));
    component.Shutdown();
    EXPECT_EQ(BackgroundDouble::calls, (std::vector<std::string>{"full 77", "pause", "resume", "cancel"}));
}

// The access's open descriptor of the file is lent for the provider's calls (the queries,
// the update with the scanners' records): its digests read through it, one open of the
// watched file by name fewer each (an access the service's own sensor answers).
TEST_F(RvnBindingIntegration, TheProvidersCallsReadTheFileThroughTheAccessesDescriptor) {
    auto manager = halvo::ComponentManager::Instance();
    auto component = halvo::get_typed_component<halvo::RvnInterface>(halvo::kRvnComponentName, *manager);
    ASSERT_NE(component, nullptr);
    component->InitRvn();
    // Copies of one program, each its own bytes: every one unknown, none in a memo.
    int n = 0;
    const auto program = [&] {
        const fs::path file = folder / ("program" + std::to_string(n++));
        halvo::testing::write_file(file, halvo::testing::read_file("/bin/true") + std::string(64, 'p') + std::to_string(n));
        return file;
    };
    halvo::ScanResult warm;
    component->ScanFile(file_event(program()), warm, 0);
    ASSERT_TRUE(warm.has(halvo::scanner_type::Rvn));
    const struct {
        const char* name;
        std::function<void(const std::shared_ptr<halvo::PyxFileSensorEvent>&)> call;
    } calls[] = {{"query",
                  [&](const auto& event) {
                      halvo::ScanResult result;
                      component->ScanFile(event, result, 0);
                      EXPECT_TRUE(result.has(halvo::scanner_type::Rvn));
                      EXPECT_EQ(result.reputation, 50u);
                  }},
                 {"update",
                  [&](const auto& event) {
                      halvo::ScanResult verdicts;
                      verdicts.set(halvo::scanner_type::RiRiduda);
                      verdicts.engine.name = u"Test.Detection";
                      verdicts.engine.info[4] = 100;
                      EXPECT_TRUE(component->UpdateReputationWithList(event, verdicts));
                      EXPECT_EQ(event->GetMd5().size(), 16u);
                  }}};
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        std::uint64_t opens[2] = {};
        for (const bool held : {false, true}) {
            SCOPED_TRACE(held);
            const fs::path file = program();
            auto event = file_event(file);
            if (held)
                event->RunState().opened =
                    std::make_shared<const host::fs::UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            const std::uint64_t before = host::fs::opens_by_name();
            c.call(event);
            opens[held] = host::fs::opens_by_name() - before;
        }
        EXPECT_EQ(opens[false] - opens[true], 1u) << opens[false] << " opens by name without the descriptor";
    }
}

TEST_F(RvnBindingIntegration, TheComponentScansThroughTheFactoryUnlessSwitchedOff) {
    halvo::ComponentStatusTable::instance().reset_for_tests();
    auto manager = halvo::ComponentManager::Instance();
    auto component = halvo::get_typed_component<halvo::RvnInterface>(halvo::kRvnComponentName, *manager);
    ASSERT_NE(component, nullptr);
    // No background scan component yet: InitRvn says so, the provider is started all the same.
    LogLines log;
    EXPECT_FALSE(component->InitRvn());
    EXPECT_TRUE(log.contains(u"Failed to create the ZtkL2blScanner.")) << log.text();
    auto* rvn = dynamic_cast<halvo::RvnComponent*>(component.get());
    ASSERT_NE(rvn, nullptr);
    halvo::RvnApi* api = rvn->get_rvn_api();
    ASSERT_NE(api, nullptr);
    std::uint32_t status = 99;
    ASSERT_TRUE(api->IsInitialized(status));
    std::int32_t reported = 0;
    ASSERT_TRUE(halvo::ComponentStatusTable::instance().get(halvo::kRvnComponentName, reported));
    EXPECT_EQ(reported, halvo::kComponentRunning);

    const fs::path file = folder / "program";
    fs::copy_file("/bin/true", file);
    auto event = file_event(file);
    halvo::ScanResult result;
    component->ScanFile(event, result, 0);
    EXPECT_TRUE(result.has(halvo::scanner_type::Rvn));
    EXPECT_EQ(result.reputation, 50u);  // no rule knows it
    halvo::ScanResult known;
    component->ScanFile(file_event(copy_trv3_sample()), known, 0);
    EXPECT_TRUE(known.has(halvo::scanner_type::Rvn));
    EXPECT_EQ(known.reputation, 1u);

    // The engine's verdict goes back to the provider as an update list.
    halvo::ScanResult verdicts;
    verdicts.set(halvo::scanner_type::RiRiduda);
    verdicts.engine.name = u"Test.Detection";
    verdicts.engine.info[4] = 100;
    verdicts.engine.info[7] = 20;
    auto fresh = file_event(file);
    const halvo::ScanResult engine_only = verdicts;
    EXPECT_TRUE(component->UpdateReputationWithList(fresh, verdicts)) << log.text();
    EXPECT_EQ(fresh->GetMd5().size(), 16u);
    // What the provider concluded from the records is now the caller's answer.
    EXPECT_TRUE(log.contains(u"Updated Rvn Reputation for '" + std::u16string(fresh->GetObjectPath()) + u"', rep=" +
                             host::text::to_utf16(std::to_string(verdicts.reputation)) + u","))
        << log.text();
    EXPECT_EQ(verdicts.reputation, fresh->GetFinalReputationValue());
    EXPECT_TRUE(log.contains(u"scannerID=4129, malwarename='Test.Detection'")) << log.text();
    // In deep-detection mode every record is telemetry only.
    EXPECT_FALSE(log.contains(u"[AllowRepair, RepTelemetryOnly]"));
    fresh->SetDeepDetection();
    halvo::ScanResult deep = engine_only;
    EXPECT_TRUE(component->UpdateReputationWithList(fresh, deep));
    EXPECT_TRUE(log.contains(u"[AllowRepair, RepTelemetryOnly]")) << log.text();
    // Nothing a scanner answered: nothing to send.
    halvo::ScanResult nothing;
    EXPECT_FALSE(component->UpdateReputationWithList(fresh, nothing));

    // The repair module's reputation client, as the scan queue hands it over.
    auto* repair = static_cast<Repair::reputation_client*>(component->provider_handle());
    std::shared_ptr<Repair::reputation_answer> repair_answer;
    EXPECT_GE(repair->get_reputation(std::u16string(event->GetObjectPath()), 0, repair_answer), 0);
    ASSERT_NE(repair_answer, nullptr);
    EXPECT_EQ(repair_answer->reputation, result.reputation);
    const auto md5 = std::find_if(repair_answer->attributes.begin(), repair_answer->attributes.end(),
                                  [](const auto& a) { return a.id == 0x200268; });
    ASSERT_NE(md5, repair_answer->attributes.end());
    EXPECT_EQ(md5->buffer.size(), 16u);

    // Without the cloud (the lasting state here) no answer holds a cloud reputation, and the
    // cache none for a watched start: an expected absence, written at the most verbose
    // level only (here and at every update above).
    std::uint32_t offline_ktn = 0;
    EXPECT_FALSE(component->scan_cache_for_ktn_rep(event, offline_ktn));
    const std::size_t absent = log.count(u"ppAttributes") + log.count(u"KTN_FILE_REPUTATION not present");
    EXPECT_GT(absent, 0u) << log.text();
    EXPECT_EQ(log.count_at(1, u"ppAttributes") + log.count_at(1, u"KTN_FILE_REPUTATION not present"), absent)
        << log.text();

    settings.values[u"RvnScanEnabled"] = setting_value::of_bool(false);
    rvn->load_rvn_settings();
    halvo::ScanResult untouched;
    untouched.reputation = 77;
    component->ScanFile(event, untouched, 0);
    EXPECT_EQ(untouched.reputation, 77u);
    EXPECT_EQ(untouched.scanners, 0u);
    std::uint32_t ktn = 0;
    EXPECT_FALSE(component->scan_cache_for_ktn_rep(event, ktn));
    component->Shutdown();
    EXPECT_FALSE(api->IsInitialized(status));
    // A refused update merges its (null) answer once for each record without a reputation.
    halvo::ScanResult unjudged;
    unjudged.set(halvo::scanner_type::Ztk);
    const std::size_t nulls = log.count(u"Warning: RVN Result is null");
    EXPECT_FALSE(component->UpdateReputationWithList(fresh, unjudged));
    EXPECT_EQ(log.count(u"Warning: RVN Result is null"), nulls + 1);
    EXPECT_LT(repair->get_reputation(std::u16string(event->GetObjectPath()), 0, repair_answer), 0);
}

// The engine's safety-framework telemetry records become the attributes of a bag of the
// provider's, one each, typed and keyed by their attribute bits; a record the bag refuses
// leaves no bag.
TEST_F(RvnBindingIntegration, EngineTelemetryRecordsFillTheProvidersBag) {
    halvo::RvnComponent component;
    ASSERT_TRUE(component.Initialize());
    component.InitRvn();
    LogLines log;
    halvo::ScanResult result;
    result.set(halvo::scanner_type::RiRiduda);
    EXPECT_EQ(component.get_trv3_attribute_bag(result), nullptr);
    EXPECT_TRUE(log.contains(u"No trv3 telemetry"));

    const std::uint32_t value = 0x01020304;
    const std::u16string text = u"sample";
    auto bytes = [](const void* p, std::size_t n) {
        return std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    };
    result.engine.trv3_telemetry = {
        {0x2C0104, bytes(&value, sizeof value)},                            // 32-bit value, key 0x2C01
        {0x2C02A6, bytes(text.data(), text.size() * 2)},                    // text without terminator, flags 0xA0
        {0x2C0308, {0, 1, 2}},                                              // buffer
    };
    Rvn::IAttributeBag* bag = component.get_trv3_attribute_bag(result);
    ASSERT_NE(bag, nullptr) << log.text();
    EXPECT_EQ(bag->GetCount(), 3u);
    Rvn::IAttribute* number = bag->FindAttribute(0x2C01);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->GetType(), Rvn::ATTR_TYPE_UINT32);
    EXPECT_EQ(number->GetUInt32(), value);
    Rvn::IAttribute* name = bag->FindAttribute(0x2C02);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->GetFlags(), 0xA0u);
    EXPECT_EQ(std::u16string(name->GetWString()), text);
    Rvn::IAttribute* buffer = bag->FindAttribute(0x2C03);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->GetLength(), 3u);
    EXPECT_EQ(static_cast<const std::uint8_t*>(buffer->GetBuffer())[2], 2u);
    bag->Release();
    EXPECT_TRUE(log.contains(u"Attribute bag was populated with 3 items"));

    result.engine.trv3_telemetry.push_back({0x2C0401, {1}});  // no such type
    EXPECT_EQ(component.get_trv3_attribute_bag(result), nullptr);
    EXPECT_TRUE(log.contains(u"Failed to set attribte data,  RvnRepErrorType : 3224371233")) << log.text();
    component.Shutdown();
}

// The engine's conviction handed over as an update list is the provider's answer, though no
// rule of the content judges the update event: the verdict the scan queue merges, with the
// engine's name, and what a later query finds. A record for telemetry only convicts nothing.
TEST_F(RvnBindingIntegration, AnEngineConvictionIsTheAnswerToItsUpdate) {
    auto manager = halvo::ComponentManager::Instance();
    auto component = halvo::get_typed_component<halvo::RvnInterface>(halvo::kRvnComponentName, *manager);
    ASSERT_NE(component, nullptr);
    component->InitRvn();
    auto* api = dynamic_cast<halvo::RvnComponent*>(component.get())->get_rvn_api();
    const struct {
        const char* name;
        std::uint32_t engine_reputation;
        bool telemetry_only;
        std::uint32_t answer;
    } cases[] = {
        {"known dirty", 1, false, 1},
        {"probably dirty", 15, false, 15},
        {"telemetry only", 1, true, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name;
        halvo::testing::write_file(file, std::string("convicted by the engine: ") + c.name);
        halvo::ScanResult result;
        result.set(halvo::scanner_type::RiRiduda);
        result.engine.name = u"Halvo.Test.Detection";
        result.engine.info[7] = c.engine_reputation;  // the engine gives no confidence (0)
        result.reputation = c.engine_reputation;
        auto event = file_event(file);
        if (c.telemetry_only) event->SetDeepDetection();
        LogLines log;
        ASSERT_TRUE(component->UpdateReputationWithList(event, result)) << log.text();
        EXPECT_EQ(event->GetFinalReputationValue(), c.answer) << log.text();
        EXPECT_EQ(result.reputation, c.answer);
        if (c.answer != 50) {
            EXPECT_EQ(result.detection_name, u"Halvo.Test.Detection");
        }
        halvo::rvn_result_ref later;
        EXPECT_EQ(api->GetReputation(file_event(file), 0, later), 0u);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->reputation, c.answer);
    }
    component->Shutdown();
}

// A reputation the service forces while the file's evaluation runs is what that evaluation
// ends with: the scanners' answers that follow and the finalisation keep it, and the cache
// answers it afterwards.
TEST_F(RvnBindingIntegration, AForcedReputationHoldsAgainstARunningEvaluation) {
    auto manager = halvo::ComponentManager::Instance();
    auto component = halvo::get_typed_component<halvo::RvnInterface>(halvo::kRvnComponentName, *manager);
    ASSERT_NE(component, nullptr);
    component->InitRvn();
    const fs::path file = folder / "forced";
    halvo::testing::write_file(file, halvo::testing::read_file("/bin/true") + "forced by the service");
    auto event = file_event(file);
    LogLines log;

    // The query without the cloud starts the file's evaluation: nothing knows it.
    halvo::ScanResult first;
    component->ScanFileNoCloud(event, first);
    EXPECT_EQ(first.reputation, 50u) << log.text();
    const std::uint32_t forced = 85;
    ASSERT_TRUE(component->SetReputationInRvnCache(event, &forced)) << log.text();
    EXPECT_EQ(log.count_at(3, u"updating target reputation for file in Rvn cache"), 1u) << log.text();
    // The engine's clean answer reaches the running evaluation, which then finishes.
    halvo::ScanResult engine;
    engine.set(halvo::scanner_type::RiRiduda);
    engine.reputation = 50;
    ASSERT_TRUE(component->UpdateReputationWithList(event, engine)) << log.text();
    EXPECT_EQ(engine.reputation, forced) << log.text();
    component->finalize_reputation(event);

    halvo::ScanResult cached;
    component->ScanFileCacheOnly(file_event(file), cached);
    EXPECT_EQ(cached.reputation, forced) << log.text();
    EXPECT_TRUE(cached.final);
    component->Shutdown();
}

TEST_F(RvnBindingIntegration, QueriesDuringRefreshesAndShutdownAnswerOrRefuseAtOnce) {
    halvo::RvnApi api;
    ASSERT_EQ(api.InitializeLoad(), 0u);
    ASSERT_TRUE(api.Initialize(halvo::make_reputation_observer()));
    const fs::path file = folder / "program";
    fs::copy_file("/bin/true", file);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                auto event = file_event(file);
                halvo::rvn_result_ref answer;
                const std::uint32_t rc = api.GetReputation(event, halvo::rvn_query::cache_only, answer);
                (rc == 0 ? answered : rc == halvo::kRvnNotReady ? refused : other)++;
                api.forward_system_event(*event);
                api.finalize_reputation(event);
                api.update_online_status(true);
            }
        });
    // Two refreshes at once, as a content update and the safety-framework event can.
    std::thread refresh_a([&] { for (int i = 0; i < 3; ++i) handlers.at(u"ContentUpdatedMessage")(u"a"); });
    std::thread refresh_b([&] { for (int i = 0; i < 3; ++i) api.update_rvn_config(u"trv3 state event"); });
    refresh_a.join();
    refresh_b.join();
    ASSERT_TRUE(halvo::testing::eventually([&] { return answered.load() > 0; }));
    api.Shutdown();
    const int before = refused.load();
    ASSERT_TRUE(halvo::testing::eventually([&] { return refused.load() > before; }));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(other.load(), 0);
}

// The quick exit in a child process (this binary again, under the parent's root): the
// exit handler saves the reputation cache, unless Shutdown released the provider first.
bool child_mode(const std::string& mode) { return env("HALVO_RVN_EXIT_CHILD") == mode; }

class RvnQuickExitChild : public RvnBindingIntegration {
protected:
    void SetUp() override {
        if (!*env("HALVO_RVN_EXIT_CHILD")) GTEST_SKIP() << "run by RvnQuickExitIntegration";
        halvo::testing::set_env("HALVO_ROOT", env("HALVO_RVN_EXIT_ROOT"));
        RvnBindingIntegration::SetUp();
    }
};

TEST_F(RvnQuickExitChild, Run) {
    if (child_mode("restarted")) {  // a binding before this one, shut down
        halvo::RvnApi first;
        ASSERT_EQ(first.InitializeLoad(), 0u);
        ASSERT_TRUE(first.Initialize(halvo::make_reputation_observer()));
        first.Shutdown();
    }
    static halvo::RvnApi* api = new halvo::RvnApi;  // the exit path runs no destructor
    ASSERT_EQ(api->InitializeLoad(), 0u);
    ASSERT_TRUE(api->Initialize(halvo::make_reputation_observer()));
    const fs::path cache = fs::path(env("HALVO_RVN_EXIT_ROOT")) / "var/lib/halvo/Tarvex/Rvn/RvnVePaths.tmp";
    if (child_mode("shutdown")) {
        api->Shutdown();
        fs::remove(cache);  // the provider's own teardown saves it
    }
    fs::remove(cache);
    halvo::terminate_with_exit_handlers(7);
}

class RvnQuickExitIntegration : public ::testing::Test {
protected:
    bool cache_after(const char* mode) {
        halvo::testing::ChildProcess::Options options;
        options.env = {{"HALVO_RVN_EXIT_CHILD", mode}, {"HALVO_RVN_EXIT_ROOT", env("HALVO_ROOT")}};
        halvo::testing::ChildProcess child(
            {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RvnQuickExitChild.Run"}, options);
        const auto r = child.wait(std::chrono::seconds(120));
        EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
        return fs::exists(fs::path(env("HALVO_ROOT")) / "var/lib/halvo/Tarvex/Rvn/RvnVePaths.tmp");
    }
};

TEST_F(RvnQuickExitIntegration, TheExitHandlerSavesTheCacheOnlyWhileTheProviderIsHeld) {
    const fs::path cache = fs::path(env("HALVO_ROOT")) / "var/lib/halvo/Tarvex/Rvn/RvnVePaths.tmp";
    EXPECT_TRUE(cache_after("running"));
    fs::remove(cache);
    EXPECT_FALSE(cache_after("shutdown"));
    // The provider of a binding started after another's shutdown is the one saved.
    EXPECT_TRUE(cache_after("restarted"));
}

}  // namespace
