// How the rest of the service reports telemetry: free functions that find the telemetry
// component and add to error reports the update, repair and pending-reboot state. Each
// returns false (or does nothing) when the component cannot be found.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/Utils/telemetry_names.h"

namespace halvo {

class ITelemetry;

// The update state that error reports carry.
struct telemetry_update_state {
    bool restart_pending_for_upgrade = false;
    bool reboot_for_repair = false;
    bool repair_running = false;
    std::uint32_t phase = 0;  // 0 no update running; 1, 2, 3 the update's phase; 4 any other
};

// The update manager's combined state (get_update_info: the update-running event and its
// phase, the restart-pending value, the product key's repair values).
telemetry_update_state read_telemetry_update_state();
// Tests may answer instead; an empty source restores get_update_info. Returns the
// previous one.
using telemetry_update_state_source = std::function<telemetry_update_state()>;
telemetry_update_state_source set_telemetry_update_state_source(telemetry_update_state_source source);

namespace TelemetryHelper {

// The component, created on first use; null when it cannot be found.
ITelemetry* get_telemetry();

bool send_kol_state_error(telemetry_component component, telemetry_reason reason, std::uint32_t error_code);
bool send_kol_state_error_named(const char16_t* component, telemetry_reason reason, std::uint32_t error_code);
bool send_kol_scan_error(telemetry_component component, telemetry_reason reason, std::uint32_t error_code);
bool send_kol_detection(telemetry_component component, telemetry_item_type item_type, std::int32_t reputation,
                        const char16_t* malware_name);
// A duration above one day (86400 seconds) is refused.
bool send_kol_scanned_items(telemetry_scan_type scan_type, std::uint32_t scanned, std::uint32_t detected,
                            std::uint32_t resolved, std::uint32_t duration_seconds);
bool send_kol_xrg_user_event(xrg_user_event user_event, const char16_t* sha256);
bool send_kol_xrg_event_error(xrg_error_category category, xrg_error_operation operation,
                              std::uint32_t error_code);
// Sizes in bytes, capped at 4294967295 and rounded to the nearest KB (halves up).
bool send_kol_xrg_disk_space(xrg_disk_space_state state, std::uint64_t capacity_bytes,
                             std::uint64_t used_bytes, std::uint32_t file_count);
// The process info is the image's version text, else its file-name text; the target
// extension is the target's file-name part from its last "." on. An image path whose
// file-name part is empty or "." is refused.
bool send_kol_xrg_detection_details(xrg_math_model model, xrg_audible audible, const char16_t* sha256,
                                    const char16_t* process_image_path, const char16_t* target_file_path);

// The current UTC time as "%d-%02d-%02d %02d:%02d:%02d".
std::u16string current_utc_time();

// The pieces above, for tests.
std::uint32_t bytes_to_kb(std::uint64_t bytes);
std::u16string file_name_part(std::u16string_view path);
std::u16string file_extension(std::u16string_view path);
telemetry_pending_reboot pending_reboot_of(const telemetry_update_state& state);

}  // namespace TelemetryHelper

}  // namespace halvo
