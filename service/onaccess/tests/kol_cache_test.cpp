#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host/trust/system_path.h"
#include "service/onaccess/kol_cache.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "testing/testing.h"

namespace kol_cache_test {

namespace fs = std::filesystem;
namespace vk = halvo::verdict_kind;
using onaccess_test_support::LogCapture;

const fs::path kDouble = fs::path(HALVO_ONACCESS_FIXTURES) / "libvazavozer.so";

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// A folder with a copy of the double library (with its signature unless told otherwise).
struct LibraryCopy {
    halvo::testing::TempDir dir;
    explicit LibraryCopy(bool signed_copy = true) {
        fs::copy_file(kDouble, dir.path() / "libvazavozer.so");
        if (signed_copy) fs::copy_file(fs::path(kDouble) += ".sig", dir.path() / "libvazavozer.so.sig");
    }
    halvo::kol_cache_config config(const char16_t* data = u"C:\\data\\cache") {
        return {wide(dir.path()) + u"\\vazavozer.dll", data, true};
    }
};

TEST(KolCacheMapping, OnlyCertainVerdictsAreStored) {
    const std::pair<std::uint32_t, std::uint32_t> stored[] = {
        {1, vk::dirty},    {15, vk::dirty},   {30, vk::unknown}, {50, vk::unknown}, {0, vk::unknown},
        {42, vk::unknown}, {70, vk::unknown}, {85, vk::clean},   {99, vk::clean},   {100, vk::clean},
    };
    for (auto [rep, kind] : stored) EXPECT_EQ(halvo::verdict_kind_of_reputation(rep), kind) << rep;
    const std::pair<std::uint32_t, std::uint32_t> read[] = {{vk::clean, 99}, {vk::dirty, 1}, {vk::unknown, 50}, {7, 50}};
    for (auto [kind, rep] : read) EXPECT_EQ(halvo::reputation_of_verdict_kind(kind), rep) << kind;
}

TEST(KolCacheBinding, SignedLibraryStoresAndReadsVerdicts) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    LogCapture logs;
    auto cache = halvo::make_kol_cache(lib.config());
    EXPECT_EQ(logs.count(u"cache created"), 1);  // the library's own log line, through the host

    const std::pair<std::uint32_t, std::uint32_t> round_trips[] = {
        {99, vk::clean}, {70, vk::unknown}, {30, vk::unknown}, {15, vk::dirty}, {50, vk::unknown}};
    for (auto [rep, kind] : round_trips) {
        const std::u16string path = u"C:\\f\\" + std::u16string(1, u'a' + rep % 26);
        ASSERT_FALSE(cache->set(path, rep));
        auto [error, got] = cache->get(path);
        EXPECT_FALSE(error);
        EXPECT_EQ(got, kind) << rep;
    }
    auto [missing, kind] = cache->get(u"C:\\none");
    EXPECT_EQ(missing.value(), 6);
    EXPECT_STREQ(missing.category().name(), "vazavozer");
    EXPECT_EQ(missing.message(), "double error 6/0");
    EXPECT_EQ(kind, vk::unknown);

    const std::error_code failed = cache->set(u"C:\\fail", 99);
    EXPECT_EQ(failed.value(), 13);
    cache->erase(u"C:\\none");
    EXPECT_EQ(logs.count(u"[cache] failed to erase entry 'C:\\none'"), 1);

    // Once the library is unloaded its messages are never asked for again.
    cache.reset();
    EXPECT_EQ(failed.message(), "no module");
}

// Get writes a 16-byte entry (kind, then the expiry in the upper 8 bytes); the binding
// gives it room for all of it. A binding that passed a 4-byte kind had its stack
// overwritten (AddressSanitizer reports the write past it).
TEST(KolCacheBinding, GetWritesTheWholeEntryIntoRoomForIt) {
    halvo::testing::PrivateRoot root;
    LibraryCopy lib;
    auto cache = halvo::make_kol_cache(lib.config());
    for (int i = 0; i < 64; ++i) {
        const std::u16string path = u"C:\\entry\\" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        ASSERT_FALSE(cache->set(path, i % 2 ? 99 : 1));
        auto [error, kind] = cache->get(path);
        ASSERT_FALSE(error);
        EXPECT_EQ(kind, i % 2 ? vk::clean : vk::dirty);
    }
}

TEST(KolCacheBinding, AnythingMissingGivesTheNoOpCache) {
    halvo::testing::PrivateRoot root;
    LibraryCopy unsigned_lib(false);
    LibraryCopy lib;
    struct Case {
        const char* name;
        halvo::kol_cache_config config;
        const char* mode;
        const char16_t* log;
    };
    const Case cases[] = {
        {"disabled", {lib.config().library_path, u"C:\\d", false}, nullptr, u"[cache] cache disabled -- using no-op impl"},
        {"unsigned library", unsigned_lib.config(), nullptr, u"[cache] failed to create cache -- using no-op impl"},
        {"no library", {u"C:\\nowhere\\vazavozer.dll", u"C:\\d", true}, nullptr, u"[cache] failed to create cache"},
        {"init refuses", lib.config(), "refuse_init", u"[cache] init failed with 1"},
        {"create fails", lib.config(u"C:\\fail"), nullptr, u"[cache] failed to create cache -- using no-op impl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        if (c.mode) setenv("VAZAVOZER_DOUBLE_MODE", c.mode, 1);
        auto cache = halvo::make_kol_cache(c.config);
        unsetenv("VAZAVOZER_DOUBLE_MODE");
        EXPECT_EQ(logs.count_containing(c.log), 1);
        auto [error, kind] = cache->get(u"C:\\x");
        EXPECT_EQ(error, std::error_code(40, std::generic_category()));
        EXPECT_EQ(kind, vk::unknown);
        EXPECT_FALSE(cache->set(u"C:\\x", 99));
    }
}

TEST(KolCacheBinding, CategoryIndexAboveFiveCountsAsNone) {
    const std::error_code seven = halvo::make_vazavozer_error((std::uint64_t{7} << 32) | 3);
    EXPECT_EQ(seven.value(), 3);
    EXPECT_EQ(&seven.category(), &halvo::make_vazavozer_error(3).category());
    EXPECT_NE(&seven.category(), &halvo::make_vazavozer_error((std::uint64_t{5} << 32) | 3).category());
    EXPECT_EQ(seven.message(), "no module");
}

}  // namespace kol_cache_test
