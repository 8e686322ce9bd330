/*
 * Drives ReputationChangeHandler between two fakes and checks what it passes on. Changes reach it
 * in two ways: it fetches lists from the Communicator, or a test pushes a single change through
 * OnChange. Either way it reports to Targets, which logs the calls in order and keeps the notified
 * paths in a list of their own. The handler also keeps a last change time, which tests compare
 * with the time the communicator was given. Log and paths pile up across calls, so a test with
 * several steps clears them in between.
 */
#include "reputation/server/change_handler.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "reputation/runtime/rvn_rts.h"

namespace Rvn {
namespace {

using Key = std::array<std::uint8_t, 20>;
// All 20 bytes are equal, so the first byte is enough to identify a key in the log.
Key key(std::uint8_t b) {
    Key k{};
    k.fill(b);
    return k;
}
// Reads 20 bytes whatever the source holds, so the handler must have dropped shorter keys before
// it calls a target.
Key key(const std::uint8_t* p) {
    Key k{};
    std::copy(p, p + 20, k.begin());
    return k;
}

// Records every change the handler passes on. The mutex covers `log` and `notified` only; `stored`
// and the path maps are unguarded, so a test with several threads must not send changes that reach
// them.
class Targets final : public ChangeTargets {
public:
    bool stop = false;
    std::map<Key, std::set<std::u16string>> hash_paths, certificate_paths;
    std::vector<std::string> log;
    std::map<Key, std::uint16_t> stored;
    std::vector<std::u16string> notified;
    std::mutex mutex;

    bool stopping() override { return stop; }
    // Kind 3 reads the hash paths and any other kind the certificate paths. An unknown key gives
    // an empty set.
    std::set<std::u16string> paths_for(int kind, const std::uint8_t* k) override {
        auto& m = kind == 3 ? hash_paths : certificate_paths;
        auto it = m.find(key(k));
        return it == m.end() ? std::set<std::u16string>{} : it->second;
    }
    void store_hash_reputation(const std::uint8_t* k, std::uint16_t r,
                               const std::map<std::uint32_t, RvnComplexItem>& a) override {
        stored[key(k)] = r;
        note("store " + std::to_string(k[0]) + " " + std::to_string(r) + " attrs " + std::to_string(a.size()));
    }
    void remove_hash_reputation(const std::uint8_t* k) override { note("remove " + std::to_string(k[0])); }
    // The certificate comes first and the file second: "enterprise 2 1 4" is certificate 2, file
    // 1, reputation 4.
    void store_enterprise_reputation(const std::uint8_t* c, const std::uint8_t* f, std::uint32_t r) override {
        note("enterprise " + std::to_string(c[0]) + " " + std::to_string(f[0]) + " " + std::to_string(r));
    }
    void clear_cache() override { note("clear"); }
    void hash_changed(const std::uint8_t* k, bool pushed) override {
        note("hash " + std::to_string(k[0]) + (pushed ? " pushed" : " fetched"));
    }
    void certificate_changed(const std::uint8_t* k) override { note("cert " + std::to_string(k[0])); }
    // Paths stay out of `log`, so the tests check the order among paths but not their order
    // relative to the other calls.
    void file_reputation_changed(const std::u16string& path) override {
        std::lock_guard lock(mutex);
        notified.push_back(path);
    }
    void certificate_reputation_changed(const std::uint8_t* k) override { note("cert object " + std::to_string(k[0])); }

private:
    void note(std::string s) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(s));
    }
};

// The communicator as the handler sees it: scripted change lists and answer codes.
class Communicator final : public IZtkServerCommunication {
public:
    std::vector<RvnItem> files, certificates;
    std::uint64_t new_time = 0;
    std::uint8_t truncated = 0;
    std::uint32_t code = 0;
    // The largest value, so unless a test lowers it the handler's own time is the smaller one and
    // is what `since` receives.
    std::uint64_t own_time = ~std::uint64_t{0};
    std::uint64_t since = 0;
    std::atomic<std::uint64_t> stored_time{0};

    // Nothing is counted or freed: the tests hold this object on the stack or in the fixture.
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    std::uint32_t Init(const void* const*, void*) override { return 0; }
    std::uint32_t Update(const void* const*) override { return 0; }
    std::uint32_t SetLastChangeTime(std::uint64_t time, bool) override {
        stored_time = time;
        return 0;
    }
    std::uint32_t Lookup(std::uint32_t, ZtkLookupRequest*, std::uint32_t, std::uint32_t*) override { return 14; }
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SetPathCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint32_t SendStatistics(const ZtkStatisticEntry*, std::uint64_t) override { return 0; }
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord*) override { return 0; }
    std::uint64_t GetLastReputationChangeTime() override { return own_time; }
    std::uint32_t GetReputationChanges(std::uint64_t from, ComplexItemArray* f, ComplexItemArray* c,
                                       std::uint64_t* t, std::uint8_t* tr) override {
        since = from;
        fill(*f, files);
        fill(*c, certificates);
        *t = new_time;
        *tr = truncated;
        // Lists and time are filled in whatever the code is, so a failed fetch still hands over
        // lists to free and a time that must not be kept.
        return code;
    }

private:
    static void fill(ComplexItemArray& list, const std::vector<RvnItem>& items) {
        // A new array for each call, because the receiver frees it. Lending out the vector's own
        // storage would break that, and repeated fetches with it.
        list.items = ComplexItemArray::allocate(items.size());
        list.count = items.size();
        for (std::size_t i = 0; i < items.size(); ++i) {
            list.items[i].id = items[i].id;
            list.items[i].value = items[i].value;
        }
    }
};

// A size below 20 makes a malformed key; one above 20 would read past the array.
RvnItem buffer(std::uint32_t id, const Key& k, std::size_t size = 20) {
    RvnItem item;
    item.id = id;
    item.value.set_payload(k.data(), size, ATTR_TYPE_BUFFER);
    return item;
}
RvnItem number(std::uint32_t id, std::uint32_t v) {
    RvnItem item;
    item.id = id;
    item.value.set_uint32(v);
    return item;
}

// The handler works on `targets` by reference, so `targets` is declared first and is destroyed
// last. Tests can therefore fill it after the handler exists.
struct ChangeHandlerTest : ::testing::Test {
    Targets targets;
    Communicator communicator;
    ReputationChangeHandler handler{targets};
};

TEST_F(ChangeHandlerTest, FetchedChangesNotifyHashesCertificatesAndTheirPathsOnceInOrder) {
    // a.exe belongs to both the hash and the certificate but must be notified once, so four
    // entries give three paths, in sorted order.
    targets.hash_paths[key(1)] = {u"C:\\b.exe", u"C:\\a.exe"};
    targets.certificate_paths[key(2)] = {u"C:\\a.exe", u"C:\\c.exe"};
    communicator.files = {buffer(1, key(1)), buffer(1, key(9), 16)};  // a short key is not ours
    communicator.certificates = {buffer(2, key(2))};
    communicator.new_time = 500;
    communicator.own_time = 70;
    // With no communicator given, 90 is kept by the handler alone. The fetch then has 90 and the
    // communicator's 70 to choose from.
    handler.SetLastChangeTime(90, true, nullptr);

    handler.FetchChanges(&communicator);

    EXPECT_EQ(communicator.since, 70u);  // the smaller time
    // Hashes come before certificates, and the 16-byte key 9 leaves no entry.
    EXPECT_EQ(targets.log, (std::vector<std::string>{"hash 1 fetched", "cert 2"}));
    EXPECT_EQ(targets.notified, (std::vector<std::u16string>{u"C:\\a.exe", u"C:\\b.exe", u"C:\\c.exe"}));
    EXPECT_EQ(handler.last_change_time(), 500u);
    EXPECT_EQ(communicator.stored_time, 500u);
}

TEST_F(ChangeHandlerTest, TruncatedFetchClearsTheCacheAndFailedFetchChangesNothing) {
    targets.hash_paths[key(1)] = {u"C:\\a.exe"};
    communicator.files = {buffer(1, key(1))};
    communicator.new_time = 800;
    communicator.truncated = 1;
    handler.FetchChanges(&communicator);
    // A truncated list can't name everything that changed, so the whole cache goes and the listed
    // hash isn't reported on its own. The new time is still taken.
    EXPECT_EQ(targets.log, std::vector<std::string>{"clear"});
    EXPECT_TRUE(targets.notified.empty());
    EXPECT_EQ(handler.last_change_time(), 800u);

    targets.log.clear();
    communicator.truncated = 0;
    // The file list and its path are still set, so an empty log shows that the error code alone
    // stopped the work. The time stays at 800, not 900.
    communicator.code = 8;
    communicator.new_time = 900;
    handler.FetchChanges(&communicator);
    EXPECT_TRUE(targets.log.empty());
    EXPECT_TRUE(targets.notified.empty());
    EXPECT_EQ(handler.last_change_time(), 800u);
}

TEST_F(ChangeHandlerTest, StoppingFetchesNothingAndKeepsTheTime) {
    handler.SetLastChangeTime(5, true, nullptr);
    targets.stop = true;
    communicator.files = {buffer(1, key(1))};
    communicator.new_time = 600;
    handler.FetchChanges(&communicator);
    // A fetch would have recorded 5 here, so the untouched 0 shows that the communicator was never
    // asked.
    EXPECT_EQ(communicator.since, 0u);
    // While stopping, the call still answers 0, but the 7 is not taken.
    EXPECT_EQ(handler.SetLastChangeTime(7, false, &communicator), 0u);
    EXPECT_EQ(handler.last_change_time(), 5u);
    EXPECT_TRUE(targets.log.empty());
}

// A hostile server's change that is not a buffer: traced, nothing reaches the
// communicator's thread, and both lists are freed (the leak check sees them otherwise).
TEST_F(ChangeHandlerTest, ChangeThatIsNotABufferIsDroppedWithoutThrowing) {
    for (bool in_files : {true, false}) {
        SCOPED_TRACE(in_files ? "file" : "certificate");
        // A new communicator for each round, so `stored_time` starts from 0 again. Both lists
        // begin with a good key, and the bad item goes at the end of one of them.
        Communicator hostile;
        hostile.files = {buffer(1, key(1))};
        hostile.certificates = {buffer(2, key(2))};
        (in_files ? hostile.files : hostile.certificates).push_back(number(1, 3));
        hostile.new_time = 42;
        handler.FetchChanges(&hostile);
        EXPECT_TRUE(targets.notified.empty());
        // The time of a fetch that broke off must not be passed on as if its changes had been
        // handled.
        EXPECT_NE(hostile.stored_time, 42u);
    }
}

TEST_F(ChangeHandlerTest, PushedChangesUpdateOrDropCachedReputationsAndNotify) {
    targets.hash_paths[key(1)] = {u"C:\\z.exe", u"C:\\y.exe"};
    targets.certificate_paths[key(2)] = {u"C:\\s.dll"};
    const Key file = key(1), cert = key(2);
    // Three items but only two different ids, so the log shows "attrs 2" and the reputation 9, not
    // 3.
    std::vector<RvnItem> with_reputation = {number(RVN_ITEM_ID_ZTK_REPUTATION, 3),
                                            number(RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, 4),
                                            number(RVN_ITEM_ID_ZTK_REPUTATION, 9)};  // the last wins
    // Carries the certificate key that the enterprise reputation is stored under along with the
    // file's key.
    std::vector<RvnItem> third = {buffer(0x2020A8, cert)};
    // An enterprise reputation alone doesn't count as a reputation for the cache, so the cached
    // entry is removed.
    std::vector<RvnItem> without = {number(RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, 4)};
    // Each change points into the vectors and keys above, which must outlive the table. Its first
    // field is the kind: 1 for a file, 8 for a certificate, 0 for a time alone; 5 stands for a
    // kind the handler doesn't know.
    struct Case {
        const char* name;
        ZtkReputationChange change;
        std::vector<std::string> log;
        std::vector<std::u16string> notified;
    } cases[] = {
        {"file with a reputation",
         {1, {}, {with_reputation.size(), with_reputation.data()}, file.data(), {1, third.data()}, 0, nullptr},
         {"hash 1 pushed", "store 1 9 attrs 2", "enterprise 2 1 4"},
         {u"C:\\y.exe", u"C:\\z.exe"}},
        {"file without one",
         {1, {}, {1, without.data()}, file.data(), {}, 0, nullptr},
         {"hash 1 pushed", "remove 1"},
         {u"C:\\y.exe", u"C:\\z.exe"}},
        {"certificate", {8, {}, {}, cert.data(), {}, 0, nullptr}, {"cert 2", "cert object 2"}, {u"C:\\s.dll"}},
        {"time only", {0, {}, {}, nullptr, {}, 77, nullptr}, {}, {}},
        {"unknown kind", {5, {}, {}, file.data(), {}, 0, nullptr}, {}, {}},
    };
    // Taken by non-const reference because OnChange writes the path into the change.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        targets.log.clear();
        targets.notified.clear();
        handler.OnChange(&c.change, &communicator);
        EXPECT_EQ(targets.log, c.log);
        EXPECT_EQ(targets.notified, c.notified);
        if (c.notified.empty()) {
            EXPECT_EQ(c.change.path, nullptr);
        } else {
            ASSERT_NE(c.change.path, nullptr);
            // The change carries back only the first notified path, as a copy that the caller must
            // release with RvnFree.
            EXPECT_EQ(std::u16string(c.change.path), c.notified.front());
            RvnFree(c.change.path);
        }
    }
    EXPECT_EQ(targets.stored[file], 9);
    // The last case ran after this time was set and carried 0, so a change without a time leaves
    // the old one alone.
    EXPECT_EQ(handler.last_change_time(), 77u);
    EXPECT_EQ(communicator.stored_time, 77u);
    handler.OnChange(nullptr, &communicator);  // traced
}

// The callback and the catch-up run on different threads (ThreadSanitizer sees a plain
// time field here).
TEST_F(ChangeHandlerTest, PushedAndFetchedChangesRunAtOnce) {
    communicator.new_time = 1000;
    std::thread fetcher([&] {
        for (int i = 0; i < 200; ++i) handler.FetchChanges(&communicator);
    });
    for (std::uint64_t t = 1; t <= 200; ++t) {
        ZtkReputationChange change{0, {}, {}, nullptr, {}, t, nullptr};
        // No communicator is passed, so the pushed times reach the handler only and the fake is
        // used by one thread.
        handler.OnChange(&change, nullptr);
    }
    // Joined before the time is read, so both threads' last writes are in.
    fetcher.join();
    const std::uint64_t last = handler.last_change_time();
    // The later write wins, not the larger: fetches write 1000 and the last push writes 200, so
    // either may remain. A value such as 137 would mean that a push's write was lost.
    EXPECT_TRUE(last == 1000u || last == 200u) << last;
}

}  // namespace
}  // namespace Rvn
