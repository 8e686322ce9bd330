/*
 * Exercises the telemetry selection against fakes: a lock that counts its shared holders, a
 * provider host that logs what it is asked, and a communicator that records the lookups it gets
 * and can fail or stall. The sampling and selector tests need only a configured selection; the
 * report tests start one, either synchronous, so a result can be checked as soon as `Report`
 * returns, or queued, where destroying the selection drains the queue before the counts are read.
 * Fakes have to outlive the selection that uses them, so the process-wide tests reset it before
 * their local fakes go out of scope.
 */
#include "reputation/server/oats/oats.h"
#include "reputation/server/oats/seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reputation/engine/io/io_managers.h"
#include "reputation/interfaces/communicator_interface.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/process/file_telemetry_provider.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/storage/reputation_source.h"

namespace Rvn {
namespace {

// These two ids tell the requests apart: a file or a process is looked up by the first, a
// certificate by the second.
constexpr std::uint32_t kSha1 = 0x200168;
constexpr std::uint32_t kCertHash = 0x2020A8;

// The engine's lock: counts shared holders so the communicator can see it is held.
class EngineLock final : public IRWLockable {
public:
    // The count goes up after the lock is obtained and down before it is given back, so a reading
    // above zero means that some thread really holds the lock shared. It does not say which
    // thread.
    void LockShared() override { lock_.lock_shared(), ++shared; }
    void LockExclusive() override { lock_.lock(); }
    void UnlockShared() override { --shared, lock_.unlock_shared(); }
    void UnlockExclusive() override { lock_.unlock(); }
    std::atomic<int> shared{0};

private:
    std::shared_mutex lock_;
};

// The data provider host: records what is asked, serves nothing unless told.
class ProviderHost final : public IRvnDataProviderHost {
public:
    // `object` is kept for its address only, to tell the reported object from its clone. It must
    // not be dereferenced, since the clone may be gone when a test looks at the log.
    struct Call {
        std::uint32_t event;
        std::uint32_t pid;
        std::vector<std::uint32_t> ids;
        IRvnBaseObject* object;
    };
    // Logs the call, with event and pid 0 when there is no run record. A served hash is put on the
    // object as an attribute; `items` is not filled and the answer is 2 in both cases, so a caller
    // finds the hash only by reading the object.
    std::uint32_t CollectRequired(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items,
                                  std::uint32_t n) override {
        std::lock_guard lock(mutex);
        Call call{run ? run->event_id : 0, run ? run->actor.pid : 0, {}, object};
        for (std::uint32_t i = 0; i < n; ++i) {
            call.ids.push_back(items[i].id);
            if (items[i].id == kSha1 && serve_sha1) {
                RvnItem sha1;
                sha1.id = kSha1;
                // 20 bytes, the length of a SHA-1 digest.
                sha1.value.set_payload("01234567890123456789", 20, ATTR_TYPE_BUFFER);
                object->SetAttribute(sha1);
            }
        }
        calls.push_back(std::move(call));
        return 2;
    }
    std::uint32_t Collect(RuleRunRecord*, IRvnBaseObject*, RvnItem*, std::uint32_t, RvnItem*, std::uint32_t,
                          std::uint64_t) override {
        return 2;
    }
    std::uint32_t GetHostInfo(RuleRunRecord*, RvnItem*, std::uint32_t) override { return 2; }
    std::uint32_t CollectWithOptional(RuleRunRecord*, IRvnBaseObject*, RvnItem*, std::uint32_t, RvnItem*,
                                      std::uint32_t) override {
        return 2;
    }
    std::uint32_t RegisterProvider(const RvnDataProviderRegistrationType*) override { return 0; }
    std::uint32_t UnregisterProvider(const RvnDataProviderRegistrationType*) override { return 0; }
    std::uint64_t GetContentVersion() override { return 0; }
    void SetContentVersion(std::uint64_t) override {}
    std::uint32_t ClearRegistrations() override { return 0; }

    // Hands out copies made under the mutex, so a test can walk them while reports go on. A call
    // that listed the id twice would appear twice.
    std::vector<Call> calls_with(std::uint32_t id) {
        std::lock_guard lock(mutex);
        std::vector<Call> out;
        for (const Call& c : calls)
            for (std::uint32_t i : c.ids)
                if (i == id) out.push_back(c);
        return out;
    }

    std::mutex mutex;
    std::vector<Call> calls;
    // A plain bool that tests write without the mutex, so set it only while no report can be
    // running.
    bool serve_sha1 = false;
};

// The communicator: records each telemetry lookup; can fail, and can stall until released.
class Communicator final : public IZtkServerCommunication {
public:
    // What a lookup carried, copied out during the call so that tests do not depend on the request
    // or its object afterwards. `object_type` stays 0 when the object has no type attribute.
    struct Sent {
        std::thread::id thread;
        std::uint32_t flags;
        std::uint64_t kind;
        std::uint64_t count;
        std::uint32_t hash_id;
        bool lock_held;
        std::set<std::uint32_t> object_ids;
        std::uint32_t object_type = 0;
    };
    explicit Communicator(EngineLock& lock) : lock_(lock) {}
    // Nothing is counted: the test owns the communicator as a local or fixture member, so a
    // release must not destroy it.
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    std::uint32_t Init(const void* const*, void*) override { return 0; }
    std::uint32_t Update(const void* const*) override { return 0; }
    std::uint32_t SetLastChangeTime(std::uint64_t, bool) override { return 0; }
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SetPathCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SendStatistics(const ZtkStatisticEntry*, std::uint64_t) override { return 0; }
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord*) override { return 0; }
    // Counts the entry, waits while stalled, then records the request and answers with `result`.
    // The mutex is not held while the object's attributes are read.
    std::uint32_t Lookup(std::uint32_t, ZtkLookupRequest* request, std::uint32_t flags, std::uint32_t*) override {
        {
            // The entry is announced before the wait, so `wait_entered` can return while this call
            // is still blocked. The wait gives up the mutex, which lets `release` and `sent` in
            // meanwhile.
            std::unique_lock lock(mutex_);
            ++entered_;
            entered_cv_.notify_all();
            released_cv_.wait(lock, [this] { return !stalled_; });
        }
        // Taken after the stall, so `lock_held` shows that the engine lock was kept for the whole
        // wait. The first item is read unchecked: a request needs at least one.
        Sent sent{std::this_thread::get_id(), flags, request->kind, request->count, request->items[0].id,
                  lock_.shared.load() > 0, {}};
        // The request carries the object's attribute provider as an integer in `reserved`; zero
        // means that no object came along.
        auto* provider = reinterpret_cast<IRvnAttributeProvider*>(static_cast<std::uintptr_t>(request->reserved));
        if (provider) {
            std::uint64_t n = 0;
            RvnItem* items = nullptr;
            // Only a 0 answer hands over an array, and then it has to be released here, after the
            // ids and the type have been copied.
            if (provider->GetAttributes(n, items) == 0) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    sent.object_ids.insert(items[i].id);
                    if (items[i].id == 0x2805A4) sent.object_type = items[i].value.get_uint32();
                }
                ComplexItemArray::release(items);
            }
        }
        // Recorded whatever `result` is, so a failed attempt also shows up in `sent()`.
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(sent));
        return result;
    }

    // Holds lookups that have not yet passed the wait; one already beyond it finishes normally.
    // Call it before the report that is meant to block.
    void stall() {
        std::lock_guard lock(mutex_);
        stalled_ = true;
    }
    void release() {
        {
            // The flag changes under the mutex the waiters use, so a lookup cannot test the old
            // value and then miss the notification.
            std::lock_guard lock(mutex_);
            stalled_ = false;
        }
        released_cv_.notify_all();
    }
    // `n` is a total since construction: the counter is never set back, neither by `stall` nor by
    // `release`.
    void wait_entered(int n) {
        std::unique_lock lock(mutex_);
        entered_cv_.wait(lock, [&] { return entered_ >= n; });
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    // Atomic because a test sets it while the sender thread may read it.
    std::atomic<std::uint32_t> result{0};

private:
    EngineLock& lock_;
    std::mutex mutex_;
    std::condition_variable entered_cv_, released_cv_;
    bool stalled_ = false;
    int entered_ = 0;
    std::vector<Sent> sent_;
};

// Adds up numerators and denominators by name. For the exchange ratios the tests read these as
// successes and attempts: 2 and 2 after two good sends, 0 and 1 after one failed send.
class Statistics final : public IProviderStatistics {
public:
    void add_time(const char*, std::uint64_t, std::uint64_t) override {}
    void add_ratio(const char* name, std::uint64_t numerator, std::uint64_t denominator) override {
        std::lock_guard lock(mutex);
        auto& r = ratios[name];
        r.first += numerator;
        r.second += denominator;
    }
    std::pair<std::uint64_t, std::uint64_t> ratio(const std::string& name) {
        std::lock_guard lock(mutex);
        // A name that was never reported reads as 0 and 0, because the lookup creates an empty
        // entry.
        return ratios[name];
    }
    std::mutex mutex;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ratios;
};

// A length of 0 is allowed and gives an attribute that is present but empty.
void set_buffer(IRvnBaseObject& object, std::uint32_t id, const void* bytes, std::size_t n) {
    RvnItem item;
    item.id = id;
    item.value.set_payload(bytes, n, ATTR_TYPE_BUFFER);
    object.SetAttribute(item);
}

void set_u32(IRvnBaseObject& object, std::uint32_t id, std::uint32_t v) {
    RvnItem item;
    item.id = id;
    item.value.set_uint32(v);
    object.SetAttribute(item);
}

// Reputation 0 leaves the attribute unset instead of storing 0, and pid 0 stands for no actor.
// Each kind but the certificate gets its hash under the SHA-1 id, a URL too, so a URL that is not
// sent was not held back for want of a hash.
std::unique_ptr<RvnBaseObject> make_object(std::uint64_t kind, std::uint16_t reputation, bool with_hash = true,
                                           std::uint32_t actor_pid = 0) {
    QPID actor{};
    actor.pid = actor_pid;
    auto object = std::make_unique<RvnBaseObject>(u"C:\\tools\\x.exe", kind, actor);
    if (reputation) object->SetReputation(reputation);
    if (with_hash) set_buffer(*object, kind == kObjectCertificate ? kCertHash : kSha1, "abcdefghijklmnopqrst", 20);
    return object;
}

// The scanner records of the 0x2806A8 list, each reputation set on the object.
void set_scanner_records(IRvnBaseObject& object, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& list) {
    ReputationSourceSet set;
    std::uint16_t id = 1;
    // Scanner ids count up from 1, so the records stay distinct. The name is built after the
    // increment, so scanner 1 is called "s2".
    for (auto [reputation, flags] : list) {
        ReputationSource s;
        s.scanner_id = id++;
        s.reputation = reputation;
        s.flags = flags;
        s.name = "s" + std::to_string(id);
        set.insert(s);
    }
    RvnComplexItem value;
    // A failed assertion leaves only this helper; the calling test goes on without the list.
    ASSERT_TRUE(build_reputation_buffer(set, object, value));
    RvnItem item;
    item.id = RVN_ITEM_ID_REPUTATION_LIST;
    item.value = value;
    object.SetAttribute(item);
}

// The eight rates are four pairs, from known-trusted down to untrusted. In a pair the first value
// applies from the threshold upwards and the second below it.
TelemetryRates rates(std::array<std::int32_t, 8> r, std::int32_t threshold = 1000) {
    TelemetryRates t;
    t.rates = r;
    t.prevalence_threshold = threshold;
    return t;
}

// ---- sampling ----

TEST(TelemetrySample, FollowsTheRateTablesWithTheSharedDraw) {
    const TelemetryRates cloud = OatsSettings::default_cloud();
    const TelemetryRates enterprise = OatsSettings::default_enterprise();
    // Gives the pairs different values and a lower threshold, so a wrong index shows. Reputation
    // 99 takes 0 at prevalence 500 and -3 at 499; neither may select or touch the rate.
    const TelemetryRates odd = rates({0, -3, 7, 7, 5, 5, 3, 3}, 500);
    struct Case {
        std::uint16_t reputation;
        std::uint32_t prevalence;
        const TelemetryRates* table;
        std::int32_t n;  // <= 0: never, and the rate stays
    } cases[] = {
        {0, 5000, &cloud, 0},          {99, 5000, &cloud, 10000},     {100, 500, &cloud, 10000},
        {85, 1000, &cloud, 1000},      {98, 999, &cloud, 1000},       {84, 5000, &cloud, 100},
        {50, 0, &cloud, 100},          {49, 5000, &cloud, 1},         {30, 0, &cloud, 1},
        {29, 5000, &cloud, 1000},      {20, 0, &enterprise, 1000},    {1, 0, &cloud, 1000},
        {85, 5000, &enterprise, 1},    {99, 999, &enterprise, 1000},  {99, 500, &odd, 0},
        {99, 499, &odd, -3},           {90, 499, &odd, 7},            {60, 500, &odd, 5},
        {40, 0, &odd, 3},
    };
    // The rows sit on the class borders: 99 and 98, 85 and 84, 50 and 49, 30 and 29. Reputations
    // 1, 20 and 29 expect one in 1000 under both default tables, although that value stands in the
    // second pair of the cloud table and in the first of the enterprise table.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reputation " << c.reputation << " prevalence " << c.prevalence);
        for (std::uint32_t seed : {1u, 7u, 12345u}) {
            SampleGenerator generator(seed);
            // Has the same seed as the generator under test, so both yield the same sequence as
            // long as each sample takes exactly one draw.
            std::mt19937 reference(seed);
            for (int i = 0; i < 200; ++i) {
                // A value the sampling cannot produce, which shows whether the rate was written.
                float rate = -2.0f;
                const bool chosen = telemetry_sample(c.reputation, c.prevalence, *c.table, rate, generator);
                if (c.n <= 0) {
                    EXPECT_FALSE(chosen);
                    EXPECT_EQ(rate, -2.0f);
                } else if (c.n == 1) {
                    // With N = 1 the only possible draw is 0, so a test for 1 would never select;
                    // this rate has to choose the object every time.
                    EXPECT_TRUE(chosen);
                    EXPECT_EQ(rate, 1.0f);
                } else {
                    // The rate is written whenever N applied, also for an object that was not
                    // chosen.
                    EXPECT_EQ(rate, 1.0f / static_cast<float>(c.n));
                    // An object is chosen when the draw from 0 to N - 1 equals 1. For N = 7 that
                    // is one value of seven.
                    const bool expected =
                        std::uniform_int_distribution<std::uint32_t>(0, static_cast<std::uint32_t>(c.n) - 1)(
                            reference) == 1;
                    // Stops at the first mismatch, since each later draw would be compared out of
                    // step.
                    ASSERT_EQ(chosen, expected) << "draw " << i;
                }
            }
        }
    }
}

// One in 4 of 40000 draws is 10000 expected, with a standard deviation of about 87, so the bounds
// of 9000 and 11000 leave ample room. The fixed seed makes the run repeatable.
TEST(TelemetrySample, OneInNOverManyDraws) {
    SampleGenerator generator(42);
    const TelemetryRates table = rates({4, 4, 4, 4, 4, 4, 4, 4});
    int chosen = 0;
    for (int i = 0; i < 40000; ++i) {
        float rate = 0;
        chosen += telemetry_sample(60, 0, table, rate, generator) ? 1 : 0;
    }
    EXPECT_GT(chosen, 9000);
    EXPECT_LT(chosen, 11000);
}

// ---- selection ----

struct Selection : testing::Test {
    OatsSettings settings(bool cloud, bool enterprise) {
        OatsSettings s;
        s.cloud_enabled = cloud;
        s.enterprise_enabled = enterprise;
        return s;
    }
};

// Each row sets the table against the answer to isolate one step of the chain. Where the cloud
// table selects no one, a yes can come only from the dirty or the silent-scanner step; where it
// selects everyone, a no shows that sampling was not reached or does not apply to reputation 0.
TEST_F(Selection, ObjectChain) {
    // Rates that decide without drawing: 1 selects, 0 never.
    const TelemetryRates all = rates({1, 1, 1, 1, 1, 1, 1, 1});
    const TelemetryRates none = rates({0, 0, 0, 0, 0, 0, 0, 0});
    struct Case {
        const char* what;
        bool cloud, enterprise;
        std::uint16_t reputation;
        std::vector<std::pair<std::uint16_t, std::uint32_t>> scanners;
        bool cloud_rates_all;  // the cloud table selects everyone, else no one
        bool expected;
    } cases[] = {
        {"no server: even dirty objects stay", false, false, 5, {}, true, false},
        {"dirty goes without sampling", true, false, 15, {}, false, true},
        {"dirty, enterprise only", false, true, 1, {}, false, true},
        {"reputation 0 is never sampled", true, false, 0, {}, true, false},
        {"silent 30 selects a trusted object", true, false, 99, {{30, kRepIsSilent}, {99, 0}}, false, true},
        {"the lowest silent value counts", true, false, 99, {{70, kRepIsSilent}, {40, kRepIsSilent}}, false, true},
        {"a loud 30 does not", true, false, 99, {{30, 0}}, false, false},
        {"silent 70 is sampled: table says yes", true, false, 99, {{70, kRepIsSilent}}, true, true},
        {"the object's own sampling", true, false, 70, {}, true, true},
        {"the object's own sampling: no", true, false, 70, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh selection for each row, never started: the selector chain needs the settings but
        // no queue, host or communicator.
        RvnOats oats(std::make_shared<SampleGenerator>(1));
        OatsSettings s = settings(c.cloud, c.enterprise);
        s.cloud = c.cloud_rates_all ? all : none;
        s.enterprise = none;
        oats.Configure(s);
        auto object = make_object(kObjectFile, c.reputation);
        if (!c.scanners.empty()) set_scanner_records(*object, c.scanners);
        EXPECT_EQ(oats.select_object(c.reputation, *object), c.expected);
    }
}

// The list under 0x3000A8 is consulted when none of the scanner records is silent. With the cloud
// rates at 0, a trusted object can then be selected only through the value found there.
TEST_F(Selection, ScannerIdListWhenNoRecordIsSilent) {
    RvnOats oats(std::make_shared<SampleGenerator>(1));
    OatsSettings s = settings(true, false);
    s.cloud = rates({0, 0, 0, 0, 0, 0, 0, 0});
    oats.Configure(s);
    auto object = make_object(kObjectFile, 99);
    set_scanner_records(*object, {{99, 0}});
    const std::uint32_t list[] = {7, 80, 9, 25};  // {scanner, reputation} pairs
    set_buffer(*object, 0x3000A8, list, sizeof list);
    std::uint16_t lowest = 0;
    // The pairs are (7, 80) and (9, 25), so the lowest reputation is 25. Reading the scanner ids
    // as reputations would give 7.
    ASSERT_TRUE(RvnOats::lowest_silent_reputation(*object, lowest));
    EXPECT_EQ(lowest, 25);
    EXPECT_TRUE(oats.select_object(99, *object));

    auto empty = make_object(kObjectFile, 99);
    // The attribute is present but holds no pair, which has to count as no silent verdict.
    set_buffer(*empty, 0x3000A8, list, 0);
    EXPECT_FALSE(RvnOats::lowest_silent_reputation(*empty, lowest));
}

// Both servers are on and the cloud table refuses everyone, so one table that says yes is enough.
// Its only rate of 1 is the rare half of the first pair: prevalence 999 is below the threshold of
// 1000 and selects, 1000 does not.
TEST_F(Selection, EnterpriseTableAndPrevalence) {
    RvnOats oats(std::make_shared<SampleGenerator>(1));
    OatsSettings s = settings(true, true);
    s.cloud = rates({0, 0, 0, 0, 0, 0, 0, 0});
    s.enterprise = rates({0, 1, 0, 0, 0, 0, 0, 0}, 1000);  // known-trusted rare only
    oats.Configure(s);
    auto rare = make_object(kObjectFile, 99);
    set_u32(*rare, 0x408094, 999);
    auto prevalent = make_object(kObjectFile, 99);
    set_u32(*prevalent, 0x408094, 1000);
    EXPECT_TRUE(oats.select_object(99, *rare));
    EXPECT_FALSE(oats.select_object(99, *prevalent));
    EXPECT_TRUE(oats.select_object(99, *make_object(kObjectFile, 99)));  // no prevalence: 0, rare
}

TEST_F(Selection, RecordChain) {
    RvnOats oats(std::make_shared<SampleGenerator>(1));
    OatsSettings s = settings(false, false);  // the records do not look at the switches
    // Each class has its own outcome here. In the silent 60 row the record's own reputation is 99,
    // whose rate would give 0.2; the expected 1.0 shows that the silent value picks the pair.
    s.story_graph = rates({5, 5, 5, 5, 1, 1, 0, 0});
    oats.Configure(s);
    struct Case {
        const char* what;
        TelemetrySelectionInfo record;
        bool expected;
        float rate;  // -1: untouched
    } cases[] = {
        {"report-only first, rate untouched", {99, 0, 1, 0, 0}, true, -1.0f},
        {"dirty", {10, 0, 0, 0, 0}, true, -1.0f},
        {"silent below 50", {99, 49, 0, 0, 0}, true, -1.0f},
        {"silent 60 sampled at rate 1", {99, 60, 0, 0, 0}, true, 1.0f},
        {"untrusted at rate 0", {40, 0, 0, 0, 0}, false, -1.0f},
        {"unknown at rate 1", {70, 0, 0, 5000, 0}, true, 1.0f},
        {"nothing", {0, 0, 0, 0, 0}, false, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float rate = -1.0f;
        EXPECT_EQ(oats.select_record(c.record, rate), c.expected);
        EXPECT_EQ(rate, c.rate);
    }
    float rate = -1.0f;
    // The answer is ignored because it depends on the draw, while the rate is written either way.
    oats.select_record({99, 0, 0, 0, 0}, rate);  // known-trusted: 1 in 5
    EXPECT_EQ(rate, 0.2f);
}

TEST(TelemetrySelectionInfo, ReadsTheStoreImage) {
    // Fields are little-endian: E8 03 at offset 8 is 0x03E8, or 1000. The other set bytes are the
    // low ends of their fields, 0x63 being 99 and 0x1E being 30.
    std::array<std::uint8_t, 24> image{};
    image[0] = 0x63;
    image[2] = 0x1E;
    image[4] = 1;
    image[8] = 0xE8, image[9] = 0x03;
    image[16] = 0xFF;
    const TelemetrySelectionInfo info = TelemetrySelectionInfo::from_bytes(image);
    EXPECT_EQ(info.reputation, 99);
    EXPECT_EQ(info.lowest_silent, 30);
    EXPECT_EQ(info.report_only, 1);
    EXPECT_EQ(info.prevalence, 1000u);
    EXPECT_EQ(info.last_report, 0xFFu);
}

// ---- reports and the sender ----

struct Reports : testing::Test {
    // The lock is declared before the communicator, which keeps a reference to it. Tests hold the
    // selection in a local, so it is destroyed, and its queue drained, before these members go.
    EngineLock lock;
    Communicator communicator{lock};
    std::shared_ptr<ProviderHost> host = std::make_shared<ProviderHost>();
    Statistics statistics;
    CollectionContext context;

    // Configures before starting, as the settings are only read afterwards. The start is checked
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<RvnOats> started(bool enterprise = false, bool synchronous = false) {
        auto oats = std::make_unique<RvnOats>(std::make_shared<SampleGenerator>(3));
        OatsSettings s;
        s.cloud_enabled = true;
        s.enterprise_enabled = enterprise;
        s.statistics = &statistics;
        oats->Configure(s);
        EXPECT_EQ(oats->Start(&communicator, host, &lock, synchronous), 0u);
        return oats;
    }
};

// A refused start leaves the selection startable: three calls with a part missing are followed by
// one that succeeds. `Configure` is never called, so the default settings are enough for `Report`
// to send.
TEST_F(Reports, StartAndReportStates) {
    RvnOats oats;
    auto object = make_object(kObjectFile, 50);
    EXPECT_EQ(oats.Report(context, *object, false, true), 5u);
    EXPECT_EQ(oats.Start(nullptr, host, &lock, false), 1u);
    EXPECT_EQ(oats.Start(&communicator, nullptr, &lock, false), 1u);
    EXPECT_EQ(oats.Start(&communicator, host, nullptr, false), 1u);
    EXPECT_EQ(oats.Start(&communicator, host, &lock, true), 0u);
    // Refused because it is already started, and the asked asynchronous mode must not replace the
    // running one.
    EXPECT_EQ(oats.Start(&communicator, host, &lock, false), 1u);
    // Still synchronous: the report is sent on this thread.
    EXPECT_EQ(oats.Report(context, *object, false, true), 0u);
    ASSERT_EQ(communicator.sent().size(), 1u);
    EXPECT_EQ(communicator.sent()[0].thread, std::this_thread::get_id());
}

// Two reports go through the queue and one is sent at once. The order between the threads is open,
// so the results are looked up by object type and not by position.
TEST_F(Reports, QueuedOnTheSenderSendNowOnTheCaller) {
    auto oats = started();
    auto file = make_object(kObjectFile, 50);
    auto process = make_object(kObjectProcess, 50);
    auto certificate = make_object(kObjectCertificate, 50);
    EXPECT_EQ(oats->Report(context, *file, false, true), 0u);
    EXPECT_EQ(oats->Report(context, *certificate, false, true), 0u);
    EXPECT_EQ(oats->Report(context, *process, true, true), 0u);
    // The send-now report is done when Report returns.
    ASSERT_GE(communicator.sent().size(), 1u);
    oats.reset();  // stopping sends what was queued
    auto sent = communicator.sent();
    ASSERT_EQ(sent.size(), 3u);
    std::map<std::uint64_t, Communicator::Sent> by_kind;
    for (const auto& s : sent) {
        EXPECT_EQ(s.flags, 4u);
        EXPECT_EQ(s.count, 1u);
        EXPECT_TRUE(s.lock_held) << "the engine lock is held shared around Lookup";
        // The keys are 1 for the file, 4 for the process and 8 for the certificate, the last one
        // recognised by its hash id. They differ, so `emplace` drops nothing.
        by_kind.emplace(s.hash_id == kCertHash ? 8 : s.object_type, s);
    }
    // A file and a process go as request type 1 with their SHA-1, a certificate as 8.
    EXPECT_EQ(by_kind.at(1).kind, 1u);
    EXPECT_EQ(by_kind.at(1).hash_id, kSha1);
    EXPECT_NE(by_kind.at(1).thread, std::this_thread::get_id());
    EXPECT_EQ(by_kind.at(4).kind, 1u);
    EXPECT_EQ(by_kind.at(4).thread, std::this_thread::get_id());
    EXPECT_EQ(by_kind.at(8).kind, 8u);
    EXPECT_NE(by_kind.at(8).thread, std::this_thread::get_id());
    // Files and processes share one ratio, hence 2 of 2; certificates have their own.
    EXPECT_EQ(statistics.ratio("OnlineServerFileExchange"), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
    EXPECT_EQ(statistics.ratio("OnlineServerCertExchange"), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
}

// A failed lookup does not show in the answer of `Report`, which is 0 here all the same; only the
// statistics tell. An object without a hash and a URL are passed over before the communicator is
// reached, also with 0.
TEST_F(Reports, FailuresAndObjectsWithoutHash) {
    auto oats = started(false, true);
    communicator.result = 9;
    EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50), false, true), 0u);
    EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50, false), false, true), 0u);
    EXPECT_EQ(oats->Report(context, *make_object(kObjectUrl, 50), false, true), 0u);
    EXPECT_EQ(communicator.sent().size(), 1u);
    // One attempt, no success; nothing counted for what was not sent.
    EXPECT_EQ(statistics.ratio("OnlineServerFileExchange"), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
    EXPECT_EQ(statistics.ratio("OnlineServerCertExchange"), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

// Runs synchronously, so the lookups are recorded in the order of the reports: the file first,
// then the bad process.
TEST_F(Reports, FiltersWorkOnTheClone) {
    auto oats = started(true, true);
    auto file = make_object(kObjectFile, 70, true, 4321);
    auto bad_process = make_object(kObjectProcess, 30);
    auto good_process = make_object(kObjectProcess, 50);
    set_u32(*file, 0x2052A4, 1);  // an evaluation-only rule matched
    EXPECT_EQ(oats->Report(context, *file, false, false), 0u);
    EXPECT_EQ(oats->Report(context, *bad_process, false, true), 0u);
    // The enterprise server hears only of bad processes: dropped, and still 0.
    EXPECT_EQ(oats->Report(context, *good_process, false, true), 0u);
    auto sent = communicator.sent();
    // Must stop the test when it fails, because the next lines index both entries.
    ASSERT_EQ(sent.size(), 2u);
    const auto& f = sent[0].object_ids;
    EXPECT_EQ(sent[0].object_type, 1u);
    EXPECT_EQ(sent[1].object_type, 4u);
    for (std::uint32_t id : {0x2805A4u, 0x2008A4u, 0x20CDA5u, 0x20CFA4u}) {
        EXPECT_TRUE(f.count(id)) << std::hex << id;
        // The reported object itself is left as it was.
        RvnItem item;
        item.id = id;
        // A nonzero answer means that the attribute is absent.
        EXPECT_NE(file->GetAttribute(item), 0u) << std::hex << id;
    }
    // The file's actor was asked for: its reputation and hashes, event 8448.
    auto actor = host->calls_with(0x2036A4);
    // One call, although three objects were reported: the two processes were made without an
    // actor. The file's actor is asked for even though its report passed false for process actors.
    ASSERT_EQ(actor.size(), 1u);
    EXPECT_EQ(actor[0].pid, 4321u);
    EXPECT_EQ(actor[0].event, kActorCollectionEvent);
    EXPECT_EQ(actor[0].ids, (std::vector<std::uint32_t>{0x2036A4, 0x2037A8, 0x2038A8}));
}

// Process actors follow the flag: pid 77 is asked for only in the second report. The count staying
// at 1 after the third shows that pid 0 asks nothing.
TEST_F(Reports, ActorsOfProcessesOnlyWhenAsked) {
    auto oats = started(false, true);
    EXPECT_EQ(oats->Report(context, *make_object(kObjectProcess, 50, true, 77), false, false), 0u);
    EXPECT_TRUE(host->calls_with(0x2036A4).empty());
    EXPECT_EQ(oats->Report(context, *make_object(kObjectProcess, 50, true, 77), false, true), 0u);
    EXPECT_EQ(host->calls_with(0x2036A4).size(), 1u);
    // Without an actor nothing is asked.
    EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50, true, 0), false, true), 0u);
    EXPECT_EQ(host->calls_with(0x2036A4).size(), 1u);
}

TEST_F(Reports, WrongTypedRuleIdReachesTheCaller) {
    auto oats = started(false, true);
    auto file = make_object(kObjectFile, 50);
    RvnItem item;
    // The attribute is given a 64-bit value, which is not the type its reader checks for. The
    // error has to leave `Report` before anything is sent.
    item.id = 0x2008A4;
    item.value.set_uint64(3);
    file->SetAttribute(item);
    EXPECT_THROW(oats->Report(context, *file, false, true), std::runtime_error);
    EXPECT_TRUE(communicator.sent().empty());
}

TEST_F(Reports, HashCollectedOnlyWhileTheCacheExists) {
    // The setting is a plain function pointer, so its lambda cannot capture. A static can be read
    // without a capture, and it is set back to false since it outlives a run of the test.
    static std::atomic<bool> cache;
    cache = false;
    auto oats = std::make_unique<RvnOats>();
    // The statistics pointer stays null here, so reports have to work without one.
    OatsSettings s;
    s.cloud_enabled = true;
    s.reputation_cache_present = [] { return cache.load(); };
    oats->Configure(s);
    ASSERT_EQ(oats->Start(&communicator, host, &lock, true), 0u);
    host->serve_sha1 = true;
    context.event = 36912;
    context.process.pid = 99;
    auto file = make_object(kObjectFile, 50, false);
    // Compares addresses because the clone may be asked for its hash as well; only a call on the
    // reported object itself counts.
    auto asked_of_reported = [&] {
        for (const auto& call : host->calls_with(kSha1))
            if (call.object == file.get()) return true;
        return false;
    };
    EXPECT_EQ(oats->Report(context, *file, false, true), 0u);
    EXPECT_FALSE(asked_of_reported()) << "no cache: the reported object is left alone";
    cache = true;
    EXPECT_EQ(oats->Report(context, *file, false, true), 0u);
    ASSERT_TRUE(asked_of_reported());
    // Collected on the reported object, with the report's context.
    RvnItem sha1;
    sha1.id = kSha1;
    EXPECT_EQ(file->GetAttribute(sha1), 0u);
    // Covers each logged request for the hash, whichever object it was made on: all have to carry
    // the report's event and process.
    for (const auto& call : host->calls_with(kSha1)) {
        EXPECT_EQ(call.event, 36912u);
        EXPECT_EQ(call.pid, 99u);
    }
}

// One report is held inside the lookup while five more wait in the queue. All six have to arrive
// although the stop begins before the first has finished.
TEST_F(Reports, StoppingSendsWhatWasQueued) {
    auto oats = started();
    communicator.stall();
    EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50), false, true), 0u);
    communicator.wait_entered(1);  // the sender is inside the first send
    for (int i = 0; i < 5; ++i) EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50), false, true), 0u);
    // The selection's own reference to the host goes first when it is destroyed: the
    // stop is then under way while the sender still waits in its first send.
    const long held = host.use_count();
    // Destroying the selection blocks until the queue is drained, which cannot happen while the
    // communicator is stalled, so it needs a thread of its own.
    std::thread stopper([&] { oats.reset(); });
    while (host.use_count() == held) std::this_thread::yield();
    // Only now, with the stop under way. Released earlier, the sender could empty the queue in
    // normal running and the test would not show the drain.
    communicator.release();
    stopper.join();
    EXPECT_EQ(communicator.sent().size(), 6u);
}

// A stalled server cannot make the queue grow without end: beyond the limit a report is
// dropped and says so; send-now reports and what was queued still go.
TEST_F(Reports, AFullQueueDropsAndSaysSo) {
    auto oats = std::make_unique<RvnOats>();
    OatsSettings s;
    s.cloud_enabled = true;
    s.max_pending = 3;
    oats->Configure(s);
    ASSERT_EQ(oats->Start(&communicator, host, &lock, false), 0u);
    communicator.stall();
    EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50), false, true), 0u);
    // Ensures that the first report has left the queue. Otherwise it could still take one of the
    // three places, and the last report of the loop would be refused.
    communicator.wait_entered(1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50), false, true), 0u);
    // Three messages are pending, the maximum, so this one is dropped. Four arrive in the end: the
    // one being sent and the three that waited.
    EXPECT_EQ(oats->Report(context, *make_object(kObjectFile, 50), false, true), 7u);
    std::thread stopper([&] { oats.reset(); });
    communicator.release();
    stopper.join();
    EXPECT_EQ(communicator.sent().size(), 4u);
}

// 32 threads with 20 reports each make 640. One in four is sent by its own thread, which leaves at
// most 480 for the queue, well under the default limit of 4096, so no report may be refused.
TEST_F(Reports, ManyReportingThreads) {
    auto oats = started();
    constexpr int kThreads = 32, kEach = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto object = make_object(i % 3 == 0 ? kObjectProcess : kObjectFile, 50);
                // The argument runs from 1 to 15, all dirty, so each answer must be yes without a
                // draw. The chain goes by this argument, not by the 50 set on the object.
                if (oats->select_object(static_cast<std::uint16_t>(1 + (i % 15)), *object) != true) ++failures;
                if (oats->Report(context, *object, (i + t) % 4 == 0, true) != 0) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    oats.reset();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(communicator.sent().size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(statistics.ratio("OnlineServerFileExchange").second, static_cast<std::uint64_t>(kThreads * kEach));
}

// The process-wide entries the story report task and the reputation-change path use.
TEST(TelemetrySelector, StoryRecordsAndReputationChanges) {
    // The selection outlives this scope unless it is reset, so the reset at the end has to come
    // before these fakes are destroyed.
    EngineLock lock;
    Communicator communicator(lock);
    auto host = std::make_shared<ProviderHost>();
    RvnOats& selection = get_telemetry_selector();
    OatsSettings s;
    s.cloud_enabled = true;
    s.story_graph = rates({4, 4, 4, 4, 4, 4, 4, 4});
    s.cloud = rates({0, 0, 0, 0, 0, 0, 0, 0});
    selection.Configure(s);
    ASSERT_EQ(selection.Start(&communicator, host, &lock, true), 0u);

    std::array<std::uint8_t, 24> record{};
    record[4] = 1;  // report-only: selected, the rate stays 1
    // Starts at 0, so the 1 found afterwards must have been written by the call.
    double rate = 0;
    EXPECT_TRUE(select_story_record(record, rate));
    EXPECT_EQ(rate, 1.0);
    record[4] = 0;
    record[0] = 70;  // sampled one in four
    // Reputation 70 at prevalence 0 meets a rate of 4, hence 0.25. Whether it is selected depends
    // on the draw and is not checked.
    select_story_record(record, rate);
    EXPECT_EQ(rate, 0.25);

    // A good process (70) is declined by the chain; unselected it still goes, and a
    // process's actor is not asked for on this path.
    auto process = make_object(kObjectProcess, 70, true, 55);
    // Declined and sent both answer 0, so only the number of lookups tells them apart.
    EXPECT_EQ(report_reputation_change(*process, CollectionContext{}, true), 0u);
    EXPECT_TRUE(communicator.sent().empty());
    EXPECT_EQ(report_reputation_change(*process, CollectionContext{}, false), 0u);
    EXPECT_EQ(communicator.sent().size(), 1u);
    EXPECT_TRUE(host->calls_with(0x2036A4).empty());

    // The same through the server-client seam's telemetry part.
    struct Seam final : TelemetrySeamPart {
        // Left open by the telemetry part; defined only so that the type can be instantiated.
        void* create_scanner() override { return nullptr; }
    } seam;
    rate = 0;
    record[0] = 5;
    EXPECT_TRUE(seam.select_by_reputation(record, rate));
    EXPECT_EQ(rate, 1.0);
    rvn_provider::ReportContext report;
    report.reserved = 9;
    // The key is copied byte for byte into the process id structure, so its first byte ends up as
    // the low byte of the pid: 0x2A.
    report.process_key[0] = 0x2A;
    report.event = 4711;
    const CollectionContext context = collection_context(report);
    EXPECT_EQ(context.program_id, 9u);
    EXPECT_EQ(context.process.pid, 0x2Au);
    EXPECT_EQ(context.event, 4711u);
    auto dirty = make_object(kObjectProcess, 10);
    EXPECT_EQ(seam.report_process(*dirty, report), 0u);
    EXPECT_EQ(seam.report_process(*process, report), 0u);  // declined by the selectors
    // One lookup from the unselected report above and one for the dirty process. The process with
    // reputation 70 added none, as the cloud rates are 0.
    EXPECT_EQ(communicator.sent().size(), 2u);

    // A file the provider reports goes as the engine object behind it, unselected.
    struct File final : rvn_provider::IFileObject {
        // Keeps a reference, so the engine object has to outlive this wrapper. The seam needs only
        // `engine_object`; the other methods are inert.
        explicit File(IRvnBaseObject& o) : object(o) {}
        void set_attribute(const rvn_provider::CacheAttribute&) override {}
        bool get_attribute(std::uint32_t, rvn_provider::CacheAttribute&) override { return false; }
        bool data_source_size(std::uint64_t&) override { return false; }
        bool content_type_mask(std::uint64_t&) override { return false; }
        IRvnBaseObject& engine_object() override { return object; }
        IRvnBaseObject& object;
    };
    auto download = make_object(kObjectFile, 70);
    File file(*download);
    // The selectors would decline reputation 70 here, so the third lookup shows that a provider's
    // file bypasses them.
    EXPECT_EQ(seam.report_object(file, report, false, true), 0u);
    ASSERT_EQ(communicator.sent().size(), 3u);
    EXPECT_TRUE(communicator.sent()[2].object_ids.count(kSha1));
    reset_telemetry_selector();
}

// After the reset `first` refers to a destroyed object and must not be used. The new selection has
// not been started, which is why its report answers 5.
TEST(TelemetrySelector, ANewOneAfterReset) {
    EngineLock lock;
    Communicator communicator(lock);
    auto host = std::make_shared<ProviderHost>();
    RvnOats& first = get_telemetry_selector();
    EXPECT_EQ(&first, &get_telemetry_selector());
    ASSERT_EQ(first.Start(&communicator, host, &lock, false), 0u);
    reset_telemetry_selector();
    auto object = make_object(kObjectFile, 50);
    EXPECT_EQ(get_telemetry_selector().Report(CollectionContext{}, *object, false, true), 5u);
    // Removes the selection made by the line above, so that no later test inherits it.
    reset_telemetry_selector();
}

}  // namespace
}  // namespace Rvn
