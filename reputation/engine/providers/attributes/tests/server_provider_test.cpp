/*
 * Runs the server attribute provider behind the engine's own data provider host, with an in-memory
 * cache, scripted server answers and fixed digests around it. A test asks the host for one
 * attribute of an object; the host calls the provider, which answers from the cache or through a
 * lookup, and the test then checks the object, the cache and the recorded requests. All files get
 * the same digests, so separate file objects in one fixture meet in the same cache entry. The
 * cases cover concurrent requests, failed lookups, cached answers, keys without bytes, the other
 * object kinds and refused calls.
 */
#include "reputation/engine/providers/attributes/server_provider.h"

#include <thread>

#include <gtest/gtest.h>

#include "reputation/engine/providers/attributes/tests/doubles.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/providers/host/data_provider_host.h"

namespace providers_test {
namespace {

// Present with value 1 on a file object that was answered from the cache, and without a value on
// one that was answered by a lookup.
constexpr std::uint32_t kMarkerFile = 0x2802A4;
using Ratio = std::pair<std::uint64_t, std::uint64_t>;

// Request kind 1 serves files, 8 certificates and 3 addresses. JSON has no hexadecimal numbers, so
// the ids are decimal: 2107028 is 0x202694, 4199058 is 0x401292 and 4213652 is 0x404B94, the ids
// the tests ask for.
const char* const kAnswered = R"({"1": {"result": 0, "server": true, "items": [
    {"id": 2100372, "u32": 85}, {"id": 2101652, "u32": 7}]},
  "8": {"result": 0, "server": true, "items": [{"id": 2107028, "u32": 90}, {"id": 4199058, "u32": 1}]},
  "3": {"result": 0, "server": true, "items": [{"id": 4213652, "u32": 20}]}})";

struct Fixture {
    // `connectivity` is the class the provider sees as current; stored entries are checked against
    // it.
    explicit Fixture(const std::string& json, std::uint32_t connectivity = 1)
        : communicator(json), provider(host, &cache, &communicator, &statistics, [connectivity] { return connectivity; }),
          hashes(host, nullptr, std::make_unique<FixedDigests>()) {
        io->files[u"C:\\a.exe"] = {'M', 'Z'};
        // Both providers must be registered before the first request, since the host finds them by
        // attribute id. The hash provider supplies the SHA-1 that file lookups are keyed by.
        EXPECT_TRUE(hashes.Register());
        EXPECT_TRUE(provider.Register());
    }
    std::uint32_t ask(IRvnBaseObject& object, RvnItem& item, RuleRunRecord* run = nullptr) {
        return host->Collect(run, &object, &item, 1, nullptr, 0, 0);
    }

    // The engine's own data provider host.
    std::shared_ptr<CRvnDataProviderHost> host = std::make_shared<CRvnDataProviderHost>();
    std::shared_ptr<BytesIoManager> io = std::make_shared<BytesIoManager>();
    // The provider keeps the addresses of these three, so they are declared before it: members are
    // built in this order and destroyed in reverse.
    MemoryCache cache;
    RecordingStatistics statistics;
    FixtureCommunicator communicator;
    CZtkServerAttributeDataProvider provider;
    CHashDataProvider hashes;
};

TEST(ServerAttributeProvider, TenThreadsOnOneDigestMakeOneLookupAndTheRestReadTheCache) {
    Fixture f(kAnswered);
    // Closed before a thread starts, so the first lookup stays unfinished while the other threads
    // arrive.
    f.communicator.close_gate();
    std::vector<std::unique_ptr<RvnFileObject>> objects;
    // Separate objects, so no thread finds the attribute already on its own object; what they
    // share is the digest.
    for (int i = 0; i < 10; ++i) objects.push_back(file_object(f.io, u"C:\\a.exe"));
    // Starts at a code that no request is expected to give, so a slot left unwritten fails the
    // check for 0.
    std::vector<std::uint32_t> results(10, 99);
    std::vector<RvnItem> status(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] {
            RvnItem rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
            results[i] = f.ask(*objects[i], rep);
            // The result of this read is ignored, because the object that made the lookup has no
            // marker; the count below relies on the missing value.
            status[i] = typed(kMarkerFile);
            objects[i]->GetAttribute(status[i]);
        });
    while (f.communicator.calls.load() == 0) std::this_thread::yield();
    // Opened once a lookup is known to have begun. Threads that ask later still have to find the
    // cached entry, so the counts hold for any order of arrival.
    f.communicator.open_gate();
    for (auto& t : threads) t.join();

    EXPECT_EQ(f.communicator.calls.load(), 1);
    int from_cache = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(results[i], 0u) << i;
        RvnItem rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
        ASSERT_EQ(objects[i]->GetAttribute(rep), 0u);
        EXPECT_EQ(rep.value.get_uint32(), 85u);
        if (status[i].value.has_value) ++from_cache;
    }
    EXPECT_EQ(from_cache, 9);
    // A file request carries ten items, while a bare hash object sends one.
    EXPECT_EQ(f.communicator.request_counts[0], 10u);
    EXPECT_EQ(f.communicator.last_flags, 8u);
    // Ten requests went to the cache and the nine that waited were hits; the single miss is the
    // one online exchange counted next.
    EXPECT_EQ(f.statistics.ratios["FileCacheHit"], (Ratio{9, 10}));
    EXPECT_EQ(f.statistics.ratios["OnlineServerFileExchange"], (Ratio{1, 1}));
}

// What each server result gives for a file: the substitute's network status, or a code.
TEST(ServerAttributeProvider, FailedFileLookupsGiveTheSubstitutesAndAreKeptAsLocalKnowledge) {
    struct Case {
        std::uint32_t result;
        std::uint32_t answer;
        int network_status;  // -1: no items
    };
    // Results 9, 2 and 3 still answer 0, with substitute values and network status 2 or 3. Results
    // 16, 5 and 11 turn into the codes 13 and 7 and leave no network status on the object.
    for (const Case c : {Case{9, 0, 2}, Case{2, 0, 3}, Case{3, 0, 3}, Case{16, 13, -1}, Case{5, 7, -1},
                         Case{11, 7, -1}}) {
        // The current class is set to 2 so that an entry stored under class 0 can be told from one
        // stored under the current class.
        Fixture f(R"({"1": {"result": )" + std::to_string(c.result) + "}}", 2);
        auto object = file_object(f.io, u"C:\\a.exe");
        RvnItem rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
        EXPECT_EQ(f.ask(*object, rep), c.answer == 0 ? 0u : c.answer) << c.result;
        RvnItem network = typed(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
        if (c.network_status < 0) {
            EXPECT_NE(object->GetAttribute(network), 0u) << c.result;
        } else {
            ASSERT_EQ(object->GetAttribute(network), 0u) << c.result;
            EXPECT_EQ(network.value.get_int32(), c.network_status);
            EXPECT_EQ(rep.value.get_uint32(), 0u);
            // The substitute is more than a zero reputation: it also sets the prevalence to 1.
            RvnItem prevalence = typed(RVN_ITEM_ID_ZTK_PREVALENCE);
            ASSERT_EQ(object->GetAttribute(prevalence), 0u);
            EXPECT_EQ(prevalence.value.get_uint32(), 1u);
        }
        // The failed call's entry: empty, reputation 0, and under no online class.
        ASSERT_EQ(f.cache.files.size(), 1u) << c.result;
        EXPECT_EQ(f.cache.files.begin()->second.connectivity, 0u) << c.result;
        EXPECT_TRUE(f.cache.files.begin()->second.map.empty());

        // Marked before the lookup: the object is not asked again.
        RvnItem again = typed(0x200B94);
        EXPECT_NE(f.ask(*object, again), 0u);
        EXPECT_EQ(f.communicator.calls.load(), 1);
    }
}

// The first object fills the cache through a lookup, the second is served from it; the call count
// of 1 at the end proves that.
TEST(ServerAttributeProvider, AnAnsweredEntryIsKeptUnderTheCurrentClassAndServedWithItsStatus) {
    Fixture f(kAnswered, 2);
    auto first = file_object(f.io, u"C:\\a.exe");
    RvnItem rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
    ASSERT_EQ(f.ask(*first, rep), 0u);
    ASSERT_EQ(f.cache.files.size(), 1u);
    EXPECT_EQ(f.cache.files.begin()->second.connectivity, 2u);
    EXPECT_EQ(f.cache.files.begin()->second.reputation, 85u);

    auto second = file_object(f.io, u"C:\\a.exe");
    // A fresh item, because the old one still holds 85 and would hide a request that filled in
    // nothing.
    rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
    ASSERT_EQ(f.ask(*second, rep), 0u);
    EXPECT_EQ(rep.value.get_uint32(), 85u);
    RvnItem network = typed(RVN_ITEM_ID_ZTK_NETWORK_STATUS), marker = typed(kMarkerFile);
    ASSERT_EQ(second->GetAttribute(network), 0u);
    EXPECT_EQ(network.value.get_int32(), 1);
    ASSERT_EQ(second->GetAttribute(marker), 0u);
    EXPECT_EQ(marker.value.get_uint32(), 1u);
    EXPECT_EQ(f.communicator.calls.load(), 1);
}

TEST(ServerAttributeProvider, KeysWithoutBytesAreRefusedNotSharedAndHashObjectsAskByTheirHash) {
    Fixture f(kAnswered);
    // Two different files whose SHA-1 is held without a value.
    for (const char16_t* path : {u"C:\\one.exe", u"C:\\two.exe"}) {
        auto object = file_object(f.io, path);
        RvnItem empty = typed(RVN_ITEM_ID_FILE_SHA1);
        // The attribute is now held but empty, so the host does not ask the hash provider for it
        // and the server provider meets a key without bytes.
        ASSERT_EQ(object->SetAttributeEx(empty, false), 0u);
        RvnItem rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
        EXPECT_EQ(f.ask(*object, rep), kProviderBadArgument);
    }
    // Had the empty key been accepted, both files would have shared one entry and the second would
    // have received the verdict of the first.
    EXPECT_EQ(f.communicator.calls.load(), 0);
    EXPECT_TRUE(f.cache.files.empty());

    std::uint8_t sha1[20];
    std::memset(sha1, 1, sizeof sha1);
    // A hash object has no file behind it; its own 20 bytes serve as the lookup item and as the
    // cache key.
    RvnHashObject known(RvnHashRecord{1, sha1});
    RvnItem rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
    ASSERT_EQ(f.ask(known, rep), 0u);
    EXPECT_EQ(rep.value.get_uint32(), 85u);
    EXPECT_EQ(f.communicator.kinds.back(), 1u);
    EXPECT_EQ(f.communicator.request_counts.back(), 1u);
    EXPECT_EQ(f.communicator.first_items.back(), static_cast<std::uint32_t>(RVN_ITEM_ID_FILE_SHA1));
    EXPECT_TRUE(f.cache.files.count(std::vector<std::uint8_t>(sha1, sha1 + 20)));
}

TEST(ServerAttributeProvider, TheOtherKindsAndTheRefusals) {
    {
        Fixture f(kAnswered);
        std::uint8_t hash[20];
        std::memset(hash, 3, sizeof hash);
        RvnCertificateObject certificate(hash);
        // No signature provider is registered in this fixture, so the attributes it would deliver
        // are put on the certificate by hand before the request.
        describe_certificate(certificate);
        RvnItem rep = typed(0x202694);
        ASSERT_EQ(f.ask(certificate, rep), 0u);
        EXPECT_EQ(rep.value.get_uint32(), 90u);
        RvnItem uncached;
        uncached.id = 0x401292;
        EXPECT_EQ(certificate.GetAttribute(uncached), 0u) << "the answer keeps it";
        ASSERT_EQ(f.cache.certificates.size(), 1u);
        EXPECT_FALSE(f.cache.certificates.begin()->second.map.count(0x401292)) << "the cached copy lacks it";

        // The four bytes of the IPv4 address sit at offsets 16 to 19, after sixteen zero bytes.
        const std::uint8_t address[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
        RvnIpObject ip(address);
        RvnItem ip_rep = typed(0x404B94);
        ASSERT_EQ(f.ask(ip, ip_rep), 0u);
        EXPECT_EQ(ip_rep.value.get_uint32(), 20u);
        EXPECT_EQ(f.cache.ips.size(), 1u);
    }
    {
        // Failures of the other kinds give their zero verdicts.
        Fixture f(R"({"2": {"result": 3}, "8": {"result": 9}})");
        RvnUrlObject url(u"http://example.test/");
        RvnItem url_rep = typed(0x401994);
        ASSERT_EQ(f.ask(url, url_rep), 0u);
        EXPECT_EQ(url_rep.value.get_uint32(), 0u);
        std::uint8_t hash[20] = {4};
        RvnCertificateObject certificate(hash);
        describe_certificate(certificate);
        RvnItem rep = typed(0x202694);
        ASSERT_EQ(f.ask(certificate, rep), 0u);
        EXPECT_EQ(rep.value.get_uint32(), 0u);
        // Unlike a file, whose failed lookup leaves an empty entry in the cache.
        EXPECT_TRUE(f.cache.certificates.empty()) << "nothing stored without a server's answer";
    }
    {
        // A run that forbids servers answers 14 and leaves the object unmarked; no
        // communicator answers 5.
        Fixture f(kAnswered);
        RuleRunRecord run;
        run.flag = 1;
        auto object = file_object(f.io, u"C:\\a.exe");
        RvnItem rep = typed(RVN_ITEM_ID_ZTK_REPUTATION);
        EXPECT_EQ(f.ask(*object, rep, &run), 14u);
        RvnItem scanned = typed(RVN_ITEM_ID_SERVER_SCANNED);
        // Without the mark, a later run that allows servers can still ask for this object.
        EXPECT_NE(object->GetAttribute(scanned), 0u);
        // Not registered with the host and called directly, so the request cannot end up at the
        // fixture's provider, which does have a communicator.
        CZtkServerAttributeDataProvider alone(f.host, &f.cache, nullptr, nullptr, nullptr);
        std::uint32_t count = 0;
        RvnItem* items = nullptr;
        EXPECT_EQ(alone.Provide(nullptr, RvnItem{}, kObjectFile, object.get(), nullptr, nullptr, &count, &items), 5u);
        // The kind argument is what gets refused here: the object is a file, but the call names a
        // process.
        EXPECT_EQ(f.provider.Provide(nullptr, RvnItem{}, kObjectProcess, object.get(), nullptr, nullptr, &count,
                                     &items),
                  2u);
        // None of the three refusals got as far as a lookup.
        EXPECT_EQ(f.communicator.calls.load(), 0);
    }
}

}  // namespace
}  // namespace providers_test
