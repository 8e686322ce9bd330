/*
 * Checks the process-wide statistics provider and the cached component version texts. The provider
 * is shared by the whole process, so a test that counts into it resets it first, then reads the
 * rows back as a name and value list through `make_statistic_list`, or as sent entries through a
 * receiver. The version tests write registry values under a private root and drop the content
 * text's cache wherever a fresh read is wanted. Order matters there, because a text once read,
 * even an error, is what later calls return.
 */
#include <cstring>
#include <string>
#include <vector>

#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "testing/testing.h"

namespace statistics_test {

using Rvn::RvnVeStatsProvider;
using Stats = RvnVeStatsProvider;

std::vector<std::string> names(const std::vector<std::pair<std::string, std::uint64_t>>& list) {
    std::vector<std::string> out;
    for (const auto& [n, v] : list) out.push_back(n);
    return out;
}

// `occurrence` is zero-based and drops only when the name matches, since `&&` skips the decrement
// otherwise. With 1, the first match compares 1 to 0 and leaves 0, and the second match returns. A
// missing name fails the test but still returns 0, so the caller's own comparison runs as well.
std::uint64_t value_of(const std::vector<std::pair<std::string, std::uint64_t>>& list, const std::string& name,
                       int occurrence = 0) {
    for (const auto& [n, v] : list)
        if (n == name && occurrence-- == 0) return v;
    ADD_FAILURE() << "no " << name;
    return 0;
}

// Receives what the shutdown hands over.
class Receiver final : public Rvn::IZtkServerCommunication {
public:
    // The counts are fixed because the receiver lives on the test's stack; a release must not
    // delete it.
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    std::uint32_t Init(const void* const*, void*) override { return 0; }
    std::uint32_t Update(const void* const*) override { return 0; }
    std::uint32_t SetLastChangeTime(std::uint64_t, bool) override { return 0; }
    std::uint32_t Lookup(std::uint32_t, Rvn::ZtkLookupRequest*, std::uint32_t, std::uint32_t*) override { return 14; }
    std::uint32_t SetConnectivityCallback(const Rvn::ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SetPathCallback(const Rvn::ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SendStatistics(const Rvn::ZtkStatisticEntry* entries, std::uint64_t count) override {
        // The sender's array has to be preceded by a 64-bit word, which is read here from just
        // below the first entry. A sender passing a plain array would make this read outside it.
        prefix = reinterpret_cast<const std::uint64_t*>(entries)[-1];
        // Names are copied into strings, so the checks after the call do not depend on the
        // sender's array still existing.
        for (std::uint64_t i = 0; i < count; ++i) received.emplace_back(entries[i].name.get_string(), entries[i].value);
        return 0;
    }
    std::uint32_t SetChangeCallback(const Rvn::ZtkCallbackRecord*) override { return 0; }
    std::uint64_t prefix = 0;
    std::vector<std::pair<std::string, std::uint64_t>> received;
};

TEST(RvnStatistics, TheListHoldsEveryRowInOrderWithTheRepeatedRows) {
    Stats& stats = Rvn::get_stats_provider();
    stats.reset_for_tests();
    // 700 ticks over 2 runs: the Count row must show 2 and the Ticks row 700.
    stats.add_time(Stats::kLoadHashPaths, 700, 2);
    stats.set_hash_path_entries_saved(41);
    stats.add_time(Stats::kHandleEventSectionPre, 90);

    const auto list = Rvn::make_statistic_list();
    const std::vector<std::string> expected = {
        "UpTime", "InitTime", "CacheHitNum", "CacheHitDen", "LoadHashPathsCount", "LoadHashPathsTicks",
        "SaveHashPathsCount", "SaveHashPathsTicks", "HashPathEntriesSaved", "FileAccess", "UserPrompts",
        "OnlineServerFileExchangeNum", "OnlineServerFileExchangeDen", "OnlineServerCertExchangeNum",
        "OnlineServerCertExchangeDen", "OnlineServerUrlExchangeNum", "OnlineServerUrlExchangeDen", "CertCacheHitNum",
        "CertCacheHitDen", "FileCacheHitNum", "FileCacheHitDen", "QueryServerFileAttrsCount",
        "QueryServerFileAttrsTicks", "QueryServerCertAttrsCount", "QueryServerCertAttrsTicks",
        "QueryServerUrlAttrsCount", "QueryServerUrlAttrsTicks", "ProcessesMonitored", "ProcessesModuleEnums",
        "TransitionsToOffline", "TransitionsToQrx", "TransitionsToKtn", "TransitionsKtntoQrx", "TransitionsQrxtoKtn",
        "ExtractSignatureCount", "ExtractSignatureTicks", "ComputeFileHashCount", "ComputeFileHashTicks",
        "ExtractFileDataAttributeMaskCount", "ExtractFileDataAttributeMaskTicks", "HandleEventSectionPreCount",
        "HandleEventSectionPreTicks", "HandleEventFileCreatePostCount", "HandleEventFileCreatePostTicks",
        "ProcRepCalcCount", "ProcRepCalcTicks", "LoadHashPathsCount", "LoadHashPathsTicks", "SaveHashPathsCount",
        "SaveHashPathsTicks", "HashPathEntriesSaved", "L2blScanCount", "L2blScanTicks", "L2blScanItems",
        "HandleEventCount", "HandleEventTicks"};
    EXPECT_EQ(names(list), expected);
    EXPECT_EQ(list.size(), 56u);
    // These rows stand twice in the list, and both places must carry the same value.
    for (int i : {0, 1}) {
        EXPECT_EQ(value_of(list, "LoadHashPathsCount", i), 2u);
        EXPECT_EQ(value_of(list, "LoadHashPathsTicks", i), 700u);
        EXPECT_EQ(value_of(list, "HashPathEntriesSaved", i), 41u);
    }
    // Nothing was timed as HandleEvent itself; its 90 ticks come from the section timing above,
    // which also counted one run by default.
    EXPECT_EQ(value_of(list, "HandleEventTicks"), 90u);
    EXPECT_EQ(value_of(list, "HandleEventSectionPreCount"), 1u);

    Receiver receiver;
    stats.SendStatistics(&receiver);
    // The 56 listed rows plus TicksPerSecond, which is sent last. This must stop the test on a
    // mismatch, as `back()` below needs a non-empty vector.
    ASSERT_EQ(receiver.received.size(), 57u);
    EXPECT_EQ(receiver.prefix, 57u);
    EXPECT_EQ(receiver.received.back().first, "TicksPerSecond");
    EXPECT_NE(receiver.received.back().second, 0u);
    stats.SendStatistics(nullptr);  // built and discarded
}

TEST(RvnStatistics, ProvidersCountByNameAndUnknownNamesCountNothing) {
    Stats& stats = Rvn::get_stats_provider();
    stats.reset_for_tests();
    Rvn::IProviderStatistics& by_name = stats;
    by_name.add_time("ComputeFileHash", 30, 1);
    by_name.add_ratio("CertCacheHit", 1, 3);
    by_name.add_ratio("ComputeFileHash", 5, 5);  // a timing, not a ratio
    by_name.add_time("CertCacheHit", 5, 5);      // a ratio, not a timing
    by_name.add_time("NoSuchCounter", 5, 5);
    EXPECT_TRUE(stats.count("ProcessesMonitored"));
    // CacheHit is a ratio with Num and Den rows, so counting it as a plain counter is refused.
    EXPECT_FALSE(stats.count("CacheHit"));

    const auto list = Rvn::make_statistic_list();
    EXPECT_EQ(value_of(list, "ComputeFileHashCount"), 1u);
    EXPECT_EQ(value_of(list, "ComputeFileHashTicks"), 30u);
    EXPECT_EQ(value_of(list, "CertCacheHitNum"), 1u);
    EXPECT_EQ(value_of(list, "CertCacheHitDen"), 3u);
    EXPECT_EQ(value_of(list, "ProcessesMonitored"), 1u);
    // Summing the rows shows that the refused calls left nothing anywhere: 1 + 30 + 1 + 3 + 1 =
    // 36, and a single stray 5 would break it. UpTime is left out because it depends on the clock.
    std::uint64_t total = 0;
    for (const auto& [n, v] : list)
        if (n != "UpTime") total += v;
    EXPECT_EQ(total, 1u + 30u + 1u + 3u + 1u);
}

TEST(RvnStatistics, TheSavedEntryCountAppends) {
    std::vector<Rvn::StatisticEntry> list;
    Rvn::collect_statistics(nullptr);  // nothing to build into
    Rvn::add_hash_path_entries_saved(list, 7);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].name.get_string(), "HashPathEntriesSaved");
    EXPECT_EQ(list[0].value, 7u);
}

void set_dword(HKEY key, const char16_t* name, DWORD v) {
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
}

// Opens the key if it exists, else creates it along with missing parents. The caller closes the
// handle, which stays null if the call fails.
HKEY create(const char16_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

TEST(RvnComponentVersions, ReadOnceAndTheContentTextAgainAfterAReset) {
    halvo::testing::PrivateRoot root;
    HKEY core = create(u"SOFTWARE\\Tarvex\\Kernix");
    const std::u16string core_text = u"7.1.2";
    // The size is in bytes and includes the terminator: (5 + 1) * 2 = 12 for "7.1.2".
    RegSetValueExW(core, u"system_core_version", 0, REG_SZ, reinterpret_cast<const BYTE*>(core_text.c_str()),
                   static_cast<DWORD>((core_text.size() + 1) * 2));
    RegCloseKey(core);

    // An earlier test in the same process may already have cached a content text.
    Rvn::reset_component_version_cache();
    EXPECT_EQ(Rvn::get_content_version(), "<error>");
    EXPECT_EQ(Rvn::get_engine_version(), "<error>");  // and for the life of the process
    EXPECT_EQ(Rvn::get_system_core_version(), "7.1.2");

    HKEY ds = create(u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS");
    set_dword(ds, u"dwContentMajorVersion", 12);
    set_dword(ds, u"dwContentMinorVersion", 345);
    set_dword(ds, u"dwUpdateThrottleMode", 2);
    EXPECT_EQ(Rvn::get_content_version(), "<error>");  // cached until the reset
    Rvn::reset_component_version_cache();
    // Major, minor and throttle mode are joined as major.minor:mode.
    EXPECT_EQ(Rvn::get_content_version(), "12.345:2");
    // The changed minor version stays unseen until the next reset, which then gives 346.
    set_dword(ds, u"dwContentMinorVersion", 346);
    EXPECT_EQ(Rvn::get_content_version(), "12.345:2");
    Rvn::reset_component_version_cache();
    EXPECT_EQ(Rvn::get_content_version(), "12.346:2");
    RegCloseKey(ds);

    HKEY avs = create(u"SOFTWARE\\Tarvex\\Corvexa\\AVS\\AVS");
    RegCloseKey(avs);
    // The engine text was already read as an error above; neither the resets since nor this new
    // key, which holds no values, changes it.
    EXPECT_EQ(Rvn::get_engine_version(), "<error>");
    // Keeps the 12.346:2 read from this test's registry from reaching later tests.
    Rvn::reset_component_version_cache();
}

TEST(RvnComponentVersions, EnsureRegistryKeyOpensOrCreates) {
    halvo::testing::PrivateRoot root;
    EXPECT_EQ(Rvn::ensure_registry_key(u"SOFTWARE\\Tarvex"), 0u);
    // The same path again must succeed on the key that now exists.
    EXPECT_EQ(Rvn::ensure_registry_key(u"SOFTWARE\\Tarvex"), 0u);
    EXPECT_EQ(Rvn::ensure_registry_key(u"SOFTWARE\\Tarvex\\Ztk"), 0u);
    HKEY key = nullptr;
    // Opening without creating proves the key is really there, and stopping on failure avoids
    // closing a null handle.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Ztk", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace statistics_test
