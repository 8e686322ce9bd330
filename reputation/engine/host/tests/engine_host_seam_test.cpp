#include <gtest/gtest.h>

#include "reputation/engine/host/engine_host_seam.h"

namespace {

using Rvn::IAttributeBag;

TEST(EngineHostSeam, CopiesAndListsBagsIndependently) {
    Rvn::EngineHostSeam& seam = Rvn::engine_host_seam();
    IAttributeBag* bag = seam.create_attribute_bag();
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(seam.copy_attribute_bag(bag), nullptr);  // nothing to copy
    EXPECT_EQ(seam.copy_attribute_bag(nullptr), nullptr);
    EXPECT_TRUE(seam.bag_items(nullptr).empty());

    const char16_t text[] = u"C:\\a.exe";
    Rvn::RvnAttributeDesc descs[] = {{85, 0, 0x12, 4, 0, 0},
                                     {reinterpret_cast<std::uint64_t>(text), 0, 0x13, 6, 0, 0}};
    ASSERT_EQ(bag->SetAttributes(descs, 2), 0u);
    IAttributeBag* copy = seam.copy_attribute_bag(bag);
    ASSERT_NE(copy, nullptr);
    std::vector<Rvn::RvnItem> items = seam.bag_items(bag);
    // The copy and the listed items outlive the bag they came from.
    EXPECT_EQ(bag->Release(), 0u);
    ASSERT_EQ(copy->GetCount(), 2u);
    EXPECT_EQ(copy->FindAttribute(0x12)->GetUInt32(), 85u);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value.get_uint32(), 85u);
    EXPECT_EQ(std::u16string(items[1].value.get_wstring()), text);
    EXPECT_EQ(copy->Release(), 0u);
}

TEST(EngineHostSeam, CountsIntoTheModulesStatistics) {
    Rvn::EngineHostSeam& seam = Rvn::engine_host_seam();
    auto value = [&] {
        for (const auto& [name, v] : seam.statistics())
            if (name == "ProcessesMonitored") return v;
        ADD_FAILURE() << "not listed";
        return std::uint64_t{0};
    };
    const std::uint64_t before = value();
    seam.count_statistic(u"ProcessesMonitored");
    seam.count_statistic(nullptr);
    EXPECT_EQ(value(), before + 1);
}

TEST(EngineHostSeam, InstallsOnlyWhereNoneIs) {
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
    Rvn::EngineHostSeam other;
    n.engine = &other;
    Rvn::install_engine_host_seam();
    EXPECT_EQ(n.engine, &other);
    n.engine = nullptr;
    Rvn::install_engine_host_seam();
    EXPECT_EQ(n.engine, &Rvn::engine_host_seam());
    n.engine = nullptr;
}

}  // namespace
