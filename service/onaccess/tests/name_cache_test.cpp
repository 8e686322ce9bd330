/*
 * Exercises the name cache client and the unknown-file cache built on it, through return codes,
 * stored values and log lines. Most tests first make a CacheRoot, which writes the registry value
 * that leads the loader to the filter library, and then create a control or an API object that
 * loads it. LogLines replaces the log sink while it lives, and two tests replace the loader; both
 * replacements are shared state and have to be undone before the next test. The concurrency test
 * swaps the library for an in-memory cache, and the expiry test supplies its own clock.
 */
#include "service/onaccess/name_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "host/fs/stat.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/error_categories.h"
#include "testing/lmdb_transactions.h"
#include "testing/testing.h"

namespace name_cache_test {

namespace fs = std::filesystem;

// The result is unwrapped without a check, so the path has to be one that has a system form, as
// those under the private root and the staging folder do.
std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// The service's log lines while the object lives.
struct LogLines {
    // Filled from the sink without a lock, so this object suits tests that log from one thread;
    // the concurrent test installs a sink that keeps nothing.
    std::vector<std::pair<DWORD, std::string>> lines;
    halvo::kol_log::Sink previous;
    LogLines() {
        // The sink holds this object's address, so the object must stay where it was built. The
        // destructor puts the former sink back before the list of lines is destroyed.
        previous = halvo::kol_log::set_sink(
            [this](DWORD level, std::u16string_view text) { lines.emplace_back(level, host::text::to_utf8(text)); });
    }
    ~LogLines() { halvo::kol_log::set_sink(previous); }
    // Needs the same level and the whole text; use contains() when part of the line, such as an
    // error text, is not fixed.
    bool has(DWORD level, const std::string& text) const {
        for (const auto& [l, t] : lines)
            if (l == level && t == text) return true;
        return false;
    }
    bool contains(const std::string& part) const {
        for (const auto& line : lines)
            if (line.second.find(part) != std::string::npos) return true;
        return false;
    }
};

// A private root whose system core folder is the staging tree, so the verified loader
// finds the filter library there.
struct CacheRoot {
    // As a member it is built before the constructor body runs, so the private root is in place
    // when the registry value is written.
    halvo::testing::PrivateRoot root;
    explicit CacheRoot(bool with_library = true) {
        if (!with_library) return;
        std::u16string dir = wide(halvo::testing::staging_install_dir());
        HKEY k = nullptr;
        // EXPECT is used because the fatal ASSERT macros contain a return that a constructor does
        // not accept.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  0);
        // The size is in bytes and counts the closing null: a folder name of 10 units is written
        // as (10 + 1) * 2 = 22 bytes.
        EXPECT_EQ(RegSetValueExW(k, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                                 static_cast<DWORD>((dir.size() + 1) * 2)),
                  0);
        RegCloseKey(k);
    }
    // Writes the file under the private root and returns its system path. The MD5 check relies on
    // the default content, so changing "abc" means changing the digest there too.
    std::u16string file(const std::string& name, std::string_view content = "abc") {
        halvo::testing::write_file(root.root() / name, content);
        return wide(root.root() / name);
    }
};

// Follows one file's value through the library: 0x8 is added, then 0x10, which makes 0x18, and
// removing 0x8 leaves 0x10. Each reset is preceded by an add, so that there is something for it to
// clear.
TEST(NameCacheClient, ServiceBitsAreAddedRemovedAndResetInTheFilterLibrary) {
    CacheRoot s;
    LogLines log;
    auto control = halvo::make_name_cache_control();
    ASSERT_TRUE(control.ok()) << control.code.message();
    ASSERT_NE(control.value, nullptr);
    EXPECT_TRUE(log.has(6, "[namecache] creating namecache control"));
    EXPECT_TRUE(log.has(6, "[namecache] created namecache control"));
    EXPECT_EQ(halvo::attach_filter_library(control.value.get()), 0u) << "the library takes this program's paths";

    halvo::KernixNameCacheApi api;
    ASSERT_EQ(api.add_kol_attribute(0), 0u);
    std::u16string f = s.file("installer");
    EXPECT_FALSE(api.name_cache_entry_exists(f.c_str(), 0x18));
    ASSERT_EQ(api.add_attribute_bits(f.c_str(), halvo::kol_bit_assumed_clean), 0u);
    ASSERT_EQ(api.add_attribute_bits(f.c_str(), halvo::kol_bit_trusted_installer), 0u);
    // The bit is printed in decimal and the values in hex: 16 is 0x10, and 0x8 | 0x10 = 0x18.
    EXPECT_TRUE(log.has(3, "Updated NameCache value (bit = 16) from '0x8' to '0x18' (TTL = 4294967295 min)"));
    EXPECT_TRUE(log.has(1, "Writing kol_cache_bits for '" + host::text::to_utf8(f) + "' to NameCache value = '0x18'"));
    ASSERT_EQ(api.remove_attribute_bits(f.c_str(), halvo::kol_bit_assumed_clean), 0u);
    EXPECT_FALSE(api.name_cache_entry_exists(f.c_str(), halvo::kol_bit_assumed_clean));
    EXPECT_TRUE(api.name_cache_entry_exists(f.c_str(), halvo::kol_bit_trusted_installer));
    EXPECT_TRUE(log.has(1, "File '" + host::text::to_utf8(f) + "' exists in the NameCache with the cache bit: '0x10'."));

    // The expected bytes are the MD5 of the three characters "abc" that file() wrote.
    std::vector<std::uint8_t> md5 = api.read_md5_attribute(f.c_str());
    const std::vector<std::uint8_t> md5_abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                               0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(md5, md5_abc);

    ASSERT_EQ(api.reset_kol_attribute(), 0u);
    EXPECT_TRUE(log.has(3, "FileCacheReset on 50 returned 0x0"));
    EXPECT_FALSE(api.name_cache_entry_exists(f.c_str(), 0x18)) << "content updates clear the bits of every file";

    // A changed file loses its bits.
    ASSERT_EQ(api.add_attribute_bits(f.c_str(), halvo::kol_bit_trusted_installer), 0u);
    ::chmod((s.root.root() / "installer").c_str(), 0600);
    // The chmod leaves the content as it was, so a change to the file's metadata alone is enough
    // to drop the bits.
    EXPECT_FALSE(api.name_cache_entry_exists(f.c_str(), halvo::kol_bit_trusted_installer));
    // The bit is set again first; otherwise the check after the reset would pass because of the
    // chmod.
    ASSERT_EQ(api.add_attribute_bits(f.c_str(), halvo::kol_bit_trusted_installer), 0u);
    ASSERT_EQ(api.reset_name_cache(), 0u);
    EXPECT_FALSE(api.name_cache_entry_exists(f.c_str(), halvo::kol_bit_trusted_installer));
}

// One file's attribute value in memory; a query takes a while, so that an update made
// of a query and a write without a lock loses the bits another update wrote meanwhile.
class SlowValueCache final : public INameCacheApi {
public:
    // The counts are constants because the test owns the object on its stack, and no release may
    // delete it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    DWORD Reserved2() override { return 0; }
    DWORD FileCacheDelete(DWORD, DWORD, const void*) override { return 0; }
    DWORD FileCacheReset(DWORD) override { return 0; }
    DWORD FileCacheQuery(DWORD, DWORD, const void*, NameCacheFileRef* result, DWORD count,
                         NameCacheAttribute* attributes) override {
        // One value stands for whatever path is asked about, so every query that wants a status is
        // told the entry is current.
        if (result) result->status = kNameCacheCurrent;
        // The value is read before the sleep, so the caller goes on with one that is at least a
        // millisecond old. That widens the gap in which an unlocked update would overwrite
        // another.
        if (count) attributes[0].value = value.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    DWORD FileCacheWriteEx(DWORD, DWORD, const void*, const NameCacheFileRef*, DWORD count,
                           const NameCacheAttribute* attributes) override {
        // The whole value is replaced rather than merged, so a write based on an old query wipes
        // out bits set since then.
        if (count) value.store(attributes[0].value);
        return 0;
    }
    DWORD Reserved7() override { return 0; }
    DWORD Reserved8() override { return 0; }
    DWORD AddAttribute(DWORD, const NameCacheAttributeDescriptor*, DWORD, const DWORD*) override { return 0; }
    // Atomic so that single loads and stores do not race; it does not join a query and the write
    // that follows, which is left to the client's lock.
    std::atomic<ULONGLONG> value{0};
};

// Concurrent updates of different bits of one file all land.
TEST(NameCacheClient, ConcurrentBitUpdatesLoseNone) {
    SlowValueCache cache;
    // The loader refers to the local cache, so the previous loader has to be back before this test
    // returns.
    auto previous_loader = halvo::set_name_cache_loader([&cache](INameCacheApi** out) -> DWORD {
        *out = &cache;
        return 0;
    });
    // This sink keeps no state, so the threads can log at the same time.
    halvo::kol_log::Sink previous = halvo::kol_log::set_sink([](DWORD, std::u16string_view) {});
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&failures, bit = DWORD{1} << t] {
            // Each thread has an API object of its own, so a lock kept inside one object would not
            // hold the other threads off.
            halvo::KernixNameCacheApi api;
            for (int i = 0; i < 10; ++i)
                if (api.add_attribute_bits(u"C:\\shared", bit) != 0 || api.remove_attribute_bits(u"C:\\shared", bit) != 0)
                    ++failures;
            // The ten rounds end with the bit removed; this last add leaves it set, so the final
            // value should be 0x01 | 0x02 | ... | 0x20 = 0x3F.
            if (api.add_attribute_bits(u"C:\\shared", bit) != 0) ++failures;
        });
    for (auto& t : threads) t.join();
    // Restored after the joins, since the threads log and use the loader until they end.
    halvo::kol_log::set_sink(previous);
    halvo::set_name_cache_loader(previous_loader);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache.value.load(), 0x3Fu) << "a bit was lost";
}

TEST(NameCacheClient, BadPathsAreRefusedWithTheirMessages) {
    CacheRoot s;
    LogLines log;
    halvo::KernixNameCacheApi api;
    EXPECT_FALSE(api.name_cache_entry_exists(nullptr, 0x10));
    EXPECT_TRUE(log.has(4, "null file path"));
    EXPECT_FALSE(api.name_cache_entry_exists(u"", 0x10));
    EXPECT_TRUE(log.has(4, "empty file path"));
    // The query can only answer false for an unusable path, while an update returns a code: 3 for
    // an empty path, and 2 for a file that does not exist.
    EXPECT_EQ(api.add_attribute_bits(u"", 0x10), 3u);
    EXPECT_TRUE(log.has(4, "Bad path"));
    std::u16string missing = wide(s.root.root() / "missing");
    EXPECT_EQ(api.add_attribute_bits(missing.c_str(), 0x10), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(log.has(4, "Failed to query the NameCache: 0x2"));
    // The digest is returned without a code, so a failure shows to the caller as an empty vector
    // and the reason goes to the log.
    EXPECT_TRUE(api.read_md5_attribute(missing.c_str()).empty());
    EXPECT_TRUE(log.has(2, "Could not get MD5 from name cache. ret_val = 0x2, cookieType = 0"));
}

TEST(NameCacheClient, WithoutTheFilterLibraryEveryOperationAnswers13) {
    CacheRoot s(false);  // no system core folder, and nothing beside the test program
    LogLines log;
    auto control = halvo::make_name_cache_control();
    ASSERT_FALSE(control.ok());
    // The category matters as well as the value: a library that cannot be loaded gives a kernix
    // code, while a loader that succeeds without an interface gives a generic one further down.
    EXPECT_EQ(control.code.category(), halvo::kernix_category());
    EXPECT_NE(control.code.value(), 0);
    EXPECT_TRUE(log.contains("[namecache] failed to create namecache control"));

    halvo::KernixNameCacheApi api;
    std::u16string f = s.file("f");
    EXPECT_EQ(api.reset_name_cache(), 13u);
    EXPECT_EQ(api.add_attribute_bits(f.c_str(), 0x10), 13u);
    EXPECT_EQ(api.remove_attribute_bits(f.c_str(), 0x10), 13u);
    // A yes-or-no answer has no room for 13, so the failure reads as "no entry"; the MD5 query
    // below likewise answers with an empty vector.
    EXPECT_FALSE(api.name_cache_entry_exists(f.c_str(), 0x10));
    EXPECT_EQ(api.add_kol_attribute(0), 13u);
    EXPECT_EQ(api.reset_kol_attribute(), 13u);
    EXPECT_TRUE(api.read_md5_attribute(f.c_str()).empty());
    EXPECT_TRUE(log.contains("Couldn't get namecache control, err="));

    // A loader that answers success without an interface.
    auto previous = halvo::set_name_cache_loader([](INameCacheApi** out) {
        *out = nullptr;
        return DWORD{0};
    });
    control = halvo::make_name_cache_control();
    EXPECT_EQ(control.code, std::error_code(126, std::generic_category()));
    EXPECT_TRUE(log.contains("[namecache] failed to create namecache control (null)"));
    halvo::set_name_cache_loader(previous);
}

// 100-nanosecond units since 1970 of a UTC time.
std::int64_t at(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&tm)) * 10000000;
}

// The expiry is the marking time plus the lifetime, cut down to the full hour. Marked at 23:59 for
// 1 hour gives 00:59, cut to 00:00, so that entry lasts one minute. Marked on 1 March at 10:20 for
// 168 hours, which is 7 days, it gives 8 March 10:20, cut to 10:00.
TEST(UnknownFileCache, ExpiryHoursAreTruncatedAndLookUpsFreshThenExpired) {
    CacheRoot s;
    std::int64_t now = 0;
    auto control = halvo::make_name_cache_control();
    ASSERT_TRUE(control.ok());
    auto raw = control.value.get();
    // A second holder is about to be built on an interface that control still holds, so a
    // reference is added for it first.
    raw->AddRef();
    halvo::name_cache_control reader(raw);
    struct {
        int ttl;
        std::int64_t marked, last_fresh, first_expired;
    } cases[] = {
        {1, at(2026, 3, 1, 23, 59), at(2026, 3, 1, 23, 59) + 590000000, at(2026, 3, 2, 0, 0)},
        {168, at(2026, 3, 1, 10, 20), at(2026, 3, 8, 9, 59), at(2026, 3, 8, 10, 0)},
    };
    int n = 0;
    for (auto& tc : cases) {
        // This cache has no interface and serves the last checks of the round. The clock reads now
        // by reference, so assigning to now moves the time for both caches.
        auto cache = halvo::make_unknown_file_cache(nullptr, tc.ttl, [&] { return now; });
        std::unique_ptr<halvo::unknown_file_cache> real;
        {
            // The cache takes the control over, so every round creates a new one; reader stays
            // separate and inspects the raw stored value.
            auto c = halvo::make_name_cache_control();
            ASSERT_TRUE(c.ok());
            real = halvo::make_unknown_file_cache(std::move(c.value), tc.ttl, [&] { return now; });
        }
        ASSERT_FALSE(real->add_attribute());
        // A new name in each round keeps the entry of the round before out of the first look-up.
        std::u16string f = s.file("f" + std::to_string(n++));
        auto never = real->lookup(f);
        EXPECT_FALSE(never.code);
        EXPECT_EQ(never.state, halvo::unknown_file_state::not_cached);

        now = tc.marked;
        ASSERT_FALSE(real->set(f));
        halvo::name_cache_info info;
        ASSERT_EQ(info.query(*reader, f, halvo::unknown_file_cache_attribute), 0u);
        // The stored value counts whole hours since 1970: 3600 seconds * 10,000,000 units =
        // 36000000000 units in an hour.
        EXPECT_EQ(static_cast<std::int64_t>(info.value()), tc.first_expired / 36000000000) << tc.ttl;
        now = tc.last_fresh;
        EXPECT_EQ(real->lookup(f).state, halvo::unknown_file_state::fresh) << tc.ttl;
        // The expiry hour itself already counts as expired: in the second case 9:59 is fresh and
        // 10:00 is not.
        now = tc.first_expired;
        EXPECT_EQ(real->lookup(f).state, halvo::unknown_file_state::expired) << tc.ttl;
        // An expired entry is still stored and reported as expired; only after the removal does
        // the look-up answer not_cached.
        ASSERT_FALSE(real->remove(f));
        EXPECT_EQ(real->lookup(f).state, halvo::unknown_file_state::not_cached);

        // Without an interface nothing is cached.
        EXPECT_EQ(cache->lookup(f).state, halvo::unknown_file_state::not_cached);
        // A true error code means failure. Without an interface a look-up simply finds nothing,
        // but a set reports that nothing was stored.
        EXPECT_TRUE(cache->set(f));
    }
}

TEST(UnknownFileCache, WithAnExpectedFileOnlyThatFileUnderTheNameCounts) {
    // The caller holds the file it judged open; another file renamed over the name since
    // neither gets that verdict nor passes with the entry of the one it replaced.
    CacheRoot s;
    auto control = halvo::make_name_cache_control();
    ASSERT_TRUE(control.ok());
    auto cache = halvo::make_unknown_file_cache(std::move(control.value), 168);
    ASSERT_FALSE(cache->add_attribute());
    const std::u16string name = s.file("judged", "judged");
    s.file("other", "other content");
    // Reads the identity through the Linux path, while the cache is asked with the system path.
    // EXPECT is used because a lambda that returns a value cannot hold a fatal assertion.
    const auto identity = [&](const char* file) {
        host::fs::FileIdentity id;
        std::error_code ec;
        EXPECT_TRUE(host::fs::identity_of(host::LinuxPath((s.root.root() / file).string()), false, id, ec));
        return id;
    };
    // No file is really renamed: giving the other file's identity with the judged file's name
    // makes the same mismatch as a replacement would.
    const host::fs::FileIdentity judged = identity("judged"), other = identity("other");

    // Counted from here, so the transactions spent on adding the attribute stay out of the sum.
    const auto before = halvo::testing::lmdb_transactions();
    ASSERT_FALSE(cache->set(name, &judged));
    // The judged state is written without a query of its own: one transaction.
    const auto spent = halvo::testing::lmdb_transactions() - before;
    EXPECT_EQ(spent.writes, 1);
    EXPECT_EQ(spent.reads, 0);
    EXPECT_EQ(cache->lookup(name, &judged).state, halvo::unknown_file_state::fresh);
    EXPECT_EQ(cache->lookup(name, &other).state, halvo::unknown_file_state::not_cached);
    // Removed first, so that the last look-up shows that the refused set stored nothing.
    ASSERT_FALSE(cache->remove(name));
    // The set is refused for a file that is not the one under the name.
    EXPECT_EQ(cache->set(name, &other), std::error_code(ERROR_FILE_INVALID, halvo::kernix_category()));
    EXPECT_EQ(cache->lookup(name).state, halvo::unknown_file_state::not_cached);
}

TEST(UnknownFileCache, QueryFailuresAreReturnedAndReported) {
    CacheRoot s;
    LogLines log;
    auto control = halvo::make_name_cache_control();
    ASSERT_TRUE(control.ok());
    auto cache = halvo::make_unknown_file_cache(std::move(control.value), 168);
    std::u16string missing = wide(s.root.root() / "missing");
    auto found = cache->lookup(missing);
    EXPECT_EQ(found.code, std::error_code(ERROR_FILE_NOT_FOUND, halvo::kernix_category()));
    // The state alone looks the same as for a file that was never marked; the code is what tells
    // the two apart.
    EXPECT_EQ(found.state, halvo::unknown_file_state::not_cached);
    EXPECT_EQ(cache->set(missing), std::error_code(ERROR_FILE_NOT_FOUND, halvo::kernix_category()));
    EXPECT_EQ(cache->remove(missing), std::error_code(ERROR_FILE_NOT_FOUND, halvo::kernix_category()));
    EXPECT_TRUE(log.contains("[namecache] failed to clean unknown cache status for '" + host::text::to_utf8(missing) + "'"));
}

}  // namespace name_cache_test
