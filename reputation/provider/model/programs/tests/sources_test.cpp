/*
 * Checks the helpers that turn update records into reputation sources and sources into rates,
 * verdict text and a stored attribute. Records come from one builder, and the tests change single
 * fields to reach the limits: ids wider than 16 bits, unterminated texts and one record too many.
 * Sources are then put into a ReputationSourceSet, from which the text and the attribute are made.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "reputation/provider/model/programs/sources.h"
#include "reputation/provider/model/programs/tests/engine_double.h"

namespace {

// Copies the name with its terminator, so a name may have at most 519 units to fit the 520-unit
// field. The content pointer is stored as it is and must outlive the record.
Rvn::ReputationUpdateRecord update(std::uint32_t scanner, std::uint32_t reputation, const char16_t* name = u"",
                                   const char* content = nullptr) {
    Rvn::ReputationUpdateRecord r{};
    r.size = sizeof r;
    r.scanner_id = scanner;
    r.reputation = reputation;
    r.first_fraction = 1.0;
    r.second_fraction = 0.5;
    r.content_id = content;
    std::memcpy(r.malware_name, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
    return r;
}

TEST(SourceRateTest, FirstMatchingRowOrTheFallback) {
    Rvn::SourceRateTable table;
    // A row holds two pairs and a rate, and a pair of zeros matches anything. For 7,1,3,1 the
    // first row fails because 7,1 is not 7,0; the second accepts any first pair and matches 3,1,
    // giving 0.5.
    table[9] = {{7, 0, 0, 0, 0.25}, {0, 0, 3, 1, 0.5}, {0, 0, 0, 0, 0.75}};
    table[10] = {};
    struct Case {
        std::uint16_t id;
        std::uint32_t a, b, c, d;
        double rate;
    } cases[] = {
        {9, 7, 0, 9, 9, 0.25}, {9, 7, 1, 3, 1, 0.5}, {9, 1, 1, 1, 1, 0.75}, {10, 7, 0, 0, 0, 2.0}, {11, 0, 0, 0, 0, 2.0},
    };
    for (const auto& c : cases) EXPECT_EQ(source_rate(&table, c.id, c.a, c.b, c.c, c.d, 2.0), c.rate) << c.id;
    EXPECT_EQ(source_rate(nullptr, 9, 0, 0, 0, 0, 1.0), 1.0);

    // An update record: its version pairs select, its second fraction is the fallback.
    auto r = update(12, 80);
    // Source 12 has no rows, so the record's second fraction, 0.5, comes back.
    EXPECT_EQ(source_rate(&table, r), 0.5);
    r.scanner_id = 0x10009;  // the low 16 bits name the source
    r.source_version.parts[0] = 7;
    EXPECT_EQ(source_rate(&table, r), 0.25);
}

TEST(MakeReputationSourceTest, TextsAreReadWithinTheirFields) {
    // Scanner and reputation are cut to 16 bits, 0x10021 to 0x21 and 0x10014 to 0x14, and the
    // flags to their low 32 bits.
    auto r = update(0x10021, 0x10014, u"Win.Test", "sig-1");
    r.flags = 0x100004000;
    auto s = make_reputation_source(r, 0.5);
    EXPECT_EQ(s.scanner_id, 0x21);
    EXPECT_EQ(s.reputation, 0x14);
    EXPECT_EQ(s.confidence, 1.0);
    EXPECT_EQ(s.rate, 0.5);
    EXPECT_EQ(s.flags, 0x4000u);
    EXPECT_EQ(s.name, "Win.Test");
    EXPECT_EQ(s.description, "sig-1");

    // A name filling all 520 units and a content id of 256 bytes, neither terminated
    // there: only the fields are read (the record's next field reads as more units, ASan
    // sees the bytes beyond the content id).
    auto whole = std::make_unique<Rvn::ReputationUpdateRecord>(update(1, 1));
    for (auto& unit : whole->malware_name) unit = u'N';
    whole->source_version.size = 0x004E004E004E004E;
    // Exactly 256 bytes on the heap, so a read of even one byte more is caught by ASan.
    auto content = std::make_unique<char[]>(256);
    std::memset(content.get(), 'c', 256);
    whole->content_id = content.get();
    s = make_reputation_source(*whole, 1.0);
    EXPECT_EQ(s.name, std::string(520, 'N'));
    // The description takes at most 255 bytes, one less than the buffer holds.
    EXPECT_EQ(s.description, std::string(255, 'c'));
}

TEST(VerdictTextTest, AgreeingSourceElseGenericText) {
    EngineDouble engine;
    ReputationSourceSet set;
    set.insert({4113, 30, 1.0, 1.0, 0, "RVN/Suspect.7", ""});
    set.insert({0x21, 85, 1.0, 1.0, 0, "Trusted.Tool", ""});
    const std::vector<std::uint8_t> md5(16, 0xAB), sha1(20, 0xAB);
    // The 16-byte hash adds its hex digits, twelve of them for six bytes; the 20-byte hash in the
    // next check adds nothing.
    EXPECT_EQ(verdict_text(engine, set, 30, md5), "Suspect!abababababab");
    EXPECT_EQ(verdict_text(engine, set, 30, sha1), "Suspect");
    EXPECT_EQ(verdict_text(engine, set, 85, md5), "Trusted.Tool");
    set.insert({0x22, 20, 1.0, 1.0, 0, "Win.Test", ""});
    EXPECT_EQ(verdict_text(engine, set, 20, md5), "Win.Test");
    ReputationSourceSet local_only;
    local_only.insert({4113, 85, 1.0, 1.0, 0, "RVN/Trusted.7", ""});
    EXPECT_EQ(verdict_text(engine, local_only, 85, md5), "");
    EXPECT_EQ(verdict_text(engine, local_only, 50, md5), "");
}

TEST(WriteSourceRecordsTest, MoreThan154RecordsRemoveTheAttribute) {
    EngineDouble engine;
    auto object = make_test_file_object(u"C:\\a.exe", Rvn::QPID{});
    ReputationSourceSet set;
    write_source_records(engine, set, *object);  // nothing to write
    Rvn::RvnItem item;
    item.id = kItemReputationSources;
    EXPECT_EQ(object->GetAttribute(item), Rvn::kObjectAbsent);
    // The ids run from 1 to 154, so no two sources share one. At 424 bytes each they take 65296
    // bytes; a 155th would make 65720.
    for (int i = 0; i < 154; ++i) set.insert({static_cast<std::uint16_t>(i + 1), 80, 1.0, 1.0, 0, "", ""});
    write_source_records(engine, set, *object);
    ASSERT_EQ(object->GetAttribute(item), 0u);
    EXPECT_EQ(item.value.length, 154 * 424);
    set.insert({999, 80, 1.0, 1.0, 0, "", ""});
    write_source_records(engine, set, *object);
    // A new item, because the first one still holds the value read before.
    Rvn::RvnItem gone;
    gone.id = kItemReputationSources;
    EXPECT_EQ(object->GetAttribute(gone), Rvn::kObjectAbsent);
}

}  // namespace
