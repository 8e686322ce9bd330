// The engine host's typed reputation queries and rule runs: the provider's targets decoded
// into the queries, before and after the start, without a reputation cache front.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "host/process/ntprocess.h"
#include "host/trust/system_path.h"
#include "host/win/time.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/update_record.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace engine_host_queries_test {

using Rvn::RvnEngineHost;
namespace fs = std::filesystem;

const fs::path kContent = fs::path(RVN_ENGINE_RULES_FIXTURES) / "libRulesContentFixture.so";

struct ReadyHost {
    std::unique_ptr<Rvn::ConfigurationRecords> saved = Rvn::configuration_store().copy_current();
    std::unique_ptr<RvnEngineHost> host;
    explicit ReadyHost(bool start = true, std::uint8_t content_signature = 0) {
        auto next = Rvn::configuration_store().copy_current();
        next->engine.rules_content_path = host::trust::system_path_from_linux(kContent).value();
        next->engine.client_version = u"2.5.0.17";
        next->engine.product_id = 16037;
        next->engine.content_signature = content_signature;
        Rvn::configuration_store().publish(std::move(next));
        host = std::make_unique<RvnEngineHost>(nullptr, nullptr, nullptr, nullptr);
        if (start) EXPECT_TRUE(host->start(nullptr, nullptr));
    }
    ~ReadyHost() {
        host.reset();
        Rvn::configuration_store().publish(std::move(saved));
    }
};

struct ResultHolder {
    RvnResultImpl* r = RvnResultImpl::create();
    ~ResultHolder() { r->Release(); }
};

Rvn::ProcessKey own_key() {
    FILETIME created{}, exit{}, kernel{}, user{};
    EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exit, &kernel, &user));
    return {static_cast<std::uint32_t>(GetCurrentProcessId()), 0, host::win::to_u64(created)};
}

std::unique_ptr<TargetEx> target_of(std::int32_t kind, const void* identifier) {
    auto t = std::make_unique<TargetEx>();
    t->kind = kind;
    t->identifier = reinterpret_cast<std::uintptr_t>(identifier);
    return t;
}

const std::uint8_t kSha1[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const std::uint8_t kAddress[24] = {2, 0, 0, 0, 10, 0, 0, 1};
const std::uint8_t kCertificate[96] = {7, 7, 7};

// Each typed query: 5 before the start; started, with no cache front, a query that
// forbids the server is a miss (11) with the reputation cleared.
TEST(EngineHostQueries, TypedQueriesWithoutACacheFront) {
    const Rvn::RvnHashRecord hash{1, kSha1};
    auto hash_target = target_of(Rvn::kTargetHash, &hash);
    auto ip_target = target_of(Rvn::kTargetIP, kAddress);
    auto cert_target = target_of(Rvn::kTargetCert, kCertificate);
    using Query = std::function<std::int32_t(RvnEngineHost&, RvnResultImpl&, bool server)>;
    const Query queries[] = {
        [&](RvnEngineHost& h, RvnResultImpl& r, bool s) { return h.query_hash(*hash_target, r, s, false); },
        [&](RvnEngineHost& h, RvnResultImpl& r, bool s) { return h.query_ip(*ip_target, r, s, false); },
        [&](RvnEngineHost& h, RvnResultImpl& r, bool s) { return h.query_certificate(*cert_target, r, s, false); },
    };
    {
        ReadyHost idle(false);
        for (const Query& q : queries) {
            ResultHolder result;
            EXPECT_EQ(q(*idle.host, *result.r, true), 5);
        }
        auto url = target_of(Rvn::kTargetUrl, u"http://example.test/");
        ResultHolder result;
        EXPECT_EQ(idle.host->query_url(*url, *result.r, false), 5);
        EXPECT_EQ(idle.host->query_content_signature(*url, *result.r, false), 5);
    }
    ReadyHost ready;
    for (const Query& q : queries) {
        ResultHolder result;
        result.r->reputation = 77;
        EXPECT_EQ(q(*ready.host, *result.r, false), 11);
        EXPECT_EQ(result.r->reputation, 0u);
    }
    // A missing record is a bad request, not a crash.
    auto empty_hash = target_of(Rvn::kTargetHash, nullptr);
    auto empty_cert = target_of(Rvn::kTargetCert, nullptr);
    ResultHolder result;
    EXPECT_EQ(ready.host->query_hash(*empty_hash, *result.r, true, false), 1);
    EXPECT_EQ(ready.host->query_certificate(*empty_cert, *result.r, true, false), 1);
}

// A content signature's process subject is looked up in the live-process table without
// being made: an unknown process answers 11 and the table stays empty.
TEST(EngineHostQueries, ContentSignatureSubjects) {
    ReadyHost ready;
    auto listed = [&] {
        return ready.host->live_processes()->collect_process_objects_if([](auto, auto&) { return true; }).size();
    };
    const Rvn::QPID self = [] {
        const Rvn::ProcessKey k = own_key();
        return Rvn::QPID{k.pid, k.zero, k.value};
    }();
    Rvn::ContentSignatureRequest request;
    auto target = target_of(Rvn::kTargetContentSignature, &request);
    struct Case {
        std::uint32_t kind;
        const void* subject;
        std::int32_t status;
    };
    for (const Case& c : {Case{9, &self, 11}, Case{9, nullptr, 11}, Case{3, kAddress, 10}, Case{4, kCertificate, 10},
                          Case{8, nullptr, 1}}) {
        request.subject_kind = c.kind;
        request.subject = c.subject;
        ResultHolder result;
        EXPECT_EQ(ready.host->query_content_signature(*target, *result.r, false), c.status) << c.kind;
    }
    EXPECT_EQ(listed(), 0u);
    auto none = target_of(Rvn::kTargetContentSignature, nullptr);
    ResultHolder result;
    EXPECT_EQ(ready.host->query_content_signature(*none, *result.r, false), 1);
}

// Rule runs go to the host's rules host: an object no rule judged leaves with 50, and
// without a network status on the target the class is the module's current one.
TEST(EngineHostQueries, RuleRunsThroughTheRulesHost) {
    Rvn::RuleRunRecord record;
    record.event_id = 0x9032;
    {
        ReadyHost idle(false);
        Rvn::RvnUrlObject url(u"http://example.test/");
        std::int32_t connectivity = -1;
        EXPECT_EQ(idle.host->RunRulesForEvent(record, nullptr, url, &connectivity), 5);
        EXPECT_EQ(url.GetReputation(), 0u);
    }
    ReadyHost ready;
    Rvn::RvnUrlObject url(u"http://example.test/");
    std::int32_t connectivity = -1;
    EXPECT_EQ(ready.host->RunRulesForEvent(record, nullptr, url, &connectivity), 0);
    EXPECT_EQ(url.GetReputation(), 50u);
    EXPECT_EQ(static_cast<std::uint32_t>(connectivity), Rvn::current_connectivity());
    EXPECT_EQ(ready.host->connectivity_level(), Rvn::current_connectivity());
}

// The table comes with the start; a file evaluation tests the path under the actor first.
TEST(EngineHostQueries, PathEvaluationThroughTheTable) {
    EventRecordCopy event;
    event.initiator = own_key();
    const fs::path missing = fs::path(testing::TempDir()) / "engine-host-missing.bin";
    const std::u16string missing_path = host::trust::system_path_from_linux(missing).value();
    auto target = std::make_unique<TargetEx>(missing_path.c_str(), nullptr);
    {
        ReadyHost idle(false);
        EXPECT_EQ(idle.host->scan_program_table(), nullptr);
        ResultHolder result;
        EXPECT_EQ(idle.host->evaluate_path_query(*target, event, false, false, false, *result.r), 5);
        bool changed = true;
        EXPECT_EQ(idle.host->finalize_target(*target, 0, result.r, changed), 5u);
        EXPECT_FALSE(changed);
    }
    ReadyHost ready;
    ASSERT_NE(ready.host->scan_program_table(), nullptr);
    ResultHolder result;
    result.r->flags = 0x40;
    result.r->reputation = 9;
    EXPECT_EQ(ready.host->evaluate_path_query(*target, event, false, false, false, *result.r), 16);
    EXPECT_EQ(result.r->code, 0xC0300039u);
    EXPECT_EQ(result.r->reputation, 0u);
    EXPECT_EQ(result.r->flags, 0x40u);
    EXPECT_EQ(ready.host->scan_program_table()->size(), 0u);
    // Nothing runs for the path to finish; only a path has a calculation to finish.
    bool changed = true;
    EXPECT_EQ(ready.host->finalize_target(*target, 0, result.r, changed), 12u);
    EXPECT_FALSE(changed);

    // A process target has no path to reach: its program runs, and the host's teardown
    // stops the table with the program in it.
    const Rvn::ProcessKey k = own_key();
    const Rvn::QPID self{k.pid, k.zero, k.value};
    auto process = TargetEx::from_identifier(self, nullptr);
    EXPECT_EQ(ready.host->finalize_target(*process, 0, result.r, changed), 10u);
    event.object_path = u"C:\\halvo\\self.exe";
    ResultHolder evaluated;
    EXPECT_EQ(ready.host->evaluate_path_query(*process, event, false, false, false, *evaluated.r), 0);
    EXPECT_NE(evaluated.r->reputation, 0u);
}

// A process key's reputation is its live object's; a cache-only query makes no object.
TEST(EngineHostQueries, ProcessReputationFromTheLiveTable) {
    const Rvn::ProcessKey k = own_key();
    const Rvn::QPID self{k.pid, k.zero, k.value};
    {
        ReadyHost idle(false);
        ResultHolder result;
        result.r->flags = 0x80;
        EXPECT_EQ(idle.host->query_reputation(self, nullptr, *result.r, true, false, nullptr), 5);
        EXPECT_EQ(result.r->code, 0xC0300020u);
        EXPECT_EQ(result.r->flags, 0u);
    }
    ReadyHost ready;
    auto listed = [&] {
        return ready.host->live_processes()->collect_process_objects_if([](auto, auto&) { return true; }).size();
    };
    ResultHolder miss;
    EXPECT_EQ(ready.host->query_reputation(self, nullptr, *miss.r, true, false, nullptr), 0);
    EXPECT_EQ(miss.r->code, Rvn::kRepNotFound);
    EXPECT_EQ(listed(), 0u);

    Rvn::ProcessObjectRequest request;
    request.identity = self;
    request.name = u"C:\\halvo\\self.exe";
    std::shared_ptr<Rvn::IRvnBaseObject> object = ready.host->get_live_process_object(request);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(listed(), 1u);
    object->SetReputation(90);
    ResultHolder hit;
    EXPECT_EQ(ready.host->query_reputation(self, nullptr, *hit.r, true, false, nullptr), 0);
    EXPECT_EQ(hit.r->code, 0u);
    EXPECT_EQ(hit.r->reputation, 90u);
    EXPECT_EQ(hit.r->flags, 0x1000000u);
    EXPECT_NE(hit.r->bag, nullptr);
}

// A provider request finds the live object of its identity and never makes one, whatever
// the request asks.
TEST(EngineHostQueries, RequestsFindProcessesWithoutMakingThem) {
    const Rvn::ProcessKey k = own_key();
    ReadyHost ready;
    auto listed = [&] {
        return ready.host->live_processes()->collect_process_objects_if([](auto, auto&) { return true; }).size();
    };
    Rvn::ProcessObjectRequest request;
    request.identity = {k.pid, k.zero, k.value};
    request.name = u"C:\\halvo\\self.exe";
    request.may_create = true;
    EXPECT_EQ(ready.host->find_process_for_request(request), nullptr);
    EXPECT_EQ(listed(), 0u);

    std::shared_ptr<Rvn::IRvnBaseObject> made = ready.host->get_live_process_object(request);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ready.host->find_process_for_request(request), made);
    EXPECT_EQ(listed(), 1u);
    // Another identity under the same id is not this process: nothing found, nothing made.
    request.identity.value = k.value - 1;
    EXPECT_EQ(ready.host->find_process_for_request(request), nullptr);
    EXPECT_EQ(listed(), 1u);
}

Rvn::ReputationUpdateRecord update(std::uint32_t reputation, std::uint64_t flags) {
    Rvn::ReputationUpdateRecord r;
    std::memset(&r, 0, sizeof(r));
    r.size = sizeof(r);
    r.scanner_id = 4;
    r.reputation = reputation;
    r.flags = flags;
    r.content_id = "sig";
    r.source_version.size = r.content_version.size = 16;
    return r;
}

// Only a bad verdict that asks for it, with lookups on, is checked against its content
// signature; a failed lookup marks that record alone.
TEST(EngineHostQueries, UpdateRecordsAndTheirContentSignatures) {
    const Rvn::ProcessKey k = own_key();
    const Rvn::QPID self{k.pid, k.zero, k.value};
    auto unknown_process = TargetEx::from_identifier(self, nullptr);
    auto address = target_of(Rvn::kTargetIP, kAddress);
    struct Case {
        std::uint8_t lookups;
        std::uint32_t reputation;
        std::uint64_t flags;
        const TargetEx* target;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 10, 0, unknown_process.get(), 0},           {1, 10, 0x08, unknown_process.get(), 0x08},
        {1, 10, 0x80, unknown_process.get(), 0x80},     {1, 50, 0, unknown_process.get(), 0},
        {1, 0, 0, unknown_process.get(), 0},            {1, 0x10000 + 60, 0, unknown_process.get(), 0},
        {1, 10, 0, unknown_process.get(), 0x10000000},  {1, 49, 0x4, address.get(), 0x10000004},
    };
    for (const Case& c : cases) {
        ReadyHost ready(true, c.lookups);
        const Rvn::ReputationUpdateRecord entry = update(c.reputation, c.flags);
        Rvn::ReputationUpdateRecord out;
        std::memset(&out, 0xCD, sizeof(out));
        ready.host->evaluate_update_record(out, *c.target, entry);
        EXPECT_EQ(out.flags, c.expected) << c.reputation;
        EXPECT_EQ(out.reputation, entry.reputation);
        EXPECT_EQ(out.content_id, entry.content_id);
        EXPECT_EQ(ready.host->live_processes()->collect_process_objects_if([](auto, auto&) { return true; }).size(),
                  0u);
    }
}

// A list goes to a path or process target's scan program, after its records are checked.
TEST(EngineHostQueries, UpdateListsThroughTheTable) {
    const Rvn::ReputationUpdateRecord entry = update(60, 0);
    const Rvn::ReputationUpdateRecord* list[] = {&entry};
    const Rvn::ReputationUpdateRecord* holes[] = {nullptr};
    auto address = target_of(Rvn::kTargetIP, kAddress);
    std::uint32_t flags = 0;
    {
        ReadyHost idle(false);
        ResultHolder result, before;
        EXPECT_EQ(idle.host->apply_list(*address, list, 1, &flags, 0, result.r, before.r), 5u);
    }
    ReadyHost ready;
    ResultHolder result, before;
    EXPECT_EQ(ready.host->apply_list(*address, list, 1, &flags, 0, result.r, before.r), 1u);
    const Rvn::ProcessKey k = own_key();
    const Rvn::QPID self{k.pid, k.zero, k.value};
    auto process = TargetEx::from_identifier(self, nullptr);
    EXPECT_EQ(ready.host->apply_list(*process, holes, 1, &flags, 0, result.r, before.r), 1u);
    EventRecordCopy launched;
    launched.target = k;
    launched.object_path = u"C:\\halvo\\self.exe";
    ASSERT_EQ(ready.host->on_process_launched(launched), 0);
    EXPECT_EQ(ready.host->apply_list(*process, list, 1, &flags, 0, result.r, before.r), 0u);
    EXPECT_NE(result.r->reputation, 0u);
}

// Scan programs read how many sources make a verdict final, and the switches, from the
// configuration in force: with none read, an unknown file's first answer counted as final.
TEST(EngineHostQueries, ScanProgramsReadTheConfigurationInForce) {
    ReadyHost ready(false);
    EXPECT_EQ(ready.host->required_source_count(), 0u);
    EXPECT_FALSE(ready.host->host_setting(6));
    auto next = Rvn::configuration_store().copy_current();
    next->engine.required_scanner_count = 7;
    next->engine.telemetry = 1;
    next->engine.cloud = 1;
    Rvn::configuration_store().publish(std::move(next));
    EXPECT_EQ(ready.host->required_source_count(), 7u);
    struct Case {
        std::uint32_t id;
        bool on;
    } cases[] = {{1, true}, {6, true}, {12, false}, {57, false}, {72, false}, {2, false}};
    for (const Case& c : cases) EXPECT_EQ(ready.host->host_setting(c.id), c.on) << c.id;
}

}  // namespace engine_host_queries_test
