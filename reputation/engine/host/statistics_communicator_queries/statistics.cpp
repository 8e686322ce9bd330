/*
 * Keeps process-wide atomic counters and turns them into a fixed sequence of named 64-bit values,
 * and reads component versions from the registry. Callers count by enum value or by name; a name
 * goes through one of two tables to the same atomics. CollectStatistics reads the counters into
 * entries, which SendStatistics packs into one block for the communicator and make_statistic_list
 * turns into plain pairs. Counter updates are relaxed and lock-free, so a list built while others
 * count is no snapshot of one moment. The content version sits in a cache behind a mutex, while
 * the other two versions are read once per process.
 */
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/time.h"
#include "reputation/provider/base/globals.h"
#include "reputation/utils/qv_registry.h"

namespace Rvn {
namespace {

// Whole seconds of the wall clock, the same unit as module_start_time, so that the two can be
// subtracted.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The index is a Counter or a Pair depending on which table holds the row; the caller casts it to
// the matching enum.
struct Named {
    const char* name;
    unsigned index;
};

// One row for each Counter below kValueCount. A counter added to the enum without a row here still
// works by enum value, but count() answers false for its name.
constexpr Named kValueNames[] = {
    {"InitTime", RvnVeStatsProvider::kInitTime},
    {"HashPathEntriesSaved", RvnVeStatsProvider::kHashPathEntriesSaved},
    {"FileAccess", RvnVeStatsProvider::kFileAccess},
    {"UserPrompts", RvnVeStatsProvider::kUserPrompts},
    {"ProcessesMonitored", RvnVeStatsProvider::kProcessesMonitored},
    {"ProcessesModuleEnums", RvnVeStatsProvider::kProcessesModuleEnums},
    {"TransitionsToOffline", RvnVeStatsProvider::kTransitionsToOffline},
    {"TransitionsToQrx", RvnVeStatsProvider::kTransitionsToQrx},
    {"TransitionsToKtn", RvnVeStatsProvider::kTransitionsToKtn},
    {"TransitionsKtntoQrx", RvnVeStatsProvider::kTransitionsKtntoQrx},
    {"TransitionsQrxtoKtn", RvnVeStatsProvider::kTransitionsQrxtoKtn},
    {"L2blScanItems", RvnVeStatsProvider::kL2blScanItems},
};

// Ratio pairs come first in the enumeration, timing pairs after.
constexpr Named kPairNames[] = {
    {"CacheHit", RvnVeStatsProvider::kCacheHit},
    {"OnlineServerFileExchange", RvnVeStatsProvider::kOnlineServerFileExchange},
    {"OnlineServerCertExchange", RvnVeStatsProvider::kOnlineServerCertExchange},
    {"OnlineServerUrlExchange", RvnVeStatsProvider::kOnlineServerUrlExchange},
    {"CertCacheHit", RvnVeStatsProvider::kCertCacheHit},
    {"FileCacheHit", RvnVeStatsProvider::kFileCacheHit},
    {"LoadHashPaths", RvnVeStatsProvider::kLoadHashPaths},
    {"SaveHashPaths", RvnVeStatsProvider::kSaveHashPaths},
    {"QueryServerFileAttrs", RvnVeStatsProvider::kQueryServerFileAttrs},
    {"QueryServerCertAttrs", RvnVeStatsProvider::kQueryServerCertAttrs},
    {"QueryServerUrlAttrs", RvnVeStatsProvider::kQueryServerUrlAttrs},
    {"ExtractSignature", RvnVeStatsProvider::kExtractSignature},
    {"ComputeFileHash", RvnVeStatsProvider::kComputeFileHash},
    {"ExtractFileDataAttributeMask", RvnVeStatsProvider::kExtractFileDataAttributeMask},
    {"HandleEventSectionPre", RvnVeStatsProvider::kHandleEventSectionPre},
    {"HandleEventFileCreatePost", RvnVeStatsProvider::kHandleEventFileCreatePost},
    {"ProcRepCalc", RvnVeStatsProvider::kProcRepCalc},
    {"L2blScan", RvnVeStatsProvider::kL2blScan},
    // Its other name in the list.
    {"HandleEvent", RvnVeStatsProvider::kHandleEventSectionPre},
};

// Linear, case-sensitive search that yields the first match. The result points into a table with
// static storage, so callers may keep it; a null name or an unknown one gives null.
template <std::size_t N>
const Named* find(const Named (&table)[N], const char* name) {
    if (!name) return nullptr;
    for (const Named& n : table)
        if (std::strcmp(n.name, name) == 0) return &n;
    return nullptr;
}

// Fills the new entry in place through the reference from emplace_back, which holds until the list
// grows again.
void push(std::vector<StatisticEntry>& list, const std::string& name, std::uint64_t value) {
    StatisticEntry& e = list.emplace_back();
    e.name.set_string(name.c_str());
    e.value = value;
}

}  // namespace

RvnVeStatsProvider& RvnVeStatsProvider::instance() {
    // The static is initialised once even when several threads arrive together. Since the object
    // is not deleted, no destructor runs at exit and late callers still find live counters.
    static RvnVeStatsProvider* provider = new RvnVeStatsProvider();  // lives as long as the process
    return *provider;
}

std::uint64_t module_start_time() { return static_cast<std::uint64_t>(module_load_time()); }

// Slot 0 takes the hits and slot 1 the lookups. The two additions are separate, so a concurrent
// reader can see the first without the second; relaxed order is enough because no other data is
// published through the counters.
void RvnVeStatsProvider::add_ratio(Pair p, std::uint64_t hits, std::uint64_t lookups) {
    pairs_[p][0].fetch_add(hits, std::memory_order_relaxed);
    pairs_[p][1].fetch_add(lookups, std::memory_order_relaxed);
}

// The arguments come as ticks, then runs, but the slots are runs, then ticks. add_time(kL2blScan,
// 500, 2) adds 2 to slot 0 and 500 to slot 1, which the list shows as L2blScanCount and
// L2blScanTicks.
void RvnVeStatsProvider::add_time(Pair p, std::uint64_t ticks, std::uint64_t runs) {
    pairs_[p][0].fetch_add(runs, std::memory_order_relaxed);
    pairs_[p][1].fetch_add(ticks, std::memory_order_relaxed);
}

// Stores instead of adding, so a second call replaces the first result. A module loaded at second
// 1000 and marked at second 1004 gets 4.
void RvnVeStatsProvider::mark_initialised() {
    values_[kInitTime].store(now_seconds() - module_start_time(), std::memory_order_relaxed);
}

// Searches the plain values alone: a pair name such as "CacheHit" gives false and changes nothing.
bool RvnVeStatsProvider::count(const char* name, std::uint64_t n) {
    const Named* v = find(kValueNames, name);
    if (!v) return false;
    add(static_cast<Counter>(v->index), n);
    return true;
}

void RvnVeStatsProvider::add_time(const char* name, std::uint64_t ticks, std::uint64_t calls) {
    const Named* p = find(kPairNames, name);
    // kLoadHashPaths is the first timing in the enum, so the comparison drops ratio names; mixing
    // them in would add ticks to a lookup count. "HandleEvent" and "HandleEventSectionPre" both
    // end at the same pair. A new Pair has to be placed on the right side of this border.
    if (p && p->index >= kLoadHashPaths) add_time(static_cast<Pair>(p->index), ticks, calls);
}

// Mirror of the named add_time: indexes below kLoadHashPaths pass, and a timing name is dropped
// without a sign to the caller.
void RvnVeStatsProvider::add_ratio(const char* name, std::uint64_t numerator, std::uint64_t denominator) {
    const Named* p = find(kPairNames, name);
    if (p && p->index < kLoadHashPaths) add_ratio(static_cast<Pair>(p->index), numerator, denominator);
}

// Clears slot by slot, so counting that runs at the same time can leave some slots above zero.
void RvnVeStatsProvider::reset_for_tests() {
    for (auto& v : values_) v.store(0);
    for (auto& p : pairs_) p[0].store(0), p[1].store(0);
}

// Appends 56 entries and does not clear the list first. The order is part of the result, as is the
// count, so an added or removed line changes what receivers get.
void RvnVeStatsProvider::CollectStatistics(std::vector<StatisticEntry>* list) const {
    if (!list) return;
    std::vector<StatisticEntry>& l = *list;
    // The lambda has the member function's name, hence the explicit this-> to reach the member.
    auto value = [&](const char* name, Counter c) { push(l, name, this->value(c)); };
    // Each ratio becomes two entries: 3 hits in 5 lookups of "CacheHit" give CacheHitNum 3 and
    // CacheHitDen 5.
    auto ratio = [&](const char* name, Pair p) {
        const auto [hits, lookups] = this->pair(p);
        push(l, std::string(name) + "Num", hits);
        push(l, std::string(name) + "Den", lookups);
    };
    auto timing = [&](const char* name, Pair p) {
        const auto [runs, ticks] = this->pair(p);
        push(l, std::string(name) + "Count", runs);
        push(l, std::string(name) + "Ticks", ticks);
    };
    // The cast keeps the low 32 bits of the seconds before the value is widened again for the
    // entry.
    push(l, "UpTime", static_cast<std::uint32_t>(now_seconds() - module_start_time()));
    value("InitTime", kInitTime);
    ratio("CacheHit", kCacheHit);
    timing("LoadHashPaths", kLoadHashPaths);
    timing("SaveHashPaths", kSaveHashPaths);
    value("HashPathEntriesSaved", kHashPathEntriesSaved);
    value("FileAccess", kFileAccess);
    value("UserPrompts", kUserPrompts);
    ratio("OnlineServerFileExchange", kOnlineServerFileExchange);
    ratio("OnlineServerCertExchange", kOnlineServerCertExchange);
    ratio("OnlineServerUrlExchange", kOnlineServerUrlExchange);
    ratio("CertCacheHit", kCertCacheHit);
    ratio("FileCacheHit", kFileCacheHit);
    timing("QueryServerFileAttrs", kQueryServerFileAttrs);
    timing("QueryServerCertAttrs", kQueryServerCertAttrs);
    timing("QueryServerUrlAttrs", kQueryServerUrlAttrs);
    value("ProcessesMonitored", kProcessesMonitored);
    value("ProcessesModuleEnums", kProcessesModuleEnums);
    value("TransitionsToOffline", kTransitionsToOffline);
    value("TransitionsToQrx", kTransitionsToQrx);
    value("TransitionsToKtn", kTransitionsToKtn);
    value("TransitionsKtntoQrx", kTransitionsKtntoQrx);
    value("TransitionsQrxtoKtn", kTransitionsQrxtoKtn);
    timing("ExtractSignature", kExtractSignature);
    timing("ComputeFileHash", kComputeFileHash);
    timing("ExtractFileDataAttributeMask", kExtractFileDataAttributeMask);
    timing("HandleEventSectionPre", kHandleEventSectionPre);
    timing("HandleEventFileCreatePost", kHandleEventFileCreatePost);
    timing("ProcRepCalc", kProcRepCalc);
    // From here three names appear a second time, each with a fresh read, so the later value can
    // be higher than the earlier one. A receiver that looks up by name must expect duplicates.
    timing("LoadHashPaths", kLoadHashPaths);
    timing("SaveHashPaths", kSaveHashPaths);
    add_hash_path_entries_saved(l, this->value(kHashPathEntriesSaved));
    timing("L2blScan", kL2blScan);
    value("L2blScanItems", kL2blScanItems);
    // Reads the same pair as "HandleEventSectionPre", so both names report the same counters.
    timing("HandleEvent", kHandleEventSectionPre);
}

void RvnVeStatsProvider::SendStatistics(IZtkServerCommunication* communicator) const {
    std::vector<StatisticEntry> list;
    CollectStatistics(&list);
    LARGE_INTEGER frequency{};
    // The 57th entry carries the performance counter's frequency. A failed query gives 0, which a
    // reader must check before dividing by it.
    push(list, "TicksPerSecond", QueryPerformanceFrequency(&frequency) ? static_cast<std::uint64_t>(frequency.QuadPart) : 0);
    if (!communicator) return;
    // The receiver gets one block: the count, then the entries.
    const std::uint64_t count = list.size();
    // Raw memory, because the count and the entries share one allocation. The entries begin 8
    // bytes in, so their type must not need a stricter alignment than that.
    void* block = ::operator new(sizeof(std::uint64_t) + count * sizeof(StatisticEntry));
    *static_cast<std::uint64_t*>(block) = count;
    auto* entries = reinterpret_cast<StatisticEntry*>(static_cast<std::uint64_t*>(block) + 1);
    // Constructs each entry in the raw memory by moving from the list, whose own elements are then
    // destroyed with the vector on return.
    for (std::uint64_t i = 0; i < count; ++i) new (&entries[i]) StatisticEntry(std::move(list[i]));
    // The communicator gets the address behind the count. The entries die right after this call,
    // so it has to take what it needs before returning.
    communicator->SendStatistics(entries, count);
    // Freeing the raw block runs no destructors, so the entries built by placement new are
    // destroyed by hand first.
    for (std::uint64_t i = 0; i < count; ++i) entries[i].~StatisticEntry();
    ::operator delete(block);
}

void collect_statistics(std::vector<StatisticEntry>* list) { get_stats_provider().CollectStatistics(list); }

void add_hash_path_entries_saved(std::vector<StatisticEntry>& list, std::uint64_t count) {
    push(list, "HashPathEntriesSaved", count);
}

// Holds the 56 collected entries without "TicksPerSecond", which SendStatistics alone adds.
std::vector<std::pair<std::string, std::uint64_t>> make_statistic_list() {
    std::vector<StatisticEntry> list;
    collect_statistics(&list);
    std::vector<std::pair<std::string, std::uint64_t>> out;
    out.reserve(list.size());
    for (const StatisticEntry& e : list) {
        const char* name = e.name.get_string();
        // A null name becomes an empty one, as a std::string must not be built from a null
        // pointer.
        out.emplace_back(name ? name : "", e.value);
    }
    return out;
}

// Component versions.
namespace {

const std::u16string kCorvexa = u"SOFTWARE\\Tarvex\\Corvexa";
const char* const kError = "<error>";

// A CQvException from opening, querying or converting ends in the error text; other exceptions
// pass to the caller.
std::string read_text_version(const std::u16string& key_name, const char16_t* value_name, bool view32) {
    try {
        CQvRegKey key;
        key.open_for_read(key_name, view32);
        CQvRegValue value;
        value.query(key.handle(), value_name);
        return host::text::to_utf8(value.text());
    } catch (const CQvException&) {
        return kError;
    }
}

std::uint32_t read_dword(const std::u16string& key_name, const char16_t* value_name) {
    CQvRegKey key;  // each value opens the key anew
    key.open_for_read(key_name, false);
    CQvRegValue value;
    value.query(key.handle(), value_name);
    // Checked before the copy, which would otherwise read past a short value. A longer value
    // passes and gives its first four bytes; the registry type is not looked at.
    if (value.size() < sizeof(std::uint32_t)) throw CQvRegValueException(ERROR_INVALID_DATA);
    std::uint32_t v = 0;
    std::memcpy(&v, value.data(), sizeof v);
    return v;
}

}  // namespace

std::string get_system_core_version() {
    // Read once per process. A failed read is kept as well, and reset_component_version_cache has
    // no effect on it.
    static const std::string text = read_text_version(u"SOFTWARE\\Tarvex\\Kernix", u"system_core_version", true);
    return text;
}

std::string get_engine_version() {
    // Same lifetime as the system core text, but read with view32 off.
    static const std::string text = read_text_version(kCorvexa + u"\\AVS\\AVS", u"szEngrixVersion", false);
    return text;
}

std::string get_content_version() {
    ComponentVersionCache& cache = component_version_cache();
    std::lock_guard lock(cache.mutex);
    // Empty text means not read yet. The error text is not empty, so a failure also stays until
    // the reset. The lock is held during the reads, so concurrent callers wait for one result.
    if (cache.text.empty()) {
        const std::u16string key = kCorvexa + u"\\DS\\DS";
        try {
            const std::uint32_t major = read_dword(key, u"dwContentMajorVersion");
            const std::uint32_t minor = read_dword(key, u"dwContentMinorVersion");
            const std::uint32_t throttle = read_dword(key, u"dwUpdateThrottleMode");
            // Assigned after all three reads have succeeded, so no partial text is kept. Major 10,
            // minor 2 and mode 1 give "10.2:1".
            cache.text = std::to_string(major) + "." + std::to_string(minor) + ":" + std::to_string(throttle);
        } catch (const CQvException&) {
            cache.text = kError;
        }
    }
    return cache.text;
}

void reset_component_version_cache() {
    ComponentVersionCache& cache = component_version_cache();
    std::lock_guard lock(cache.mutex);
    cache.text.clear();
}

// Opens first with read rights, so an existing key needs no right to create. Both calls name the
// 64-bit view, so a 32-bit process looks at the same key in each.
std::uint32_t ensure_registry_key(const char16_t* subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return 0;
    }
    key = nullptr;
    // Reached on any open failure, not just a missing key; the caller gets the code of this call
    // and not that of the open.
    const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    return static_cast<std::uint32_t>(rc);
}

}  // namespace Rvn
