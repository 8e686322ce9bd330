// The telemetry's enumerated codes and the fixed English texts they go to the analytics
// server as. A value outside its table maps to an empty text (reputations: "Unexpected
// Reputation"), and the report is still recorded with it.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {

enum class telemetry_component : std::uint32_t {
    rozidizi = 0,
    livgard = 1,
    livgard_static = 2,
    repair_module = 3,
    rvn_scanner = 4,
    rvn_cache = 5,
    ztk_scanner = 6,
    riri_duda = 7,
    rvn_provider = 8,
    vyr_av_svc = 9,
    hexsentry = 10,
    bootstrap_forest = 11,
    trelvane = 12,
    qv_orq_cfg = 13,
};

enum class telemetry_reason : std::uint32_t {
    startup = 0,
    infection_repair = 1,
    shutdown = 2,
    trust_scan = 3,
    file_scan = 4,
    email_scan = 5,
    memory_scan = 6,
    get_reputation = 7,
    rootkit_scan = 8,
    disconnected = 9,
    update_pending = 10,
    process_query = 11,
    file_query = 12,
    enable = 13,
    disable = 14,
    rts_repair = 15,
    notification_event = 16,
};

enum class telemetry_item_type : std::uint32_t {
    unknown = 0,
    oas_item = 1,
    oas_email = 2,
    ods_item = 3,
    amsi_item = 4,
    amsi_memory_item = 5,
    amsi_email_item = 6,
    pyx_item = 7,
    file_write_item = 8,
    trv3_notification = 9,
};

// The item type of a scan request's source: 0 on-access, 1 on-demand, 2 script scan.
telemetry_item_type item_type_of_source(std::uint32_t source);

enum class telemetry_scan_type : std::uint32_t {
    unspecified = 0,
    custom = 1,
    right_click = 2,
    scheduled = 3,
    restart = 4,
    quick = 5,
    full = 6,
    plugin = 7,
};

enum class telemetry_user_scan_operation : std::uint32_t {
    start = 0,
    stop = 1,
    pause = 2,
    resume = 3,
    cancel = 4,
    finish = 5,
};

enum class telemetry_updating : std::uint32_t { not_updating = 0, updating = 1 };
enum class telemetry_repairing : std::uint32_t { not_repairing = 0, repairing = 1 };
enum class telemetry_pending_reboot : std::uint32_t {
    not_pending = 0,
    upgrade = 1,
    repair = 2,
    upgrade_and_repair = 3,
};

enum class xrg_user_event : std::uint32_t {
    user_gave_trust = 0,
    user_quarantined = 1,
    user_alert_timeout = 2
};
enum class xrg_error_category : std::uint32_t {
    event_handler = 0,
    alert_api = 1,
    disk_monitor = 2,
    stealth_io = 3,
    math_model = 4,
};
enum class xrg_error_operation : std::uint32_t {
    initialization = 0,
    display_alert = 1,
    disk_usage_check = 2
};
enum class xrg_disk_space_state : std::uint32_t {
    failed_to_backup = 0,
    skipping_backup = 1,
    silent_backup = 2,
    allowance_exceeded = 3,
    space_exceeded = 4,
    percentage_exceeded = 5,
};
enum class xrg_math_model : std::uint32_t { partial_least_squares = 0, bootstrap_forest = 1 };
enum class xrg_audible : std::uint32_t { loud = 0, silent = 1 };
enum class av_vendor_operation : std::uint32_t { download = 0, execute = 1 };

// Each returns a constant text, never null.
const char16_t* telemetry_name(telemetry_component v);
const char16_t* telemetry_name(telemetry_reason v);
const char16_t* telemetry_name(telemetry_item_type v);
const char16_t* telemetry_name(telemetry_scan_type v);
const char16_t* telemetry_name(telemetry_user_scan_operation v);
const char16_t* telemetry_name(telemetry_updating v);
const char16_t* telemetry_name(telemetry_repairing v);
const char16_t* telemetry_name(telemetry_pending_reboot v);
const char16_t* telemetry_name(xrg_user_event v);
const char16_t* telemetry_name(xrg_error_category v);
const char16_t* telemetry_name(xrg_error_operation v);
const char16_t* telemetry_name(xrg_disk_space_state v);
const char16_t* telemetry_name(xrg_math_model v);
const char16_t* telemetry_name(xrg_audible v);
const char16_t* telemetry_name(av_vendor_operation v);

// The reputation scale's names (0, 1, 15, 30, 50, 70, 85, 99, 100); anything else,
// negative values included, is "Unexpected Reputation".
const char16_t* telemetry_reputation_name(std::int32_t reputation);
// "99 - Known Trusted", "-1 - Unexpected Reputation".
std::u16string format_reputation(std::int32_t reputation);
// "0x" and eight upper-case hexadecimal digits.
std::u16string format_error_code(std::uint32_t code);
// The bucket of an AMSI buffer size: "16-bytes" ... "1-megabyte", "greater-than-1-megabyte".
const char16_t* amsi_size_bucket(std::uint64_t size);
// The 64-bit hash as an unsigned decimal number.
std::u16string format_hash(std::uint64_t hash);

}  // namespace halvo
