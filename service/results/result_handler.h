// The handlers of final scan results and the rule they share: a request is worth
// reporting when it is infected (a repair, or a dirty reputation of 1 to 15).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

class IScanResultHandler : public IComponent {
public:
    virtual void HandleScanResult(std::shared_ptr<IFileSensorEvent> event) = 0;
    // One scanner's answer before the answers are merged; only the on-access scan log
    // acts on it.
    virtual void HandleDetection(std::shared_ptr<IFileSensorEvent> event, const ScanResult& result) {
        (void)event;
        (void)result;
    }
};

// The event id and MD5 digest of a request come from IScanRequestDetails
// (service/onaccess/file_sensor_event.h), which the sensor request class implements.
std::uint64_t request_event_id(const IFileSensorEvent& event);
std::vector<std::uint8_t> request_md5(const IFileSensorEvent& event);
// 32 upper-case hexadecimal digits, empty unless the digest has 16 bytes.
std::u16string request_md5_text(const IFileSensorEvent& event);

// The creators of the object as the repair road recorded them: the creator's path and
// its MD5 as 32 upper-case hexadecimal digits.
std::vector<std::pair<std::u16string, std::u16string>> request_creators(IFileSensorEvent& event);

// The common rule: the request's final result is a repair or a dirty reputation.
inline bool is_worth_reporting(const IFileSensorEvent& event) { return event.IsInfected(); }

// The reaction as the handlers report it: NONE on a request whose sensor held the
// access until the verdict reads BLOCK.
inline scan_reaction reported_reaction(scan_reaction reaction, bool blocking) {
    return reaction == scan_reaction::NONE && blocking ? scan_reaction::BLOCK : reaction;
}
inline scan_reaction reported_reaction(const IFileSensorEvent& event) {
    return reported_reaction(event.GetReaction(), event.IsBlocking());
}

inline bool is_on_demand(const IFileSensorEvent& event) {
    return event.GetSource() == static_cast<std::uint32_t>(scan_source::on_demand);
}

}  // namespace halvo
