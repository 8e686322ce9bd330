// The reputation scanner with the real profiler, the test rules content and a provider
// of the test's: scans from many threads, undecided and unreadable targets, process
// creations, Profile and Evaluate, result lists, initialisation and its refusals,
// re-initialisation while scanning, teardown while the provider calls the profiler back,
// and the shipped library's factory.
#include <chrono>
#include <future>
#include <thread>

#include "reputation/engine/io/io_managers.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/server/scanner/tests/scanner_fixture.h"

namespace ztk_test {
namespace {

using Ztk::Client::ZtkScanner;

std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::uint64_t bag_u64(Rvn::IAttributeBag* bag, std::uint32_t id) {
    Rvn::IAttribute* a = bag ? bag->FindAttribute(id >> 8) : nullptr;
    return a && !a->IsEmpty() ? (a->GetType() == Rvn::ATTR_TYPE_UINT32 ? a->GetUInt32() : a->GetUInt64()) : ~0ull;
}

TEST_F(ScannerTest, ScanExFromManyThreadsPutsTheVerdictFirst) {
    const fs::path sample = kSamples / "HALVOINSTALLTEST.EXE";
    provider().md5 = md5_of(sample);
    const std::string suffix = "!" + hex(provider().md5).substr(0, 12);
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);

    constexpr int kThreads = 8, kScans = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kScans; ++i) {
                Request r(sample);
                ZtkScanOptions o = options(0);
                IZtkScanner::ScannerResultList* list = nullptr;
                IZtkScanner::ProfilerResult* profile = nullptr;
                ASSERT_EQ(scanner->ScanEx(&r.record, &o, &list, &profile), 0u);
                ASSERT_EQ(list->count, 3u);
                const Rvn::ReputationUpdateRecord& verdict = *list->items[0];
                EXPECT_EQ(verdict.scanner_id, kZtkScannerId);
                EXPECT_EQ(verdict.reputation, 20);
                EXPECT_EQ(narrow(verdict.malware_name), "Ztk/Suspect.28673" + suffix);
                EXPECT_STREQ(verdict.content_id, "28673");
                EXPECT_EQ(verdict.content_version.parts[0], 3);  // the content's 3.1.4.15
                EXPECT_EQ(verdict.content_version.parts[3], 15);
                // The evaluations in the order the rules ran: by state, then beta.
                EXPECT_EQ(list->items[1]->reputation, 30);
                EXPECT_EQ(list->items[1]->flags, 0x8u);
                EXPECT_EQ(narrow(list->items[1]->malware_name), "Ztk/Suspect.28674" + suffix);
                EXPECT_EQ(list->items[2]->reputation, 40);
                EXPECT_EQ(list->items[2]->flags, 0x100008u);
                ASSERT_NE(profile, nullptr);
                EXPECT_EQ(bag_u64(profile->bag, RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS), 3u);
                EXPECT_EQ(bag_u64(profile->bag, 0x2008A4), 28673u);
                list->Release();
                profile->Release();
            }
        });
    for (std::thread& t : threads) t.join();
    scanner->Release();

    // Each scan: the target seeded by path (flag 4), never the actor of a request of
    // kind 0; the target updated with the three records, the actor without records.
    std::lock_guard lock(provider().mutex);
    EXPECT_EQ(provider().computed.size(), std::size_t{kThreads * kScans});
    for (auto [kind, flag] : provider().computed) EXPECT_TRUE(kind == Rvn::kTargetPath && flag == 4);
    int target_updates = 0;
    for (const Sent& u : provider().updates) {
        if (u.kind == Rvn::kTargetPath) {
            ++target_updates;
            EXPECT_EQ(u.count, 3u);
            EXPECT_FALSE(u.evaluations_attribute);
        } else {
            EXPECT_EQ(u.kind, Rvn::kTargetQpid);
            EXPECT_EQ(u.count, 0u);
        }
    }
    EXPECT_EQ(target_updates, kThreads * kScans);
}

// A file that is no program: the profiler cannot run (the deciding rule sees no section
// count), so no rule decides; the evaluations still run. The options decide what the
// provider hears.
TEST_F(ScannerTest, UndecidedScanAndWhatTheProviderIsTold) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "notes.txt", "no program here");
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    HMODULE content = LoadLibraryExW(test_content().c_str(), nullptr, 0);
    ASSERT_NE(content, nullptr);
    auto misses = reinterpret_cast<std::uint32_t (*)()>(GetProcAddress(content, "ZtkRulesMisses"));
    ASSERT_NE(misses, nullptr);

    struct Case {
        std::uint32_t flags;
        std::size_t updates;  // target and actor
        std::uint64_t records;
    };
    for (const Case& c : {Case{0, 2, 1}, Case{kZtkNoUpdateRecords, 2, 0}, Case{kZtkNoProviderUpdate, 0, 0}}) {
        SCOPED_TRACE(c.flags);
        provider().updates.clear();
        const std::uint32_t missed = misses();
        Request r(dir / "notes.txt");
        ZtkScanOptions o = options(c.flags);
        IZtkScanner::ScannerResult* result = nullptr;
        IZtkScanner::EvalRule* evaluations = nullptr;
        ASSERT_EQ(scanner->Scan(&r.record, &o, &result, &evaluations), 0u);
        EXPECT_EQ(misses(), missed + 1);
        EXPECT_EQ(result->rule_id, 0u);
        EXPECT_EQ(result->reputation, 50u);
        EXPECT_STREQ(result->scanner_text, "");
        ASSERT_NE(evaluations, nullptr);
        ASSERT_NE(evaluations->next, nullptr);
        EXPECT_EQ(evaluations->reputation, 30u);
        EXPECT_EQ(evaluations->beta, 0);
        EXPECT_EQ(evaluations->next->reputation, 40u);
        EXPECT_EQ(evaluations->next->beta, 1);
        EXPECT_EQ(evaluations->next->next, nullptr);
        result->Release();
        evaluations->Release();  // the whole chain

        ASSERT_EQ(provider().updates.size(), c.updates);
        if (c.updates) {
            const Sent& target = provider().updates[0];
            EXPECT_EQ(target.kind, Rvn::kTargetPath);
            EXPECT_EQ(target.count, c.records);
            EXPECT_TRUE(target.evaluations_attribute);
            if (c.records) {
                EXPECT_EQ(target.reputations[0], 50u);
                EXPECT_EQ(target.names[0], u"");
                EXPECT_EQ(target.rule_ids[0], "0");
            }
        }
    }
    scanner->Release();
    FreeLibrary(content);
}

// A process being created (sensor event, process object, launched): both sides are
// seeded by process key, the creation's rules run, and the file feature the rule asks of
// the process is profiled on its image.
// The event model reaches the scanner through the pointer it stored with the back-office
// services: its evaluation of an event's record answers the scan's list and the target's
// attributes, and keeps no reference of the scanner.
TEST_F(ScannerTest, EventModelEvaluatesThroughTheStoredPointer) {
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    void* stored = provider().services.stored.load();
    ASSERT_NE(stored, nullptr);
    Request r(kSamples / "HALVOINSTALLTEST.EXE");
    EventRecordCopy copy;
    EventRecordCopy::from_event_record(copy, r.record);
    const NReputation::EventDataStore store(std::move(copy), NReputation::ProviderRef());
    {
        NReputation::ZtkScannerAnswer answer;
        static_cast<NReputation::IZtkScannerEvaluation*>(stored)->EvaluateEvent(answer, store, Rvn::Target{});
        EXPECT_EQ(answer.code, 0u);
        EXPECT_GE(answer.results.size(), 1u);
        if (!answer.results.empty()) EXPECT_EQ(answer.results[0]->reputation, 20);
        EXPECT_NE(answer.first_bag, nullptr);
    }
    scanner->Release();
    EXPECT_EQ(provider().services.stored.load(), nullptr);  // that was the last reference
}

TEST_F(ScannerTest, ProcessCreationIsJudgedOnItsImage) {
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    Request r(kSamples / "HALVOINSTALLTEST.EXE", 1, 4);
    r.record.operation = 0x1;
    r.record.target_pid = static_cast<std::uint32_t>(getpid());
    const std::u16string image = system_path(halvo::testing::test_binary_dir() / "rvn_ztk_scanner_tests");
    r.record.first_text = image.c_str();
    ZtkScanOptions o = options(0);
    IZtkScanner::ScannerResultList* list = nullptr;
    IZtkScanner::ProfilerResult* profile = nullptr;
    ASSERT_EQ(scanner->ScanEx(&r.record, &o, &list, &profile), 0u);
    ASSERT_EQ(list->count, 1u);  // the creation's list has the deciding rule only
    EXPECT_EQ(list->items[0]->reputation, 20);
    EXPECT_EQ(narrow(list->items[0]->malware_name), "Ztk/Suspect.28673");  // no MD5 was seeded
    EXPECT_EQ(bag_u64(profile->bag, 0x2008A4), 28673u);
    list->Release();
    profile->Release();
    scanner->Release();
    std::lock_guard lock(provider().mutex);
    ASSERT_EQ(provider().computed.size(), 2u);
    for (auto [kind, flag] : provider().computed) EXPECT_TRUE(kind == Rvn::kTargetQpid && flag == 0);
    ASSERT_EQ(provider().updates.size(), 2u);
    EXPECT_EQ(provider().updates[0].kind, Rvn::kTargetQpid);
    EXPECT_EQ(provider().updates[0].count, 1u);
}

// A file that cannot be read and stays at 50: the provider hears nothing of the target
// (the actor still gets its update), and ScanWithAttributes hands out no list.
TEST_F(ScannerTest, UnreadableUndecidedFileIsNotReported) {
    halvo::testing::TempDir dir;
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    provider().seeded = 50;
    Request r(dir / "gone.exe");
    ZtkScanOptions o = options(0);
    IZtkScanner::ScannerResult* result = nullptr;
    ASSERT_EQ(scanner->Scan(&r.record, &o, &result, nullptr), 0u);
    EXPECT_EQ(result->reputation, 50u);
    result->Release();
    {
        std::lock_guard lock(provider().mutex);
        ASSERT_EQ(provider().updates.size(), 1u);
        EXPECT_EQ(provider().updates[0].kind, Rvn::kTargetQpid);
    }

    EventRecordCopy copy;
    EventRecordCopy::from_event_record(copy, r.record);
    ZtkScanner::Outcome out = static_cast<ZtkScanner*>(scanner)->ScanWithAttributes(copy, o);
    EXPECT_EQ(out.status, 0u);
    EXPECT_EQ(out.list, nullptr);
    EXPECT_EQ(out.second_list, nullptr);
    EXPECT_EQ(out.actor_bag, nullptr);  // an on-demand request has no actor bag
    ASSERT_NE(out.target_bag, nullptr);
    out.target_bag->Release();
    scanner->Release();
}

// Profile runs the profiler alone; Evaluate runs the rules on what the caller gives
// (no seeding, no scan context: a profiler feature the rules ask for is missing unless
// the caller's bag holds it). Neither asks the provider for a reputation.
TEST_F(ScannerTest, ProfileAndEvaluateUseNothingButTheirInputs) {
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    Request r(kSamples / "HALVOINSTALLTEST.EXE");
    ZtkScanOptions o = options(0);
    IZtkScanner::ProfilerResult* profile = nullptr;
    ASSERT_EQ(scanner->Profile(&r.record, &o, &profile), 0u);
    EXPECT_EQ(bag_u64(profile->bag, RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS), 3u);
    EXPECT_EQ(bag_u64(profile->bag, 0x2008A4), ~0ull);  // no rule ran
    profile->Release();
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "notes.txt", "no program here");
    Request text(dir / "notes.txt");
    EXPECT_EQ(scanner->Profile(&text.record, &o, &profile), kZtkNotPortableExecutable);

    Rvn::RvnItem sections;
    sections.id = RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS;
    sections.value.set_uint64(3);
    Rvn::IAttributeBag* given = Rvn::AttributeBagComplexWrapper::create_from_items(&sections, 1);
    for (Rvn::IAttributeBag* bag : {static_cast<Rvn::IAttributeBag*>(nullptr), given}) {
        SCOPED_TRACE(bag ? "with the feature given" : "without it");
        o.target_bag = bag;
        IZtkScanner::ScannerResult* result = nullptr;
        IZtkScanner::EvalRule* evaluations = nullptr;
        ASSERT_EQ(scanner->Evaluate(&r.record, &o, &result, &evaluations), 0u);
        EXPECT_EQ(result->reputation, bag ? 20u : 50u);
        EXPECT_EQ(result->rule_id, bag ? 28673u : 0u);
        result->Release();
        if (evaluations) evaluations->Release();
    }
    given->Release();
    scanner->Release();
    std::lock_guard lock(provider().mutex);
    EXPECT_TRUE(provider().computed.empty());
    ASSERT_EQ(provider().updates.size(), 2u);  // each Evaluate: the target only
    for (const Sent& u : provider().updates) EXPECT_EQ(u.kind, Rvn::kTargetPath);
}

// Three evaluations: the list holds four items in run order, each evaluation named by its
// own rule; the chain and the list each free all their records.
TEST_F(ScannerTest, ResultListOfThreeEvaluations) {
    halvo::testing::TempDir dir;
    const std::u16string path = system_path(dir / "x.exe");
    Rvn::RvnFileObject target(path.c_str(), std::make_shared<Rvn::RvnIOManager>(), 0, Rvn::QPID{});
    Rvn::RvnItem md5;
    md5.id = RVN_ITEM_ID_FILE_MD5;
    const std::vector<std::uint8_t> digest(16, 0xAB);
    md5.value.set_payload(digest.data(), digest.size(), Rvn::ATTR_TYPE_BUFFER);
    target.SetAttribute(md5);

    const std::vector<Rvn::BetaRuleRecord> records = {{30, 7, 0}, {50, 8, 1}, {70, 9, 0}};
    IZtkScanner::EvalRule* chain = nullptr;
    Ztk::Client::build_evaluation_chain(records, &chain);
    ASSERT_NE(chain, nullptr);
    chain->Release();  // the whole chain

    Ztk::Client::build_evaluation_chain(records, &chain);
    IZtkScanner::ScannerResult* result = Ztk::Client::new_scan_result();
    result->rule_id = 5;
    result->reputation = 20;
    IZtkScanner::ScannerResultList* list = Ztk::Client::build_result_list(target, result, chain);
    ASSERT_EQ(list->count, 4u);
    const char* rule_ids[] = {"5", "7", "8", "9"};
    const std::uint32_t reputations[] = {20, 30, 50, 70};
    const char* names[] = {"", "Ztk/Suspect.7!abababababab", "", "Ztk/Trusted.9!abababababab"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(list->items[i]->content_id, rule_ids[i]);
        EXPECT_EQ(list->items[i]->reputation, reputations[i]);
        EXPECT_EQ(narrow(list->items[i]->malware_name), names[i]);
    }
    EXPECT_EQ(list->items[2]->flags, 0x100008u);
    list->Release();
}

TEST_F(ScannerTest, ArgumentsAndStatusRefuseScans) {
    IZtkScanner* fresh = make_scanner();
    ASSERT_NE(fresh, nullptr);
    const fs::path sample = kSamples / "HALVOINSTALLTEST.EXE";
    // Every operation, by name.
    auto run = [](IZtkScanner* s, int op, const ZtkScanRequest* r, const ZtkScanOptions* o) {
        IZtkScanner::ScannerResult* result = nullptr;
        IZtkScanner::ScannerResultList* list = nullptr;
        IZtkScanner::ProfilerResult* profile = nullptr;
        std::uint32_t code = 0;
        switch (op) {
            case 0: code = s->Scan(r, o, &result, nullptr); break;
            case 1: code = s->ScanEx(r, o, &list, nullptr); break;
            case 2: code = s->Profile(r, o, &profile); break;
            default: code = s->Evaluate(r, o, &result, nullptr); break;
        }
        EXPECT_TRUE(!result && !list && !profile);
        return code;
    };
    for (int op = 0; op < 4; ++op) {
        SCOPED_TRACE(op);
        Request short_request(sample);
        short_request.record.size = 95;
        ZtkScanOptions o = options();
        EXPECT_EQ(run(fresh, op, &short_request.record, &o), kZtkInvalidParameter);
        Request r(sample);
        ZtkScanOptions short_options = options();
        short_options.size = 48;
        EXPECT_EQ(run(fresh, op, &r.record, &short_options), kZtkInvalidParameter);
        Request no_path(sample);
        no_path.record.object_path = u"";
        EXPECT_EQ(run(fresh, op, &no_path.record, &o), kZtkInvalidParameter);
        EXPECT_EQ(run(fresh, op, &r.record, &o), kZtkNotInitialised);
    }
    // A process creation without its image path is refused while the objects are built.
    Request creation(sample, 1, 4);
    creation.record.object_path = nullptr;
    ZtkScanOptions o = options();
    EXPECT_EQ(run(fresh, 0, &creation.record, &o), kZtkNotPortableExecutable);

    EXPECT_EQ(fresh->GetInterface(201), nullptr);
    EXPECT_EQ(fresh->GetInterface(200), fresh);
    EXPECT_EQ(fresh->Release(), 1u);
    EXPECT_EQ(fresh->Release(), 0u);
}

// Each refusal of Initialize with its code; the code stays the status and answers scans
// and later Initialize calls.
TEST_F(ScannerTest, InitializeRefusals) {
    halvo::testing::TempDir unsigned_dir;
    fs::copy_file(kStage / "libRvnProfiler.so", unsigned_dir / "libRvnProfiler.so");
    for (const char* f : {"libRvnRts.so", "libRvnRts.so.sig"}) fs::copy_file(kStage / f, unsigned_dir / f);
    const std::u16string double_path = system_path(kFixtures.parent_path() / "profiler" / "libRvnProfilerDouble.so");
    HMODULE double_module = LoadLibraryExW(double_path.c_str(), nullptr, 0);
    ASSERT_NE(double_module, nullptr);
    auto set_mode = reinterpret_cast<void (*)(int)>(GetProcAddress(double_module, "RvnProfilerDoubleSet"));
    ASSERT_NE(set_mode, nullptr);
    struct Working {
        void (*set)(int);
        HMODULE module;
        ~Working() {
            set(0);
            FreeLibrary(module);
        }
    } working{set_mode, double_module};

    struct Case {
        const char* what;
        std::u16string profiler, content;
        int double_mode;
        bool no_data_host;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"no profiler path", u"", test_content(), 0, false, kZtkDependencyNotLoaded},
        {"an unsigned profiler", system_path(unsigned_dir / "libRvnProfiler.so"), test_content(), 0, false,
         kZtkDependencyNotLoaded},
        {"a library without the creator", test_content(), test_content(), 0, false, kZtkProfilerEntryMissing},
        {"no profiler made", double_path, test_content(), 1, false, kZtkProfilerNotCreated},
        {"feature lists refused", double_path, test_content(), 2, false, kZtkNoFeatureList},
        {"no features", double_path, test_content(), 3, false, kZtkCallFailed},
        {"no rules content", real_profiler(), u"C:\\nowhere\\libZtkRulesFixture.so", 0, false, kZtkCallFailed},
        {"no data provider host", real_profiler(), test_content(), 0, true, kZtkCallFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_mode(c.double_mode);
        provider().services.host = c.no_data_host ? nullptr : std::make_shared<Rvn::CRvnDataProviderHost>();
        IZtkScanner* scanner = make_scanner();
        ASSERT_NE(scanner, nullptr);
        Configuration config(c.profiler, c.content);
        EXPECT_EQ(scanner->Initialize(provider_object(), &config.record), c.code);
        EXPECT_EQ(scanner->Initialize(provider_object(), &config.record), c.code);
        Request r(kSamples / "HALVOINSTALLTEST.EXE");
        ZtkScanOptions o = options();
        IZtkScanner::ScannerResultList* list = nullptr;
        EXPECT_EQ(scanner->ScanEx(&r.record, &o, &list, nullptr), c.code);
        EXPECT_EQ(provider().services.stored.load(), nullptr);
        scanner->Release();
    }

    // Argument refusals leave the status alone; a provider that is none is recorded.
    provider().services.host = std::make_shared<Rvn::CRvnDataProviderHost>();
    Configuration config(real_profiler(), test_content());
    IZtkScanner* scanner = make_scanner();
    config.record.size = 80;
    EXPECT_EQ(scanner->Initialize(provider_object(), &config.record), kZtkInvalidParameter);
    config.record.size = sizeof(ZtkScanConfiguration);
    EXPECT_EQ(scanner->Initialize(nullptr, &config.record), kZtkInvalidParameter);
    EXPECT_EQ(scanner->Initialize(provider_object(), &config.record), 0u);
    EXPECT_EQ(provider().services.stored.load(), stored_form(scanner));
    // The content was told the library's host ids: the scanner's 1.
    HMODULE content = LoadLibraryExW(test_content().c_str(), nullptr, 0);
    auto host_ids = reinterpret_cast<std::uint32_t (*)(std::uint32_t*)>(GetProcAddress(content, "ZtkRulesHostIds"));
    ASSERT_NE(host_ids, nullptr);
    std::uint32_t first = 0;
    EXPECT_EQ(host_ids(&first), 1u);
    EXPECT_EQ(first, 1u);
    FreeLibrary(content);
    scanner->Release();
    EXPECT_EQ(provider().services.stored.load(), nullptr);

    scanner = make_scanner();
    Rvn::IAttributeBag* not_a_provider = Rvn::AttributeBagComplexWrapper::create();
    EXPECT_EQ(scanner->Initialize(not_a_provider, &config.record), kZtkInvalidParameter);
    EXPECT_EQ(scanner->Initialize(provider_object(), &config.record), kZtkInvalidParameter);
    not_a_provider->Release();
    scanner->Release();
}

// While Initialize loads again, scans and a second Initialize answer "in progress"; the
// first call's result decides. Each Initialize adds to the rule-id sets.
TEST_F(ScannerTest, ScansDuringReinitialisationAnswerInProgress) {
    const fs::path sample = kSamples / "HALVOINSTALLTEST.EXE";
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    std::promise<void> inside, go_on;
    std::shared_future<void> go = go_on.get_future().share();
    std::atomic<bool> once{true};
    provider().services.on_host_asked = [&] {
        if (once.exchange(false)) {
            inside.set_value();
            go.wait();
        }
    };
    Configuration config(real_profiler(), test_content());
    const std::uint32_t disabled[] = {28674};
    config.record.disabled = disabled;
    config.record.disabled_count = 1;
    std::uint32_t first = 1;
    std::thread reinit([&] { first = scanner->Initialize(provider_object(), &config.record); });
    inside.get_future().wait();
    Request r(sample);
    ZtkScanOptions o = options();
    IZtkScanner::ScannerResultList* list = nullptr;
    EXPECT_EQ(scanner->ScanEx(&r.record, &o, &list, nullptr), kZtkInitialising);
    EXPECT_EQ(scanner->Initialize(provider_object(), &config.record), kZtkInitialising);
    go_on.set_value();
    reinit.join();
    EXPECT_EQ(first, 0u);
    auto reputations = [&] {
        IZtkScanner::ScannerResultList* got = nullptr;
        std::vector<std::uint32_t> out;
        EXPECT_EQ(scanner->ScanEx(&r.record, &o, &got, nullptr), 0u);
        for (std::uint64_t i = 0; got && i < got->count; ++i) out.push_back(got->items[i]->reputation);
        if (got) got->Release();
        return out;
    };
    // The evaluated rule is disabled now.
    EXPECT_EQ(reputations(), (std::vector<std::uint32_t>{20, 40}));
    // The sets keep the ids of every call: the deciding rule forced into evaluation, the
    // evaluated rule still disabled.
    Configuration forcing(real_profiler(), test_content());
    const std::uint32_t evaluate[] = {28673};
    forcing.record.forced_evaluation = evaluate;
    forcing.record.forced_evaluation_count = 1;
    ASSERT_EQ(scanner->Initialize(provider_object(), &forcing.record), 0u);
    EXPECT_EQ(reputations(), (std::vector<std::uint32_t>{50, 40, 20}));
    provider().services.on_host_asked = nullptr;
    scanner->Release();
}

// Scans running while the scanner is initialised again: each answers in progress or a
// whole verdict, never a half-replaced scanner (ThreadSanitizer watches the fields a scan
// reads to its end, the provider updates included).
TEST_F(ScannerTest, ScansAcrossReinitialisationsSeeOneScannerOrTheOther) {
    const fs::path sample = kSamples / "HALVOINSTALLTEST.EXE";
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, refused{0}, other{0};
    std::vector<std::thread> scans;
    for (int t = 0; t < 3; ++t)
        scans.emplace_back([&] {
            Request r(sample);
            ZtkScanOptions o = options();
            while (!stop.load()) {
                IZtkScanner::ScannerResultList* list = nullptr;
                const std::uint32_t code = scanner->ScanEx(&r.record, &o, &list, nullptr);
                (code == 0 ? whole : code == kZtkInitialising ? refused : other)++;
                if (list) list->Release();
            }
        });
    Configuration config(real_profiler(), test_content());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(scanner->Initialize(provider_object(), &config.record), 0u);
    while (whole.load() < 3) std::this_thread::yield();
    stop = true;
    for (auto& t : scans) t.join();
    EXPECT_EQ(other.load(), 0);
    scanner->Release();
}

std::promise<void>* g_entered = nullptr;
std::shared_future<void>* g_teardown_waiting = nullptr;
std::promise<void>* g_teardown_signal = nullptr;
std::atomic<bool> g_teardown_signalled{false};

// The provider's own rules ask for a profiler feature of an object of no scan while the
// scanner goes away: the scanner waits until that callback has left.
TEST_F(ScannerTest, TeardownWaitsForTheProvidersCallback) {
    IZtkScanner* scanner = ready_scanner();
    ASSERT_NE(scanner, nullptr);
    std::promise<void> entered, teardown;
    std::shared_future<void> teardown_waiting = teardown.get_future().share();
    g_entered = &entered;
    g_teardown_signal = &teardown;
    g_teardown_waiting = &teardown_waiting;
    g_teardown_signalled = false;
    struct ResetHooks {
        ~ResetHooks() {
            ZtkScanner::callback_entered_hook = nullptr;
            ZtkScanner::teardown_waits_hook = nullptr;
        }
    } reset_hooks;
    ZtkScanner::callback_entered_hook = [] {
        g_entered->set_value();
        // With nobody waiting for it this would time out and go on into a freed scanner.
        g_teardown_waiting->wait_for(std::chrono::seconds(30));
    };
    ZtkScanner::teardown_waits_hook = [] {
        if (!g_teardown_signalled.exchange(true)) g_teardown_signal->set_value();
    };

    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "other.bin", "not in any scan");
    const std::u16string path = system_path(dir / "other.bin");
    Rvn::RvnFileObject object(path.c_str(), std::make_shared<Rvn::RvnIOManager>(), 0, Rvn::QPID{});
    std::uint32_t answer = 0;
    std::thread provider_rules([&] {
        Rvn::RvnItem item;
        item.id = RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS;
        answer = provider().services.host->CollectRequired(nullptr, &object, &item, 1);
    });
    entered.get_future().wait();
    std::thread release([&] { scanner->Release(); });
    release.join();
    provider_rules.join();
    EXPECT_EQ(answer, 6u);  // no scan context
}

// The provider library as shipped: its factory serves the scanner as type 2 at 200 only.
TEST_F(ScannerTest, TheShippedFactoryMakesScanners) {
    auto loaded = host::loader::load_library(kStage / "libRvnProvider.so");
    ASSERT_NE(loaded.module, nullptr) << loaded.error;
    auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(loaded.module, "CreateFactory"));
    ASSERT_NE(create, nullptr);
    Rvn::IFactory* factory = create();
    ASSERT_NE(factory, nullptr);
    void* object = nullptr;
    EXPECT_EQ(factory->CreateObject(Rvn::TypeId_ReputationScanner, 201, &object), Rvn::kRepInvalidParameter);
    ASSERT_EQ(factory->CreateObject(Rvn::TypeId_ReputationScanner, 200, &object), 0u);
    auto* scanner = static_cast<IZtkScanner*>(object);
    void* second = nullptr;
    ASSERT_EQ(factory->CreateObject(Rvn::TypeId_ReputationScanner, 200, &second), 0u);
    EXPECT_NE(second, object);
    static_cast<IZtkScanner*>(second)->Release();

    // Its own provider, not started: no data provider host for the profiler's features.
    void* provider = nullptr;
    ASSERT_EQ(factory->CreateObject(Rvn::TypeId_RvnProvider, Rvn::RvnProviderApiVersion_5, &provider), 0u);
    auto* counted = static_cast<Rvn::IReferenceCounted*>(static_cast<IRvnProvider_Internal*>(provider));
    Configuration config(real_profiler(), test_content());
    EXPECT_EQ(scanner->Initialize(factory, &config.record), kZtkInvalidParameter);
    EXPECT_EQ(scanner->Release(), 0u);
    ASSERT_EQ(factory->CreateObject(Rvn::TypeId_ReputationScanner, 200, &object), 0u);
    scanner = static_cast<IZtkScanner*>(object);
    EXPECT_EQ(scanner->Initialize(counted, &config.record), kZtkCallFailed);
    Request r(kSamples / "HALVOINSTALLTEST.EXE");
    ZtkScanOptions o = options();
    IZtkScanner::ScannerResultList* list = nullptr;
    EXPECT_EQ(scanner->ScanEx(&r.record, &o, &list, nullptr), kZtkCallFailed);
    scanner->Release();
    counted->Release();
    factory->Release();
}

}  // namespace
}  // namespace ztk_test
