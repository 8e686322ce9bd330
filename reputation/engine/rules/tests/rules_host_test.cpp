// The rules host over the signed test rules libraries: loading (verified only), the
// callbacks the content gets, a whole event's rules, and reloads while rules run.
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/loader/loader.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "testing/testing.h"

namespace {

using namespace Rvn;
using namespace rules_test;
namespace fs = std::filesystem;

template <class Fn>
Fn hook(HMODULE module, const char* name) {
    auto fn = reinterpret_cast<Fn>(GetProcAddress(module, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
}
using RunsFn = std::uint32_t (*)(std::uint32_t);
using CallsFn = std::uint32_t (*)(std::uint32_t);

class RulesHost : public ::testing::Test {
protected:
    std::uint32_t initialize(const fs::path& library, std::uint32_t product = 16037) {
        return manager.Initialize(wide(library), product, 214, FivePartVersion{{2, 1, 4, 0, 0}}, FivePartVersion{},
                                  source);
    }
    std::uint32_t execute(std::uint32_t event, IRvnBaseObject& target, RuleNumberSet disabled = {},
                          RuleNumberSet forced_on = {}, RuleNumberSet evaluation = {}) {
        record = RuleRunRecord{};
        record.event_id = event;
        return manager.ExecuteRules(record, event, nullptr, &target, std::move(disabled), std::move(forced_on),
                                    std::move(evaluation), records);
    }
    std::uint32_t runs(std::uint32_t id) { return hook<RunsFn>(manager.content_module(), "TestRulesRuns")(id); }

    TraceLines lines;
    std::shared_ptr<DataSource> source = std::make_shared<DataSource>();
    RvnEventManager manager;
    RuleRunRecord record{};
    std::vector<BetaRuleRecord> records;
};

TEST_F(RulesHost, LoadsTheContentThroughEitherInterface) {
    struct Case {
        fs::path library;
        std::uint32_t initialize2_calls, initialize_calls;
    };
    for (const Case& c : {Case{kContent, 1, 1}, Case{kContentV1, 0, 1}}) {
        // The counters of the library as loaded by the test itself, before and after.
        HMODULE own = LoadLibraryExW(wide(c.library).c_str(), nullptr, 0);
        ASSERT_NE(own, nullptr);
        auto calls = hook<CallsFn>(own, "TestRulesInitialiseCalls");
        const std::uint32_t before2 = calls(2), before1 = calls(1);
        ASSERT_EQ(initialize(c.library), 0u) << c.library;
        ASSERT_TRUE(manager.content_loaded());
        EXPECT_EQ(calls(2) - before2, c.initialize2_calls) << c.library;
        EXPECT_EQ(calls(1) - before1, c.initialize_calls) << c.library;
        manager.ReloadContent(u"");
        FreeLibrary(own);
    }
    // The loaded file's own version: 3.1.4.15, four 16-bit parts.
    ASSERT_EQ(initialize(kContent), 0u);
    EXPECT_EQ(manager.GetContentVersion(), 3u | 1ull << 16 | 4ull << 32 | 15ull << 48);
    ASSERT_EQ(manager.ReloadContent(wide(kContentV1)), 0u);  // no version resource
    EXPECT_EQ(manager.GetContentVersion(), 0u);

    // A path that does not exist: no content afterwards, and no rule runs.
    EXPECT_EQ(manager.ReloadContent(wide(kFixtures / "libMissing.so")), 0u);
    EXPECT_FALSE(manager.content_loaded());
    RvnUrlObject target(u"http://example.test/");
    EXPECT_NE(execute(RVN_EVENT_LOAD_LIBRARY_PRE, target), 0u);
    EXPECT_EQ(record.rule_id, 0u);
}

TEST_F(RulesHost, AFailingInitialize2UnloadsWithoutTryingTheFirstInterface) {
    // The test's own reference keeps the library's counters readable after the host lets go.
    HMODULE own = LoadLibraryExW(wide(kContent).c_str(), nullptr, 0);
    ASSERT_NE(own, nullptr);
    auto calls = hook<CallsFn>(own, "TestRulesInitialiseCalls");
    const std::uint32_t before2 = calls(2), before1 = calls(1);
    EXPECT_EQ(initialize(kContent, 0xBAD1), 5u);
    EXPECT_FALSE(manager.content_loaded());
    EXPECT_EQ(calls(2), before2 + 1);
    EXPECT_EQ(calls(1), before1);
    EXPECT_EQ(lines.count("Content initialise interface failed", 2), 1);
    FreeLibrary(own);
}

// The content comes by download: only a library signed by the build's root loads, and a
// relative name is taken from this module's folder, never from the current one.
TEST_F(RulesHost, OnlyVerifiedContentLoadsAndNeverFromTheCurrentFolder) {
    halvo::testing::TempDir folder;
    const fs::path copy = folder.path() / "libRulesContentFixture.so";
    fs::copy_file(kContent, copy);
    for (const char* signature : {"", ".other-sig"}) {
        fs::remove(fs::path(copy) += ".sig");
        if (*signature) fs::copy_file(fs::path(kContent) += signature, fs::path(copy) += ".sig");
        EXPECT_EQ(initialize(copy), 5u) << "signature " << signature;
        EXPECT_FALSE(manager.content_loaded());
    }
    fs::copy_file(fs::path(kContent) += ".sig", fs::path(copy) += ".sig", fs::copy_options::overwrite_existing);
    ASSERT_EQ(initialize(copy), 0u);

    const fs::path old = fs::current_path();
    fs::current_path(folder.path());
    const std::uint32_t relative = manager.ReloadContent(u"libRulesContentFixture.so");
    const bool loaded = manager.content_loaded();
    fs::current_path(old);
    EXPECT_EQ(relative, 0u);
    EXPECT_FALSE(loaded);
}

TEST_F(RulesHost, CallbacksForwardAndRefuseNullObjects) {
    ASSERT_EQ(initialize(kContent), 0u);
    RvnUrlObject target(u"http://example.test/");
    RvnItem item;
    item.id = RVN_ITEM_ID_FILE_SIGNED_BITS;
    EXPECT_EQ(manager.GetData(&record, nullptr, &item, 1), 1u);
    EXPECT_EQ(source->calls.load(), 0);
    EXPECT_EQ(manager.GetData(&record, &target, &item, 1), 0u);
    EXPECT_EQ(source->last_version.load(), manager.GetContentVersion());
    EXPECT_EQ(item.value.get_uint32(), 1u);
    source->answer = 4;
    EXPECT_EQ(manager.GetData(&record, &target, &item, 1), 4u);

    EXPECT_EQ(manager.SetReputation(nullptr, 5), 1u);
    EXPECT_EQ(manager.SetReputation(&target, 0x10000 + 30), 0u);  // the low 16 bits
    std::uint16_t reputation = 0;
    EXPECT_EQ(manager.GetReputation(nullptr, &reputation), 1u);
    EXPECT_EQ(manager.GetReputation(&target, &reputation), 0u);
    EXPECT_EQ(reputation, 30);

    std::uint32_t ids[2] = {};
    // Without a set of its own a rules host tells the library's, as every host of the
    // library does once the reputation scanner added its id.
    AddLibraryHostId(1);
    AddLibraryHostId(1);
    EXPECT_EQ(manager.GetHostIdCount(), LibraryHostIds().size());
    ASSERT_TRUE(LibraryHostIds().contains(1));
    std::vector<std::uint32_t> library(manager.GetHostIdCount());
    ASSERT_TRUE(manager.CopyHostIds(library.data(), static_cast<std::uint32_t>(library.size())));
    EXPECT_TRUE(std::find(library.begin(), library.end(), 1u) != library.end());
    manager.set_host_ids([] { return std::set<std::uint32_t>{7, 1}; });
    EXPECT_FALSE(manager.CopyHostIds(ids, 1));
    EXPECT_FALSE(manager.CopyHostIds(nullptr, 2));
    ASSERT_TRUE(manager.CopyHostIds(ids, 2));
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 7u);
    EXPECT_EQ(manager.HostVersion()->parts[0], 2u);

    // Logging: level 0 verbose ... anything above 2 error; at most 2047 characters.
    const std::pair<std::uint32_t, int> levels[] = {{0, 5}, {1, 4}, {2, 3}, {3, 2}, {9, 2}};
    for (auto [level, trace_level] : levels) {
        const auto args = host::text::make_format_args(level);
        manager.LogRule(level, u"rule line %u", args.data(), args.size());
        EXPECT_EQ(lines.count("rule line " + std::to_string(level), trace_level), 1) << level;
    }
    const std::u16string long_text(3000, u'x');
    const auto args = host::text::make_format_args(long_text.c_str());
    manager.Log(1, u"%s", args.data(), args.size());
    EXPECT_EQ(lines.count(std::string(2047, 'x')), 1);
    EXPECT_EQ(lines.count(std::string(2048, 'x')), 0);

    // A level the content has no rules for: nothing runs.
    manager.SetSecurityLevel(7);
    EXPECT_EQ(manager.GetSecurityLevel(), 7u);
    const std::uint32_t before = runs(0x10001);
    EXPECT_EQ(execute(RVN_EVENT_LOAD_LIBRARY_PRE, target), 0u);
    EXPECT_EQ(runs(0x10001), before);
}

// The event's list: the mandatory reader, a beta and an evaluated dry run, a rule that
// throws, one that is off, the final 85, and one after it that never runs.
TEST_F(RulesHost, RunsAnEventsRulesToTheFirstRealVerdict) {
    ASSERT_EQ(initialize(kContent), 0u);
    RvnUrlObject target(u"http://example.test/");
    // The library may stay mapped between tests: its counters are read as differences.
    std::map<std::uint32_t, std::uint32_t> before;
    for (std::uint32_t id : {0x10001u, 0x10004u, 0x10007u}) before[id] = runs(id);
    EXPECT_EQ(execute(RVN_EVENT_LOAD_LIBRARY_PRE, target, {1} /* mandatory: runs anyway */), 0u);
    EXPECT_EQ(runs(0x10001), before[0x10001] + 1);
    EXPECT_EQ(source->calls.load(), 5);                   // each attribute asked for once
    EXPECT_EQ(runs(0x10004), before[0x10004]);            // off
    EXPECT_EQ(runs(0x10007), before[0x10007]);            // after the verdict
    EXPECT_EQ(record.rule_id, 0x10006u);
    EXPECT_EQ(record.result_flags, static_cast<std::uint32_t>(RepIsFinal));
    EXPECT_EQ(target.GetReputation(), 85);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].rule_id, 0x10002u);
    EXPECT_EQ(records[0].reputation, 15);
    EXPECT_EQ(records[0].beta, 1);
    EXPECT_EQ(records[1].rule_id, 0x10005u);
    EXPECT_EQ(records[1].beta, 0);
    EXPECT_EQ(lines.count("Invalid type conversion", 2), 1);
    EXPECT_EQ(lines.count("decided by rule 6 revision 1", 4), 1);

    // Without the real verdicts, and the throwing rule run dry: the target stays without
    // reputation.
    RvnUrlObject untouched(u"http://example.test/untouched");
    records.clear();
    EXPECT_EQ(execute(RVN_EVENT_LOAD_LIBRARY_PRE, untouched, {6, 7}, {}, {3}), 0u);
    EXPECT_EQ(untouched.GetReputation(), 0);
    EXPECT_EQ(record.rule_id, 0u);
    EXPECT_EQ(records.size(), 2u);
    RvnItem mark;
    mark.id = RVN_ITEM_ID_DRY_RUN_MATCH;
    ASSERT_EQ(untouched.GetAttribute(mark), kObjectDone);
    EXPECT_EQ(mark.value.get_uint32(), 1u);
}

// Reloads wait for the running rules: a rule never runs while its content is shut down or
// gone (ThreadSanitizer sees the rest).
TEST_F(RulesHost, ReloadWaitsForRunningRules) {
    ASSERT_EQ(initialize(kContent), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> executed{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t)
        runners.emplace_back([&] {
            RvnUrlObject target(u"http://example.test/");
            RuleRunRecord own{};
            std::vector<BetaRuleRecord> none;
            while (!stop.load()) {
                if (manager.ExecuteRules(own, RVN_EVENT_LOAD_LIBRARY_POST, nullptr, &target, {}, {}, {}, none) == 0)
                    executed.fetch_add(1);
            }
        });
    bool ran = true;
    for (int i = 0; i < 40 && ran; ++i) {
        // Each reload waits until rules have run on the content it replaces.
        const int seen = executed.load();
        ran = halvo::testing::eventually([&] { return executed.load() >= seen + 4; }, std::chrono::seconds(30),
                                         std::chrono::milliseconds(1));
        manager.ReloadContent(wide(kContent));
    }
    stop.store(true);
    for (auto& t : runners) t.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(lines.count("content not initialised"), 0);
    EXPECT_TRUE(manager.content_loaded());
}

}  // namespace
