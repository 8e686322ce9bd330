#include <gtest/gtest.h>

#include "vazavozer/base/records.h"

namespace {
TEST(CacheRecords, NamesOfValuesAndPriorities) {
    EXPECT_EQ(std::u16string(nqa::to_string(nqa::cache_rep::trusted_uwp)), u"trusted_uwp");
    EXPECT_EQ(std::u16string(nqa::to_string(static_cast<nqa::cache_rep>(3))), u"invalid cache_rep");
    EXPECT_EQ(std::u16string(nqa::to_string(static_cast<nqa::cache_priority>(2))), u"<invalid priority>");
}
}  // namespace
