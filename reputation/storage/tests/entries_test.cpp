/*
 * Checks how cache entries and their builders copy reputation, accept and drop attributes, and
 * finish a verdict. The small helpers make attribute values and entries with known block fields,
 * and each test then compares the block, the attributes and, for builders, the sources after one
 * operation. The last test balances the shared heap's allocation count around such operations.
 */
#include <gtest/gtest.h>


#include "reputation/runtime/rvn_rts.h"
#include "reputation/storage/file_rep_entry.h"

namespace {

Rvn::RvnComplexItem u32_value(std::uint32_t v) {
    Rvn::RvnComplexItem item;
    item.set_uint32(v);
    return item;
}

Rvn::RvnComplexItem buffer_value(std::initializer_list<std::uint8_t> bytes) {
    Rvn::RvnComplexItem item;
    item.set_payload(bytes.begin(), bytes.size(), Rvn::ATTR_TYPE_BUFFER);
    return item;
}

HashPaths::FileRepEntry entry_with(std::uint64_t created, std::uint64_t usn, std::uint8_t reputation,
                                   std::uint8_t state) {
    HashPaths::FileRepEntry e;
    e.block.created = created;
    e.block.usn = usn;
    e.block.reputation = reputation;
    e.block.state = state;
    e.block.reason_bits = 0x11;
    return e;
}

TEST(FileRepEntryTest, CopyReputationKeepsWhatTheTargetOwns) {
    // The keep switch decides whether the target's creation value and the upper half of its state
    // survive. The target's update number survives whenever it is not zero, with either switch.
    // With keep, state 0x21 meeting 0x12 gives 0x22: the 0x20 stays and the low part 2 comes from
    // the source.
    struct Case {
        std::uint64_t target_usn;
        bool keep;
        std::uint64_t created, usn;
        std::uint8_t state;
    };
    // Target: created 1, state network file + class 1; source: created 9, usn 8, state 0x10|2.
    const Case cases[] = {
        {0, false, 9, 8, 0x12},
        {5, false, 9, 5, 0x12},
        {5, true, 1, 5, 0x22},
        {0, true, 1, 8, 0x22},
    };
    for (const auto& c : cases) {
        auto target = entry_with(1, c.target_usn, 30, 0x21);
        // The top bit of the reputation byte is the final mark and the low seven bits hold the
        // value, so 85 is stored as 0xD5.
        auto source = entry_with(9, 8, 0x80 | 85, 0x12);
        source.attributes.set(0x2006A4, u32_value(85));
        // The target starts with an id the source lacks; a size of 1 after the copy shows that
        // attributes are replaced and not merged.
        target.attributes.set(0x200465, u32_value(1));
        target.copy_reputation(source, c.keep);
        EXPECT_EQ(target.block.created, c.created);
        EXPECT_EQ(target.block.usn, c.usn);
        EXPECT_EQ(target.block.state, c.state) << c.keep;
        EXPECT_EQ(target.block.reputation, 0x80 | 85);
        EXPECT_TRUE(target.is_final());
        ASSERT_EQ(target.attributes.size(), 1u);
        EXPECT_EQ(target.attributes.find(0x2006A4)->scalar, 85u);
    }
}

TEST(FileRepEntryTest, CopyOntoItselfAndBuilderSourcesTravel) {
    HashPaths::FileRepEntryBuilder a;
    a.block.reputation = 40;
    a.block.usn = 3;
    a.attributes.set(0x200168, buffer_value({1, 2, 3}));
    a.sources.insert({4113, 40, 1.0, 1.0, 0, "", ""});
    // Source and target are one object here, so a copy that cleared the target before reading the
    // source would lose the attribute and the source record.
    a.copy_reputation(a, true);
    EXPECT_EQ(a.block.reputation, 40);
    EXPECT_EQ(a.attributes.size(), 1u);
    EXPECT_EQ(a.sources.size(), 1u);

    HashPaths::FileRepEntryBuilder b;
    b.copy_reputation(a, false);
    EXPECT_EQ(b.sources, a.sources);
    // A payload copy is its own: dropping the source leaves it intact.
    a.attributes.clear();
    // Read after the original's attributes are gone, so a shared payload pointer would show up
    // here.
    const auto* sha = b.attributes.find(0x200168);
    ASSERT_NE(sha, nullptr);
    EXPECT_EQ(static_cast<std::uint8_t*>(sha->payload)[2], 3);

    HashPaths::FileRepEntry plain;
    // The plain entry receives the block but none of the attributes.
    a.copy_to(plain);
    EXPECT_EQ(plain.block.reputation, 40);
    EXPECT_TRUE(plain.attributes.empty());
}

TEST(FileRepEntryTest, AddAttributesAcceptsCacheableIdsAndPins) {
    Rvn::RvnItem items[4]{};
    items[0].id = 0x2006A4;
    items[0].value = u32_value(70);
    items[1].id = 0x123456;  // not cacheable
    items[1].value = u32_value(1);
    items[2].id = 0xC00042;
    items[2].value = u32_value(2);
    items[3].id = 0x2009A4;
    items[3].value = u32_value(3);
    HashPaths::FileRepEntry e;
    // False reports that one id was refused, yet the other three are stored: a refusal does not
    // undo or stop the rest.
    EXPECT_FALSE(e.add_attributes(4, items, false));
    EXPECT_EQ(e.attributes.size(), 3u);
    EXPECT_FALSE(e.attributes.contains(0x123456));
    EXPECT_TRUE(e.block.state & HashPaths::kStatePinned);

    // On a pinned entry the drop spares 0x2009A4 and removes the other two.
    e.drop_attributes();
    ASSERT_EQ(e.attributes.size(), 1u);
    EXPECT_TRUE(e.attributes.contains(0x2009A4));

    // An item without value removes its id with the erase switch; id 0 is skipped.
    Rvn::RvnItem empty[2]{};
    empty[1].id = 0x2009A4;
    empty[1].value.type = 4;
    // Neither the skipped id 0 nor the erased id counts as a refusal, so the result is true.
    EXPECT_TRUE(e.add_attributes(2, empty, true));
    EXPECT_TRUE(e.attributes.empty());

    // With only 0x2006A4 added the entry is not pinned, and the drop leaves nothing behind.
    HashPaths::FileRepEntry unpinned;
    EXPECT_TRUE(unpinned.add_attributes(1, items, false));
    unpinned.drop_attributes();
    EXPECT_TRUE(unpinned.attributes.empty());
}

TEST(FileRepEntryTest, BuilderFinishMarksFinalAndReplacesContent) {
    HashPaths::FileRepEntryBuilder b;
    b.block.reputation = 20;
    b.sources.insert({4113, 20, 1.0, 1.0, 0, "", ""});
    b.attributes.set(0x200465, u32_value(1));
    Rvn::RvnItem items[2]{};
    items[0].id = 0x20D1A4;
    items[0].value = u32_value(1);
    items[1].id = 0x2006A4;
    items[1].value = u32_value(20);
    // Finishing sets the final bit on the reputation (20 becomes 0x94), empties the sources and
    // replaces the attributes, so the earlier 0x200465 is gone and just the two passed items
    // remain.
    b.finish(2, items);
    EXPECT_EQ(b.block.reputation, 0x80 | 20);
    EXPECT_EQ(b.block.reason_bits, kRepIsFinal);
    EXPECT_TRUE(b.block.state & HashPaths::kStateTelemetrySent);
    EXPECT_TRUE(b.sources.empty());
    EXPECT_EQ(b.attributes.size(), 2u);
    EXPECT_FALSE(b.attributes.contains(0x200465));

    HashPaths::FileRepEntryBuilder quiet;
    // Passes the second item alone. Without 0x20D1A4 among the items the telemetry-sent state bit
    // stays clear.
    quiet.finish(1, &items[1]);
    EXPECT_FALSE(quiet.block.state & HashPaths::kStateTelemetrySent);
}

TEST(FileRepEntryTest, PayloadsGoBackToTheSharedHeap) {
    // The count is taken outside the scope, so the value, the builder and the copy must all have
    // released their payloads by the second reading.
    const auto before = Rvn::RvnAllocCount();
    {
        HashPaths::FileRepEntryBuilder b;
        auto v = buffer_value({1, 2});
        b.attributes.set(0x200168, v);
        // Setting the same id again must free the payload it replaces, or the count ends too high.
        b.attributes.set(0x200168, v);
        HashPaths::FileRepEntry copy;
        copy.copy_reputation(b, false);
    }
    EXPECT_EQ(Rvn::RvnAllocCount(), before);
}

}  // namespace
