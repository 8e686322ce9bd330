/*
 * Fills the detection part of a repair request from the first source that can identify the
 * detection: the behaviour engine, then the signature engine, then a generic entry.
 */
#include "service/onaccess/scan_result.h"
#include "service/suite_com/repair.h"

namespace halvo {

namespace {
constexpr std::uint32_t kNotReportable = 900;  // an engine detection type that is not a detection
}

void ScanResult::fill_repair_detection(Repair::Item& item) const {
    item.malware_name = detection_name.c_str();
    // Only this branch writes the behaviour fields, and it leaves detection_type alone, so the
    // item should arrive with its defaults.
    if (has(scanner_type::Kestrin)) {
        item.behaviour_detection = true;
        item.detection_kind = 1;
        item.detection_handle = static_cast<std::uint32_t>(behaviour_detection_id);
        item.scanner_id = rvn_scanner_id(scanner_type::Kestrin);
    } else if (has(scanner_type::RiRiduda) && engine.identifier() != 0 && engine.type() != kNotReportable) {
        item.detection_handle = engine.identifier();
        item.detection_type = engine.type();
        item.scanner_id = rvn_scanner_id(scanner_type::RiRiduda);
    } else {
        // Also reached when the engine ran but has no reportable identifier.
        item.detection_handle = 1;
        item.detection_type = 1;
        item.scanner_id = rvn_scanner_id(has(scanner_type::Ztk) ? scanner_type::Ztk : scanner_type::Rvn);
    }
    item.value1 = 1;  // one detection
}

}  // namespace halvo
