// The name-cache adaptor over the shipped filter library (libvyravfa.so of the staging
// tree, found through the system core's install folder as the service finds it), in a
// private root whose name-cache store is the test's own.
#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "testing/testing.h"
#include "vazavozer/cache/name_cache.h"

namespace {

namespace fs = std::filesystem;
using nqa::cache_entry;
using nqa::cache_error;
using nqa::cache_priority;
using nqa::cache_rep;

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

struct NameCacheRoot {
    halvo::testing::PrivateRoot root;
    explicit NameCacheRoot(bool with_library) {
        if (!with_library) return;
        const std::u16string dir = wide(halvo::testing::staging_install_dir());
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  0);
        EXPECT_EQ(RegSetValueExW(k, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                                 static_cast<DWORD>((dir.size() + 1) * 2)),
                  0);
        RegCloseKey(k);
    }
    std::u16string file(const std::string& name, std::string_view content = "abc") {
        halvo::testing::write_file(root.root() / name, content);
        return wide(root.root() / name);
    }
};

bool is(std::error_code e, const char* category, int value) {
    return e.value() == value && std::string_view(e.category().name()) == category;
}

TEST(NameCacheAdaptor, WithoutTheLibraryEveryCallAnswersNotAvailable) {
    NameCacheRoot s(false);
    auto names = nqa::caching::make_namecache_api();
    ASSERT_NE(names, nullptr);
    const std::u16string f = s.file("a");
    EXPECT_TRUE(is(names->set(f, {cache_rep::dirty, 0}, cache_priority::high, {}).error(), "nqa.cache", 1));
    EXPECT_TRUE(is(names->get(f, cache_priority::high).error(), "nqa.cache", 1));
    EXPECT_TRUE(is(names->erase(f), "nqa.cache", 1));
    EXPECT_TRUE(is(names->erase_by_key(7), "nqa.cache", 1));
    EXPECT_TRUE(is(names->reset(), "nqa.cache", 1));
}

TEST(NameCacheAdaptor, VerdictsLiveInTheFilterLibrarysAttributes) {
    NameCacheRoot s(true);
    auto names = nqa::caching::make_namecache_api();
    const std::u16string f = s.file("program");
    EXPECT_TRUE(is(names->get(f, cache_priority::high).error(), "nqa.cache", 2));

    // rep and the low 16 bits of the context, read back without opening the file.
    auto key = names->set(f, {cache_rep::unknown, 0x10001}, cache_priority::low, {});
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key.value(), 0u) << "a file without an entry is written by path";
    auto got = names->get(f, cache_priority::high);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got.value().entry.rep, cache_rep::unknown);
    EXPECT_EQ(got.value().entry.context, 1u);
    EXPECT_EQ(got.value().expiry_ms, 0u);

    // A changed file holds no verdict.
    s.file("program", "changed");
    EXPECT_TRUE(is(names->get(f, cache_priority::high).error(), "nqa.cache", 2));

    // The service's attribute is not the one read.
    ASSERT_TRUE(names->set(f, {cache_rep::trusted_installer, 0}, cache_priority::high, {}).has_value());
    EXPECT_TRUE(is(names->get(f, cache_priority::high).error(), "nqa.cache", 2));

    // Erasing by a key the cache no longer holds is no error; by path it is.
    key = names->set(f, {cache_rep::dirty, 0}, cache_priority::high, {});
    ASSERT_TRUE(key.has_value());
    ASSERT_NE(key.value(), 0u) << "the entry's key, written by it";
    EXPECT_FALSE(names->erase_by_key(key.value()));
    EXPECT_TRUE(is(names->get(f, cache_priority::high).error(), "nqa.cache", 2));
    EXPECT_FALSE(names->erase_by_key(key.value()));
    EXPECT_TRUE(is(names->erase(f), "nqa.qpt_namecache", ERROR_FILE_NOT_FOUND));

    // A reset drops every verdict; a file that is not there is the library's error.
    ASSERT_TRUE(names->set(f, {cache_rep::dirty, 0}, cache_priority::high, {}).has_value());
    EXPECT_FALSE(names->reset());
    EXPECT_TRUE(is(names->get(f, cache_priority::high).error(), "nqa.cache", 2));
    const std::u16string missing = wide(s.root.root() / "missing");
    EXPECT_EQ(std::string_view(names->get(missing, cache_priority::high).error().category().name()),
              "nqa.qpt_namecache");
}

}  // namespace
