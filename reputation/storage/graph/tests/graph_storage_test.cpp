// The graph store on a real LMDB environment under a private root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "reputation/storage/graph/graph_storage.h"
#include "testing/testing.h"

namespace NSystemGraph {
namespace {

namespace fs = std::filesystem;
using halvo::testing::PrivateRoot;

// Builds a zeroed image with the timestamp in bytes 8 to 15, lowest byte first: image_at(0x0100)
// puts 0x00 in byte 8 and 0x01 in byte 9. The loop does not check the size, so it must be at least
// 16.
std::vector<std::uint8_t> image_at(std::uint64_t timestamp, std::size_t size = 96) {
    std::vector<std::uint8_t> image(size);
    for (int i = 0; i < 8; ++i) image[8 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    return image;
}

// Uses lstat, so a link is judged itself and not by its target. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a stray one of those fails the comparison too. A
// path that cannot be read fails the test and yields 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class GraphStorageTest : public ::testing::Test {
protected:
    fs::path db() const { return root.data() / "Tarvex/Rvn/db"; }
    fs::path store_folder() const { return db() / "sg"; }

    // As a fixture member it is set up before the test body and outlives the stores the body
    // creates. Those stores get no path from the test, yet are looked for under this root.
    PrivateRoot root;
};

TEST_F(GraphStorageTest, EntitiesEventsAndListsRoundTrip) {
    mode_t mask = ::umask(0);  // the modes are the store's own, whatever the process's mask
    GraphStorage store({});
    ::umask(mask);
    for (const fs::path& p : {root.data() / "Tarvex", root.data() / "Tarvex/Rvn", db(), store_folder()})
        EXPECT_EQ(mode_of(p), 0700) << p;
    EXPECT_EQ(mode_of(store_folder() / "data.mdb"), 0600);
    EXPECT_EQ(mode_of(store_folder() / "lock.mdb"), 0600);
    AutoTxn txn = store.BeginTxn(0);
    auto entity = image_at(5, 120);
    entity[100] = 0xAB;
    store.PutEntity(7, entity, false, txn);
    store.PutEvent(9, image_at(5, 136), txn);
    for (std::uint64_t id : {3, 3, 0, 4}) store.PutActorEvents(7, id, txn);
    store.PutTargetEvents(7, 9, txn);
    store.CommitTxn(txn);

    // A read-only transaction sees only what was committed before it began, hence the commit
    // above.
    AutoTxn read = store.BeginTxn(AutoTxn::readOnly);
    Bytes got = store.GetEntity(7, read);
    ASSERT_EQ(got.size(), 120u);
    EXPECT_EQ(got[100], 0xAB);
    EXPECT_EQ(store.GetEvent(9, read).size(), 136u);
    EXPECT_TRUE(store.GetEntity(8, read).empty());
    EXPECT_EQ(store.GetActorEvents(7, read), (std::vector<std::uint64_t>{3, 3, 4})) << "duplicates kept, zero ids skipped";
    EXPECT_EQ(store.GetTargetEvents(7, read), (std::vector<std::uint64_t>{9}));
    EXPECT_TRUE(store.GetActorEvents(8, read).empty());
    EXPECT_EQ(store.GetTelemetrySelectionInfo(7, read), TelemetrySelectionInfo{});
    read.Abort();

    AutoTxn del = store.BeginTxn(0);
    TelemetrySelectionInfo record{};
    // One non-zero byte makes the record differ from the all-zero one that an absent record reads
    // as, so the checks below can tell stored from missing.
    record[0] = 50;
    store.PutTelemetrySelectionInfo(7, record, del);
    EXPECT_EQ(store.GetTelemetrySelectionInfo(7, del), record);
    // This transaction is never committed; the reads below go through it and so see its own writes
    // and deletions.
    store.DeleteEntity(7, del);
    store.DeleteEntity(7, del);  // twice, and an id never stored: no failure
    store.DeleteEntity(70, del);
    EXPECT_TRUE(store.GetEntity(7, del).empty());
    EXPECT_TRUE(store.Prune(del).empty()) << "its timestamp entry went with it";
    EXPECT_EQ(store.GetTelemetrySelectionInfo(7, del), TelemetrySelectionInfo{});
    store.DeleteEvent(9, del);
    EXPECT_TRUE(store.GetEvent(9, del).empty());
}

TEST_F(GraphStorageTest, PruneHandsOutTheOldestFirstInBatches) {
    GraphStorage store({});
    AutoTxn txn = store.BeginTxn(0);
    EXPECT_TRUE(store.Prune(txn).empty());
    // Times whose little-endian bytes sort in another order than their values, and equal
    // times whose ids do the same.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> entities = {
        {0x0100, 1}, {0x0001, 2}, {0x0200, 3}, {0x0002, 0x100}, {0x0002, 4}, {0x10000, 5}};
    for (auto [ts, id] : entities) store.PutEntity(id, image_at(ts), false, txn);
    store.PutEntity(6, image_at(0), true, txn);  // important: never pruned
    // Order is by time, then by id, both as numbers: time 1 gives 2, time 2 gives 4 and 0x100,
    // then 0x100, 0x200 and 0x10000 give 1, 3 and 5. Compared as little-endian bytes, 0x10000
    // would come first and id 0x100 would precede 4. Entity 6 has the lowest time of all, so it
    // would lead the list if it were a candidate.
    EXPECT_EQ(store.Prune(txn), (std::vector<std::uint64_t>{2, 4, 0x100, 1, 3, 5}));

    for (std::uint64_t id = 100; id < 350; ++id) store.PutEntity(id, image_at(id), false, txn);
    auto batch = store.Prune(txn);
    ASSERT_EQ(batch.size(), GraphStorage::kPruneBatch);
    // The earlier call already returned 2, and it leads again: Prune only names candidates, and
    // the caller has to delete them to get further.
    EXPECT_EQ(batch.front(), 2u);

    // One byte short of holding the whole timestamp. An ordinary entity needs it for its place in
    // the pruning order, so the put throws; an important one has no such place and is accepted.
    std::vector<std::uint8_t> short_image(15);
    EXPECT_THROW(store.PutEntity(9, short_image, false, txn), std::runtime_error);
    EXPECT_NO_THROW(store.PutEntity(9, short_image, true, txn));
}

TEST_F(GraphStorageTest, LiveIndexes) {
    GraphStorage store({});
    AutoTxn txn = store.BeginTxn(0);
    Rvn::QPID key{42, 0xDEAD, 77};
    store.PutLiveProcess(key, 3, txn);
    EXPECT_EQ(key.reserved, 0u) << "the caller's key is zeroed too";
    Rvn::QPID other{42, 0xBEEF, 77};
    EXPECT_EQ(store.FindLiveProcess(other, txn), 3u) << "bytes 4-7 do not count";
    EXPECT_EQ(other.reserved, 0u);
    // Same first field, different last field: a separate key, so a number used again does not find
    // the earlier process's entity.
    Rvn::QPID later{42, 0, 78};
    EXPECT_EQ(store.FindLiveProcess(later, txn), 0u);
    // Deleting through the other key works because both are reduced to the same bytes once the
    // reserved field is zeroed.
    store.DeleteLiveProcess(other, txn);
    EXPECT_EQ(store.FindLiveProcess(key, txn), 0u);

    store.PutLiveFile(u"C:\\a\\File.exe", 5, txn);
    store.PutLiveFile(u"", 6, txn);
    EXPECT_EQ(store.FindLiveFile(u"C:\\a\\File.exe", txn), 5u);
    EXPECT_EQ(store.FindLiveFile(u"C:\\a\\file.exe", txn), 0u) << "case counts";
    EXPECT_EQ(store.FindLiveFile(u"", txn), 6u);
    // A second put for a path replaces the entry, 5 becoming 8, instead of adding a duplicate. A
    // lookup answers 0 for a missing path, so 0 cannot serve as an entity id.
    store.PutLiveFile(u"C:\\a\\File.exe", 8, txn);
    EXPECT_EQ(store.FindLiveFile(u"C:\\a\\File.exe", txn), 8u);
    store.DeleteLiveFile(u"C:\\a\\File.exe", txn);
    EXPECT_EQ(store.FindLiveFile(u"C:\\a\\File.exe", txn), 0u);
}

TEST_F(GraphStorageTest, AStoreLeftOverIsReplacedAndTheFilesGoAtTheEnd) {
    fs::create_directories(store_folder() / "old/deeper");
    // LMDB would reject this content as a database, so the constructor succeeds only if the old
    // file is gone before the environment opens.
    halvo::testing::write_file(store_folder() / "data.mdb", "not a store");
    halvo::testing::write_file(store_folder() / "old/deeper/x", "x");
    {
        GraphStorage store({});
        EXPECT_EQ(mode_of(store_folder() / "data.mdb"), 0600);
        EXPECT_EQ(mode_of(store_folder() / "lock.mdb"), 0600);
        EXPECT_FALSE(fs::exists(store_folder() / "old"));
        EXPECT_EQ(mode_of(db()), 0700) << "made anew";
        EXPECT_EQ(mode_of(store_folder()), 0700);
        // Declared after the store, so it ends before the store's destructor runs at the closing
        // brace.
        AutoTxn txn = store.BeginTxn(0);
        EXPECT_TRUE(store.GetEntity(1, txn).empty());
    }
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_TRUE(fs::exists(root.data() / "Tarvex/Rvn"));
}

TEST_F(GraphStorageTest, AnOlderStoreEndingLeavesTheNewerOne) {
    auto older = std::make_unique<GraphStorage>(GraphStorage::Options{});
    GraphStorage newer({});
    // Both stores use the same folder, and a store's end normally removes it. Here the files
    // belong to the newer store by then, so they must stay, and the commit below must still work.
    older.reset();
    ASSERT_TRUE(fs::exists(store_folder() / "data.mdb"));
    AutoTxn txn = newer.BeginTxn(0);
    newer.PutEntity(1, image_at(1), false, txn);
    newer.CommitTxn(txn);
}

TEST_F(GraphStorageTest, LinksInTheFoldersAreRemovedNeverFollowed) {
    halvo::testing::TempDir outside;
    fs::create_directories(outside / "target");
    halvo::testing::write_file(outside / "target/data.mdb", "keep");
    halvo::testing::write_file(outside / "target/lock.mdb", "keep");
    fs::create_directories(db() / "inner");
    // The link stands where the store folder belongs, and its target holds files with the store's
    // own names, so opening or clearing through it would change them. The second link lies deeper,
    // to be met while the old tree is being removed.
    fs::create_symlink(outside / "target", store_folder());
    fs::create_symlink(outside / "target", db() / "inner/link");
    {
        GraphStorage store({});
        EXPECT_FALSE(fs::is_symlink(store_folder()));
        EXPECT_TRUE(fs::is_directory(store_folder()));
        EXPECT_EQ(mode_of(store_folder()), 0700);
    }
    EXPECT_EQ(halvo::testing::read_file(outside / "target/data.mdb"), "keep");
    EXPECT_EQ(halvo::testing::read_file(outside / "target/lock.mdb"), "keep");

    // A link where a level of the path should be: no store, and nothing made through it.
    fs::remove_all(root.data() / "Tarvex");
    // Unlike a link inside the db folder, one higher up is not replaced: the constructor throws.
    fs::create_symlink(outside / "target", root.data() / "Tarvex");
    try {
        GraphStorage store({});
        ADD_FAILURE() << "a store through a link";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No path in GraphStorage::GraphStorage()"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(outside / "target/Rvn"));
}

TEST_F(GraphStorageTest, LevelsAnotherUserOwnsOrMayWriteAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    // The first two cases fail on the owner alone, even with 0755 where nobody else may write. The
    // last two belong to root, the user running the test, and fail on the mode: 0777 lets everyone
    // write, 0730 the group.
    struct Case {
        const char* level;
        uid_t uid;
        mode_t mode;
    } cases[] = {{"Tarvex", 1000, 0700}, {"Tarvex/Rvn", 1000, 0755}, {"Tarvex/Rvn", 0, 0777}, {"Tarvex", 0, 0730}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        fs::remove_all(root.data() / "Tarvex");
        fs::create_directories(root.data() / c.level);
        ASSERT_EQ(::chown((root.data() / c.level).c_str(), c.uid, 0), 0);
        // Set explicitly because the process's mask would trim a mode given at creation.
        ASSERT_EQ(::chmod((root.data() / c.level).c_str(), c.mode), 0);
        try {
            GraphStorage store({});
            ADD_FAILURE() << "a store in a folder that is not ours";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("No path in GraphStorage::GraphStorage()"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(db()));
    }
}

// Bytes this process has handed to write calls so far.
std::uint64_t bytes_written() {
    const std::string io = halvo::testing::read_file("/proc/self/io");
    const std::size_t at = io.find("wchar: ");
    // Skips the seven characters of the label. A missing counter gives 0, which the caller's
    // ASSERT_GT turns into a failure instead of a meaningless pass.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST_F(GraphStorageTest, AnAppendWritesTheNewEventNotTheWholeList) {
    GraphStorage store({});
    constexpr std::uint64_t kLong = 30000, kMore = 50;
    // A thousand appends per commit keep the setup to 30 commits. Ids start at 1 because the lists
    // skip zero.
    for (std::uint64_t batch = 0; batch < kLong; batch += 1000) {
        AutoTxn txn = store.BeginTxn(0);
        for (std::uint64_t i = batch; i < batch + 1000; ++i) {
            store.PutActorEvents(7, i + 1, txn);
            store.PutTargetEvents(7, i + 1, txn);
        }
        store.CommitTxn(txn);
    }
    const std::uint64_t before = bytes_written();
    ASSERT_GT(before, 0u);
    // One commit per append, so the average is the cost of a single small recording. Rewriting the
    // list each time would cost over seven times the limit.
    for (std::uint64_t i = kLong; i < kLong + kMore; ++i) {
        AutoTxn txn = store.BeginTxn(0);
        store.PutActorEvents(7, i + 1, txn);
        store.CommitTxn(txn);
    }
    // A whole list is 240,000 bytes; the new record, its page and the tree's path are a
    // few pages.
    EXPECT_LT((bytes_written() - before) / kMore, 32u * 1024) << "bytes written per append";

    AutoTxn txn = store.BeginTxn(0);
    std::vector<std::uint64_t> expected(kLong + kMore);
    for (std::uint64_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
    EXPECT_EQ(store.GetActorEvents(7, txn), expected);
    // A neighbouring entity's list, to show that deleting the list of 7 stops at its own records.
    store.PutActorEvents(8, 5, txn);
    store.DeleteActorEvents(7, txn);
    EXPECT_TRUE(store.GetActorEvents(7, txn).empty());
    EXPECT_EQ(store.GetActorEvents(8, txn), (std::vector<std::uint64_t>{5}));
    // The last 50 ids went only to the actor list, so the target list still ends at 30000, and
    // deleting the actor list must not touch it.
    expected.resize(kLong);
    EXPECT_EQ(store.GetTargetEvents(7, txn), expected);
}

TEST_F(GraphStorageTest, TransactionsCrossThreadsAndAThreadMayHoldSeveral) {
    GraphStorage store({});
    AutoTxn write = store.BeginTxn(0);
    store.PutEntity(1, image_at(1), false, write);
    store.CommitTxn(write);
    AutoTxn first = store.BeginTxn(AutoTxn::readOnly);
    // LMDB by default ties a reader slot to its thread, which would refuse a second read here; it
    // has to be opened with slots tied to transactions instead.
    AutoTxn second = store.BeginTxn(AutoTxn::readOnly);
    AutoTxn during = store.BeginTxn(0);  // a write while this thread holds reads
    store.PutEntity(2, image_at(2), false, during);
    store.CommitTxn(during);
    EXPECT_TRUE(store.GetEntity(2, first).empty()) << "a snapshot keeps its view";
    // Only read transactions move to the other thread; both writes were committed on the thread
    // that began them, as LMDB requires. The new read there starts after the second commit and so
    // sees entity 2.
    std::thread([&] {
        EXPECT_EQ(store.GetEntity(1, second).size(), 96u);
        first.Abort();
        second.Abort();
        AutoTxn there = store.BeginTxn(AutoTxn::readOnly);
        EXPECT_EQ(store.GetEntity(2, there).size(), 96u);
    }).join();
}

TEST_F(GraphStorageTest, AFullMapFailsThePutAndKeepsTheCommitted) {
    // Small enough to fill quickly: with 4 KiB pages the map has 64, and each 8000-byte image
    // takes two of its own, so the loop ends far below its limit of 1000.
    GraphStorage store({.map_size = 256 * 1024});
    std::vector<std::uint8_t> big = image_at(1, 8000);
    std::uint64_t id = 1;
    bool full = false;
    for (; id < 1000 && !full; ++id) {
        // A transaction per entity, so a failure loses only that one; it ends uncommitted when the
        // exception leaves the try block's surrounding scope or the loop turn finishes.
        AutoTxn txn = store.BeginTxn(0);
        try {
            store.PutEntity(id, big, false, txn);
            store.CommitTxn(txn);
        } catch (const std::runtime_error& e) {
            full = true;
            EXPECT_TRUE(GraphStorage::IsMapFull(e)) << e.what();
            EXPECT_NE(std::string(e.what()).find("MDB_MAP_FULL"), std::string::npos) << e.what();
        }
    }
    ASSERT_TRUE(full);
    AutoTxn read = store.BeginTxn(AutoTxn::readOnly);
    EXPECT_EQ(store.GetEntity(1, read).size(), 8000u);
    // The loop still increments id after the failed turn, so id - 1 is the entity that did not
    // fit.
    EXPECT_TRUE(store.GetEntity(id - 1, read).empty());
    EXPECT_GT(store.TotalSize(read), 100u * 1024);
}

}  // namespace
}  // namespace NSystemGraph
