#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "vazavozer/cache/timed_shared_mutex.h"

namespace cache_test {

namespace {

using nqa::caching::timed_shared_mutex;
using namespace std::chrono_literals;

// Polls `pred` until it holds; false after a time only a broken lock needs.
template <class Pred>
bool soon(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Readers in, one writer waiting: new readers are held back until the writer had its turn.
bool reader_gets_in(timed_shared_mutex& m) {
    if (!m.try_lock_shared()) return false;
    m.unlock_shared();
    return true;
}

}  // namespace

// Readers share the lock with each other and never with a writer; writers never share it.
TEST(TimedSharedMutex, ReadersShareWritersExclude) {
    timed_shared_mutex m;
    int written = 0;  // plain: ThreadSanitizer sees any access the lock does not order
    std::atomic<int> readers{0}, writers{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 8 == 0) {
                    std::unique_lock l(m);
                    overlaps += writers.fetch_add(1) != 0 || readers.load() != 0;
                    ++written;
                    writers.fetch_sub(1);
                } else {
                    std::shared_lock l(m);
                    readers.fetch_add(1);
                    overlaps += writers.load() != 0;
                    volatile int seen = written;
                    (void)seen;
                    readers.fetch_sub(1);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(written, 2000);
}

TEST(TimedSharedMutex, AWaitingWriterHoldsNewReadersBackAndAWriterThatGaveUpDoesNot) {
    timed_shared_mutex m;
    m.lock_shared();
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        std::unique_lock l(m);
        wrote = true;
    });
    ASSERT_TRUE(soon([&] { return !reader_gets_in(m); }));  // the writer waits: readers wait too
    EXPECT_FALSE(wrote);
    m.unlock_shared();
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(reader_gets_in(m));

    // A writer whose time ran out lets the readers it held back go on.
    m.lock_shared();
    EXPECT_FALSE(m.try_lock_until(std::chrono::steady_clock::now() + 10ms));
    EXPECT_FALSE(m.try_lock());
    EXPECT_TRUE(reader_gets_in(m));
    m.unlock_shared();
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(reader_gets_in(m));
    m.unlock();
    EXPECT_TRUE(reader_gets_in(m));
}

}  // namespace cache_test
