// Per-key locks: ownership, hand-over to exactly one waiter, keys kept apart, and a
// registry kept alive by its holders.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "reputation/provider/model/passthru/object_registry.h"
#include "testing/testing.h"

namespace {

using RvnUtil::FileRegistry;
using RvnUtil::ProcessRegistry;

TEST(ObjectRegistry, NewKeyIsOwnedAtOnceAndReleaseRemovesIt) {
    auto registry = RvnUtil::make_object_registry<Rvn::QPID, RvnUtil::QpidLess>();
    auto holder = registry->Acquire({42, 0, 7});
    EXPECT_EQ(registry->size(), 1u);
    // `waiting` counts callers blocked on the key, not its owner, so a key with one holder reports
    // 0.
    EXPECT_EQ(registry->waiting({42, 0, 7}), 0u);
    holder.reset();
    EXPECT_EQ(registry->size(), 0u);
}

TEST(ObjectRegistry, EachReleaseHandsTheKeyToExactlyOneWaiter) {
    auto registry = RvnUtil::make_object_registry<std::u16string>();
    const std::u16string key = u"C:\\a.exe";
    auto first = registry->Acquire(key);
    std::atomic<int> owners{0}, max_owners{0};
    std::vector<std::shared_ptr<FileRegistry::Holder>> got(2);
    std::atomic<int> acquired{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&, i] {
            got[i] = registry->Acquire(key);
            int now = ++owners;
            int seen = max_owners.load();
            // A failed exchange reloads `seen`, so the loop ends once this thread has stored its
            // count or another has stored one at least as large.
            while (now > seen && !max_owners.compare_exchange_weak(seen, now)) {
            }
            ++acquired;
        });
    // Both threads must be queued before the first release; with one still on its way, the check
    // for one remaining waiter could fail.
    ASSERT_TRUE(halvo::testing::eventually([&] { return registry->waiting(key) == 2; }));
    first.reset();
    ASSERT_TRUE(halvo::testing::eventually([&] { return acquired.load() == 1; }));
    EXPECT_EQ(registry->waiting(key), 1u);
    EXPECT_EQ(registry->size(), 1u);
    // `acquired` rises only after `got[i]` is stored, and the loser is still blocked in Acquire,
    // so both slots can be read here. If thread 1 won, `got[0]` is empty and the winner is 1.
    int winner = got[0] ? 0 : 1;
    // The count drops before the holder does; in the other order the woken thread could raise it
    // to 2 although the key has one owner.
    --owners;
    got[winner].reset();
    ASSERT_TRUE(halvo::testing::eventually([&] { return acquired.load() == 2; }));
    EXPECT_EQ(registry->size(), 1u);  // the last holder still owns it
    --owners;
    got[1 - winner].reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(max_owners.load(), 1);
    EXPECT_EQ(registry->size(), 0u);
}

TEST(ObjectRegistry, KeysDifferingInCaseOrSecondMemberDoNotWait) {
    auto files = RvnUtil::make_object_registry<std::u16string>();
    auto a = files->Acquire(u"C:\\Tools\\x.exe");
    auto b = files->Acquire(u"C:\\tools\\x.exe");  // would wait for ever if the same key
    EXPECT_EQ(files->size(), 2u);
    auto processes = RvnUtil::make_object_registry<Rvn::QPID, RvnUtil::QpidLess>();
    // The two identities share their pid and differ only in the last value, so QpidLess has to
    // order by that as well.
    auto p = processes->Acquire({9, 0, 1});
    auto q = processes->Acquire({9, 0, 2});
    EXPECT_EQ(processes->size(), 2u);
}

TEST(ObjectRegistry, HolderKeepsItsRegistryAlive) {
    auto registry = RvnUtil::make_object_registry<Rvn::QPID, RvnUtil::QpidLess>();
    std::weak_ptr<ProcessRegistry> weak = registry;
    auto holder = registry->Acquire({1, 0, 1});
    registry.reset();
    EXPECT_FALSE(weak.expired());
    holder.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(ObjectRegistry, ManyThreadsOnFewKeysNeverShareAKey) {
    auto registry = RvnUtil::make_object_registry<Rvn::QPID, RvnUtil::QpidLess>();
    std::atomic<int> inside[4] = {};
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Threads 0 and 4 ask for the same keys in the same order, as do 1 and 5 and so
                // on, so every key is contended.
                std::uint32_t k = static_cast<std::uint32_t>((t + i) % 4);
                auto holder = registry->Acquire({k, 0, 0});
                // The decrement runs before the holder goes at the end of the iteration, so the
                // next owner of the key starts from 0.
                if (++inside[k] != 1) shared = true;
                --inside[k];
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(shared.load());
    EXPECT_EQ(registry->size(), 0u);
}

}  // namespace
