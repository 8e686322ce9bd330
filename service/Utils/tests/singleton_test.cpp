/*
 * Checks that halvo::acquire_singleton builds one object however many threads ask at once, tells
 * only the builder so, and builds again after halvo::destroy_singleton.
 */
#include "service/Utils/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace singleton_test {

struct Counted {
    static inline std::atomic<int> built{0}, gone{0};
    Counted() { ++built; }
    ~Counted() { ++gone; }
};

TEST(AcquireSingleton, BuiltOnceAcrossThreadsAndRebuiltAfterDestroy) {
    std::vector<std::thread> threads;
    std::atomic<int> builders{0};
    // Sized up front so that each thread writes only its own element and needs no lock; the joins
    // come before the first read.
    std::vector<Counted*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto [p, made] = halvo::acquire_singleton<Counted>();
            seen[i] = p;
            if (made) ++builders;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builders, 1);
    EXPECT_EQ(Counted::built, 1);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);

    halvo::destroy_singleton<Counted>();
    EXPECT_EQ(Counted::gone, 1);
    halvo::destroy_singleton<Counted>();  // nothing left to destroy
    EXPECT_EQ(Counted::gone, 1);
    auto again = halvo::acquire_singleton<Counted>();
    EXPECT_TRUE(again.second);
    EXPECT_EQ(Counted::built, 2);
}

}  // namespace singleton_test
