// The shipped content's rules of one event through the rules host and the real data
// provider host: a library load (every rule of the event, on a realistic bag of profile
// features and cloud answers that no rule convicts) and a new process's command-line rules
// on 32,767-unit lines; one and four threads. Anchor: the same events with every rule that
// a host may disable disabled.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "rules/suspicious/tests/provider_double.h"
#include "testing/testing.h"

namespace {

using namespace Rvn;

// Every object in both benchmarks, on every thread, carries this one identity, so the feature bag
// is tied to a target by its address and not by this value.
constexpr QPID kQpid{77, 0, 1234};

// Member order matters: the manager is declared last of the objects, so it is destroyed before the
// provider and the provider host it was initialised with, and the root outlives them all.
struct Env {
    halvo::testing::PrivateRoot root;
    std::shared_ptr<CRvnDataProviderHost> providers = std::make_shared<CRvnDataProviderHost>();
    suspicious_test::ProviderDouble provider;
    RvnEventManager manager;
    bool loaded = false;

    Env() {
        // Registration comes first because the host is handed to Initialize next; if it fails, the
        // && skips Initialize and loaded stays false, which both benchmarks check before running.
        provider.register_with(*providers);
        loaded = provider.registered &&
                 manager.Initialize(rules_test::wide(RULES_CONTENT), 1, 214, FivePartVersion{{2, 1, 4, 1590, 1}},
                                    FivePartVersion{}, providers) == 0;
    }
};

Env& env() {
    // The static is built once by whichever thread arrives first while the others wait, so the
    // content loads once and all threads and both benchmarks share one manager.
    static Env e;
    return e;
}

// Fills in 1 to 1023 without asking the content which rules exist; a rule numbered 1024 or higher
// would stay enabled in the anchor runs.
RuleNumberSet every_number() {
    RuleNumberSet all;
    for (std::uint32_t n = 1; n < 1024; ++n) all.insert(n);
    return all;
}

// A 100-day-old signed library of ordinary traits, as the profiler and the services
// report one.
std::map<std::uint32_t, std::uint64_t> ordinary_bag() {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Turns Unix seconds into 100-nanosecond ticks since 1601. With now = 1,700,000,000, less
    // 8,640,000 for 100 days, plus 11,644,473,600, the sum 13,335,833,600 becomes
    // 133,358,336,000,000,000 ticks, which fits 64 bits.
    const std::uint64_t created = (now - 100 * 86400 + 11644473600ull) * 10000000ull;
    // Two time units are mixed here: the create and PE times are in ticks, while the first-seen
    // value stays in Unix seconds.
    return {{RVN_ITEM_ID_ZTK_NETWORK_STATUS, 1}, {RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x1002},
            {RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, 0x40}, {RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, 0x44},
            {RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, 1}, {RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, 0x20},
            {RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, 240000}, {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, 0x1},
            {RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK, 0}, {RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS, 1},
            {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, 5},
            {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS, 180},
            {RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE, 0},
            {RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE, 0}, {RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, created},
            {RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, created}, {RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE, 0},
            {RVN_ITEM_ID_CXQ_FILE_REPUTATION, 70}, {RVN_ITEM_ID_VRD_REPUTATION, 70},
            {RVN_ITEM_ID_NWQ_FILE_REPUTATION, 70}, {RVN_ITEM_ID_KTN_FILE_REPUTATION, 85},
            {RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE, 1}, {RVN_ITEM_ID_ZTK_REPUTATION, 85},
            {RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED, 0}, {RVN_ITEM_ID_ENTERPRISE_SIZE, 500},
            {RVN_ITEM_ID_ZTK_PREVALENCE, 120}, {RVN_ITEM_ID_FILE_SIGNED_BITS, 1},
            {RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, 70}, {RVN_ITEM_ID_PARENT_LOCAL_REPUTATION, 85},
            {RVN_ITEM_ID_PARENT_IS_INTERNET_FACING_PROCESS, 0}, {RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, now - 100 * 86400},
            {RVN_ITEM_ID_FILE_PREVALANCE_PPREV, 90000}};
}

// Arg 0: every rule; 1: every rule a host may disable disabled.
void BM_LibraryLoadEvent(benchmark::State& state) {
    Env& e = env();
    if (!e.loaded) {
        state.SkipWithError("the content did not load");
        return;
    }
    const RuleNumberSet disabled = state.range(0) ? every_number() : RuleNumberSet{};
    const auto bag = ordinary_bag();
    std::vector<BetaRuleRecord> records;
    for (auto _ : state) {
        // A new target per iteration keeps results stored on one object out of the next run.
        // Building it and setting and erasing its bag are timed too, equally in the anchor.
        RvnFileObject target(u"D:\\PROGRAM FILES\\VENDOR\\LIB.DLL", nullptr, 0, kQpid);
        e.provider.set(&target, bag);
        RuleRunRecord record{};
        record.event_id = RVN_EVENT_LOAD_LIBRARY_PRE;
        e.manager.ExecuteRules(record, RVN_EVENT_LOAD_LIBRARY_PRE, nullptr, &target, disabled, {}, {}, records);
        records.clear();
        // Must run before target goes out of scope: the next iteration's object can reuse the same
        // stack address and would meet a stale entry.
        e.provider.erase(&target);
    }
    state.SetItemsProcessed(state.iterations());  // events per second
}
BENCHMARK(BM_LibraryLoadEvent)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// Args: line shape (0 words, 1 one letter), every rule (0) or every rule a host may disable
// disabled (1).
void BM_CommandLineEvent(benchmark::State& state) {
    Env& e = env();
    if (!e.loaded) {
        state.SkipWithError("the content did not load");
        return;
    }
    const std::u16string unit = state.range(0) ? u"a" : u"word -switch D:\\FOLDER\\FILE.TXT ";
    std::u16string line;
    while (line.size() < 32766) line += unit;
    // The loop can overshoot: the 32-unit phrase is added 1024 times, giving 32,768, and the cut
    // drops the last two units. With the terminator the line takes 32,767 units.
    line.resize(32766);
    const RuleNumberSet disabled = state.range(1) ? every_number() : RuleNumberSet{};
    std::vector<BetaRuleRecord> records;
    for (auto _ : state) {
        auto image = std::make_unique<RvnFileObject>(u"D:\\WINDOWS\\SYSTEM32\\RUNDLL32.EXE", nullptr, 0, kQpid);
        RvnProcessObject target(kQpid, kQpid, std::move(image), nullptr, nullptr, 0);
        auto parent_image = std::make_unique<RvnFileObject>(u"D:\\WINDOWS\\SYSTEM32\\CMD.EXE", nullptr, 0, kQpid);
        RvnProcessObject actor(kQpid, kQpid, std::move(parent_image), nullptr, nullptr, 0);
        // Only the parent gets a reputation; the new process starts without one set here.
        actor.SetReputation(70);
        RvnItem item;
        item.id = RVN_ITEM_ID_PROCESS_COMMAND_LINE;
        item.value.set_wstring(line.c_str());
        // The command line has to be on the target before ExecuteRules, since it is what these
        // rules read.
        target.SetAttribute(item);
        RuleRunRecord record{};
        record.event_id = RVN_EVENT_CREATE_PROCESS_POST;
        e.manager.ExecuteRules(record, RVN_EVENT_CREATE_PROCESS_POST, &actor, &target, disabled, {}, {}, records);
        records.clear();
    }
    state.SetItemsProcessed(state.iterations());
}
// Four argument pairs at two thread counts make eight runs, with rates taken from wall-clock time.
BENCHMARK(BM_CommandLineEvent)->ArgsProduct({{0, 1}, {0, 1}})->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
