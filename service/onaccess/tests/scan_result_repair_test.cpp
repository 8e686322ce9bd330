/*
 * Checks which detection data a scan result hands to a repair item. One table drives the test: a
 * row sets scanner bits and two engine fields on a fresh ScanResult, fill_repair_detection copies
 * the winning detection into a new item, and the item is compared with the row's numbers.
 */
#include <gtest/gtest.h>

#include "service/onaccess/scan_result.h"
#include "service/suite_com/repair.h"

namespace scan_result_repair_test {

using halvo::ScanResult;
using halvo::scanner_type;

TEST(ScanResultRepair, TheDetectionPartNamesTheScannerThatConvicted) {
    struct Case {
        const char* what;
        std::vector<scanner_type> scanners;
        std::uint32_t engine_id, engine_type;
        bool behavioural;
        std::uint32_t handle, type, scanner;
    };
    const Case cases[] = {
        {"behaviour wins", {scanner_type::Kestrin, scanner_type::RiRiduda}, 7, 3, true, 42, 0, 4144},
        {"engine", {scanner_type::RiRiduda}, 7, 3, false, 7, 3, 4129},
        {"engine type 900 is not a detection", {scanner_type::RiRiduda}, 7, 900, false, 1, 1, 4113},
        {"engine without identifier", {scanner_type::RiRiduda, scanner_type::Ztk}, 0, 3, false, 1, 1, 4161},
        {"Ztk", {scanner_type::Ztk}, 0, 0, false, 1, 1, 4161},
        {"reputation module", {scanner_type::Rvn}, 0, 0, false, 1, 1, 4113},
        {"nothing", {}, 0, 0, false, 1, 1, 4113},
    };
    for (const auto& c : cases) {
        ScanResult r;
        for (auto s : c.scanners) r.set(s);
        // The engine's id and type reach the item only in the row with id 7 and type 3. With id 0
        // or type 900 the handle and type fall back to 1 and 1.
        r.engine.lead[1] = c.engine_id;
        r.engine.lead[2] = c.engine_type;
        // Set in all rows, yet only the row with the Kestrin bit yields handle 42: the id without
        // that bit makes no behavioural detection.
        r.behaviour_detection_id = 42;
        r.detection_name = u"Halvo.Test.EICAR";
        Repair::Item item;
        r.fill_repair_detection(item);
        EXPECT_EQ(item.behaviour_detection, c.behavioural) << c.what;
        EXPECT_EQ(item.detection_kind, c.behavioural ? 1u : 0u) << c.what;
        EXPECT_EQ(item.detection_handle, c.handle) << c.what;
        EXPECT_EQ(item.detection_type, c.type) << c.what;
        EXPECT_EQ(item.scanner_id, c.scanner) << c.what;
        EXPECT_EQ(item.value1, 1u) << c.what;
        EXPECT_EQ(item.malware_name, r.detection_name.c_str()) << c.what;
    }
}

}  // namespace scan_result_repair_test
