/*
 * Checks that the attribute providers for version strings, name cache masks, actors, cached
 * reputations and checkpoints give the expected values, answer codes and cache contents. Most
 * tests register a provider with a host, let Collect route an item id to it, then read the results
 * from the item or the object; others call Provide directly to see its exact code. Providers have
 * to be registered before Collect can reach them. Since an object keeps the attributes it was
 * given, a test that wants a provider asked again builds a new object over the same path.
 */
#include "reputation/engine/providers/attributes/version_namecache_actor_providers.h"

#include <set>

#include <gtest/gtest.h>

#include "reputation/engine/providers/attributes/cache_providers.h"
#include "reputation/engine/providers/attributes/tests/doubles.h"
#include "reputation/engine/providers/attributes/tests/pe_builder.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/providers/attributes/version_resource.h"
#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/engine/providers/host/registrations.h"

namespace providers_test {
namespace {

constexpr std::uint32_t kCompany = RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME;
constexpr std::uint32_t kOriginal = 0x20CCA6;
// The order matters: read() returns its texts in this order, so kNone, kAll and indexes such as
// four[4], the original file name, depend on it.
constexpr std::uint32_t kVersionIds[] = {kCompany, RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME,
                                         RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION,
                                         RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, kOriginal};

const Bytes& full_block() {
    static const Bytes block = version_block({{u"CompanyName", u"Halvo Test Corp"},
                                              {u"ProductName", u"Provider Test"},
                                              {u"ProductVersion", u"2.1.4"},
                                              {u"FileVersion", u"2.1.4.7"},
                                              {u"OriginalFilename", u"prov.exe"}});
    return block;
}

struct VersionFixture {
    // The body runs after the members are initialised, so the host and the provider exist by the
    // time Register is called.
    VersionFixture() { EXPECT_TRUE(provider.Register()); }
    // The five attributes of a new object over the bytes: texts, "-" for no value.
    std::vector<std::u16string> read(const Bytes& image, std::uint32_t* answer = nullptr) {
        // With forget left on, a string can't come from an earlier read of the same path. Tests of
        // the cache itself turn it off.
        if (forget) cache.paths.clear();
        io->files[u"C:\\v.exe"] = image;
        // A new object each time, so that no attribute of the previous read is still attached. It
        // stays in the fixture for tests that ask it again afterwards.
        object = file_object(io, u"C:\\v.exe");
        // Only the company name is requested. The other four ids are then read straight from the
        // object, which shows that one request fills all five.
        RvnItem first = typed(kCompany);
        const std::uint32_t r = host->Collect(nullptr, object.get(), &first, 1, nullptr, 0, 0);
        if (answer) *answer = r;
        std::vector<std::u16string> out;
        for (std::uint32_t id : kVersionIds) {
            RvnItem item = typed(id);
            if (object->GetAttribute(item) != 0) {
                // Unlike "-", this means that the object has no such attribute at all. Neither
                // kNone nor kAll contains it, so a provider that leaves an attribute out fails the
                // comparison.
                out.push_back(u"absent");
            } else {
                out.push_back(item.value.has_value ? item.value.get_wstring() : u"-");
            }
        }
        return out;
    }
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<BytesIoManager> io = std::make_shared<BytesIoManager>();
    MemoryCache cache;
    // Declared after host and cache because its initialiser uses both; members are built in
    // declaration order and destroyed in reverse. It keeps a pointer to this fixture's cache, so
    // the fixture should not be copied or moved.
    CVersionResourceAttributeDataProvider provider{host, &cache};
    std::unique_ptr<RvnFileObject> object;
    bool forget = true;  // each read starts with an empty cache
};

const std::vector<std::u16string> kNone{u"-", u"-", u"-", u"-", u"-"};
const std::vector<std::u16string> kAll{u"Halvo Test Corp", u"Provider Test", u"2.1.4", u"2.1.4.7", u"prov.exe"};

TEST(VersionResourceWalk, ImagesAndTheirDamage) {
    struct Case {
        const char* what;
        ImageShape shape;
        bool found;
    };
    // The cases sit on both sides of each limit. The version entry adds one to the fillers, so
    // 1023 fillers make 1024 root entries, which pass, and 1024 make 1025, which fail. The tail of
    // 0x10000 bytes lets the file hold the declared block, so 0xFFFF against 0x10000 tests the
    // length limit alone, while 0x8000 without a tail tests the file's end.
    const Case cases[] = {
        {"plain", {}, true},
        {"language 2052, found by the any-language lookup", {.language = 2052}, true},
        {"1024 root entries", {.filler_root_entries = 1023}, true},
        {"1025 root entries", {.filler_root_entries = 1024}, false},
        {"a block of 65535 bytes", {.declared_size = 0xFFFF, .tail = 0x10000}, true},
        {"a block of 65536 bytes in a larger file", {.declared_size = 0x10000, .tail = 0x10000}, false},
        {"a block larger than the file", {.declared_size = 0x8000}, false},
        {"no resource directory", {.resource_directory = false}, false},
    };
    for (const Case& c : cases) {
        BytesStream stream(u"C:\\v.exe", pe_image(full_block(), c.shape));
        VersionBlock block;
        bool root = false;
        EXPECT_EQ(read_version_block(stream, block, root) == VersionWalk::found, c.found) << c.what;
        // Checked for refused images too: a declared size of 0x10000 must not lead to a single
        // read of that size.
        EXPECT_LE(stream.largest_read, 0xFFFFu) << c.what;
    }
    // An ELF header instead of a PE image: the walk has to answer none, as for a file that simply
    // has no version block.
    BytesStream elf(u"C:\\x", {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    VersionBlock block;
    // Starts as true so that the check below proves the call itself cleared it.
    bool root = true;
    EXPECT_EQ(read_version_block(elf, block, root), VersionWalk::none);
    EXPECT_FALSE(root);
}

TEST(VersionResourceProvider, StringsAbsenceAndTheCache) {
    VersionFixture f;
    EXPECT_EQ(f.read(pe_image(full_block())), kAll);
    EXPECT_EQ(f.read(pe_image(full_block(), {.language = 2052})), kAll);

    // A key missing from the block leaves that one attribute without value.
    const Bytes partial = version_block({{u"CompanyName", u"Halvo Test Corp"}, {u"ProductName", u"Provider Test"},
                                         {u"ProductVersion", u"2.1.4"}, {u"FileVersion", u"2.1.4.7"}});
    const auto four = f.read(pe_image(partial));
    EXPECT_EQ(four[0], u"Halvo Test Corp");
    EXPECT_EQ(four[4], u"-");

    // A block the file bounds but its length does not is damaged: all five without value.
    std::uint32_t answer = 99;
    EXPECT_EQ(f.read(pe_image(full_block(), {.declared_size = 0x10000, .tail = 0x10000}), &answer), kNone);
    EXPECT_EQ(answer, 0u) << "present, without value";

    // No resource directory: five attributes without value, and a second request is
    // answered from the object.
    const int before = f.host->calls[registrations::kVersionResourceProvider];
    EXPECT_EQ(f.read(pe_image(full_block(), {.resource_directory = false})), kNone);
    RvnItem again = typed(RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION);
    EXPECT_EQ(f.host->Collect(nullptr, f.object.get(), &again, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(f.host->calls[registrations::kVersionResourceProvider], before + 1);
    ASSERT_TRUE(f.cache.paths.count(u"C:\\v.exe")) << "absence is remembered too";
    // All five ids are stored even though none has a value. The read emptied the cache first, so
    // these entries come from it alone.
    EXPECT_EQ(f.cache.paths[u"C:\\v.exe"].map.size(), 5u);
}

TEST(VersionResourceProvider, AllFiveCachedSkipsTheParseFourDoNot) {
    VersionFixture f;
    // From here on the cache survives between reads, while each read still builds a new object.
    f.forget = false;
    EXPECT_EQ(f.read(pe_image(full_block())), kAll);
    // The file changes; the cache still holds its five strings.
    EXPECT_EQ(f.read(Bytes(200, 0)), kAll);
    // With one of the five ids gone the cache no longer suffices and the file is parsed. The
    // result is kNone, not four old strings and a gap: cached and parsed values are not mixed.
    f.cache.paths[u"C:\\v.exe"].map.erase(kOriginal);
    EXPECT_EQ(f.read(Bytes(200, 0)), kNone);
}

TEST(NameCacheProvider, MaskPassesThroughAndFailuresAreMissing) {
    auto host = std::make_shared<TestHost>();
    auto io = std::make_shared<BytesIoManager>();
    io->files[u"C:\\n.exe"] = {1};
    std::uint32_t answer_code = 0;
    // The lambda holds answer_code by reference, so changing the variable later changes what the
    // registered provider is told. It sets the mask even when it reports a failure, and the
    // provider must then ignore that mask.
    CNameCacheDataProvider provider(host, [&](const FileNameCacheKey& key, std::uint32_t& mask) {
        EXPECT_EQ(key.path, u"C:\\n.exe");
        mask = 0x80000010;
        return answer_code;
    });
    ASSERT_TRUE(provider.Register());
    auto object = file_object(io, u"C:\\n.exe");
    RvnItem mask = typed(0x20CEA4);
    ASSERT_EQ(host->Collect(nullptr, object.get(), &mask, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(mask.value.get_uint32(), 0x80000010u);
    answer_code = 0xC0000034;
    // A second object over the same path, since the first already carries the mask and could
    // answer without asking the provider.
    auto other = file_object(io, u"C:\\n.exe");
    EXPECT_EQ(host->Collect(nullptr, other.get(), &mask, 1, nullptr, 0, 0), kProviderStillMissing);
    // A provider without a query function must give the same answer as one whose query fails. It
    // is called directly and never registered, so the host keeps using the first one.
    CNameCacheDataProvider unbuilt(host, nullptr);
    std::uint32_t count = 0;
    RvnItem* items = nullptr;
    EXPECT_EQ(unbuilt.Provide(nullptr, RvnItem{}, kObjectFile, other.get(), other->GetFileStream(), nullptr, &count,
                              &items),
              kProviderStillMissing);
}

struct ActorFixture {
    ActorFixture() {
        io->files[u"C:\\bin\\actor.exe"] = {'M', 'Z'};
        auto calculator = std::make_unique<FixedDigests>();
        // A borrowed pointer, taken before the calculator moves into the hash provider. It is
        // valid as long as hashes lives and lets tests read the number of calls.
        digests = calculator.get();
        hashes = std::make_unique<CHashDataProvider>(host, nullptr, std::move(calculator));
        EXPECT_TRUE(hashes->Register());
        EXPECT_TRUE(actor.Register());
        process = std::make_shared<RvnProcessObject>(QPID{42, 0, 7}, QPID{}, file_object(io, u"C:\\bin\\actor.exe"),
                                                     io, nullptr, 0);
        // Set only on the process that the lookup returns, so a test reading 70 from another
        // object knows that it came through the lookup.
        process->SetReputation(70);
    }
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    std::shared_ptr<BytesIoManager> io = std::make_shared<BytesIoManager>();
    MemoryCache cache;
    FixedDigests* digests = nullptr;
    std::unique_ptr<CHashDataProvider> hashes;
    std::shared_ptr<RvnProcessObject> process;
    // The lookup reads process through this at call time, so it works although the constructor
    // body fills process after actor is built. It compares the pid alone: 42 finds the process and
    // 43 gives null. The captured this ties the fixture to its address.
    CActorDataProvider actor{host, [this](const QPID& q) -> std::shared_ptr<IRvnBaseObject> {
                                 return q.pid == 42 ? process : nullptr;
                             },
                             &cache};
};

TEST(ActorProvider, TheActorsSha1HasItsOwnRegistration) {
    ActorFixture f;
    // The actor's SHA-1 and the file's SHA-1 are separate ids with separate providers, although
    // both can concern the same executable.
    EXPECT_EQ(f.host->served_by(RVN_ITEM_ID_ACTOR_SHA1), registrations::kActorProvider);
    EXPECT_EQ(f.host->served_by(RVN_ITEM_ID_FILE_SHA1), registrations::kHashProvider);

    // The SHA-1 asked alone, first.
    RuleRunRecord run;
    run.event_id = 0x2100;
    run.actor = QPID{42, 0, 7};
    // Has the same id as the fixture's process but is a separate object with no reputation set, so
    // what it shows afterwards was put there by the provider.
    RvnProcessObject asked(QPID{42, 0, 7}, QPID{}, file_object(f.io, u"C:\\bin\\actor.exe"), f.io, nullptr, 0);
    RvnItem sha1 = typed(RVN_ITEM_ID_ACTOR_SHA1);
    ASSERT_EQ(f.host->Collect(&run, &asked, &sha1, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(bytes_of(sha1), Bytes(20, 0x5A));
    // Only the SHA-1 was requested, yet the reputation is already on the object: one answer brings
    // the actor's attributes together.
    RvnItem reputation = typed(RVN_ITEM_ID_ACTOR_LOCAL_REPUTATION);
    ASSERT_EQ(asked.GetAttribute(reputation), 0u);
    EXPECT_EQ(reputation.value.get_uint32(), 70u);
    EXPECT_EQ(f.cache.path_stores, 1) << "computed digests are remembered";
}

TEST(ActorProvider, EventsActorsAndCachedDigests) {
    ActorFixture f;
    RvnProcessObject asked(QPID{42, 0, 7}, QPID{}, file_object(f.io, u"C:\\bin\\actor.exe"), f.io, nullptr, 0);
    std::uint32_t count = 0;
    RvnItem* items = nullptr;
    RuleRunRecord run;
    run.event_id = 0x9100;
    run.actor = QPID{42, 0, 7};
    // Event 0x9100 is refused with 11 although its actor is known. The calls below give 1 when
    // there is no run or its actor is empty, and 11 again when the actor is given but the lookup
    // finds no process, as with pid 43.
    EXPECT_EQ(f.actor.Provide(&run, RvnItem{}, kObjectProcess, &asked, nullptr, nullptr, &count, &items), 11u);
    EXPECT_EQ(f.actor.Provide(nullptr, RvnItem{}, kObjectProcess, &asked, nullptr, nullptr, &count, &items), 1u);
    run.event_id = 0x2100;
    run.actor = QPID{};
    EXPECT_EQ(f.actor.Provide(&run, RvnItem{}, kObjectProcess, &asked, nullptr, nullptr, &count, &items), 1u);
    run.actor = QPID{43, 0, 1};
    EXPECT_EQ(f.actor.Provide(&run, RvnItem{}, kObjectProcess, &asked, nullptr, nullptr, &count, &items), 11u);

    // Digests in the cache: answered without hashing, nothing stored.
    RvnItem md5 = typed(RVN_ITEM_ID_FILE_MD5), sha1 = typed(RVN_ITEM_ID_FILE_SHA1);
    md5.value.set_payload(Bytes(16, 1).data(), 16, ATTR_TYPE_BUFFER);
    sha1.value.set_payload(Bytes(20, 2).data(), 20, ATTR_TYPE_BUFFER);
    // The cache holds the digests under the file ids. The provider has to hand them out under the
    // actor ids, which the check of items[1] confirms.
    f.cache.paths[u"C:\\bin\\actor.exe"].map = {{md5.id, md5}, {sha1.id, sha1}};
    run.actor = QPID{42, 0, 7};
    ASSERT_EQ(f.actor.Provide(&run, RvnItem{}, kObjectProcess, &asked, nullptr, nullptr, &count, &items), 0u);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(items[1].id, static_cast<std::uint32_t>(RVN_ITEM_ID_ACTOR_MD5));
    EXPECT_EQ(bytes_of(items[2]), Bytes(20, 2));
    // Provide was called without a host, so the test owns the returned array and must release it,
    // after the last look at items.
    ComplexItemArray::release(items);
    EXPECT_EQ(f.digests->calls, 0);
    EXPECT_EQ(f.cache.path_stores, 0);
}

TEST(CachedReputationProvider, HashesFirstThenTheCachedValueOrZero) {
    auto host = std::make_shared<TestHost>();
    auto io = std::make_shared<BytesIoManager>();
    io->files[u"C:\\c.exe"] = {'M', 'Z'};
    MemoryCache cache;
    // Registered before the hash provider although its lookup needs a digest, so the test also
    // covers the order in which the two run.
    CRvnDataProvider cached(host, &cache);
    CHashDataProvider hashes(host, nullptr, std::make_unique<FixedDigests>());
    ASSERT_TRUE(cached.Register());
    ASSERT_TRUE(hashes.Register());
    auto unknown = file_object(io, u"C:\\c.exe");
    RvnItem first = typed(0x204294);
    ASSERT_EQ(host->Collect(nullptr, unknown.get(), &first, 1, nullptr, 0, 0), 0u);
    // A file whose digest is not in the cache gets the value 0 with a successful answer, not a
    // missing attribute.
    EXPECT_EQ(first.value.get_uint32(), 0u);
    // The size is one of the four items the hash provider hands out together. Finding it on the
    // object, when only the reputation was requested, shows that the hash provider ran.
    RvnItem size = typed(RVN_ITEM_ID_FILE_SIZE_BYTES);
    EXPECT_EQ(unknown->GetAttribute(size), 0u) << "the hash provider ran first";

    // The key is the 20-byte SHA-1 that the fixed calculator gives for any file here, so the next
    // object's digest matches and 88 is found.
    cache.hashes[Bytes(20, 0x5A)] = 88;
    auto known = file_object(io, u"C:\\c.exe");
    RvnItem third = typed(0x204494);
    ASSERT_EQ(host->Collect(nullptr, known.get(), &third, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(third.value.get_uint32(), 88u);
}

class RecordingNameCache final : public INameCache {
public:
    // Stands in for the lookup: notes the kind of key and each id asked for, and gives 1 for ids
    // in holds and 0 for the rest. Ids pile up over calls, so their count has to be checked before
    // a second request. The records are filled in even when answer is a failure.
    std::uint32_t GetAttributes(NameCacheKey key, std::vector<NameCacheAttribute>& records) override {
        kind = key.kind;
        for (auto& r : records) {
            ids.push_back(r.id);
            r.value = holds.count(r.id) ? 1 : 0;
        }
        return answer;
    }
    std::uint32_t GetAttributesEx(const NameCacheKey&, std::uint32_t, NameCacheAttribute*) override { return 1; }
    std::uint32_t SetAttributes(const NameCacheKey&, std::uint32_t, const NameCacheAttribute*) override { return 1; }
    std::uint32_t ConfigureAttribute(std::uint32_t, const NameCacheAttributeDescriptor*,
                                     const std::vector<std::uint32_t>&) override {
        return 1;
    }
    std::uint32_t ResetAttribute(std::uint32_t) override { return 1; }
    std::set<std::uint32_t> holds;
    std::vector<std::uint32_t> ids;
    // The 9 is neither of the kinds expected below, 0 and 1, so a check can't pass unless
    // GetAttributes was called.
    std::uint32_t kind = 9, answer = 0;
};

// Through the engine's own data provider host: the name cache's facts 102 and 129.
TEST(NameCacheProvider, FactsOfTheNameCacheThroughTheEnginesHost) {
    auto cache = std::make_shared<RecordingNameCache>();
    cache->holds = {102, 129};
    auto host = std::make_shared<CRvnDataProviderHost>();
    CNameCacheDataProvider provider(host, name_cache_trust_query(cache));
    ASSERT_TRUE(provider.Register());
    auto io = std::make_shared<BytesIoManager>();
    io->files[u"C:\\n.exe"] = {1};
    // Built with a file key, 0x1234, so the cache is asked by that key. The unkeyed object below
    // has only its path to offer.
    RvnFileObject keyed(u"C:\\n.exe", io, 0x1234, QPID{});
    RvnItem mask = typed(0x20CEA4);
    ASSERT_EQ(host->Collect(nullptr, &keyed, &mask, 1, nullptr, 0, 0), 0u);
    // Bits 4 and 31 are set. The 28 ids from 102 to 129 fit the 28 bits from 4 to 31 in order: 102
    // - 98 = 4 and 129 - 98 = 31.
    EXPECT_EQ(mask.value.get_uint32(), 0x80000010u);
    EXPECT_EQ(cache->kind, 0u) << "the native key";
    ASSERT_EQ(cache->ids.size(), 28u);
    EXPECT_EQ(cache->ids.front(), 102u);
    EXPECT_EQ(cache->ids.back(), 129u);
    cache->answer = 0xC0000034;
    auto unkeyed = file_object(io, u"C:\\n.exe");
    EXPECT_EQ(host->Collect(nullptr, unkeyed.get(), &mask, 1, nullptr, 0, 0), kProviderStillMissing);
    EXPECT_EQ(cache->kind, 1u) << "the path";
    // Done while the provider still exists: as the later local it is destroyed before the host
    // pointer, and the host should not keep a registration that outlives it.
    host->ClearRegistrations();
}

class Checkpoints final : public ICheckpointCache {
public:
    bool HasDiskCheckpoint() override { return has; }
    void refresh() override { ++refreshes; }
    bool IsUnchangedSinceDiskCheckpoint(const std::u16string&) override { return disk; }
    bool IsUnchangedSinceOemCheckpoint(const std::u16string&) override { return oem; }
    bool has = true, disk = false, oem = false;
    int refreshes = 0;
};

TEST(FileAttributeProvider, CheckpointMasks) {
    auto host = std::make_shared<TestHost>();
    struct Case {
        bool has, disk, oem;
        std::uint32_t answer;
        std::uint64_t mask;
    };
    // An unchanged disk checkpoint gives 1 and an unchanged OEM checkpoint adds 2, so both make 3.
    // Neither is still a success with mask 0. Without a disk checkpoint the answer is 6, even
    // though both comparisons would say unchanged.
    for (const Case c : {Case{true, true, true, 0, 3}, Case{true, true, false, 0, 1}, Case{true, false, false, 0, 0},
                         Case{false, true, true, 6, 0}}) {
        auto checkpoints = std::make_unique<Checkpoints>();
        *checkpoints = {};
        checkpoints->has = c.has;
        checkpoints->disk = c.disk;
        checkpoints->oem = c.oem;
        CFileAttributeDataProvider provider(nullptr, host, std::move(checkpoints));
        BytesStream stream(u"C:\\f.exe", {});
        std::uint32_t count = 0;
        RvnItem* items = nullptr;
        // The object is null on purpose: the stream alone is enough for this provider.
        ASSERT_EQ(provider.Provide(nullptr, RvnItem{}, kObjectFile, nullptr, &stream, nullptr, &count, &items),
                  c.answer);
        if (c.answer == 0) {
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(items[0].value.get_uint64(), c.mask);
        }
        ComplexItemArray::release(items);
    }
    // Having no checkpoint cache at all gives the same 6 as a cache without a disk checkpoint.
    CFileAttributeDataProvider unbuilt(nullptr, host, nullptr);
    BytesStream stream(u"C:\\f.exe", {});
    std::uint32_t count = 0;
    RvnItem* items = nullptr;
    EXPECT_EQ(unbuilt.Provide(nullptr, RvnItem{}, kObjectFile, nullptr, &stream, nullptr, &count, &items), 6u);
    BytesStream unnamed(u"", {});
    EXPECT_EQ(unbuilt.Provide(nullptr, RvnItem{}, kObjectFile, nullptr, &unnamed, nullptr, &count, &items), 1u);
}

}  // namespace
}  // namespace providers_test
