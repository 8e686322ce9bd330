/*
 * Pins the order of the source set, using each record's name as a label, and the queries that
 * depend on that order. A second test feeds the comparator weights that are not finite, since a
 * multiset needs a strict ordering to work.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reputation/storage/reputation_source.h"

namespace {

ReputationSource src(std::uint16_t id, std::uint16_t rep, std::uint32_t flags = 0, std::string name = "") {
    // Confidence and rate are 1, so the weight is just the distance computed from the reputation.
    return {id, rep, 1.0, 1.0, flags, std::move(name), ""};
}

std::vector<std::string> names(const ReputationSourceSet& set) {
    std::vector<std::string> out;
    for (const auto& r : set) out.push_back(r.name);
    return out;
}

TEST(ReputationSourceSetTest, OrderByIdClassAndWeight) {
    ReputationSourceSet set;
    set.insert(src(7, 15, 0, "w15"));       // weight 35
    set.insert(src(7, 85, 0, "w85"));       // weight 36
    // This record and the final one both weigh 0, so only their flags can place them at opposite
    // ends of scanner 7.
    set.insert(src(7, 50, kRepIsSilent, "silent"));
    set.insert(src(7, 50, kRepIsFinal, "final"));
    set.insert(src(3, 50, 0, "low id"));
    set.insert(src(7, 85, 0, "w85 again"));  // equal: after its equal
    EXPECT_EQ(names(set), (std::vector<std::string>{"low id", "final", "w85", "w85 again", "w15", "silent"}));
    EXPECT_EQ(set.distinct_count(), 2u);
    EXPECT_EQ(set.distinct_ids(), (std::vector<std::uint32_t>{3, 7}));
    EXPECT_TRUE(set.contains(3));
    EXPECT_FALSE(set.contains(4113));
}

TEST(ReputationSourceSetTest, WeightsThatAreNotNumbersKeepTheOrderStrict) {
    ReputationSource nan = src(1, 80);
    nan.confidence = std::numeric_limits<double>::quiet_NaN();
    ReputationSource inf = src(1, 80);
    inf.rate = std::numeric_limits<double>::infinity();
    EXPECT_EQ(reputation_source_weight(nan), 0.0);
    ReputationSourceOrder less;
    EXPECT_FALSE(less(nan, nan));
    // The infinite rate gives an infinite weight, which precedes the 0 that stands in for the
    // not-a-number weight.
    EXPECT_TRUE(less(inf, nan));
    EXPECT_FALSE(less(nan, inf));
}

}  // namespace
