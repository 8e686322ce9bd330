// The cache front over the staged filter library's name cache and a store double: what
// makes a cached file reputation usable, what rejects and resets it, the marks a store
// and a flush leave, and the results made from a record.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/process/ntprocess.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/io/tests/install_folder.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/provider_seam.h"
#include "reputation/interfaces/results.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/storage/front/cache_control.h"
#include "reputation/storage/front/tests/store_double.h"
#include "reputation/utils/module_paths.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using front_test::StoreDouble;
using FileRepEntry = HashPaths::FileRepEntry;
using Stats = Rvn::RvnVeStatsProvider;

constexpr std::uint64_t kExe = 0x02 | 0x10;
constexpr std::uint64_t kDll = 0x80 | 0x10;
constexpr std::uint32_t kRepSetOverride = 0x4000000;

// The real name cache, its queries counted.
class CountingNameCache final : public Rvn::INameCache {
public:
    explicit CountingNameCache(std::shared_ptr<Rvn::INameCache> inner) : inner_(std::move(inner)) {}
    int queries = 0;
    int writes = 0;
    std::uint32_t GetAttributes(Rvn::NameCacheKey key, std::vector<NameCacheAttribute>& records) override {
        ++queries;
        return inner_->GetAttributes(key, records);
    }
    std::uint32_t GetAttributesEx(const Rvn::NameCacheKey& key, std::uint32_t count,
                                  NameCacheAttribute* records) override {
        ++queries;
        return inner_->GetAttributesEx(key, count, records);
    }
    std::uint32_t SetAttributes(const Rvn::NameCacheKey& key, std::uint32_t count,
                                const NameCacheAttribute* records) override {
        ++writes;
        return inner_->SetAttributes(key, count, records);
    }
    std::uint32_t ConfigureAttribute(std::uint32_t id, const NameCacheAttributeDescriptor* d,
                                     const std::vector<std::uint32_t>& values) override {
        return inner_->ConfigureAttribute(id, d, values);
    }
    std::uint32_t ResetAttribute(std::uint32_t id) override { return inner_->ResetAttribute(id); }

private:
    std::shared_ptr<Rvn::INameCache> inner_;
};

FileRepEntry record(std::uint8_t reputation, std::uint64_t type, std::uint8_t cls = 0) {
    FileRepEntry e;
    e.block.reputation = reputation;
    e.block.file_type_mask = type;
    e.block.state = cls;
    return e;
}

class CacheFront : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rvn_test::set_core_install_folder(root_.install()));
        Rvn::DataProvidersSeam().register_name_cache_creator();
        names_ = std::make_shared<CountingNameCache>(Rvn::get_component_registry().create<Rvn::INameCache>());
        ASSERT_TRUE(front_.init(names_));
        Rvn::on_connectivity_change(nullptr, 0);
    }
    void TearDown() override { Rvn::on_connectivity_change(nullptr, 0); }

    // A file under the root, by its system path.
    std::u16string file(const std::string& name, std::string_view content = "data") {
        halvo::testing::write_file(root_.root() / name, content);
        return system_path(name);
    }
    std::u16string system_path(const std::string& name) {
        return host::trust::system_path_from_linux(root_.root() / name).value();
    }
    static Rvn::NameCacheKey target(const std::u16string& path) {
        Rvn::NameCacheKey k;
        k.kind = 1;
        k.path = path.c_str();
        return k;
    }
    bool lookup(const std::u16string& path, FileRepEntry& out, bool& invalidated) {
        return front_.LookupFile(target(path), path.c_str(), out, invalidated);
    }
    bool known(const std::u16string& path) {
        std::uint32_t flags = 0, status = 0;
        return front_.query_marks(target(path), flags, status);
    }
    bool store(const std::u16string& path, FileRepEntry e) {
        return front_.StoreFileReputation(target(path), path.c_str(), e, 0);
    }

    halvo::testing::PrivateRoot root_;
    StoreDouble store_;
    std::shared_ptr<CountingNameCache> names_;
    CCacheControl front_{[this] { return &store_; }};
};

// A watched file is marked known and of its type in one write, read back as both.
TEST_F(CacheFront, AWatchedFileIsMarkedKnownAndOfItsTypeInOneWrite) {
    const std::u16string path = file("w.exe");
    ASSERT_FALSE(known(path));
    ASSERT_TRUE(front_.MarkFileWatched(target(path), 128));
    EXPECT_EQ(names_->writes, 1);
    std::uint32_t flags = 0, status = 0;
    EXPECT_TRUE(front_.query_marks(target(path), flags, status));
    EXPECT_EQ(flags, 128u);
    EXPECT_EQ(status, 0u);
}

// A marked, current record answers with one name-cache query and counts a hit; any
// change to the file drops its marks, so the record is rejected and reset.
TEST_F(CacheFront, MarkedRecordHitsUntilTheFileChanges) {
    using Change = void (*)(const fs::path& file, const fs::path& folder);
    const std::pair<const char*, Change> changes[] = {
        {"write", [](const fs::path& f, const fs::path&) { halvo::testing::write_file(f, "other"); }},
        {"truncate", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 0); }},
        {"rename over", [](const fs::path& f, const fs::path& folder) {
             halvo::testing::write_file(folder / "other.bin", "data");
             fs::rename(folder / "other.bin", f);
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const std::u16string path = file("f.exe");
        ASSERT_TRUE(store(path, record(90, kExe)));
        Stats::instance().reset_for_tests();
        names_->queries = 0;

        FileRepEntry out;
        bool invalidated = true;
        ASSERT_TRUE(lookup(path, out, invalidated));
        EXPECT_FALSE(invalidated);
        EXPECT_EQ(out.reputation_value(), 90);
        EXPECT_EQ(names_->queries, 1);
        EXPECT_EQ(Stats::instance().pair(Stats::kCacheHit), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));

        change(root_.root() / "f.exe", root_.root());
        EXPECT_FALSE(lookup(path, out, invalidated));
        EXPECT_TRUE(invalidated);
        EXPECT_EQ(out.reputation_value(), 0);
        EXPECT_EQ(out.block.file_type_mask, 0u);
        EXPECT_EQ(store_.files.count(path), 0u);  // the cached record went too
        EXPECT_EQ(Stats::instance().pair(Stats::kCacheHit), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
    }
}

// A record is current when obtained at a connectivity at least as good as the current
// one, or when it was set by hand.
TEST_F(CacheFront, ConnectivityDecidesWhetherAMarkedRecordIsCurrent) {
    struct Case {
        std::uint8_t record_class;
        std::uint32_t level;
        std::uint32_t reason_bits;
        bool usable;
    } const cases[] = {
        {0, 0, 0, true},  {0, 1, 0, false}, {0, 1, kRepSetOverride, true}, {0, 2, 0, false},
        {1, 1, 0, true},  {1, 2, 0, false}, {2, 2, 0, true},               {2, 1, 0, true},
    };
    const std::u16string path = file("c.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.record_class) << " at " << c.level << " bits " << c.reason_bits);
        Rvn::on_connectivity_change(nullptr, 0);
        FileRepEntry e = record(90, kExe, c.record_class);
        e.block.reason_bits = c.reason_bits;
        ASSERT_TRUE(store(path, e));
        Rvn::on_connectivity_change(nullptr, c.level);
        FileRepEntry out;
        bool invalidated = false;
        EXPECT_EQ(lookup(path, out, invalidated), c.usable);
        EXPECT_EQ(invalidated, !c.usable);
    }
}

// The marks carry the stored verdict's kind: a record that no longer says clean for a
// file marked as a clean executable is rejected; the flags follow the record.
TEST_F(CacheFront, MarkFlagsFollowTheRecord) {
    struct Case {
        std::uint8_t reputation;
        std::uint64_t type;
        std::uint32_t reasons;
        std::uint32_t flags;
    } const cases[] = {
        {90, kDll, 0, 0x01},          {90, 0x1000000 | 0x02, 0, 0x04}, {90, 0x02, 0, 0x02},
        {100, 0x02, 0, 0x42},         {70, kDll, 0, 0x00},             {20, 0x02, 0x8000, 0x10},
        {20, 0x02, 0x4000, 0x08},
    };
    for (const Case& c : cases) {
        FileRepEntry e = record(c.reputation, c.type);
        e.block.reason_bits = c.reasons;
        EXPECT_EQ(CCacheControl::mark_flags(e), c.flags) << int(c.reputation) << " " << c.type;
    }

    const std::u16string path = file("d.dll");
    ASSERT_TRUE(store(path, record(90, kDll)));
    std::uint32_t flags = 0, status = 0;
    ASSERT_TRUE(front_.query_marks(target(path), flags, status));
    EXPECT_EQ(flags, 0x01u);
    store_.files[path].block.reputation = 70;
    FileRepEntry out;
    bool invalidated = false;
    EXPECT_FALSE(lookup(path, out, invalidated));
    EXPECT_TRUE(invalidated);
    EXPECT_FALSE(known(path));
}

// A network file's record is handed out without asking the name cache or counting.
TEST_F(CacheFront, NetworkFileRecordNeedsNoMarks) {
    const std::u16string path = system_path("absent.exe");
    store_.files[path] = record(60, kExe);
    store_.files[path].block.state = HashPaths::kStateNetworkFile;
    Stats::instance().reset_for_tests();
    names_->queries = 0;
    FileRepEntry out;
    bool invalidated = false;
    EXPECT_TRUE(lookup(path, out, invalidated));
    EXPECT_EQ(names_->queries, 0);
    EXPECT_EQ(Stats::instance().pair(Stats::kCacheHit), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

// A suspect verdict on a file that cannot be marked (gone) is stored without marks and
// handed out while the file cannot be examined; marks found later on it reject it. A
// verdict that is not suspect is not stored when the mark fails.
TEST_F(CacheFront, SuspectRecordOfAFileThatCannotBeMarked) {
    const std::u16string path = system_path("gone.exe");
    FileRepEntry clean = record(90, kExe);
    EXPECT_FALSE(front_.StoreFileReputation(target(path), path.c_str(), clean, 0));
    EXPECT_EQ(store_.files.count(path), 0u);

    FileRepEntry suspect = record(20, kExe);
    suspect.block.usn = 5;
    ASSERT_TRUE(front_.StoreFileReputation(target(path), path.c_str(), suspect, 0));
    EXPECT_EQ(suspect.block.usn, 0u);
    EXPECT_EQ(suspect.block.mark_failed, 1);
    ASSERT_EQ(store_.files.count(path), 1u);
    EXPECT_EQ(store_.files[path].block.mark_failed, 1);

    FileRepEntry out;
    bool invalidated = false;
    EXPECT_TRUE(lookup(path, out, invalidated));
    EXPECT_EQ(out.reputation_value(), 20);

    file("gone.exe");
    ASSERT_TRUE(front_.MarkFileKnown(target(path)));
    EXPECT_FALSE(lookup(path, out, invalidated));
    EXPECT_TRUE(invalidated);
    EXPECT_EQ(out.block.mark_failed, 0);
}

// An unmarked record whose file still has the recorded USN is marked again and handed
// out; another USN rejects it.
TEST_F(CacheFront, UnchangedUsnRemarksTheFile) {
    for (std::uint64_t current : {std::uint64_t{42}, std::uint64_t{43}}) {
        const std::u16string path = file("u" + std::to_string(current) + ".exe");
        store_.files[path] = record(90, kExe);
        store_.files[path].block.usn = 42;
        store_.usns[path] = current;
        ASSERT_FALSE(known(path));
        FileRepEntry out;
        bool invalidated = false;
        EXPECT_EQ(lookup(path, out, invalidated), current == 42);
        EXPECT_EQ(known(path), current == 42);
    }
}

// A purge hands the reputation cache its band (within 7 bits) and leaves the marks; a
// flush drops the marks of every file and the file records, also without a cache.
TEST_F(CacheFront, PurgeKeepsMarksAndFlushDropsThem) {
    const std::u16string path = file("p.exe");
    ASSERT_TRUE(store(path, record(30, kExe)));
    EXPECT_TRUE(front_.purge_file_reputations(1, 49));
    EXPECT_TRUE(front_.purge_file_reputations(100, 300));
    EXPECT_TRUE(front_.purge_file_reputations(200, 300));
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"put", "purge 1-49", "purge 100-127"}));
    EXPECT_TRUE(known(path));

    EXPECT_TRUE(front_.flush());
    EXPECT_FALSE(known(path));
    EXPECT_EQ(store_.calls.back(), "remove all");

    CCacheControl no_cache([]() -> CacheStore* { return nullptr; });
    ASSERT_TRUE(no_cache.init(names_));
    ASSERT_TRUE(no_cache.MarkFileKnown(target(path)));
    EXPECT_TRUE(no_cache.flush());
    EXPECT_FALSE(known(path));
    EXPECT_FALSE(no_cache.purge_file_reputations(1, 49));
    FileRepEntry out;
    bool invalidated = false;
    EXPECT_FALSE(no_cache.LookupFile(target(path), path.c_str(), out, invalidated));

    CCacheControl no_names([this] { return &store_; });
    EXPECT_FALSE(no_names.flush());
    EXPECT_FALSE(no_names.StoreFileReputation(target(path), path.c_str(), out, 0));
}

// Without a name cache in the registry the front does not start.
TEST_F(CacheFront, InitFailsWhenTheNameCacheCannotBeMade) {
    Rvn::get_component_registry().register_factory<Rvn::INameCache>(
        []() -> std::shared_ptr<Rvn::IComponent> { throw std::runtime_error("no filter"); });
    CCacheControl front([]() -> CacheStore* { return nullptr; });
    EXPECT_FALSE(front.init());
    Rvn::DataProvidersSeam().register_name_cache_creator();
    EXPECT_TRUE(front.init());
}

// Stores tell the listeners of portable executables; parents keep their block; the
// removals of certificates and hashes take their hash sets first.
TEST_F(CacheFront, ListenersParentsAndMapRemovals) {
    struct Listeners final : rvn_provider::IReputationListeners {
        std::vector<std::pair<std::u16string, std::uint32_t>> heard;
        void file_reputation_stored(const char16_t* path, std::uint32_t r) override { heard.emplace_back(path, r); }
    } listeners;
    front_.attach_listeners(&listeners);
    const std::u16string pe = file("l.exe"), text = file("l.txt");
    ASSERT_TRUE(store(pe, record(0x80 | 90, kExe)));
    ASSERT_TRUE(store(text, record(90, 0x01)));
    EXPECT_EQ(listeners.heard, (std::vector<std::pair<std::u16string, std::uint32_t>>{{pe, 90}}));

    std::uint8_t md5[16], sha1[20];
    for (int i = 0; i < 20; ++i) sha1[i] = static_cast<std::uint8_t>(i + 1);
    for (int i = 0; i < 16; ++i) md5[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_TRUE(front_.PutParentReputation(nullptr, pe.c_str(), 0x80 | 61, md5, sha1, 8));
    HashPaths::FileParentRepEntry parent;
    ASSERT_TRUE(front_.GetParentReputation(pe.c_str(), parent));
    EXPECT_EQ(parent.block.reputation, 61);
    EXPECT_EQ(parent.block.parent_flags, 8u);
    EXPECT_EQ(parent.block.parent_sha1[19], 20);
    EXPECT_EQ(parent.block.parent_md5[0], 0xA0);
    ASSERT_TRUE(front_.PutParentReputation(nullptr, text.c_str(), 5, nullptr, nullptr, 0));
    ASSERT_TRUE(front_.GetParentReputation(text.c_str(), parent));
    EXPECT_EQ(parent.block.parent_sha1[0], 0);

    store_.calls.clear();
    front_.RemoveCertReputation(sha1);
    front_.RemoveHashReputation(std::span<const std::uint8_t>(md5, 16));
    front_.reputation_map()->RemoveIpReputation(u"10.0.0.1");
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"remove set 4/20", "remove set 3/16"}));
    EXPECT_EQ(store_.reputations.removed, (std::vector<std::string>{"cert 20", "hash 16", "ip 10.0.0.1"}));
    std::uint16_t r = 0;
    std::int32_t cls = 0;
    Rvn::ReputationAttributeMap map;
    CCacheControl no_cache([]() -> CacheStore* { return nullptr; });
    EXPECT_FALSE(no_cache.GetCertReputation(sha1, r, cls, map));
    EXPECT_FALSE(no_cache.PutParentReputation(nullptr, pe.c_str(), 5, md5, sha1, 0));
}

// The provider's keyed view: a sensor key addresses the same marks as the path it was
// given for, and a stored set-by-hand verdict reads back.
TEST_F(CacheFront, ProviderKeysReachTheMarks) {
    const std::u16string path = file("k.exe");
    FileRepEntry e = record(0x80 | 40, kExe);
    e.block.reason_bits = kRepSetOverride;
    ASSERT_TRUE(front_.store_file_entry(rvn_provider::FileCacheKey{1, path}, path, e));
    FileRepEntry out;
    EXPECT_TRUE(front_.read_file_entry(rvn_provider::FileCacheKey{1, path}, path, out));
    EXPECT_EQ(out.block.reputation, 0x80 | 40);

    // The context is the sensor's 64-bit key by value: all eight bytes, no text read.
    const std::uint64_t sensor_key = 0x0807060504030201;
    const rvn_provider::FileCacheKey by_key =
        rvn_provider::file_cache_key(path.c_str(), reinterpret_cast<const void*>(sensor_key));
    Rvn::NameCacheKey k = rvn_provider::name_cache_target(by_key, path);
    EXPECT_EQ(k.kind, 0u);
    EXPECT_EQ(std::memcmp(k.file_key, &sensor_key, 8), 0);
    k = rvn_provider::name_cache_target(rvn_provider::FileCacheKey{0, u""}, path);
    EXPECT_EQ(k.kind, 1u);
    EXPECT_EQ(std::u16string(k.path), path);
}

// The name-cache target of an engine object: a file by its sensor key, else its path; a
// process by its main module's path (kept in the hold); anything else {0, 0}.
TEST(CacheFrontTarget, MadeFromEngineObjects) {
    NameCacheTargetHold hold;
    Rvn::RvnFileObject keyed(u"C:\\a.exe", nullptr, 0x1234, Rvn::QPID{});
    make_name_cache_target(&keyed, hold);
    EXPECT_EQ(hold.key.kind, 0u);
    std::uint64_t key = 0;
    std::memcpy(&key, hold.key.file_key, sizeof key);
    EXPECT_EQ(key, 0x1234u);

    Rvn::RvnFileObject plain(u"C:\\b.exe", nullptr, 0, Rvn::QPID{});
    make_name_cache_target(&plain, hold);
    EXPECT_EQ(hold.key.kind, 1u);
    EXPECT_EQ(std::u16string(hold.key.path), u"C:\\b.exe");

    std::u16string image;
    ASSERT_TRUE(Rvn::GetProcessImagePath(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()), image));
    Rvn::RvnProcessObject self(Rvn::QPID{GetCurrentProcessId(), 0, 1}, Rvn::QPID{}, nullptr, nullptr, nullptr, 0);
    make_name_cache_target(&self, hold);
    EXPECT_EQ(hold.key.kind, 1u);
    EXPECT_EQ(std::u16string(hold.key.path), image);
    EXPECT_EQ(hold.key.path, hold.storage.c_str());

    Rvn::RvnProcessObject none(Rvn::QPID{}, Rvn::QPID{}, nullptr, nullptr, nullptr, 0);
    Rvn::RvnUrlObject url(u"http://example.test/");
    for (Rvn::IRvnBaseObject* other : {static_cast<Rvn::IRvnBaseObject*>(&none), static_cast<Rvn::IRvnBaseObject*>(&url),
                                       static_cast<Rvn::IRvnBaseObject*>(nullptr)}) {
        make_name_cache_target(other, hold);
        EXPECT_EQ(hold.key.kind, 0u);
        EXPECT_EQ(hold.key.path, nullptr);
    }
}

// A result from a cached record: the from-cache flag, the content status of the file
// type and, unless the result has a bag, the network status and the record's attributes.
TEST(CacheFrontResult, FilledFromTheRecord) {
    struct Case {
        std::uint64_t type;
        std::uint32_t status;
    } const cases[] = {{0x1000000 | 0x80, 3}, {0x80 | 0x02, 2}, {0x02, 1}, {0x10, 4}, {0, 0}};
    for (const Case& c : cases) {
        FileRepEntry e = record(0x80 | 55, c.type, 1);
        Rvn::RvnComplexItem v;
        v.set_uint32(9);
        e.attributes.set(0xC00014, v);
        std::unique_ptr<RvnResultImpl, void (*)(RvnResultImpl*)> result(RvnResultImpl::create(),
                                                                        [](RvnResultImpl* r) { r->Release(); });
        fill_result_from_entry(*result, e);
        EXPECT_EQ(result->file_type_class, c.status);
        EXPECT_EQ(result->reputation, 55u);
        EXPECT_TRUE(result->final_mark);
        EXPECT_EQ(result->flags, 0x1000000u);
        EXPECT_EQ(result->code, 0u);
        ASSERT_NE(result->bag, nullptr);
        EXPECT_EQ(result->bag->GetCount(), 3u);
        EXPECT_NE(result->bag->FindAttribute(RVN_ITEM_ID_ZTK_NETWORK_STATUS >> 8), nullptr);
        EXPECT_NE(result->bag->FindAttribute(0xC00014 >> 8), nullptr);

        Rvn::IAttributeBag* bag = result->bag;
        fill_result_from_entry(*result, record(10, 0));
        EXPECT_EQ(result->bag, bag);  // a bag already there stays
    }
}

}  // namespace
