#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "vazavozer/base/records.h"
#include "vazavozer/cache/cache_store.h"
#include "vazavozer/cache/tests/cache_test_support.h"

namespace cache_test {

namespace {

using nqa::cache_rep;
using nqa::caching::store_decision;

// The age in milliseconds at which unwritten changes are expected to be flushed. It has to agree
// with what store_settings gives the store.
constexpr std::uint64_t kFlushWait = 15000;

// The store is last, so it is destroyed first: its worker still uses the log, the mutex and the
// vectors while it stops.
struct StoreFixture {
    fake_volume vol;
    memory_file disk;
    manual_clock clock;
    worker_log log;
    // Guards statuses and notified, which the store's callbacks append to while the test may be
    // reading.
    std::mutex m;
    std::vector<nqa::caching::prune_status> statuses;
    std::vector<std::uint32_t> notified;
    std::condition_variable cv;
    std::unique_ptr<nqa::caching::cache_store_impl> store;

    explicit StoreFixture(nqa::cache_store_settings s = store_settings()) { make(std::move(s)); }
    // Reset the old store before calling this again. The assignment destroys it only after the new
    // one exists, and two stores would then share the file.
    void make(nqa::cache_store_settings s) {
        store = std::make_unique<nqa::caching::cache_store_impl>(
            nqa::cache_priority::low, std::move(s),
            [this](std::uint32_t key) {
                std::lock_guard l(m);
                notified.push_back(key);
                return std::error_code();
            },
            vol, std::make_unique<memory_store_io>(disk),
            [this](nqa::caching::prune_status st, nqa::cache_priority) {
                {
                    std::lock_guard l(m);
                    statuses.push_back(st);
                }
                // Signalled after the lock is released, so that a woken waiter does not block on
                // it at once.
                cv.notify_all();
            },
            nullptr, nullptr, &clock, std::ref(log));
    }
    std::error_code set(std::uint64_t id, cache_rep rep = cache_rep::trusted_dll, nqa::time_to_live ttl = {},
                        std::uint32_t key = 0, nqa::file_info f = {}) {
        // The id selects the file only when no identity is passed; an identity with a volume wins.
        // All entries share one path, which shows that the identity tells them apart, not the
        // path.
        if (f.volume.empty()) f = file(id);
        return store->set(u"C:\\f", f, {rep, 0}, ttl, key);
    }
    nqa::cached_result get(std::uint64_t id) { return store->get(u"C:\\f", file(id)); }
    nqa::cached_result get(const nqa::file_info& f) { return store->get(u"C:\\f", f); }
    // Moves the clock and has the worker look again; true once it went back to sleep or did `what`.
    void advance(std::uint64_t ms) {
        // The clock moves before the wake, so the worker's next look already sees the new time.
        clock.advance(ms);
        store->wake();
    }
    // Waits until the worker applied sets up to `n` entries held.
    bool wait_total(std::uint64_t n) {
        for (;;) {
            // The count is read before the total. An apply that lands between the two then already
            // satisfies the wait for applied + 1, instead of being missed until the timeout.
            const std::size_t applied = log.count(store_decision::apply);
            if (store->total() >= n) return true;
            if (!log.wait_for(store_decision::apply, applied + 1)) return false;
        }
    }
    // Counts the stops since the fixture was made, so one that came before the call is not lost.
    // False after kEventWait.
    bool wait_stopped_pruning(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, kEventWait, [&] {
            return std::count(statuses.begin(), statuses.end(), nqa::caching::prune_status::stopped) >=
                   static_cast<std::ptrdiff_t>(n);
        });
    }
    // Counts the entries of all volumes in the file's content, not those in the store's memory.
    // Without content it is 0.
    std::size_t stored_on_disk() {
        std::lock_guard l(disk.m);
        std::size_t n = 0;
        if (disk.content)
            for (const auto& [name, v] : *disk.content) n += v->entries.size();
        return n;
    }
};


}  // namespace

TEST(StoreWorker, FlushesByCountAndByAge) {
    StoreFixture f;
    for (std::uint64_t id = 1; id <= 50; ++id) ASSERT_FALSE(f.set(id));
    ASSERT_TRUE(f.log.wait_for(store_decision::flush));  // 50 changes: at once
    EXPECT_EQ(f.stored_on_disk(), 50u);

    // 49 more changes, one short of the 50 that flush at once.
    for (std::uint64_t id = 51; id <= 99; ++id) ASSERT_FALSE(f.set(id));
    ASSERT_TRUE(f.wait_total(99));
    const std::size_t seen = f.log.size();
    // At 14999 ms the changes are still too young. The single millisecond added further down
    // brings them to 15000.
    f.advance(kFlushWait - 1);
    ASSERT_TRUE(f.log.wait_idle_from(seen));
    EXPECT_EQ(f.log.count(store_decision::flush), 1u);  // 49 changes wait for their age
    f.advance(1);
    ASSERT_TRUE(f.log.wait_for(store_decision::flush, 2));
    EXPECT_EQ(f.stored_on_disk(), 99u);
    EXPECT_EQ(f.store->dirty_count(), 0u);
}

TEST(StoreWorker, ChangesMadeDuringAFlushStayDirty) {
    auto s = store_settings();
    // With a limit of 1 each applied change is due for writing at once, so no clock moves are
    // needed.
    s.max_dirties = 1;
    StoreFixture f(s);
    ASSERT_FALSE(f.set(1));
    ASSERT_FALSE(f.set(2));
    // Applied in one batch or in two, each flushed at once.
    for (std::size_t n = 1; f.stored_on_disk() < 2; ++n) ASSERT_TRUE(f.log.wait_for(store_decision::flush, n));
    // Waits until the worker rests, so that the flush count taken next is a stable starting point.
    ASSERT_TRUE(f.log.wait_idle_after(store_decision::flush, f.log.count(store_decision::flush)));
    ASSERT_EQ(f.stored_on_disk(), 2u);

    const std::size_t flushed = f.log.count(store_decision::flush);
    // Holds the next write halfway, which gives the erase below a flush to land in.
    f.disk.write_gate.close();
    ASSERT_FALSE(f.set(3));
    ASSERT_TRUE(f.disk.write_gate.wait_reached());  // the worker is writing
    ASSERT_FALSE(f.store->erase(u"C:\\f", file(1)));
    f.disk.write_gate.open();
    // The erase came after the copy being written was taken: another flush writes it.
    ASSERT_TRUE(f.log.wait_for(store_decision::flush, flushed + 2));
    // Two flushes after the starting point: the one held at the gate with entry 3, then the one
    // for the erase. Entries 2 and 3 remain.
    ASSERT_TRUE(f.log.wait_idle_after(store_decision::flush, flushed + 2));
    EXPECT_EQ(f.stored_on_disk(), 2u);
    EXPECT_EQ(f.store->dirty_count(), 0u);
}

TEST(StoreWorker, AnEraseDropsTheFilesQueuedSets) {
    auto s = store_settings();
    s.max_dirties = 1;
    StoreFixture f(s);
    f.disk.write_gate.close();
    ASSERT_FALSE(f.set(1));
    ASSERT_TRUE(f.disk.write_gate.wait_reached());  // the worker is busy: what follows stays queued
    ASSERT_FALSE(f.set(2, cache_rep::dirty));
    ASSERT_TRUE(f.get(2));  // found in the queue
    // Succeeds although the entry was never applied: a queued set counts as something to erase.
    EXPECT_FALSE(f.store->erase(u"C:\\f", file(2)));
    f.disk.write_gate.open();
    ASSERT_TRUE(f.log.wait_idle_after(store_decision::flush));
    EXPECT_EQ(f.get(2).error(), cache_error(nqa::cache_error::not_cached));
    // Only file 1 is left. A queued set that survived the erase would have been applied once the
    // gate opened and made this 2.
    EXPECT_EQ(f.store->total(), 1u);
    EXPECT_EQ(f.store->erase(u"C:\\f", file(2)), cache_error(nqa::cache_error::not_cached));
}

TEST(StoreWorker, EntriesAreCheckedAgainstTheFile) {
    StoreFixture f;
    ASSERT_FALSE(f.set(1));
    // A life of 0 seconds lasts through the current millisecond and is over at the next, which the
    // last check relies on.
    ASSERT_FALSE(f.set(2, cache_rep::dirty, 0));
    ASSERT_FALSE(f.set(3, cache_rep::unknown, 60));
    ASSERT_TRUE(f.wait_total(3));

    auto hit = f.get(1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->entry.rep, cache_rep::trusted_dll);
    // A set without a life gets 3153600000 seconds, which is 100 years of 365 days. Lives are
    // given in seconds and expiry is kept in milliseconds.
    EXPECT_EQ(hit->expiry_ms, f.clock.now_ms() + 3153600000ull * 1000);
    EXPECT_EQ(f.get(3)->expiry_ms, f.clock.now_ms() + 60000);
    // Same volume and file id but a different state: the entry is found and rejected as modified.
    // With another volume, as in the last of these checks, nothing is found at all and the answer
    // is not_cached.
    EXPECT_EQ(f.get(file(1, 101)).error(), cache_error(nqa::cache_error::modified));
    // An entry stored under an earlier change journal of the volume proves nothing.
    EXPECT_EQ(f.get(file(1, 100, u"\\\\?\\Volume{a}\\", 2)).error(), cache_error(nqa::cache_error::modified));
    EXPECT_EQ(f.get(file(1, 100, u"\\\\?\\Volume{z}\\")).error(), cache_error(nqa::cache_error::not_cached));
    // Only the clock moves and the worker is not woken, so it is get itself that judges the
    // expiry.
    f.clock.advance(1);
    EXPECT_EQ(f.get(2).error(), cache_error(nqa::cache_error::expired));
}

TEST(StoreWorker, AHitSavedAgainWithTheLifeItHadLeftChangesNothing) {
    StoreFixture f;
    ASSERT_FALSE(f.set(1, cache_rep::trusted_dll, 3600));
    ASSERT_TRUE(f.wait_total(1));
    f.advance(kFlushWait);
    ASSERT_TRUE(f.log.wait_idle_after(store_decision::flush));
    ASSERT_EQ(f.store->dirty_count(), 0u);

    // Not a whole number of seconds, so that the division below has something to cut off.
    f.clock.advance(1500);
    const auto hit = f.get(1);
    ASSERT_TRUE(hit);
    // What a hit does: the verdict saved again with its remaining life in whole seconds.
    const std::int64_t life = static_cast<std::int64_t>(hit->expiry_ms - f.clock.now_ms()) / 1000;
    // Of 3600 s, 16.5 s have passed: 3583500 ms are left, cut to 3583 s. Saving that would end the
    // entry 500 ms earlier than the one held, so the store has to leave it alone.
    ASSERT_FALSE(f.set(1, cache_rep::trusted_dll, life));
    // File 2 serves as a marker: the ignored set changes no total, so the test waits for this one
    // to know that the queue was taken.
    ASSERT_FALSE(f.set(2));  // the worker's next apply takes whatever was queued
    ASSERT_TRUE(f.wait_total(2));
    ASSERT_TRUE(f.log.wait_idle_after(store_decision::apply, f.log.count(store_decision::apply)));
    EXPECT_EQ(f.get(1)->expiry_ms, hit->expiry_ms);  // no life lost to the rounding
    EXPECT_EQ(f.store->dirty_count(), 1u);           // only the new file's entry

    // Another verdict, or a life longer than the one held, is saved.
    const std::size_t applied = f.log.count(store_decision::apply);
    // A different verdict replaces the held one even though its life is slightly shorter.
    ASSERT_FALSE(f.set(1, cache_rep::dirty, life));
    ASSERT_TRUE(f.log.wait_for(store_decision::apply, applied + 1));
    EXPECT_EQ(f.get(1)->entry.rep, cache_rep::dirty);
    // 3593 s reaches beyond the expiry held, so the same verdict is saved for its longer life.
    ASSERT_FALSE(f.set(1, cache_rep::dirty, life + 10));
    ASSERT_TRUE(f.log.wait_for(store_decision::apply, applied + 2));
    EXPECT_EQ(f.get(1)->expiry_ms, f.clock.now_ms() + static_cast<std::uint64_t>(life + 10) * 1000);
}

TEST(StoreWorker, AVerdictBeingAppliedIsFoundInTheQueueOrTheMap) {
    auto s = store_settings();
    s.max_dirties = 1000000;  // the worker only applies: the race is with that
    StoreFixture f(s);
    // No waiting between set and get, on purpose: a moment in which an entry had left the queue
    // but was not yet in the map would show as a miss in one of the 3000 rounds.
    for (std::uint64_t id = 1; id <= 3000; ++id) {
        ASSERT_FALSE(f.set(id));
        ASSERT_TRUE(f.get(id)) << id;  // queued, being applied, or applied
    }
}

TEST(StoreWorker, FlushesAtStop) {
    StoreFixture f;
    ASSERT_FALSE(f.set(1));
    ASSERT_TRUE(f.log.wait_for(store_decision::apply));
    // Destroying the store writes what is unwritten. The clock has not moved, so neither age nor
    // count caused this flush.
    f.store.reset();  // within the flush wait
    EXPECT_EQ(f.stored_on_disk(), 1u);

    // Sets made to a store that has not loaded its file yet are merged into it.
    f.make(store_settings());
    ASSERT_FALSE(f.set(2));
    // Two entries are expected whether or not the worker had read the file by now; writing only
    // what is in memory would lose entry 1.
    f.store.reset();
    EXPECT_EQ(f.stored_on_disk(), 2u);
    f.make(store_settings());
    EXPECT_TRUE(f.get(1));
    EXPECT_TRUE(f.get(2));
}

TEST(StoreWorker, PrunesChangedDeletedExpiredEntriesAndGoneVolumes) {
    StoreFixture f;
    // One volume per fate: the first stays, the second gets a new change journal, the third
    // disappears.
    const std::u16string v1 = u"\\\\?\\Volume{a}\\", v2 = u"\\\\?\\Volume{b}\\", v3 = u"\\\\?\\Volume{c}\\";
    struct item {
        const char16_t* path;
        nqa::file_info info;
        nqa::time_to_live ttl;
        std::uint32_t key;
    };
    // Each row is named after what will happen to it. The last one expires like the fourth but has
    // key 0, to show that it is dropped without a notification.
    const item items[] = {
        {u"C:\\kept", file(1, 100, v1), {}, 11},     {u"C:\\written", file(2, 100, v1), {}, 12},
        {u"C:\\deleted", file(3, 100, v1), {}, 13},  {u"C:\\expired", file(4, 100, v1), 10, 14},
        {u"D:\\rejournalled", file(5, 100, v2), {}, 15}, {u"E:\\unplugged", file(6, 100, v3), {}, 16},
        {u"C:\\nokey", file(7, 100, v1), 10, 0},
    };
    for (const item& i : items) {
        // The volume first agrees with each stored identity, so that only the changes made below
        // can cause a removal.
        f.vol.put(i.path, i.info);
        ASSERT_FALSE(f.set(i.info.file_id, cache_rep::trusted_dll, i.ttl, i.key, i.info));
    }
    ASSERT_TRUE(f.wait_total(7));
    f.vol.touch(u"C:\\written");
    f.vol.remove(u"C:\\deleted");
    f.vol.rejournal(v2, 2);
    f.vol.unplug(v3);
    // One millisecond past the 10 s life of the two short-lived entries.
    f.clock.advance(10001);
    // True means that the request was taken. The work happens on the worker, hence the wait for
    // its stopped status.
    ASSERT_TRUE(f.store->prune());
    ASSERT_TRUE(f.wait_stopped_pruning(1));

    EXPECT_EQ(f.store->total(), 1u);
    EXPECT_TRUE(f.get(items[0].info));
    {
        // Six entries went but three keys are expected: the file with key 0 and the two on dropped
        // volumes add none.
        std::lock_guard l(f.m);
        // In file-id order; entries of dropped volumes are not notified.
        EXPECT_EQ(f.notified, (std::vector<std::uint32_t>{12, 13, 14}));
    }
    ASSERT_TRUE(f.log.wait_for(store_decision::prune));
    // The pruned entries count as changes: the next flush writes the survivor alone.
    f.advance(kFlushWait);
    ASSERT_TRUE(f.log.wait_for(store_decision::flush));
    EXPECT_EQ(f.stored_on_disk(), 1u);
}

TEST(StoreWorker, TrimsLeastRecentlyUsedThenSoonestExpiringThenLargerKind) {
    StoreFixture f(store_settings(10));  // trims 2 when 10 are held
    // The first five are set at the same clock time, so among them the expiry and the kind of
    // verdict decide. The later ones are each a millisecond younger.
    ASSERT_FALSE(f.set(1, cache_rep::trusted_dll, 100));
    ASSERT_FALSE(f.set(2, cache_rep::unknown, 100));
    ASSERT_FALSE(f.set(3, cache_rep::dirty, 100));
    ASSERT_FALSE(f.set(4, cache_rep::trusted_dll, 50));
    ASSERT_FALSE(f.set(5, cache_rep::trusted_dll, 100));
    for (std::uint64_t id = 6; id <= 9; ++id) {
        f.clock.advance(1);
        ASSERT_FALSE(f.set(id));
    }
    // All nine must be in the map first, so that the get of file 5 renews an applied entry and not
    // a queued one.
    ASSERT_TRUE(f.wait_total(9));
    ASSERT_TRUE(f.get(5));  // used again: no longer among the oldest
    f.clock.advance(1);
    ASSERT_FALSE(f.set(10));
    ASSERT_TRUE(f.log.wait_for(store_decision::trim));
    // The tenth entry reaches the limit and two go. Files 1 to 4 are the oldest; 4 has only 50 s
    // to live, and of the other three, equal in age and life, 3 is dirty.
    EXPECT_EQ(f.store->total(), 8u);
    // Of the oldest, the one expiring first, then the dirty one before unknown and trusted.
    EXPECT_FALSE(f.get(4));
    EXPECT_FALSE(f.get(3));
    for (std::uint64_t id : {1, 2, 5, 6, 7, 8, 9, 10}) EXPECT_TRUE(f.get(id)) << id;
}

TEST(StoreWorker, UnloadsWhenUnusedAndLoadsAgainOnDemand) {
    StoreFixture f;
    ASSERT_FALSE(f.set(1));
    ASSERT_TRUE(f.log.wait_for(store_decision::apply));
    EXPECT_EQ(f.disk.reads, 1);
    f.advance(kFlushWait);
    ASSERT_TRUE(f.log.wait_for(store_decision::flush));
    ASSERT_TRUE(f.log.wait_idle_after(store_decision::flush));
    const std::size_t seen = f.log.size();
    // With the flush wait this makes 29999 ms without use, one short of the 30000 at which the
    // store unloads.
    f.advance(30000 - kFlushWait - 1);
    ASSERT_TRUE(f.log.wait_idle_from(seen));
    EXPECT_EQ(f.log.count(store_decision::unload), 0u);
    f.advance(1);
    ASSERT_TRUE(f.log.wait_for(store_decision::unload));
    // The total counts what is in memory, so it drops to 0 although the file still holds the
    // entry.
    EXPECT_EQ(f.store->total(), 0u);
    auto hit = f.get(1);  // read back from the file
    EXPECT_TRUE(hit);
    EXPECT_EQ(f.disk.reads, 2);
}

TEST(StoreWorker, AFailingReadOrWriteIsReportedAndTheWorkerGoesOn) {
    auto s = store_settings();
    s.max_dirties = 1;
    StoreFixture f(s);
    {
        // The worker reads these switches from its own thread, so they are changed under the
        // file's lock.
        std::lock_guard l(f.disk.m);
        f.disk.throw_on_read = true;
        f.disk.throw_on_write = true;
    }
    ASSERT_FALSE(f.set(1));
    // The flush decision is logged although the write throws, so waiting for it does not mean that
    // anything was stored.
    ASSERT_TRUE(f.log.wait_for(store_decision::flush));
    ASSERT_TRUE(f.get(1));  // an empty store after the failed load, then the set
    {
        std::lock_guard l(f.disk.m);
        f.disk.throw_on_write = false;
    }
    ASSERT_FALSE(f.set(2));
    ASSERT_TRUE(f.log.wait_for(store_decision::flush, 2));
    ASSERT_TRUE(f.log.wait_idle_after(store_decision::flush, 2));
    // The failed write left entry 1 unwritten but not forgotten: it goes out together with entry
    // 2.
    EXPECT_EQ(f.stored_on_disk(), 2u);
}

TEST(StoreWorker, ASwitchedOffStoreRefusesEverythingAndRunsNoWorker) {
    // A size of 0 is what switches the store off.
    StoreFixture f(store_settings(0));
    EXPECT_EQ(f.set(1), cache_error(nqa::cache_error::store_disabled));
    EXPECT_EQ(f.get(1).error(), cache_error(nqa::cache_error::store_disabled));
    f.store.reset();
    // Still no read after the store was destroyed, so stopping it did not load the file either.
    EXPECT_EQ(f.disk.reads, 0);
}

// 32 threads set, get and erase while the worker loads, applies, prunes, trims and flushes.
TEST(StoreWorkerThreads, ManyCallersWhileTheWorkerWorks) {
    // A limit of 200 against 256 different files makes trimming likely, and 20 changes per flush
    // keeps the worker writing.
    auto s = store_settings(200);
    s.max_dirties = 20;
    StoreFixture f(s);
    // Gives each id its own two-character name, the letter from the remainder by 26 and the digit
    // from the quotient: 27 is "b1" and 255 is "v9", so one digit is enough.
    for (std::uint64_t id = 0; id < 256; ++id) f.vol.put(u"C:\\" + std::u16string(1, char16_t(u'a' + id % 26)) + std::u16string(1, char16_t(u'0' + id / 26)), file(id));
    std::atomic<bool> done{false};
    // Keeps moving time and asking for prunes, so that age-based work overlaps with the callers.
    std::thread driver([&] {
        while (!done) {
            f.advance(1000);
            f.store->prune();
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 32; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Spreads each thread over the ids with an offset of 31 per thread, so different
                // threads meet on the same files. Thread 1 starts at 31 and goes on to 38.
                const std::uint64_t id = static_cast<std::uint64_t>((t * 31 + i * 7) % 256);
                switch (i % 3) {
                case 0: EXPECT_FALSE(f.set(id, i % 2 ? cache_rep::dirty : cache_rep::trusted_dll)); break;
                // The results of get and erase are ignored: whether the entry is there depends on
                // how the threads interleave.
                case 1: f.get(id); break;
                default: f.store->erase(u"C:\\f", file(id)); break;
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    // Set only after the callers are done, so the worker is kept busy to the end. The driver uses
    // the store and must be joined before the store is destroyed.
    done = true;
    driver.join();
    // The bound is the number of different files, not the limit of 200: it shows that no file is
    // held twice, whatever the trimming has reached by now.
    EXPECT_LE(f.store->total(), 256u);
    f.store.reset();
    EXPECT_LE(f.stored_on_disk(), 256u);
}

}  // namespace cache_test
