/*
 * Pins the texts, error codes and default settings of the cache records. Values outside the
 * enumerations are cast in on purpose, to check what each function gives for them.
 */
#include <gtest/gtest.h>

#include "vazavozer/base/records.h"

namespace {

using nqa::cache_rep;

TEST(CacheRecords, NamesOfValuesContextsAndPriorities) {
    // The value 3 combines the numbers of trusted_dll and trusted_exe, yet it has no name:
    // verdicts are matched whole and not as bit sets.
    const std::pair<int, std::u16string> reps[] = {
        {1, u"trusted_dll"}, {2, u"trusted_exe"},  {16, u"trusted_installer"}, {256, u"unknown"},
        {512, u"dirty"},     {1024, u"vq_trusted"}, {2048, u"trusted_uwp"},     {3, u"invalid cache_rep"},
        {0, u"invalid cache_rep"}};
    for (const auto& [v, name] : reps) EXPECT_EQ(nqa::to_string(static_cast<cache_rep>(v)), name) << v;
    EXPECT_EQ(std::u16string(nqa::to_string(nqa::cache_priority::high)), u"high priority");
    EXPECT_EQ(std::u16string(nqa::to_string(nqa::cache_priority::low)), u"low priority");
    EXPECT_EQ(std::u16string(nqa::to_string(static_cast<nqa::cache_priority>(2))), u"<invalid priority>");
    // Only bit 0 counts: 2 does not have it, while 3 has it along with another bit.
    EXPECT_EQ(nqa::context_text(2), u"");
    EXPECT_EQ(nqa::context_text(3), u" [offline_mode]");
}

TEST(CacheErrors, CategoryAndMessages) {
    std::error_code c = nqa::cache_error::not_cached;
    EXPECT_STREQ(c.category().name(), "nqa.cache");
    EXPECT_EQ(c.message(), "file was not cached");
    EXPECT_EQ(std::error_code(9, nqa::cache_category()).message(), "cache store is disabled");
    // 10 is the first number after the last known code, so it takes the fallback text with the
    // number in it.
    EXPECT_EQ(std::error_code(10, nqa::cache_category()).message(), "unknown cache error: 10");
    EXPECT_TRUE(nqa::is_not_cached(nqa::cache_error::modified));
    EXPECT_FALSE(nqa::is_not_cached(nqa::cache_error::expired));
    // The same number as not_cached, but in another category.
    EXPECT_FALSE(nqa::is_not_cached(std::error_code(6, std::generic_category())));
}

TEST(CacheSettings, DefaultsAndTimesToLive) {
    const auto& d = nqa::caching::default_cache_settings();
    // Equal addresses show that both calls return the one object built on first use.
    EXPECT_EQ(&d, &nqa::caching::default_cache_settings());
    EXPECT_EQ(d.hash_cache_capacity, 100u);
    EXPECT_EQ(nqa::caching::ttl_for(d, cache_rep::trusted_uwp), std::nullopt);
    EXPECT_EQ(nqa::caching::ttl_for(d, cache_rep::dirty), 86400);
    EXPECT_EQ(nqa::caching::ttl_for(d, cache_rep::vq_trusted), 604800);
    // A value without a name is neither dirty nor trusted, so it gets the same 604800 seconds as
    // vq_trusted.
    EXPECT_EQ(nqa::caching::ttl_for(d, static_cast<cache_rep>(77)), 604800);
    EXPECT_EQ(d.high.name, u"hot_cache");
    EXPECT_EQ(d.high.max, 40000u);
    EXPECT_EQ(d.high.lock_timeout_ms, 100u);
    EXPECT_EQ(d.high.unload_after_ms, std::nullopt);
    EXPECT_EQ(d.low.path, u"%programdata%\\nqa\\cache_low");
    EXPECT_EQ(d.low.max_dirties, 10000u);
    EXPECT_EQ(d.low.unload_after_ms, 30000u);
    EXPECT_EQ(d.low.prune_interval_ms, 43200000u);
    // A default-made record must stay the switched-off one, with max 0 and no prune times.
    nqa::cache_store_settings off;
    EXPECT_EQ(off.max, 0u);
    EXPECT_TRUE(off.name.empty() && !off.first_prune_after_ms);
}

}  // namespace
