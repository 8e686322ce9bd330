/*
 * Prepares reports for the telemetry component and passes them on. The send functions look up the
 * component, convert or check their arguments and return its answer. Error reports also carry a
 * fresh reading of the update state, taken from get_update_info or from a replacement source
 * guarded by its own mutex. Small path, size and time helpers produce the texts and numbers the
 * reports need.
 */
#include "service/Utils/telemetry_helper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>

#include "host/text/format.h"
#include "platform/core/registry_key.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_version.h"
#include "service/Utils/update_manager.h"
#include "service/Utils/utils_log.h"

namespace halvo {

namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
// A function-local static is built on first use, so the slot is ready even if it is reached during
// static initialisation. Access it only with source_mutex() held.
telemetry_update_state_source& source_slot() {
    static telemetry_update_state_source s;
    return s;
}

// Accepts both separators: "C:\dir/app.exe" gives "app.exe", and a path ending in a separator
// gives an empty name. The result points into the caller's text and must not outlive it.
std::u16string_view trimmed_path_tail(std::u16string_view path) {
    const std::size_t sep = path.find_last_of(u"\\/");
    return sep == std::u16string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace

telemetry_update_state read_telemetry_update_state() {
    {
        // The source is copied under the lock and called after its release. A source may therefore
        // call set_telemetry_update_state_source without a deadlock, and replacing it meanwhile
        // does not disturb a call in progress.
        telemetry_update_state_source source;
        {
            std::lock_guard lock(source_mutex());
            source = source_slot();
        }
        if (source) return source();
    }
    const update_info info = get_update_info();
    telemetry_update_state state;
    state.restart_pending_for_upgrade = info.restart_pending_for_upgrade;
    state.reboot_for_repair = info.reboot_for_repair;
    state.repair_running = info.repair_running;
    state.phase = info.update_phase;
    return state;
}

telemetry_update_state_source set_telemetry_update_state_source(telemetry_update_state_source source) {
    std::lock_guard lock(source_mutex());
    return std::exchange(source_slot(), std::move(source));
}

namespace TelemetryHelper {

namespace {

struct error_states {
    telemetry_updating updating;
    telemetry_repairing repairing;
    telemetry_pending_reboot pending_reboot;
};

// Takes all three values from one reading, so they describe the same state. Any phase other than 0
// counts as updating.
error_states current_error_states() {
    const telemetry_update_state s = read_telemetry_update_state();
    return {s.phase != 0 ? telemetry_updating::updating : telemetry_updating::not_updating,
            s.repair_running ? telemetry_repairing::repairing : telemetry_repairing::not_repairing,
            pending_reboot_of(s)};
}

}  // namespace

telemetry_pending_reboot pending_reboot_of(const telemetry_update_state& state) {
    // The combined case must be tested first, or the single tests below would report only one of
    // the two reasons.
    if (state.reboot_for_repair && state.restart_pending_for_upgrade)
        return telemetry_pending_reboot::upgrade_and_repair;
    if (state.reboot_for_repair) return telemetry_pending_reboot::repair;
    if (state.restart_pending_for_upgrade) return telemetry_pending_reboot::upgrade;
    return telemetry_pending_reboot::not_pending;
}

bool send_kol_state_error(telemetry_component component, telemetry_reason reason, std::uint32_t error_code) {
    ITelemetry* t = get_telemetry();
    // Leaves before the update state is read, so no reading is made when there is nobody to report
    // to.
    if (!t) return false;
    const error_states s = current_error_states();
    return t->send_kol_state_error(component, reason, error_code, s.updating, s.repairing, s.pending_reboot);
}

bool send_kol_state_error_named(const char16_t* component, telemetry_reason reason,
                                std::uint32_t error_code) {
    ITelemetry* t = get_telemetry();
    if (!t) return false;
    const error_states s = current_error_states();
    return t->send_kol_state_error(component, reason, error_code, s.updating, s.repairing, s.pending_reboot);
}

bool send_kol_scan_error(telemetry_component component, telemetry_reason reason, std::uint32_t error_code) {
    ITelemetry* t = get_telemetry();
    if (!t) return false;
    const error_states s = current_error_states();
    return t->send_kol_scan_error(component, reason, error_code, s.updating, s.repairing, s.pending_reboot);
}

bool send_kol_detection(telemetry_component component, telemetry_item_type item_type, std::int32_t reputation,
                        const char16_t* malware_name) {
    ITelemetry* t = get_telemetry();
    return t && t->send_kol_detection(component, item_type, reputation, malware_name);
}

bool send_kol_scanned_items(telemetry_scan_type scan_type, std::uint32_t scanned, std::uint32_t detected,
                            std::uint32_t resolved, std::uint32_t duration_seconds) {
    // Checked before the component is looked up, so a bad duration is logged either way. Exactly
    // 86400 passes, 86401 does not.
    if (duration_seconds > 86400) {
        UTILS_LOG(4, u"Invalid scan duration detected in telemetry : (%u)", duration_seconds);
        return false;
    }
    ITelemetry* t = get_telemetry();
    return t && t->send_kol_scanned_items(scan_type, scanned, detected, resolved, duration_seconds);
}

bool send_kol_xrg_user_event(xrg_user_event user_event, const char16_t* sha256) {
    ITelemetry* t = get_telemetry();
    return t && t->send_kol_xrg_user_event(user_event, sha256);
}

bool send_kol_xrg_event_error(xrg_error_category category, xrg_error_operation operation,
                              std::uint32_t error_code) {
    ITelemetry* t = get_telemetry();
    return t && t->send_kol_xrg_event_error(category, operation, error_code);
}

std::uint32_t bytes_to_kb(std::uint64_t bytes) {
    // Capping first keeps the addition of 512 from overflowing and the result within 32 bits. 511
    // bytes give 0 KB, 512 give 1, 1536 give 2, and anything from the cap upward gives 4194304.
    const std::uint64_t capped = std::min<std::uint64_t>(bytes, 0xFFFFFFFFull);
    return static_cast<std::uint32_t>((capped + 512) / 1024);
}

bool send_kol_xrg_disk_space(xrg_disk_space_state state, std::uint64_t capacity_bytes,
                             std::uint64_t used_bytes, std::uint32_t file_count) {
    ITelemetry* t = get_telemetry();
    return t && t->send_kol_xrg_disk_space(state, bytes_to_kb(capacity_bytes), bytes_to_kb(used_bytes),
                                           file_count);
}

std::u16string file_name_part(std::u16string_view path) { return std::u16string(trimmed_path_tail(path)); }

std::u16string file_extension(std::u16string_view path) {
    const std::u16string_view name = trimmed_path_tail(path);
    // Both names would otherwise yield "." as their extension.
    if (name == u"." || name == u"..") return {};
    // Searches the name only, so a dot in a folder is ignored: "C:\v1.2\tool" gives an empty text.
    // The dot is kept, "a.tar.gz" gives ".gz", and ".profile" is returned whole.
    const std::size_t dot = name.rfind(u'.');
    return dot == std::u16string_view::npos ? std::u16string() : std::u16string(name.substr(dot));
}

bool send_kol_xrg_detection_details(xrg_math_model model, xrg_audible audible, const char16_t* sha256,
                                    const char16_t* process_image_path, const char16_t* target_file_path) {
    // A null path becomes an empty one, which the name check below refuses with a log line.
    const std::u16string_view image = process_image_path ? process_image_path : u"";
    const std::u16string name = file_name_part(image);
    if (name.empty() || name == u".") {
        UTILS_LOG(4, u"Invalid or missing filename detected in telemetry");
        return false;
    }
    std::u16string process_info = format_version_info(image);
    // The fallback applies only when the image yields no version text.
    if (process_info.empty()) process_info = format_file_name_info(image);
    const std::u16string extension = file_extension(target_file_path ? target_file_path : u"");
    ITelemetry* t = get_telemetry();
    return t &&
           t->send_kol_xrg_detection_details(model, audible, sha256, process_info.c_str(), extension.c_str());
}

std::u16string current_utc_time() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 01. The upper limit
    // on the year keeps it to four digits, and the text then takes 19 characters plus the
    // terminator.
    const int year = std::min(utc.tm_year + 1900, 9999);
    const int month = std::clamp(utc.tm_mon + 1, 1, 12);
    const int day = std::clamp(utc.tm_mday, 1, 31);
    const int hour = std::min(utc.tm_hour, 23);
    const int minute = std::min(utc.tm_min, 59);
    const int second = std::min(utc.tm_sec, 59);  // a leap second stays in its minute
    char text[24];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    // Widens each char to char16_t, which is exact because the text holds only ASCII digits and
    // punctuation.
    return std::u16string(text, text + std::strlen(text));
}

}  // namespace TelemetryHelper

}  // namespace halvo
