// The on-access alert record: what the session-alert handler carries from a completed
// request to the alert in the users' sessions and to the alert object the suite reads.
#pragma once

#include <cstdint>
#include <string>

#include "service/onaccess/file_sensor_event.h"

namespace EGX {

struct egx_event {
    std::u16string ObjName;
    std::u16string ObjSub;
    std::u16string ObjDisplay;
    std::u16string InfectName;
    std::u16string hash;  // 32 upper-case hexadecimal digits, empty when unknown
    std::u16string Policy = u"OAS";
    std::u16string ProcessName;
    std::int32_t DetectType = 2;
    std::int32_t ObjectType = 0;  // 6 process, 5 file or section, 0 other
    std::int32_t VirusType = 0;   // 1 detection category 0, 2 category 1, 0 other
    std::int32_t StatusType = 0;  // 0 not infected, 4 partly repaired, 2 repaired, 1 other
    std::uint32_t SessionId = 0;  // the initiating process's session, 0 when unknown
    std::uint16_t reserved = 0;

    explicit egx_event(const halvo::IFileSensorEvent& event);

    // "[EgxEvent: [DetectType: 2][ObjectType: 5]...[Policy: OAS]]" (the hash is left out).
    std::u16string to_string() const;
};

}  // namespace EGX
