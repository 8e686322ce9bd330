/*
 * Checks that an abort made on one thread shows through another shared pointer, and that the
 * 64-bit mask test reads single bits and throws at position 64.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/ods_com/abort_handle.h"
#include "service/ods_com/bitset64.h"

namespace keelbase_helpers_test {

TEST(AbortHandle, SharedOneShotSignalSeenByTheOtherHolder) {
    auto starter = std::make_shared<experimental::Keelbase::detail::abort_handle>();
    auto worker = starter;
    EXPECT_FALSE(worker->is_aborted());
    // The join orders the abort before the next check, so no polling is needed.
    std::thread([starter] { starter->abort(); }).join();
    EXPECT_TRUE(worker->is_aborted());
    starter->abort();
    EXPECT_TRUE(worker->is_aborted());
}

TEST(Bitset64Test, BitsAndTheOutOfRangeText) {
    EXPECT_TRUE(halvo::detail::bitset64_test(0x2, 1));
    EXPECT_FALSE(halvo::detail::bitset64_test(0x2, 0));
    EXPECT_TRUE(halvo::detail::bitset64_test(0x8000000000000000ULL, 63));
    try {
        // Every bit is set, so only the position, one past 63, can cause the throw.
        halvo::detail::bitset64_test(~0ULL, 64);
        FAIL() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "invalid bitset<N> position");
    }
}

}  // namespace keelbase_helpers_test
