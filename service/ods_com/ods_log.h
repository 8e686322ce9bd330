// The security-history log of on-demand scans: detections, scan statistics, the scan
// summary and recent events (potentially unwanted programs the user chose to trust),
// handed to the suite's library qoblog through the service's one binding of it. Each
// session owns one. Nothing is logged while the suite's LVT-run switch is on.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "host/qvgensettings/suite_records.h"
#include "service/ods_com/ods_interfaces.h"

namespace halvo {

class CQvODSLog {
public:
    // The session's scan counters for the scan summary, in its order:
    // detected and resolved of infection types 1 and 2, stealth, the fourth counter and
    // infection type 3.
    struct session_counters {
        std::uint32_t values[10] = {};
    };

    CQvODSLog();
    ~CQvODSLog();
    CQvODSLog(const CQvODSLog&) = delete;
    CQvODSLog& operator=(const CQvODSLog&) = delete;

    // Every detection of the collection; 0 always.
    HRESULT LogInfections(LONG scan_type, IQvObScanResult* collection);
    // One detection; a trusted one (status 10) is also kept for ReportRecentEvents.
    HRESULT LogInfectionById(LONG scan_type, IQvObScanResult* collection, LONG index);
    // 0 always.
    HRESULT LogStatistics(LONG scan_type, DATE start, DATE end, IQvObScanResult2* collection, bool cancelled);
    HRESULT LogStatistics2(LONG scan_type, IQvObScanResult* collection, const session_counters& counters);
    // Each kept recent event once, in name order; then none are kept.
    HRESULT ReportRecentEvents();

private:
    struct recent_event {
        std::uint32_t status = 0;
        std::uint16_t object_type = 0;
        qvsuite::OASInfection entry{};
        std::u16string name;
        bool has_names[2] = {false, false};
        std::u16string names[2];  // comma-separated file names of each name field
    };
    HRESULT LogInfection(LONG scan_type, const VARIANT& detection, bool by_id);
    HRESULT add_recent_event(const qvsuite::OASAlertRecord& report);

    std::map<std::u16string, recent_event> recent_events_;
};

namespace detail {
// The ObLog_Report type of a detection of the scan type.
std::uint32_t ods_log_detection_type(LONG scan_type);
}  // namespace detail

}  // namespace halvo
