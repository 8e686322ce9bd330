/*
 * Pins how answers from the reputation module, the engine and the repair step are merged into a
 * ScanResult, and what is read back out of it. The update methods write shared fields such as
 * scanners, reputation and reaction, and GetRvnUpdateInformation later chooses its records by the
 * scanner bits left there. Most tests therefore start from a fresh result, and expected values
 * follow from the numbers fed in.
 */
#include <gtest/gtest.h>

#include "service/onaccess/scan_result.h"
#include "service/onaccess/tests/onaccess_test_support.h"

namespace scan_result_test {

using halvo::ScanResult;
using halvo::scanner_type;
using onaccess_test_support::LogCapture;

TEST(ScanResult, ReputationModuleAnswerMapsScannerIdentifiers) {
    struct Case {
        std::vector<std::uint32_t> ids;
        bool only_module;
        std::uint64_t bits;
    };
    // An identifier is turned into a bit: 4129 gives bit 1 and 4161 bit 3, so the first row
    // expects 2 | 8 = 10. With only_module set, 4129 is ignored and bit 0 stands alone.
    const Case cases[] = {
        {{4129, 4161}, false, (1u << 1) | (1u << 3)},
        {{7, 8}, false, 1u << 0},  // identifiers outside the table: bit 0 alone
        {{}, false, 1u << 0},
        {{4129}, true, 1u << 0},
    };
    for (const auto& c : cases) {
        ScanResult r;
        halvo::rvn_module_result m;
        m.scanner_ids = c.ids;
        m.flags = 1u << 24;
        m.reputation = 85;
        m.final = true;
        m.message = "Tr\xc3\xa9sor";
        r.UpdateScanInfoUsingRvn(&m, c.only_module);
        EXPECT_EQ(r.scanners, c.bits);
        EXPECT_TRUE(r.from_cache);
        EXPECT_TRUE(r.final);
        EXPECT_EQ(r.reputation, 85u);
        EXPECT_EQ(r.detection_name, u"Trésor");
    }
    ScanResult r;
    r.reputation = 40;
    // A null answer is accepted and clears the old reputation: 40 becomes 0 instead of surviving
    // from an earlier scan.
    r.UpdateScanInfoUsingRvn(nullptr, false);
    EXPECT_EQ(r.reputation, 0u);
}

TEST(ScanResult, EngineReputationPassesThroughTheMapping) {
    // The values 0, 1, 50 and 99 pass unchanged, while 42 and 200 both come out as 50.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{50, 50}, {42, 50}, {0, 0}, {1, 1}, {99, 99}, {200, 50}};
    for (auto [in, out] : cases) {
        ScanResult r;
        halvo::engine_scan_record e;
        e.info[7] = in;
        // Longer than the result keeps: 300 characters go in and 255 remain.
        e.name = std::u16string(300, u'x');
        r.merge_engine_detection(e);
        EXPECT_EQ(r.reputation, out) << in;
        EXPECT_TRUE(r.has(scanner_type::RiRiduda));
        EXPECT_EQ(r.engine.name.size(), 255u);
    }
}

TEST(ScanResult, EngineAnswerWithoutAJudgementIsMarked) {
    struct Case {
        std::uint32_t status;      // the engine's final status
        std::uint32_t reputation;  // the engine's reputation
        bool not_judged;
    };
    // The mark needs both a reputation of 0 and a status other than judged. The last row has the
    // not-scanned status but reputation 1, so it stays unmarked.
    const Case cases[] = {
        {halvo::kEngineStatusJudged, 0, false},      // read and found clean
        {halvo::kEngineStatusNotScanned, 0, true},   // past the engine's limits
        {0, 0, true},                                // no scan ran (a failed call)
        {3, 0, true},                                // no permission
        {halvo::kEngineStatusNotScanned, 1, false},  // a detection stays a detection
    };
    for (const Case& c : cases) {
        ScanResult r;
        halvo::engine_scan_record e;
        e.info[7] = c.reputation;
        e.info[8] = c.status;
        r.merge_engine_detection(e);
        EXPECT_EQ(r.not_judged, c.not_judged) << c.status << " " << c.reputation;
    }
}

TEST(ScanResult, RepairOutcomeSetsReactionAndReputation) {
    ScanResult r;
    halvo::repair_result repair;
    repair.code = 1;
    repair.items.push_back({1, u"C:\\x.exe", 0, 5, 1});
    r.UpdateWithRepairResult(repair);
    EXPECT_EQ(r.reaction, halvo::scan_reaction::COMPLETE_REPAIR);
    EXPECT_EQ(r.reputation, 70u);  // whatever the item's own reputation
    EXPECT_EQ(r.repair_status, 2);
    EXPECT_EQ(r.repaired_items.at(0).name, u"C:\\x.exe");

    ScanResult none;
    repair.items.clear();
    repair.code = 7;  // leaves the repair status
    none.UpdateWithRepairResult(repair);
    EXPECT_EQ(none.reaction, halvo::scan_reaction::REPAIR_FAILED);
    EXPECT_EQ(none.reputation, 1u);
    EXPECT_EQ(none.repair_status, 0);
}

TEST(ScanResult, UpdateRecordsFollowTheFirstMatchingScanner) {
    LogCapture logs;
    std::vector<halvo::rvn_update_record> out;
    ScanResult cache_only;
    // A result from the cache alone yields no records and no log line, unlike the result without
    // scanners below, which logs why.
    cache_only.set(scanner_type::KolCache);
    EXPECT_FALSE(cache_only.GetRvnUpdateInformation(out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(logs.lines().size(), 0u);

    ScanResult nothing;
    EXPECT_FALSE(nothing.GetRvnUpdateInformation(out));
    EXPECT_EQ(logs.count(u"Cannot get RVN update info - do not have results from any scanner we know of."), 1);

    ScanResult engine;
    halvo::engine_scan_record e;
    e.info[4] = 80;
    e.trv3.push_back({u"Trv.A", u"c1", 9});  // bits 0 and 3
    e.trv3.push_back({u"Trv.B", u"c2", 4});  // bit 2: refresh
    engine.merge_engine_detection(e);
    engine.set(scanner_type::Rvn);  // the reputation module wins over the engine
    ASSERT_TRUE(engine.GetRvnUpdateInformation(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].scanner_id, 4113u);

    // Only the scanner bits change; the engine's two detections stay in the object, so the same
    // result now yields two records.
    engine.scanners = halvo::scanner_bit(scanner_type::RiRiduda);
    out.clear();
    ASSERT_TRUE(engine.GetRvnUpdateInformation(out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].scanner_id, 4129u);
    EXPECT_EQ(out[0].reputation, 50u);
    // The engine's 80 in info[4] becomes the weight 0.8. The value 9 (bits 0 and 3) adds two flags
    // to the first record, while 4 (bit 2) leaves the second with flag 1 alone.
    EXPECT_DOUBLE_EQ(out[0].weight1, 0.8);
    EXPECT_EQ(out[0].flags, 1u | halvo::rep_flags::cloud_dependent | halvo::rep_flags::silent);
    EXPECT_EQ(std::u16string(out[0].name), u"Trv.A");
    EXPECT_STREQ(out[1].content_id, "c2");
    EXPECT_EQ(out[1].flags, 1u);
    EXPECT_EQ(engine.get_rvn_update_flags(), 1u);
}

TEST(ScanResult, NamesOfScannerKinds) {
    ScanResult r;
    // Bits 0, 1, 3, 5 and 6 are set, but four names come out: kind 6 is named Invalid and is left
    // out of the joined text.
    r.scanners = 0b1101011;
    EXPECT_EQ(r.scanner_names_joined(), u"Rvn|RiRiduda|Ztk|Engrix Trust Dat");
    EXPECT_EQ(std::u16string(halvo::scanner_type_name(6)), u"Invalid");
    EXPECT_EQ(std::u16string(halvo::scanner_type_name(99)), u"Unknown");
}

}  // namespace scan_result_test
