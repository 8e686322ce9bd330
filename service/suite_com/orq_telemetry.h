// The Orbelt family's analytics events the service sends: an on-demand scan's start and
// end, the report after an on-access detection alert, a detection, and real-time scanning
// turned back on. Each names its dimensions in a fixed order, traces what it sends and
// hands the event to the analytics tracker, only with the user's consent (the product
// key's "Telemetry"); none fails towards its caller.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {

// Triggers of the RTS-change event.
enum class rts_change_trigger : std::uint32_t {
    user_initiated = 0,
    suspension_timer_expired = 1,
    reenable_rts_after_reboot = 2,
};
const char16_t* to_string(rts_change_trigger trigger);

void send_telemetry_for_orq_scan_start(const std::u16string& trigger);
void send_telemetry_for_orq_scan_end(bool cancelled, const std::u16string& trigger, std::uint32_t scanned,
                                     std::uint32_t detected, std::uint32_t resolved);
void send_telemetry_for_orq_post_detection();
void send_telemetry_for_orq_rts_change(rts_change_trigger trigger);
void send_telemetry_for_orq_detection(const std::u16string& malware_name, const std::u16string& scan_source,
                                      const std::u16string& scan_reaction, const std::u16string& file_extension);

// The installed build of the Orbelt family ("build" of its install settings); empty when
// it cannot be read. Read anew for every event.
std::u16string GetOrqVersion();

}  // namespace halvo
