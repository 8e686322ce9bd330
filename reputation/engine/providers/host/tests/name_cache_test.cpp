// The name cache: the library key form of each key kind, operations forwarded with their
// arguments, one component per lookup, and the staged filter library end to end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/engine/providers/host/provider_seam.h"
#include "testing/testing.h"

namespace {

using Rvn::CNameCache;
using Rvn::INameCache;
using Rvn::NameCacheKey;

// Records what reaches the library.
class FakeQuery final : public IAvFiltQuery {
public:
    // One shape for the recorded operations; fields an operation has no use for are 0 or null.
    // ResetAttribute puts its id in count, and ConfigureAttribute puts its id in type.
    struct Call {
        int slot;
        DWORD type, length;
        const void* key;
        DWORD count;
        DWORD options_version;
    };
    std::vector<Call> calls;
    // Counted so that the test can see the cache give its reference back when it is destroyed.
    int releases = 0;

    ULONG AddRef() override { return 1; }
    // Counts and returns 0 but deletes nothing, because the fake lives on the test's stack.
    ULONG Release() override { return ++releases, 0; }
    // The operations the cache is not expected to use return 50, so a call that lands in the wrong
    // slot shows in the result.
    DWORD Reserved2() override { return 50; }
    DWORD Reserved3() override { return 50; }
    DWORD Reserved4() override { return 50; }
    DWORD Reserved5() override { return 50; }
    DWORD Reserved6() override { return 50; }
    DWORD Reserved7() override { return 50; }
    DWORD Reserved8() override { return 50; }
    DWORD Reserved9() override { return 50; }
    DWORD Reserved10() override { return 50; }
    DWORD Reserved11() override { return 50; }
    DWORD Reserved12() override { return 50; }
    // Returns its own slot number after recording, as the other recorded operations do; the test
    // can then tell that the cache passes results back unchanged.
    DWORD ResetAttribute(DWORD id) override { return calls.push_back({13, 0, 0, nullptr, id, 0}), 13; }
    DWORD GetAttributes(DWORD type, DWORD length, const void* key, const AvFiltQueryOptions* options, DWORD count,
                        NameCacheAttribute*) override {
        // Only the version of the options is kept, with 0 standing for a call without options.
        return calls.push_back({14, type, length, key, count, options ? options->version : 0}), 14;
    }
    DWORD SetAttributes(DWORD type, DWORD length, const void* key, void*, DWORD count,
                        const NameCacheAttribute*) override {
        return calls.push_back({15, type, length, key, count, 0}), 15;
    }
    DWORD FileCacheDelete(DWORD, DWORD, const void*) override { return 50; }
    DWORD Reserved17() override { return 50; }
    DWORD ConfigureAttribute(DWORD id, const NameCacheAttributeDescriptor*, DWORD count, const DWORD*) override {
        return calls.push_back({18, id, 0, nullptr, count, 0}), 18;
    }
};

TEST(NameCache, KeysAndOperationsReachTheLibraryAsGiven) {
    FakeQuery query;
    {
        // The inner scope ends the cache's life before the release count is checked.
        CNameCache cache(&query);
        const char16_t path[] = u"C:\\dir\\file.exe";
        // The kind keeps its default, which makes this a path key.
        NameCacheKey by_path;
        by_path.path = path;
        NameCacheKey by_key;
        // Kind 0 selects the eight key bytes, filled with 1 to 8 below.
        by_key.kind = 0;
        for (int i = 0; i < 8; ++i) by_key.file_key[i] = static_cast<std::uint8_t>(i + 1);
        NameCacheKey odd;
        // Neither of the two forms above: the library gets type 3, length 3 and a null key.
        odd.kind = 2;
        std::vector<NameCacheAttribute> records(3);
        // The count is taken from the vector, so three records arrive as a count of 3.
        EXPECT_EQ(cache.GetAttributes(by_path, records), 14u);
        EXPECT_EQ(cache.SetAttributes(by_key, 2, records.data()), 15u);
        EXPECT_EQ(cache.GetAttributesEx(odd, 1, records.data()), 14u);
        EXPECT_EQ(cache.ConfigureAttribute(102, nullptr, {1, 3}), 18u);
        EXPECT_EQ(cache.ResetAttribute(103), 13u);
        ASSERT_EQ(query.calls.size(), 5u);
        const auto& get = query.calls[0];
        EXPECT_EQ(get.type, 1u);
        // The length is in bytes and includes the terminator: 15 characters and the zero make 32.
        EXPECT_EQ(get.length, (std::u16string(path).size() + 1) * 2);
        // Compared by address: the caller's text is passed on without a copy and must stay alive
        // during the call.
        EXPECT_EQ(get.key, path);
        EXPECT_EQ(get.count, 3u);
        EXPECT_EQ(get.options_version, 3u);
        const auto& set = query.calls[1];
        EXPECT_EQ(set.type, 3u);
        EXPECT_EQ(set.length, 8u);
        EXPECT_EQ(set.key, by_key.file_key);
        EXPECT_EQ(query.calls[2].type, 3u);
        EXPECT_EQ(query.calls[2].length, 3u);
        EXPECT_EQ(query.calls[2].key, nullptr);
        // The two values in the list passed to ConfigureAttribute.
        EXPECT_EQ(query.calls[3].count, 2u);
        EXPECT_EQ(query.calls[4].count, 103u);
    }
    EXPECT_EQ(query.releases, 1);
}

struct Marker : Rvn::IComponent {};

TEST(ComponentRegistry, EachLookupMakesANewComponentAndAMissingFactoryThrows) {
    Rvn::ComponentRegistry registry;
    // The lookup leaves an empty factory behind, and calling that empty function is what throws.
    EXPECT_THROW(registry.create<Marker>(), std::bad_function_call);
    EXPECT_TRUE(registry.has_entry<Marker>());  // left empty
    // Registering afterwards replaces the empty entry, so a failed lookup does not spoil the type
    // for later.
    registry.register_factory<Marker>([] { return std::make_shared<Marker>(); });
    auto a = registry.create<Marker>();
    auto b = registry.create<Marker>();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
}

// The provider's start-up registers the factory; every lookup then has its own
// reference to the staged filter library, whose name cache keeps what is written.
TEST(NameCache, TheRegisteredFactoryReachesTheStagedLibrary) {
    halvo::testing::PrivateRoot root;
    HKEY k = nullptr;
    // Written to the 32-bit registry view although the value name ends in 64; a lookup in the
    // other view could miss it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr),
              0);
    const std::u16string folder = host::trust::system_path_from_linux(root.install()).value();
    // The size is in bytes and counts the terminating zero.
    ASSERT_EQ(RegSetValueExW(k, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * 2)),
              0);
    RegCloseKey(k);

    Rvn::DataProvidersSeam seam;
    // Has to come before the lookup below, which would otherwise find no factory and throw.
    seam.register_name_cache_creator();
    std::shared_ptr<INameCache> cache = Rvn::get_component_registry().create<INameCache>();
    ASSERT_NE(cache, nullptr);
    EXPECT_NE(cache, Rvn::get_component_registry().create<INameCache>());

    // A real file, since the key is a path that the staged library receives.
    halvo::testing::write_file(root.root() / "f.bin", "data");
    const std::u16string path = host::trust::system_path_from_linux(root.root() / "f.bin").value();
    NameCacheKey key;
    key.path = path.c_str();
    NameCacheAttribute written{};
    written.id = 102;
    written.value = 1;
    written.ttl_minutes = kNameCacheTtlUnlimited;
    ASSERT_EQ(cache->SetAttributes(key, 1, &written), 0u);
    // Two records in one request, of which only id 102 was written. The call as a whole still
    // succeeds, and the unset id reads as 0.
    std::vector<NameCacheAttribute> read(2);
    read[0].id = 102;
    read[1].id = 103;
    ASSERT_EQ(cache->GetAttributes(key, read), 0u);
    EXPECT_EQ(read[0].value, 1u);
    EXPECT_EQ(read[1].value, 0u);  // nobody set it
}

}  // namespace
