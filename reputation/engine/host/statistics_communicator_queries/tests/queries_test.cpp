// Rule runs for an event and the URL, IP and hash queries over a data source double and
// an in-memory cache.
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/host/statistics_communicator_queries/queries.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/item_ids.h"
#include "reputation/interfaces/results.h"

namespace queries_test {

using namespace Rvn;
using Stats = RvnVeStatsProvider;

// Answers each item from `values` (a negative value: an INT32), recording the run.
class Source final : public IRvnDataProviderHost {
public:
    // Records what the run and the object carried, then fills the items. The recording comes
    // before the early return, so a test can inspect a failed run as well.
    std::uint32_t Collect(RuleRunRecord* run, IRvnBaseObject* o, RvnItem* items, std::uint32_t n, RvnItem*,
                          std::uint32_t, std::uint64_t) override {
        ++calls;
        event = run->event_id;
        // Cleared on each call, so a run without a subject does not show the bytes or the kind of
        // the one before.
        subject_bytes.clear();
        subject_kind = 0;
        RvnItem bytes, kind;
        bytes.id = 0x40E5A8;
        kind.id = 0x40E4A4;
        if (o && o->GetAttribute(bytes) == 0 && bytes.value.payload_bytes()) {
            const auto* p = static_cast<const std::uint8_t*>(bytes.value.payload_bytes());
            // The length counts bytes, so text arrives here as raw UTF-16 with two bytes per unit.
            subject_bytes.assign(p, p + bytes.value.length);
        }
        if (o && o->GetAttribute(kind) == 0 && kind.value.has_value) subject_kind = kind.value.get_uint32();
        flag = run->flag;
        // A nonzero answer stands for a failed collection and leaves the items without values.
        if (answer) return answer;
        for (std::uint32_t i = 0; i < n; ++i) {
            // The network status is signed and the other items unsigned. The type matters to
            // readers: the last rule test expects an exception for an unsigned status.
            if (items[i].id == RVN_ITEM_ID_ZTK_NETWORK_STATUS)
                items[i].value.set_int32(status);
            else
                items[i].value.set_uint32(reputation);
        }
        return 0;
    }
    std::uint32_t CollectRequired(RuleRunRecord* run, IRvnBaseObject* o, RvnItem* items, std::uint32_t n) override {
        return Collect(run, o, items, n, nullptr, 0, 0);
    }
    std::uint32_t GetHostInfo(RuleRunRecord*, RvnItem*, std::uint32_t) override { return 1; }
    // Handles the certificate path: notes the subject text, answers part of the optional items and
    // lets Collect do the rest.
    std::uint32_t CollectWithOptional(RuleRunRecord* run, IRvnBaseObject* o, RvnItem* items, std::uint32_t n,
                                      RvnItem* optional, std::uint32_t m) override {
        RvnItem subject;
        subject.id = 0x201EA6;
        if (o->GetAttribute(subject) == 0 && subject.value.get_wstring()) subject_seen = subject.value.get_wstring();
        // Fills positions 0, 2, 4 and so on with their own index. The 0 at the first position is
        // still a value, so an item counts as answered by having a value and not by being nonzero.
        for (std::uint32_t i = 0; i < m; i += 2) optional[i].value.set_uint64(i);  // every other one answered
        return Collect(run, o, items, n, nullptr, 0, 0);
    }
    std::uint32_t RegisterProvider(const RvnDataProviderRegistrationType*) override { return 1; }
    std::uint32_t UnregisterProvider(const RvnDataProviderRegistrationType*) override { return 1; }
    std::uint64_t GetContentVersion() override { return 0; }
    void SetContentVersion(std::uint64_t) override {}
    std::uint32_t ClearRegistrations() override { return 0; }

    int calls = 0;
    std::u16string subject_seen;
    std::vector<std::uint8_t> subject_bytes;
    std::uint32_t subject_kind = 0;
    std::uint32_t event = 0, flag = 0, answer = 0, reputation = 70;
    std::int32_t status = 2;
};

// Only the lookups the queries make; the stores are not theirs.
class Cache final : public IReputationCache {
public:
    // Notes the key even on a miss, so tests can check how a hash is keyed. The two numeric
    // outputs stay untouched; a hit speaks through the attribute map alone.
    bool lookup_file(const std::vector<std::uint8_t>& key, std::uint16_t&, std::uint32_t&, AttributeMap& m) override {
        keys.push_back(key);
        auto it = files.find(key);
        if (it == files.end()) return false;
        m = it->second;
        return true;
    }
    // Keyed by the dotted text of the address, not by its bytes.
    bool lookup_ip(const std::u16string& key, std::uint16_t&, std::uint32_t&, AttributeMap& m) override {
        auto it = ips.find(key);
        if (it == ips.end()) return false;
        m = it->second;
        return true;
    }
    void store_file(const std::vector<std::uint8_t>&, std::uint16_t, std::uint32_t, const AttributeMap&) override {}
    // Keyed by raw bytes like the file lookup, but without noting the key.
    bool lookup_certificate(const std::vector<std::uint8_t>& key, std::uint16_t&, std::uint32_t&,
                            AttributeMap& m) override {
        auto it = certificates.find(key);
        if (it == certificates.end()) return false;
        m = it->second;
        return true;
    }
    void store_certificate(const std::vector<std::uint8_t>&, std::uint16_t, std::uint32_t,
                           const AttributeMap&) override {}
    void store_ip(const std::u16string&, std::uint16_t, std::uint32_t, const AttributeMap&) override {}
    bool GetHashReputation(const std::uint8_t*, std::uint16_t&) override { return false; }
    bool GetFileReputation(const std::u16string&, std::uint16_t&, std::uint32_t&, AttributeMap*) override {
        return false;
    }
    void store_file_reputation(const std::u16string&, const RvnItem*, std::uint32_t) override {}
    void AddCertificateFile(const std::uint8_t*, const std::u16string&) override {}
    bool GetCertFileReputation(const std::uint8_t*, const std::uint8_t*, std::uint16_t&) override { return false; }
    void SetCertFileReputation(const std::uint8_t*, const std::uint8_t*, std::uint16_t) override {}

    // Filled directly by the tests. The store methods above do nothing, so a collected answer does
    // not turn up as a hit in a later query.
    std::map<std::vector<std::uint8_t>, AttributeMap> files;
    std::map<std::u16string, AttributeMap> ips;
    std::map<std::vector<std::uint8_t>, AttributeMap> certificates;
    std::vector<std::vector<std::uint8_t>> keys;
};

// Builds a cache entry with one reputation item and, by default, a network status. Without the
// status the entry is incomplete, which a hash query has to treat as a miss. The id is written
// twice, as map key and inside the item.
AttributeMap entry(std::uint32_t reputation_id, std::uint32_t reputation, bool with_status = true) {
    AttributeMap m;
    m[reputation_id].id = reputation_id;
    m[reputation_id].value.set_uint32(reputation);
    if (with_status) {
        m[RVN_ITEM_ID_ZTK_NETWORK_STATUS].id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
        m[RVN_ITEM_ID_ZTK_NETWORK_STATUS].value.set_int32(1);
    }
    return m;
}

// Holds the reference from create and releases it at the end of the test, also when a failed
// ASSERT returns early.
struct ResultHolder {
    RvnResultImpl* r = RvnResultImpl::create();
    ~ResultHolder() { r->Release(); }
};

class Queries : public ::testing::Test {
protected:
    // The counters belong to the whole process, and the tests below compare exact totals.
    void SetUp() override { get_stats_provider().reset_for_tests(); }
    Source source;
    Cache cache;
    // Captured through this, so a test can switch readiness off after the queries object is built.
    bool ready = true;
    // Declared after source and cache, since it keeps their addresses and has to be destroyed
    // before them.
    ReputationQueries queries{{[this] { return ready; }, &source, &cache}};
    ResultHolder holder;
    IRvnProviderV1::Result& result = *holder.r;
};

TEST(RvnQueries, FlagsToStatus) {
    // Bits build on each other: 0x2 alone gives 1, with 0x80 it gives 2, and with 0x1000000 as
    // well it gives 3. 0x400 and 0x2000000 each give 4 on their own.
    const struct {
        std::uint64_t flags;
        std::uint32_t status;
    } cases[] = {{0, 0}, {0x1000082, 3}, {0x82, 2}, {0x2, 1}, {0x400, 4}, {0x2000000, 4}};
    for (const auto& c : cases) EXPECT_EQ(reputation_flags_to_status(c.flags), c.status) << std::hex << c.flags;
}

TEST_F(Queries, HashQueriesAnswerFromTheCacheOrCollectWhenAllowed) {
    // The two 99s lie behind the 16 bytes of the MD5. A key that took in more than 16 bytes would
    // miss the cached entry.
    const std::uint8_t md5[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 99, 99};
    const std::vector<std::uint8_t> key(md5, md5 + 16);
    cache.files[key] = entry(RVN_ITEM_ID_ZTK_REPUTATION, 0);

    // A hit without server permission: the cached 0 reads as 50 (unknown).
    ASSERT_EQ(queries.QueryHashReputation({0, md5}, result, false, false), 0u);
    EXPECT_EQ(cache.keys.back(), key) << "an MD5 is keyed by its 16 bytes";
    EXPECT_EQ(result.flags, kFromReputationEngine | kFromReputationCache);
    EXPECT_EQ(result.reputation, 50u);
    ASSERT_EQ(result.scanner_id_count, 1u);
    EXPECT_EQ(result.scanner_ids[0], kReputationEngineScannerId);
    ASSERT_NE(result.bag, nullptr);
    // The reputation and the network status, the two items that entry() wrote.
    EXPECT_EQ(result.bag->GetCount(), 2u);
    // The answer came from the cache alone.
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(get_stats_provider().pair(Stats::kFileCacheHit), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));

    // A miss without permission: 11 with reputation 0, nothing collected.
    const std::uint8_t other[32] = {7};
    // A stale value, to show that the miss below overwrites it with 0.
    result.reputation = 9;
    EXPECT_EQ(queries.QueryHashReputation({2, other}, result, false, false), 11u);
    // Hash kind 2 is keyed by 32 bytes, where kind 0 above used 16.
    EXPECT_EQ(cache.keys.back().size(), 32u);
    EXPECT_EQ(result.reputation, 0u);
    EXPECT_EQ(source.calls, 0);

    // A miss with permission collects under event 0x9035 with the no-server flag.
    ASSERT_EQ(queries.QueryHashReputation({1, other}, result, true, true), 0u);
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(source.event, 0x9035u);
    // The last argument of the query arrives as the flag of the run record.
    EXPECT_EQ(source.flag, 1u);
    EXPECT_EQ(result.reputation, 70u);
    // Without the cache flag, as this answer was collected.
    EXPECT_EQ(result.flags, kFromReputationEngine);

    // An entry that lacks an item is a miss; a failed collection passes through.
    cache.files[key] = entry(RVN_ITEM_ID_ZTK_REPUTATION, 80, false);
    source.answer = 2;
    EXPECT_EQ(queries.QueryHashReputation({0, md5}, result, true, false), 2u);
    EXPECT_EQ(source.calls, 2);
    // Four lookups so far: the MD5 hit, the misses of kinds 2 and 1, and the incomplete entry.
    // Only the first counts as a hit.
    EXPECT_EQ(get_stats_provider().pair(Stats::kFileCacheHit), std::make_pair(std::uint64_t{1}, std::uint64_t{4}));

    ready = false;
    // Readiness decides before permission: collecting is allowed here, yet the answer is 5.
    EXPECT_EQ(queries.QueryHashReputation({0, md5}, result, true, false), 5u);
}

TEST_F(Queries, IpAndUrlQueries) {
    std::uint8_t address[20] = {};
    // An IPv4 address sits in the last four of the 20 bytes, so 10, 0, 0, 7 at positions 16 to 19
    // becomes the cache key 10.0.0.7.
    address[16] = 10, address[17] = 0, address[18] = 0, address[19] = 7;
    // IP entries keep their reputation under a different item id than the hash entries above.
    cache.ips[u"10.0.0.7"] = entry(0x404B94, 12);
    ASSERT_EQ(queries.QueryIpReputation(address, result, false, false), 0u);
    EXPECT_EQ(result.reputation, 12u);
    EXPECT_EQ(result.flags, kFromReputationEngine | kFromReputationCache);

    address[19] = 8;
    // The changed last byte makes another key. With permission the same address is collected
    // instead, under its own event.
    EXPECT_EQ(queries.QueryIpReputation(address, result, false, false), 11u);
    ASSERT_EQ(queries.QueryIpReputation(address, result, true, false), 0u);
    EXPECT_EQ(source.event, 0x9033u);
    EXPECT_EQ(result.reputation, 70u);

    // Makes the source answer 0, the value that the hash query above turned into 50.
    source.reputation = 0;
    ASSERT_EQ(queries.QueryUrlReputation(u"http://example.test/", result, true), 0u);
    EXPECT_EQ(source.event, 0x9032u);
    EXPECT_EQ(source.flag, 1u);
    EXPECT_EQ(result.reputation, 0u) << "only hash answers of 0 become 50";
    EXPECT_EQ(result.flags, kFromReputationEngine);
}

TEST_F(Queries, CertificateQueriesCarryTheRecordAndTheOptionalItemsThatHaveValues) {
    // Raw certificate record: the 20-byte hash at offset 0, and pointers to the subject and issuer
    // texts at 40 and 48.
    std::uint8_t record[96] = {};
    // Gives the hash the distinct bytes 0xC0 to 0xD3, so a wrong offset or length in the key would
    // show.
    for (int i = 0; i < 20; ++i) record[i] = static_cast<std::uint8_t>(0xC0 + i);
    const char16_t* subject = u"CN=Example Signer";
    const char16_t* issuer = u"CN=Example Root";
    // Copies the pointer and not the text, so the strings have to outlive the record.
    std::memcpy(record + 40, &subject, sizeof subject);
    std::memcpy(record + 48, &issuer, sizeof issuer);

    // The cache is still empty, so this goes to the source and counts as a lookup without a hit.
    ASSERT_EQ(queries.QueryCertificateReputation(record, result, true, true), 0u);
    EXPECT_EQ(source.event, 0x9031u);
    EXPECT_EQ(source.subject_seen, subject);
    EXPECT_EQ(result.reputation, 70u);
    ASSERT_NE(result.bag, nullptr);
    // The source fills every second optional item, and those left without a value must not reach
    // the bag.
    EXPECT_EQ(result.bag->GetCount(), 6u + 5u) << "six required and the five optional items answered";

    AttributeMap cached;
    // Four of the six required items. The 64-bit item and the network status below complete them;
    // with one missing, the entry could not answer without a collection.
    for (std::uint32_t id : {0x202694u, 0x200D94u, 0x204F94u, 0x205B94u}) {
        cached[id].id = id;
        cached[id].value.set_uint32(33);
    }
    cached[0x206495].id = 0x206495;
    cached[0x206495].value.set_uint64(1);
    cached[RVN_ITEM_ID_ZTK_NETWORK_STATUS].id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
    cached[RVN_ITEM_ID_ZTK_NETWORK_STATUS].value.set_int32(2);
    // An optional item, which a hit does not need but passes on when present.
    cached[0x205195].id = 0x205195;
    cached[0x205195].value.set_uint64(1700000000);
    // The key is the first 20 bytes of the record; the texts play no part in it.
    cache.certificates[std::vector<std::uint8_t>(record, record + 20)] = cached;
    ASSERT_EQ(queries.QueryCertificateReputation(record, result, false, false), 0u);
    // Still the one call from the first query, so the second did not collect.
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(result.reputation, 33u);
    EXPECT_EQ(result.flags, kFromReputationEngine | kFromReputationCache);
    EXPECT_EQ(result.bag->GetCount(), 7u) << "the cached optional item follows the required ones";
    // One hit in two lookups: the first query missed and the second hit.
    EXPECT_EQ(get_stats_provider().pair(Stats::kCertCacheHit), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));

    // One flipped bit in the hash makes a different key, and without permission the miss gives 11.
    record[0] ^= 1;
    EXPECT_EQ(queries.QueryCertificateReputation(record, result, false, false), 11u);
    // A null record is refused with 1 even though collecting would be allowed.
    EXPECT_EQ(queries.QueryCertificateReputation(nullptr, result, true, false), 1u);
}

// Walks through the subject kinds of a request and checks which bytes and which kind reach the
// source, as the two numberings differ.
TEST_F(Queries, ContentSignatureSubjectsByKind) {
    ContentSignatureRequest request;
    request.record.name = "Sig.Test";
    request.record.reputation_id = 7;

    const char16_t* url = u"http://a.test/";
    request.subject_kind = 2;
    request.subject = url;
    ASSERT_EQ(queries.QueryContentSignatureReputation(&request, result, true), 0u);
    EXPECT_EQ(source.event, 0x9036u);
    EXPECT_EQ(source.flag, 1u);
    EXPECT_EQ(source.subject_kind, 2u);
    // The terminating zero belongs to the subject: 14 characters and the zero make 15 units, or 30
    // bytes.
    EXPECT_EQ(source.subject_bytes.size(), (std::char_traits<char16_t>::length(url) + 1) * 2);
    EXPECT_EQ(result.bag->GetCount(), 4u);

    const std::uint8_t sha1[20] = {5, 4, 3};
    // For request kind 5 the subject is a hash record. Its own kind, 1, is what the source sees,
    // together with the 20 hash bytes and not the record around them.
    const RvnHashRecord hash{1, sha1};
    request.subject_kind = 5;
    request.subject = &hash;
    ASSERT_EQ(queries.QueryContentSignatureReputation(&request, result, false), 0u);
    EXPECT_EQ(source.subject_kind, 1u);
    EXPECT_EQ(source.subject_bytes, std::vector<std::uint8_t>(sha1, sha1 + 20));

    // Processes through the host's table: unknown answers 11, known gives kind 4.
    const int pid = 42;
    request.subject_kind = 0;
    request.subject = &pid;
    EXPECT_EQ(queries.QueryContentSignatureReputation(&request, result, false), 0u) << "no table: no subject";
    EXPECT_TRUE(source.subject_bytes.empty());
    // The fourth member resolves a process or similar subject to an MD5. This one refuses kind 9
    // with 11 and gives 16 equal bytes for the rest.
    ReputationQueries with_table{{[] { return true; }, &source, &cache,
                                  [](std::uint32_t kind, const void*, std::vector<std::uint8_t>& md5) {
                                      if (kind == 9) return 11u;
                                      md5.assign(16, 0xAB);
                                      return 0u;
                                  }}};
    ASSERT_EQ(with_table.QueryContentSignatureReputation(&request, result, false), 0u);
    // Request kind 0 reaches the source as kind 4 once the table has supplied the 16 bytes.
    EXPECT_EQ(source.subject_kind, 4u);
    EXPECT_EQ(source.subject_bytes.size(), 16u);
    request.subject_kind = 9;
    // The table's refusal becomes the query's answer.
    EXPECT_EQ(with_table.QueryContentSignatureReputation(&request, result, false), 11u);
    // Also resolved by the table, but this kind reaches the source as 1 where kind 0 became 4.
    request.subject_kind = 1;
    ASSERT_EQ(with_table.QueryContentSignatureReputation(&request, result, false), 0u);
    EXPECT_EQ(source.subject_kind, 1u);

    // Two sorts of refusal: kinds 3 and 4 answer 10, kinds 6 and 7 answer 1.
    for (const auto& [kind, answer] : {std::pair{3u, 10u}, {4u, 10u}, {6u, 1u}, {7u, 1u}}) {
        request.subject_kind = kind;
        EXPECT_EQ(queries.QueryContentSignatureReputation(&request, result, false), answer) << kind;
    }
    EXPECT_EQ(queries.QueryContentSignatureReputation(nullptr, result, false), 1u);
}

TEST(RvnFileEvaluation, UnderTheActorsIdentity) {
    get_stats_provider().reset_for_tests();
    ResultHolder holder;
    IRvnProviderV1::Result& result = *holder.r;
    const QPID actor{};
    bool reachable = false;
    int runs = 0;
    bool succeeds = true;
    // The steps capture by reference, so the test changes their outcome between calls without
    // building them anew: first readiness, then the check of the path for the actor, then the
    // program itself.
    ProcessQuerySteps steps{[] { return true; },
                            [&](const QPID&, const std::u16string& path) {
                                EXPECT_EQ(path, u"C:\\a.exe");
                                return reachable;
                            },
                            [&] {
                                ++runs;
                                // The third run throws. By then the first has succeeded and the
                                // second has returned false, so each outcome gets one call.
                                if (runs == 3) throw std::runtime_error("program");
                                return succeeds;
                            }};
    // Stale values in the result, to tell the fields that a failed query clears from the flags,
    // which it keeps.
    result.flags = 0x44;
    result.reputation = 9;
    result.final_mark = true;
    result.file_type_class = 3;
    EXPECT_EQ(evaluate_process_query(steps, actor, u"C:\\a.exe", result), 16u);
    EXPECT_EQ(result.code, 0xC0300039u);
    EXPECT_EQ(result.reputation, 0u);
    EXPECT_FALSE(result.final_mark);
    EXPECT_EQ(result.file_type_class, 0u);
    EXPECT_EQ(result.flags, 0x44u) << "the flags keep their value";
    // The path check failed, so the program was not started.
    EXPECT_EQ(runs, 0);

    reachable = true;
    EXPECT_EQ(evaluate_process_query(steps, actor, u"C:\\a.exe", result), 0u);
    // The first slot of a timing holds the runs, so one success gives 1.
    EXPECT_EQ(get_stats_provider().pair(Stats::kHandleEventSectionPre).first, 1u);
    succeeds = false;
    EXPECT_EQ(evaluate_process_query(steps, actor, u"C:\\a.exe", result), 7u);
    // The exception is turned into the same 7 as a plain failure and does not reach the caller.
    EXPECT_EQ(evaluate_process_query(steps, actor, u"C:\\a.exe", result), 7u) << "an exception";
    EXPECT_EQ(get_stats_provider().pair(Stats::kHandleEventSectionPre).first, 1u) << "failures are not timed";
    steps.ready = [] { return false; };
    EXPECT_EQ(evaluate_process_query(steps, actor, u"C:\\a.exe", result), 5u);
}

// Rule engine that sets a chosen verdict on the target and answers a fixed code, so a test can see
// that code passed through.
class Rules final : public IRvnEventManager {
public:
    std::uint32_t Initialize(const std::u16string&, std::uint32_t, std::uint32_t, const FivePartVersion&,
                             const FivePartVersion&, std::shared_ptr<IRvnDataProviderHost>) override {
        return 0;
    }
    void SetSecurityLevel(std::uint32_t) override {}
    std::uint32_t ExecuteRules(RuleRunRecord&, std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target,
                               RuleNumberSet, RuleNumberSet, RuleNumberSet, std::vector<BetaRuleRecord>&) override {
        seen_event = event;
        // A verdict of 0 leaves the target unjudged, the case in which run_rules_for_event has to
        // supply the 50.
        if (verdict) target->SetReputation(verdict);
        return 0x77;
    }
    std::uint32_t ReloadContent(const std::u16string&) override { return 0; }
    std::uint64_t GetContentVersion() override { return 0; }
    std::uint32_t verdict = 0, seen_event = 0;
};

TEST(RvnRuleRuns, ConnectivityComesFromTheTargetOrTheModuleAndUnjudgedTargetsLeaveWith50) {
    // Sets the module's own class to 1, the answer expected for a target without a status.
    on_connectivity_change(nullptr, 1);
    // A status on the target wins over the module: 1 gives connectivity 2, 2 gives 1, and 3 and 0
    // give 0. Verdicts 85 and 20 stay as they are, while a missing verdict ends as 50.
    const struct {
        int status;  // -1: none
        std::uint32_t verdict, connectivity, reputation;
    } cases[] = {{-1, 0, 1, 50}, {1, 0, 2, 50}, {2, 85, 1, 85}, {3, 0, 0, 50}, {0, 20, 0, 20}};
    for (const auto& c : cases) {
        Rules rules;
        rules.verdict = c.verdict;
        RvnUrlObject target(u"http://example.test/");
        // The -1 row sets no attribute at all, which differs from a status of 0.
        if (c.status >= 0) {
            RvnItem status;
            status.id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
            status.value.set_int32(c.status);
            target.SetAttribute(status);
        }
        RuleRunRecord record{};
        record.event_id = 0x9032;
        // No row expects 99, so a call that left the output unwritten would fail.
        std::uint32_t connectivity = 99;
        EXPECT_EQ(run_rules_for_event(rules, record, nullptr, target, &connectivity), 0x77u);
        EXPECT_EQ(rules.seen_event, 0x9032u);
        EXPECT_EQ(connectivity, c.connectivity) << c.status;
        EXPECT_EQ(target.GetReputation(), c.reputation) << c.status;
    }

    Rules rules;
    RvnUrlObject target(u"http://example.test/");
    RvnItem status;
    status.id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
    // The same item with an unsigned value: the wrong type ends in an exception and is not
    // converted.
    status.value.set_uint32(1);
    target.SetAttribute(status);
    RuleRunRecord record{};
    std::uint32_t connectivity = 0;
    EXPECT_THROW(run_rules_for_event(rules, record, nullptr, target, &connectivity), std::runtime_error);
    // The class is shared by the whole process, so it goes back to 0 for the tests that follow.
    on_connectivity_change(nullptr, 0);
}

}  // namespace queries_test
