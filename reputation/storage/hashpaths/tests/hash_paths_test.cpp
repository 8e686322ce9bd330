/*
 * Drives the HashPaths cache through stores, lookups, evictions, prunes and refreshes, and checks
 * what each leaves behind. Apart from the two tests of read_file_usn, each test builds a Fixture,
 * takes Options from it and constructs a cache on them. Time, connectivity class and file USNs
 * then come from the fixture, so a test ages an entry by adding seconds and changes a file by
 * writing a number. The cache holds pointers into the fixture, which therefore has to be declared
 * first and outlive it. The last test also replaces the process-wide engine configuration and puts
 * it back when its scope ends.
 */
#include "reputation/storage/hashpaths/hash_paths.h"
#include "reputation/storage/hashpaths/provider_cache.h"
#include "reputation/engine/config/configuration_store.h"
#include "host/fs/ioctl.h"
#include "host/fs/open.h"
#include "host/sync/sync.h"
#include "host/path/drives.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Time stands still until a test moves it. The two readings are separate: now_seconds ages entries
// and spaces prunes, steady_ms measures the first prune delay. Moving one leaves the other where
// it was.
class ManualClock final : public HashPaths::Clock {
public:
    // Atomic because the cache's prune thread may read the time while the test thread moves it.
    std::atomic<std::uint64_t> seconds{1700000000};
    std::atomic<std::int64_t> ms{0};
    std::uint64_t now_seconds() override { return seconds.load(); }
    std::int64_t steady_ms() override { return ms.load(); }
};

// The options made here carry the address of settings and lambdas that capture this, while the
// clock is shared by shared_ptr. A cache built on them must be destroyed before the fixture is.
struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CacheSettingsStore settings;
    std::atomic<std::uint32_t> current_class{0};
    std::mutex usn_mutex;
    // A path missing from the map makes usn_reader return false, which stands for a file whose USN
    // can't be read.
    std::map<std::u16string, std::uint64_t> usns;

    // Hands out a fresh Options at each call, which a test may still change (prune delay, download
    // capacity, settings) before it constructs the cache. With no argument the lookup callback is
    // empty.
    HashPaths::Options options(HashPaths::LookupCallback lookup = {}) {
        HashPaths::Options o;
        o.lookup = std::move(lookup);
        o.clock = clock;
        o.settings = &settings;
        o.current_class = [this] { return current_class.load(); };
        o.usn_reader = [this](const std::u16string& path, std::uint64_t& usn) {
            std::lock_guard<std::mutex> hold(usn_mutex);
            auto it = usns.find(path);
            if (it == usns.end()) return false;
            usn = it->second;
            return true;
        };
        return o;
    }
    // The order here is the one CacheSettings uses, with the attribute list last. It is not the
    // numbering list_count takes, where 0 is file, 1 attribute, 2 parent, 3 certificate, 4 address
    // and 5 set. The life tables stay as initial() gives them.
    void capacities(std::uint32_t file, std::uint32_t parent, std::uint32_t cert, std::uint32_t address,
                    std::uint32_t set, std::uint32_t attribute) {
        CacheSettings s = CacheSettings::initial();
        s.capacities = {file, parent, cert, address, set, attribute};
        settings.publish(s);
    }
};

// The default creation time equals the starting time of ManualClock, so an entry made without one
// has age zero in a fresh fixture. The USN, state and reason bits are left for the test to fill.
HashPaths::FileRepEntryBuilder file_entry(std::uint8_t reputation, std::uint64_t created = 1700000000) {
    HashPaths::FileRepEntryBuilder e;
    e.block.reputation = reputation;
    e.block.created = created;
    return e;
}

Rvn::RvnItem uint_item(std::uint32_t id, std::uint32_t value) {
    Rvn::RvnItem item;
    item.id = id;
    item.value.set_uint32(value);
    return item;
}

// Gives 20 consecutive byte values starting at the seed, wrapping past 255: sha(100) is 100 to
// 119. Different seeds differ in their first byte already, so they give different keys.
std::array<std::uint8_t, 20> sha(std::uint8_t seed) {
    std::array<std::uint8_t, 20> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed + i);
    return s;
}

}  // namespace

// Covers the merge of a second store into an entry marked final. The first verdict, creation time
// and USN stay, the reason bits are joined, and only the low part of the state comes from the
// newcomer.
TEST(HashPathsFiles, StoreOverFinalKeepsItsReputationAndLocalFields) {
    Fixture f;
    HashPaths cache(f.options());
    const std::u16string path = u"C:\\dir\\a.exe";
    // kFinal is a flag carried in the same byte as the value. It stays in the stored block, but
    // GetFileReputation below returns the plain 90.
    auto first = file_entry(HashPaths::kFinal | 90);
    first.block.usn = 77;
    first.block.reason_bits = 0x10;
    first.block.state = HashPaths::kStateCacheEvent | 1;
    ASSERT_TRUE(cache.put_file_reputation(path, first, false));

    auto second = file_entry(40, 1800000000);
    second.block.reason_bits = 0x20;
    second.block.usn = 99;
    second.block.state = 2;
    ASSERT_TRUE(cache.put_file_reputation(path, second, false));
    EXPECT_EQ(second.block.reputation, HashPaths::kFinal | 90);  // the caller's entry learns the kept one

    HashPaths::FileRepEntry out;
    ASSERT_TRUE(cache.get_file_entry(path, out));
    EXPECT_EQ(out.block.reputation, HashPaths::kFinal | 90);
    // The union of both stores: 0x10 | 0x20 = 0x30.
    EXPECT_EQ(out.block.reason_bits, 0x30u);
    EXPECT_EQ(out.block.created, 1700000000u);
    EXPECT_EQ(out.block.usn, 77u);
    // The first store had the cache-event bit with 1, the second just 2. The bit survives and the
    // low value is replaced, so the result is the bit with 2.
    EXPECT_EQ(out.block.state, HashPaths::kStateCacheEvent | 2);

    std::uint16_t reputation = 0;
    // Starts at 9 so that the 2 read below has to come from the cache. It is the low value of the
    // merged state.
    std::int32_t cls = 9;
    EXPECT_TRUE(cache.GetFileReputation(path, reputation, cls, nullptr));
    EXPECT_EQ(reputation, 90);
    EXPECT_EQ(cls, 2);
}

// A new entry keeps the USN its scan started with, and none when it brings none: the USN
// the file has at the store (here 4242, written during the scan) is never taken for it.
TEST(HashPathsFiles, NewEntryTakesTheUsnItsScanStartedWith) {
    Fixture f;
    f.usns[u"C:\\x"] = 4242;
    f.usns[u"C:\\y"] = 4242;
    HashPaths cache(f.options());
    // The two builders differ only in that one carries a USN. Both files stand at 4242 in the
    // reader, so a cache that asked it at the store would give 4242 for both instead of 17 and 0.
    auto scanned = file_entry(90);
    scanned.block.usn = 17;
    auto unknown = file_entry(90);
    ASSERT_TRUE(cache.put_file_reputation(u"C:\\x", scanned, true));
    ASSERT_TRUE(cache.put_file_reputation(u"C:\\y", unknown, true));
    HashPaths::FileRepEntry x, y;
    ASSERT_TRUE(cache.get_file_entry(u"C:\\x", x));
    EXPECT_EQ(x.block.usn, 17u);
    ASSERT_TRUE(cache.get_file_entry(u"C:\\y", y));
    EXPECT_EQ(y.block.usn, 0u);
}

// What a provider learnt of a file the cache has no entry for yet (its version strings) is
// kept in a new entry; items the cache does not keep make none.
TEST(HashPathsFiles, ProvidersStoreMakesTheEntryOfAFirstSeenFile) {
    Fixture f;
    HashPaths cache(f.options());
    // The store goes through the provider's interface and is read back through it, so the
    // conversion between its items and the cache's own attributes is covered in both directions.
    Rvn::IReputationCache& view = cache;
    Rvn::RvnItem strings[2];
    strings[0].id = 0x2046A6;  // company
    strings[0].value.set_wstring(u"Halvo Works");
    strings[1].id = 0x20CCA6;  // original file name, absent from the file
    // An item with a type but no value. It must come back as present with has_value false, which
    // lets a reader tell a string known to be absent from one that was not looked up.
    strings[1].value.set_type(Rvn::ATTR_TYPE_WSTRING);
    view.store_file_reputation(u"C:\new\a.exe", strings, 2);
    // Preset to 7, so the 0 expected below proves that the call wrote it. An entry made from
    // attributes alone has no verdict yet, but the lookup still succeeds.
    std::uint16_t reputation = 7;
    std::uint32_t connectivity = 9;
    Rvn::AttributeMap map;
    ASSERT_TRUE(view.GetFileReputation(u"C:\new\a.exe", reputation, connectivity, &map));
    EXPECT_EQ(reputation, 0u);
    ASSERT_TRUE(map.count(0x2046A6));
    EXPECT_EQ(std::u16string(map.at(0x2046A6).value.get_wstring()), u"Halvo Works");
    ASSERT_TRUE(map.count(0x20CCA6));
    EXPECT_FALSE(map.at(0x20CCA6).value.has_value);

    // Both start as true, so the two false results must have been written by the call. With no
    // item worth keeping, the store leaves no empty entry behind, as the lookup after it confirms.
    bool found = true, accepted = true;
    const Rvn::RvnItem foreign = uint_item(0x7FFFA4, 1);
    cache.store_file_reputation(u"C:\new\b.exe", 1, &foreign, &found, &accepted, false);
    EXPECT_FALSE(found);
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(view.GetFileReputation(u"C:\new\b.exe", reputation, connectivity, nullptr));
}

// Paths that are not well-formed UTF-16 (a Linux name's raw bytes stand as lone low
// surrogates) must each keep their own entry; a path whose key could be another's keeps none.
TEST(HashPathsFiles, PathsThatAreNotWellFormedKeepTheirOwnEntry) {
    Fixture f;
    HashPaths cache(f.options());
    // The names differ only in the lone low surrogate. A key conversion that put one substitute
    // character for both would merge them, and the 95 stored second would then also answer for the
    // first path.
    const std::u16string a = u"C:\\d\\\xDC80.exe";
    const std::u16string b = u"C:\\d\\\xDC81.exe";
    auto ea = file_entry(10);
    auto eb = file_entry(95);
    ASSERT_TRUE(cache.put_file_reputation(a, ea, false));
    ASSERT_TRUE(cache.put_file_reputation(b, eb, false));
    std::uint16_t ra = 0, rb = 0;
    std::int32_t cls = 0;
    ASSERT_TRUE(cache.GetFileReputation(a, ra, cls, nullptr));
    ASSERT_TRUE(cache.GetFileReputation(b, rb, cls, nullptr));
    EXPECT_EQ(ra, 10);
    EXPECT_EQ(rb, 95);

    // A lone high surrogate has no lossless form: nothing is stored, nothing found.
    const std::u16string bad[] = {u"C:\\d\\\xD800.exe", u"C:\\d\\\xD801.exe"};
    // AddHashPath returns nothing, so its refusal of such a path shows only in the entry count
    // after the loop, which still has just the two file entries from above.
    for (const auto& path : bad) {
        auto e = file_entry(50);
        EXPECT_FALSE(cache.put_file_reputation(path, e, true));
        EXPECT_FALSE(cache.GetFileReputation(path, ra, cls, nullptr));
        cache.AddHashPath(sha(1).data(), 3, path);
    }
    EXPECT_EQ(cache.entry_count(), 2u);
}

// Runs the same steps against five lists of capacity two: add 1 and 2, look up 1, add 3. The
// lookup moves 1 to the front, so 2 is the one to go.
TEST(HashPathsLists, FullListPushesOutItsLeastRecentMember) {
    Fixture f;
    f.capacities(2, 2, 2, 2, 2, 2);
    HashPaths cache(f.options());
    // The has function must use a lookup that refreshes the member's place in its list, or the
    // steps below would push out 1 instead of 2. The list member is the number list_count takes.
    struct Kind {
        const char* name;
        int list;
        std::function<void(int)> add;
        std::function<bool(int)> has;
    };
    Rvn::ReputationAttributeMap none;
    const auto hash_of = [](int i) { return sha(static_cast<std::uint8_t>(i * 30)); };
    // Member 1 is C:\p1 and so on, one digit only. The same texts serve as file paths, parent
    // paths and address keys in one cache, so the kinds must not answer for each other.
    const auto path_of = [](int i) { return u"C:\\p" + std::u16string(1, static_cast<char16_t>(u'0' + i)); };
    // List 1, the attribute list, is left out because it holds parts of file entries; the next
    // test covers it. The set kind adds a path that has no file entry, which collect_by_type still
    // returns as long as no prune has run.
    std::vector<Kind> kinds = {
        {"file", 0, [&](int i) { auto e = file_entry(60); cache.put_file_reputation(path_of(i), e, false); },
         [&](int i) { HashPaths::FileRepEntry o; return cache.get_file_entry(path_of(i), o); }},
        {"parent", 2, [&](int i) { cache.put_parent_reputation(path_of(i), {}); },
         [&](int i) { HashPaths::FileParentBlock b; return cache.get_parent_reputation(path_of(i), b); }},
        {"certificate", 3, [&](int i) { cache.SetCertReputation(hash_of(i).data(), 60, 0, none); },
         [&](int i) { std::uint16_t r; std::int32_t c; Rvn::ReputationAttributeMap m;
                      return cache.GetCertReputation(hash_of(i).data(), r, c, m); }},
        {"address", 4, [&](int i) { cache.SetIpReputation(path_of(i), 60, 0, none); },
         [&](int i) { std::uint16_t r; std::int32_t c; Rvn::ReputationAttributeMap m;
                      return cache.GetIpReputation(path_of(i), r, c, m); }},
        {"set", 5, [&](int i) { cache.AddHashPath(hash_of(i).data(), 3, u"C:\\m"); },
         [&](int i) { std::vector<std::u16string> out; cache.collect_by_type(hash_of(i).data(), 20, 3, out);
                      return !out.empty(); }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        k.add(1);
        k.add(2);
        EXPECT_TRUE(k.has(1));  // 1 is now the most recent
        k.add(3);               // pushes out 2
        EXPECT_TRUE(k.has(1));
        EXPECT_FALSE(k.has(2));
        EXPECT_TRUE(k.has(3));
        EXPECT_EQ(cache.list_count(k.list), 2u);
    }
}

// Both the file list and the attribute list have room for one here. A pinned entry can't be pushed
// out of the file list, so the newcomer has to give way even though it is the more recent.
TEST(HashPathsLists, PinnedFileEntriesStayAndKeepOnlyThePinnedAttribute) {
    Fixture f;
    f.capacities(1, 8, 8, 8, 8, 1);
    HashPaths cache(f.options());
    // A file list of one holding a pinned entry: the new entry goes again at once.
    auto pinned = file_entry(70);
    // The first item carries the pinned id, the second an ordinary one. Later entries are given
    // &items[1] alone, which makes them unpinned.
    Rvn::RvnItem items[] = {uint_item(HashPaths::kPinnedAttribute, 1), uint_item(0x2006A4, 3)};
    pinned.add_attributes(2, items, false);
    ASSERT_TRUE(cache.put_file_reputation(u"C:\\pinned", pinned, false));
    auto plain = file_entry(70);
    cache.put_file_reputation(u"C:\\plain", plain, false);
    HashPaths::FileRepEntry out;
    EXPECT_FALSE(cache.get_file_entry(u"C:\\plain", out));
    ASSERT_TRUE(cache.get_file_entry(u"C:\\pinned", out));

    // Out of the attribute list: a pinned entry keeps the pinned id only, another loses all.
    Fixture g;
    // Room for eight files but one attribute holder: storing another entry with attributes now
    // costs the earlier one its attributes, not its place in the cache.
    g.capacities(8, 8, 8, 8, 8, 1);
    HashPaths wide(g.options());
    ASSERT_TRUE(wide.put_file_reputation(u"C:\\pinned", pinned, false));
    auto other = file_entry(70);
    other.add_attributes(1, &items[1], false);
    ASSERT_TRUE(wide.put_file_reputation(u"C:\\other", other, false));  // pushes "pinned" out of the attribute list
    ASSERT_TRUE(wide.get_file_entry(u"C:\\pinned", out));
    EXPECT_NE(out.attributes.find(HashPaths::kPinnedAttribute), nullptr);
    EXPECT_EQ(out.attributes.find(0x2006A4), nullptr);
    auto third = file_entry(70);
    third.add_attributes(1, &items[1], false);
    ASSERT_TRUE(wide.put_file_reputation(u"C:\\third", third, false));  // pushes "other" out
    ASSERT_TRUE(wide.get_file_entry(u"C:\\other", out));
    // The entry for "other" is still found, but nothing in it was pinned, so its attributes are
    // gone altogether.
    EXPECT_TRUE(out.attributes.empty());
}

// Attributes 0x20B098 and 0x20B198 carry file hashes. A buffer of 20 bytes is turned into an entry
// of the certificate's file list, one of 5 bytes is dropped, and neither comes back as an
// attribute.
TEST(HashPathsCertificates, FileHashBuffersNameFilesAndShortOnesAreSkipped) {
    Fixture f;
    HashPaths cache(f.options());
    const auto cert = sha(1);
    const auto file = sha(100);
    Rvn::ReputationAttributeMap map;
    map[0x20B098].set_payload(file.data(), 20, Rvn::ATTR_TYPE_BUFFER);
    std::uint8_t short_hash[5] = {1, 2, 3, 4, 5};
    map[0x20B198].set_payload(short_hash, sizeof(short_hash), Rvn::ATTR_TYPE_BUFFER);
    map[0x2006A4].set_uint32(7);
    // Reputation and class are cut down on the way in or out: 0x80 | 90 reads back as 90, and
    // class 6 as 2.
    cache.SetCertReputation(cert.data(), 0x80 | 90, 6, map);

    std::uint16_t reputation = 0;
    std::int32_t cls = 0;
    Rvn::ReputationAttributeMap out;
    ASSERT_TRUE(cache.GetCertReputation(cert.data(), reputation, cls, out));
    EXPECT_EQ(reputation, 90);
    EXPECT_EQ(cls, 2);
    EXPECT_EQ(out.size(), 2u);  // the plain attribute and "holds files"
    EXPECT_EQ(out.at(HashPaths::kHasFilesAttribute).get_uint64(), 1u);
    // Preset to 5 to show that the listed file really has value 0. A file named by an attribute is
    // found with 0, whereas setting 0 through SetCertFileReputation removes a file.
    std::uint16_t value = 5;
    EXPECT_TRUE(cache.GetCertFileReputation(cert.data(), file.data(), value));
    EXPECT_EQ(value, 0);

    // A file hash that is not a buffer fails the call and stores nothing.
    Rvn::ReputationAttributeMap wrong;
    wrong[0x20B098].set_uint32(1);
    const auto other = sha(2);
    EXPECT_THROW(cache.SetCertReputation(other.data(), 50, 0, wrong), std::runtime_error);
    EXPECT_FALSE(cache.GetCertReputation(other.data(), reputation, cls, out));
}

TEST(HashPathsCertificates, AFullFileListTakesNoMoreAndValueZeroRemoves) {
    Fixture f;
    HashPaths cache(f.options());
    const auto cert = sha(1);
    cache.SetCertReputation(cert.data(), 60, 0, {});
    // Writes 255 different hashes by varying the first byte from 0 to 254 and leaving the others
    // at 1 to 19, which fills the certificate's file list.
    for (int i = 0; i < 255; ++i) {
        auto file = sha(0);
        file[0] = static_cast<std::uint8_t>(i);
        cache.SetCertFileReputation(cert.data(), file.data(), 3);
    }
    // The 256th file. Its first byte, 200, is also used above, but its second is 201 instead of 1,
    // so it is a new hash and not an update of a listed one.
    const auto extra = sha(200);
    cache.SetCertFileReputation(cert.data(), extra.data(), 3);
    std::uint16_t value = 0;
    EXPECT_FALSE(cache.GetCertFileReputation(cert.data(), extra.data(), value));
    std::uint16_t reputation;
    std::int32_t cls;
    Rvn::ReputationAttributeMap out;
    ASSERT_TRUE(cache.GetCertReputation(cert.data(), reputation, cls, out));
    // The certificate reports a full list as an attribute of its own, so a caller can tell "not
    // listed" from "no room to list it".
    EXPECT_EQ(out.at(HashPaths::kFilesFullAttribute).get_uint32(), 1u);

    // The same hash as the first one of the loop, so this is the removal of a listed file.
    auto listed = sha(0);
    cache.SetCertFileReputation(cert.data(), listed.data(), 0);
    EXPECT_FALSE(cache.GetCertFileReputation(cert.data(), listed.data(), value));
}

TEST(HashPathsAddresses, TextsDifferingInHighBytesShareAKey) {
    Fixture f;
    HashPaths cache(f.options());
    // The key is built from the low byte of each character. U+0131 and U+0130 end in 0x31 and
    // 0x30, the codes of "1" and "0", so the text looked up below gives the key of 10.0.0.1.
    cache.SetIpReputation(u"10.0.0.1", 30, 1, {});
    std::uint16_t reputation = 0;
    std::int32_t cls = 0;
    Rvn::ReputationAttributeMap out;
    EXPECT_TRUE(cache.GetIpReputation(u"\u0131\u0130.0.0.1", reputation, cls, out));  // 0x31, 0x30 low bytes
    EXPECT_EQ(reputation, 30);
}

// HasHashReputation ignores age, GetHashReputation checks it and erases what is too old. The order
// of the calls matters: the second Has is false only because the Get ran in between.
TEST(HashPathsHashes, ExpiredEntryIsStillHeldUntilALookupErasesIt) {
    Fixture f;
    HashPaths cache(f.options());
    // Three bytes are enough: this part of the cache takes a span, so the key need not have the 20
    // bytes of the certificate calls.
    const std::uint8_t hash[3] = {1, 2, 3};
    Rvn::ReputationAttributeMap map;
    map[0x2006A4].set_uint32(1);
    cache.SetHashReputation(hash, 60, 0, map);
    // The age now equals the life exactly, and that already counts as expired.
    f.clock->seconds += 86400;  // the class-0 hash life
    EXPECT_TRUE(cache.HasHashReputation(hash));
    std::uint16_t reputation;
    std::int32_t cls;
    Rvn::ReputationAttributeMap out;
    EXPECT_FALSE(cache.GetHashReputation(hash, reputation, cls, out));
    EXPECT_FALSE(cache.HasHashReputation(hash));

    // Update lays the given attributes over the cached ones.
    cache.SetHashReputation(hash, 60, 0, map);
    Rvn::ReputationAttributeMap more;
    more[0x2008A4].set_uint32(2);
    // The reputation is replaced, 60 by 70, while the attributes are joined: 0x2006A4 from the
    // cache and 0x2008A4 from this call make two.
    cache.UpdateHashReputation(hash, 70, 1, more);
    ASSERT_TRUE(cache.GetHashReputation(hash, reputation, cls, out));
    EXPECT_EQ(reputation, 70);
    EXPECT_EQ(out.size(), 2u);
}

TEST(HashPathsScanHistory, RecordsOnlyMiddleReputationsAndSaturates) {
    struct Case {
        std::uint8_t reputation;
        bool network;
        bool kept;
    };
    // The range kept is 50 to 85 with both ends included, and 49 and 86 lie just outside. The last
    // case has a value inside the range but a network file, for which no record is made.
    const Case cases[] = {{49, false, false}, {50, false, true}, {85, false, true}, {86, false, false},
                          {70, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reputation);
        Fixture f;
        f.usns[u"C:\\s"] = 5;
        HashPaths cache(f.options());
        auto e = file_entry(c.reputation);
        e.block.usn = 5;  // the file's when its scan started
        if (c.network) e.block.state |= HashPaths::kStateNetworkFile;
        cache.put_file_reputation(u"C:\\s", e, true);
        std::uint64_t usn = 0;
        Rvn::RvnItem item;
        EXPECT_EQ(cache.get_scan_history(u"C:\\s", usn, item), c.kept);
        // The store also writes the history into the caller's builder, so the caller sees the same
        // attribute that the cache holds.
        EXPECT_EQ(e.attributes.contains(HashPaths::kScanHistoryAttribute), c.kept);
    }

    Fixture f;
    f.usns[u"C:\\s"] = 5;
    HashPaths cache(f.options());
    // Stores the file 300 times, a day apart. Both counters must stop at 255; an 8-bit counter
    // that wrapped would show 300 - 256 = 44.
    for (int i = 0; i < 300; ++i) {
        auto e = file_entry(60);
        e.block.usn = 5;
        // Goes through bits 0 to 19, but the record has 16 bits for the flags. Bits 16 to 19 are
        // dropped and the rest add up to 0xFFFF.
        e.block.scan_flags = 1u << (i % 20);
        cache.put_file_reputation(u"C:\\s", e, true);
        f.clock->seconds += 86400;
    }
    std::uint64_t usn = 0;
    Rvn::RvnItem item;
    ASSERT_TRUE(cache.get_scan_history(u"C:\\s", usn, item));
    EXPECT_EQ(usn, 5u);
    HashPaths::ScanHistoryBlock word{};
    // Checked before the copy, because memcpy below reads 8 bytes from the item's buffer whatever
    // its length.
    ASSERT_EQ(item.value.length, 8);
    std::memcpy(static_cast<void*>(&word), item.value.get_buffer(), 8);
    EXPECT_EQ(word.count, 255);
    EXPECT_EQ(word.days_seen, 255);
    EXPECT_EQ(word.last_reputation, 60);
    EXPECT_EQ(word.flags, 0xFFFF);

    // A changed file loses its record.
    f.usns[u"C:\\s"] = 6;
    EXPECT_FALSE(cache.get_scan_history(u"C:\\s", usn, item));
    // The file has its old USN again, yet the lookup still fails: the mismatch erased the record
    // and did not just hide it.
    f.usns[u"C:\\s"] = 5;
    EXPECT_FALSE(cache.get_scan_history(u"C:\\s", usn, item));
}

// Three ways to fail: a path without a drive, a drive without a path, and a well-formed path to a
// file that does not exist. Each must return false.
TEST(HashPathsScanHistory, FileUsnNeedsADriveLetterPath) {
    std::uint64_t usn = 0;
    EXPECT_FALSE(read_file_usn(u"relative\\a", usn));
    EXPECT_FALSE(read_file_usn(u"C:", usn));
    EXPECT_FALSE(read_file_usn(u"C:\\no\\such\\file", usn));
}

// The USN is the one the change-journal control of an open handle gives, read without an
// open of the file (an open of a watched file is one more access for the sensor).
TEST(HashPathsScanHistory, FileUsnIsReadWithoutOpeningTheFile) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "f", "content");
    std::error_code ec;
    const std::u16string file = host::path::to_windows(host::LinuxPath((dir.path() / "f").string()), ec).str();
    const std::u16string folder = host::path::to_windows(host::LinuxPath(dir.path().string()), ec).str();
    ASSERT_FALSE(ec);
    std::uint64_t usn = 0;
    ASSERT_TRUE(read_file_usn(file, usn));  // the drive map and mount table, read once
    // Sampled after the first read, since the setup done there may open files by name. From here
    // on the count has to stay the same, also for the folder, which is refused without being
    // opened.
    const std::uint64_t opens = host::fs::opens_by_name();
    ASSERT_TRUE(read_file_usn(file, usn));
    EXPECT_FALSE(read_file_usn(folder, usn));
    EXPECT_EQ(host::fs::opens_by_name(), opens);

    // This open comes after the count was compared. The handle gives the USN from the
    // change-journal control, against which the value read without an open is checked.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    host::fs::FileUsnRecord record;
    EXPECT_EQ(host::fs::read_file_usn_record(h, record), host::fs::UsnRecordRead::ok);
    CloseHandle(h);
    EXPECT_EQ(usn, record.usn);
}

TEST(HashPathsSets, PruneDropsMembersWithoutFileEntriesAndEmptiedSets) {
    Fixture f;
    HashPaths cache(f.options());
    const auto h1 = sha(1), h2 = sha(2);
    auto e = file_entry(60);
    cache.put_file_reputation(u"C:\\kept", e, false);
    // Hash h1 has one member with a file entry and one without, h2 only the one without. The prune
    // must shorten the first set and drop the second, which leaves one set in list 5.
    cache.AddHashPath(h1.data(), 3, u"C:\\kept");
    cache.AddHashPath(h1.data(), 3, u"C:\\gone");
    cache.AddHashPath(h2.data(), 4, u"C:\\gone");
    cache.prune_sets();
    std::vector<std::u16string> out;
    cache.collect_by_type(h1.data(), 20, 3, out);
    EXPECT_EQ(out, std::vector<std::u16string>{u"C:\\kept"});
    // The vector still holds C:\kept from the call before, so finding it empty also shows that a
    // miss clears the caller's vector.
    cache.collect_by_type(h2.data(), 20, 4, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cache.list_count(5), 1u);
    // The right hash and type with a length of 17 instead of 20 finds nothing, so the length is
    // part of what identifies a set.
    cache.collect_by_type(h1.data(), 17, 3, out);
    EXPECT_TRUE(out.empty());
}

// Follows one request through the states that hold it back: first the delay, then pruning being
// disabled. It stays pending through both and runs once when neither applies.
TEST(HashPathsPrune, RequestsAreThrottledAndServedOnlyWhenEnabledAfterTheFirstDelay) {
    Fixture f;
    auto options = f.options();
    options.first_prune_delay = std::chrono::milliseconds(1000);
    HashPaths cache(options);
    // Waits until the prune thread has nothing left to do. Without this, prune_runs could be read
    // before the thread had reacted, and the checks for "no run" would pass by luck.
    const auto settle = [&] { ASSERT_TRUE(cache.wait_prune_idle(std::chrono::seconds(30))); };

    cache.enable_pruning();
    cache.request_prune();
    settle();
    EXPECT_EQ(cache.prune_runs(), 0u);  // within the first delay

    cache.disable_pruning();
    f.clock->ms = 1000;
    // The thread can't notice a hand-moved clock by itself, so it is told to look again. The delay
    // is now over and only the disabled state keeps the request waiting.
    cache.clock_changed();
    settle();
    EXPECT_EQ(cache.prune_runs(), 0u);  // disabled

    cache.enable_pruning();  // the pending request is served
    settle();
    EXPECT_EQ(cache.prune_runs(), 1u);

    cache.request_prune();  // within 60 s of the last one
    settle();
    EXPECT_EQ(cache.prune_runs(), 1u);
    // Exactly 60 seconds after the last run is enough; the limit itself is no longer throttled.
    f.clock->seconds += 60;
    cache.request_prune();
    settle();
    EXPECT_EQ(cache.prune_runs(), 2u);
}

TEST(HashPathsDownloads, StaleRecordsAreRefreshedThroughTheLookup) {
    struct Case {
        const char* name;
        std::uint16_t reputation;
        std::uint32_t ttl;
        std::uint32_t answer;  // the callback's return
        std::int32_t new_ttl;
        bool called;
        std::uint16_t expected;
        std::uint32_t expected_ttl;
        std::uint32_t expected_expires;
    };
    const std::uint32_t now = 1700000000;
    // A refresh sets expires to now plus the new ttl, and 0xFFFFFFFF means never. In the overflow
    // case the sum is 0xFFFFFFF0 + 100, which would wrap to 84 in 32 bits and look long expired,
    // so it becomes never. That ttl is negative as a signed number; only -1 means "keep the old
    // one". In the failing case the callback has written 77 and 100 as well, but its nonzero
    // return makes the cache ignore them.
    const Case cases[] = {
        {"ttl 0 is always stale", 40, 0, 0, 100, true, 77, 100, now + 100},
        {"never stale", 40, 0xFFFFFFFF, 0, 100, false, 40, 0xFFFFFFFF, 0xFFFFFFFF},
        {"reputation 0 is refreshed", 0, 0xFFFFFFFF, 0, -1, true, 77, 0xFFFFFFFF, 0xFFFFFFFF},
        {"-1 keeps the ttl", 40, 0, 0, -1, true, 77, 0, 0},
        {"overflow gives never", 40, 0, 0, static_cast<std::int32_t>(0xFFFFFFF0u - now + 100), true, 77,
         0xFFFFFFF0u - now + 100, 0xFFFFFFFF},
        {"failing lookup keeps the record", 40, 0, 5, 100, true, 40, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.clock->seconds = now;
        bool called = false;
        HashPaths cache(f.options([&](const std::string& key, std::uint16_t& r, std::int32_t& ttl) {
            called = true;
            EXPECT_EQ(key, "lookup-key");
            r = 77;
            ttl = c.new_ttl;
            return c.answer;
        }));
        const auto s = sha(9);
        HashPaths::DownloadRecord record;
        record.reputation = c.reputation;
        record.lookup_key = "lookup-key";
        // Fills in ttl and expires from the cache's clock, so it has to run after the clock is set
        // and before the record is stored.
        cache.set_expiry(record, c.ttl);
        cache.store_download(s.data(), record);
        std::uint16_t reputation = 0;
        ASSERT_TRUE(cache.GetDownloadReputation(s.data(), reputation));
        EXPECT_EQ(called, c.called);
        EXPECT_EQ(reputation, c.expected);
        // Read after the refresh, this copy shows what was written back to the cache, not only
        // what the caller was given.
        HashPaths::DownloadRecord held;
        ASSERT_TRUE(cache.lookup_download(s.data(), held));
        EXPECT_EQ(held.ttl, c.expected_ttl);
        EXPECT_EQ(held.expires, c.expected_expires);
    }
}

TEST(HashPathsDownloads, NothingAddsAFirstRecordAndAFullListDropsTheOldest) {
    Fixture f;
    auto options = f.options([](const std::string&, std::uint16_t& r, std::int32_t& ttl) {
        r = 60;
        ttl = 10;
        return 0u;
    });
    // Download records have a limit of their own in Options, apart from the list capacities in
    // CacheSettings.
    options.download_capacity = 2;
    HashPaths cache(options);
    std::uint16_t reputation = 0;
    // The callback would answer 60, but a hash without a record has no lookup key to ask with. The
    // call fails and makes no entry.
    EXPECT_FALSE(cache.GetDownloadReputation(sha(1).data(), reputation));
    EXPECT_EQ(cache.entry_count(), 0u);

    HashPaths::DownloadRecord record;
    record.reputation = 10;
    cache.set_expiry(record, 0xFFFFFFFF);
    cache.store_download(sha(1).data(), record);
    cache.store_download(sha(2).data(), record);
    EXPECT_TRUE(cache.GetDownloadReputation(sha(1).data(), reputation));  // 2 is now the oldest
    cache.store_download(sha(3).data(), record);
    EXPECT_FALSE(cache.GetDownloadReputation(sha(2).data(), reputation));
    EXPECT_TRUE(cache.GetDownloadReputation(sha(1).data(), reputation));
    EXPECT_EQ(cache.entry_count(), 3u);  // the list and two records
}

// The cloud may take long: other cache users go on meanwhile. The other user runs on
// its own thread, joined after the lookup, so a lock held over the callback shows as a
// timeout, not a hang.
TEST(HashPathsDownloads, TheLookupRunsWithoutTheCacheLock) {
    Fixture f;
    // The callback is built before the cache exists, so the other thread reaches the cache through
    // this pointer, set before the first lookup.
    HashPaths* self = nullptr;
    std::thread other;
    bool others_ran = false;
    std::function<void()> other_work;
    HashPaths cache(f.options([&](const std::string&, std::uint16_t& r, std::int32_t& ttl) {
        std::promise<void> finished;
        auto done = finished.get_future();
        // The promise moves into the thread because the wait below can time out. The callback then
        // returns while the thread is still blocked, and a promise on the callback's stack would
        // be gone when the thread came to set it.
        other = std::thread([&, finished = std::move(finished)]() mutable {
            other_work();
            finished.set_value();
        });
        others_ran = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        r = 60;
        ttl = 10;
        return 0u;
    }));
    HashPaths::DownloadRecord record;  // reputation 0: refreshed at each lookup
    std::uint16_t reputation = 0;

    self = &cache;
    other_work = [&] { self->entry_count(); };
    cache.store_download(sha(1).data(), record);
    ASSERT_TRUE(cache.GetDownloadReputation(sha(1).data(), reputation));
    // Needed before the second lookup too: assigning a new thread to one that is still joinable
    // ends the program.
    other.join();
    EXPECT_TRUE(others_ran);
    EXPECT_EQ(reputation, 60);

    // A record dropped while the lookup ran is not brought back.
    other_work = [&] { self->clear(); };
    f.clock->seconds += 100;  // stale again
    // The caller still gets an answer, although the other thread cleared the cache during the
    // lookup. The count of 0 below shows that the write-back found its record missing and made no
    // new one.
    ASSERT_TRUE(cache.GetDownloadReputation(sha(1).data(), reputation));
    other.join();
    EXPECT_TRUE(others_ran);
    EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(HashPathsDownloads, TheProvidersLookupAnswersInItsOwnForm) {
    // Static because CloudLookup is a plain function pointer: the lambda can't capture anything
    // and reaches this only as a static.
    struct Seen {
        std::u16string key;
        void* provider = nullptr;
    } static seen;
    const rvn_provider::CloudLookup lookup = [](void* provider, const char16_t* key, std::uint32_t* reputation,
                                                std::uint32_t* ttl) -> std::uint32_t {
        seen = {key, provider};
        *reputation = 88;
        *ttl = 0xFFFFFFFF;  // the record's own
        return 0;
    };
    Fixture f;
    int provider = 0;
    auto cache = make_provider_hash_paths(lookup, &provider, f.options());
    HashPaths::DownloadRecord record;
    record.lookup_key = "key-1";
    // A ttl of 30 would not be stale yet; the refresh happens because the record's reputation is
    // still 0. The provider's 0xFFFFFFFF corresponds to -1 here, so the 30 is still there at the
    // end.
    cache->set_expiry(record, 30);
    cache->store_download(sha(1).data(), record);
    std::uint16_t reputation = 0;
    ASSERT_TRUE(cache->GetDownloadReputation(sha(1).data(), reputation));
    EXPECT_EQ(reputation, 88);
    EXPECT_EQ(seen.key, u"key-1");
    EXPECT_EQ(seen.provider, &provider);
    HashPaths::DownloadRecord held;
    ASSERT_TRUE(cache->lookup_download(sha(1).data(), held));
    EXPECT_EQ(held.ttl, 30u);
}

// The provider's cache reads the lives of the engine configuration in force: a newly
// published set applies to entries already cached.
TEST(HashPathsProvider, LivesFollowThePublishedEngineConfiguration) {
    auto& store = Rvn::configuration_store();
    // Takes its copy before anything is published and puts it back on every way out, including a
    // failed ASSERT. Later tests in the process would otherwise run with the short lives set here.
    struct Restore {
        Rvn::ConfigurationStore& store;
        std::unique_ptr<Rvn::ConfigurationRecords> saved = store.copy_current();
        ~Restore() { store.publish(std::move(saved)); }
    } restore{store};

    Fixture f;
    auto options = f.options();
    // Without a settings store of its own, the cache made below takes its lives from the engine
    // configuration.
    options.settings = nullptr;
    auto cache = make_provider_hash_paths(nullptr, nullptr, options);
    auto e = file_entry(60, f.clock->seconds);
    ASSERT_TRUE(cache->put_file_reputation(u"C:\\f", e, false));
    f.clock->seconds += 10;
    HashPaths::FileRepEntry out;
    EXPECT_TRUE(cache->get_file_entry(u"C:\\f", out));

    auto next = store.copy_current();
    // The entry is 10 seconds old by now. It was still valid under the lives in force before, and
    // lives of 5 seconds end it without any new store.
    next->engine.cache.sets[0][Rvn::CacheLimits::kNonCacheEventRow] = {5, 5, 5};
    store.publish(std::move(next));
    EXPECT_FALSE(cache->get_file_entry(u"C:\\f", out));
}
