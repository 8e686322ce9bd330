/*
 * Turns telemetry codes and numbers into the fixed UTF-16 texts of the reports. For an enumerated
 * code, overload resolution on the enum type picks a telemetry_name function, which passes its own
 * table to lookup; the code's numeric value is the index, so table order and enumerator values
 * must agree. Reputations and buffer sizes are sparse or ranged and go through a switch and a
 * threshold list instead. The format functions print a number into a local buffer and widen it
 * with ascii. Nothing here keeps changing state, so calls may come from several threads at once.
 */
#include "service/Utils/telemetry_names.h"

#include <array>
#include <cstdio>

namespace halvo {

namespace {

// N is deduced from the table, so the bound check follows the array's declared size. The table's
// size must still match its initialisers: with one text too few the array compiles, its last
// element is a null pointer, and lookup would return that null instead of a text.
template <std::size_t N, class E>
const char16_t* lookup(const std::array<const char16_t*, N>& table, E value) {
    // The value is unsigned from here on, so one comparison covers the whole range. With the 14
    // components, 13 gives "QvOrqCfg" and 14 gives the empty text.
    auto i = static_cast<std::uint32_t>(value);
    return i < N ? table[i] : u"";
}

// The position is the enumerator's value: telemetry_component::ztk_scanner is 6 and finds the
// seventh text. Inserting a text in the middle would shift the names of all later codes, so new
// ones go at the end together with their enumerator.
constexpr std::array<const char16_t*, 14> kComponents = {
    u"RoZidizi",  u"Livgard",          u"Livgard Static", u"RepairModule", u"Rvn Scanner",
    u"Rvn Cache", u"Ztk Scanner",      u"RIRiduda",       u"RvnProvider",  u"VyrAvSvc",
    u"hexsentry", u"bootstrap_forest", u"Trelvane",       u"QvOrqCfg"};

// The misspellings are the texts the analytics server has always received.
constexpr std::array<const char16_t*, 17> kReasons = {
    u"Startup",       u"Infection Repair", u"Shutdown",     u"TrustScan",   u"FileScan",
    u"EmailScan",     u"MemoryScan",       u"GetReputaion", u"RootkitScan", u"Disconnected",
    u"UpdatePending", u"Process Query",    u"File Query",   u"Enable",      u"Disable",
    u"RTS Repair",    u"Notifcation Event"};

// Code 0 has a text of its own here, so an unknown item reads "Unknown Item", while a number past
// the table, such as 10, reads as empty.
constexpr std::array<const char16_t*, 10> kItemTypes = {
    u"Unknown Item",     u"OAS Item",        u"OAS Email", u"ODS Item",       u"AMSI Item",
    u"AMSI-Memory Item", u"AMSI-Email Item", u"Pyx Item",  u"FileWrite Item", u"TRv3 Notification"};

constexpr std::array<const char16_t*, 8> kScanTypes = {
    u"Unspecified",  u"Custom Scan", u"Right Click Scan", u"Scheduled Scan",
    u"Restart Scan", u"Quick Scan",  u"Full Scan",        u"Plugin Scan"};

constexpr std::array<const char16_t*, 6> kUserScanOps = {u"Start",  u"Stop",   u"Pause",
                                                         u"Resume", u"Cancel", u"Finish"};

constexpr std::array<const char16_t*, 2> kUpdating = {u"Not Updating", u"Updating"};
constexpr std::array<const char16_t*, 2> kRepairing = {u"Not Repairing", u"Repairing"};
// The codes combine like bits: upgrade is 1, repair is 2, and both together give 3, "Upgrade and
// Repair".
constexpr std::array<const char16_t*, 4> kPendingReboot = {u"Not Pending", u"Upgrade", u"Repair",
                                                           u"Upgrade and Repair"};

constexpr std::array<const char16_t*, 3> kXrgUserEvents = {u"User Gave Trust", u"User Quarantined",
                                                           u"User Alert Timeout"};
constexpr std::array<const char16_t*, 5> kXrgErrorCategories = {
    u"Event Handler", u"Alert API", u"Disk Monitor", u"Stealth IO", u"Math Model"};
constexpr std::array<const char16_t*, 3> kXrgErrorOperations = {u"Initialization", u"Display Alert",
                                                                u"Disk Usage Check"};
constexpr std::array<const char16_t*, 6> kXrgDiskStates = {u"Failed To Backup", u"Skipping Backup",
                                                           u"Silent Backup",    u"Allowance Exceeded",
                                                           u"Space Exceeded",   u"Percentage Exceeded"};
constexpr std::array<const char16_t*, 2> kXrgModels = {u"Partial Least Squares", u"Bootstrap Forest"};
constexpr std::array<const char16_t*, 2> kXrgAudible = {u"Loud", u"Silent"};
constexpr std::array<const char16_t*, 2> kVendorOps = {u"Download", u"Execute"};

// Widens char by char without any decoding, which is right for ASCII only. The callers pass
// snprintf output made of digits, signs and hexadecimal letters.
std::u16string ascii(const char* text) {
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

// Scoped enums do not convert to one another or from integers, so a code cannot reach another
// enum's table by accident. A raw number has to be cast to its enum first.
const char16_t* telemetry_name(telemetry_component v) { return lookup(kComponents, v); }
const char16_t* telemetry_name(telemetry_reason v) { return lookup(kReasons, v); }
const char16_t* telemetry_name(telemetry_item_type v) { return lookup(kItemTypes, v); }

// Sources are numbered differently from item types, so a cast would not do: source 1 is ods_item,
// whose value is 3, whereas item type 1 is oas_item.
telemetry_item_type item_type_of_source(std::uint32_t source) {
    switch (source) {
        case 0: return telemetry_item_type::oas_item;
        case 1: return telemetry_item_type::ods_item;
        case 2: return telemetry_item_type::amsi_item;
        default: return telemetry_item_type::unknown;
    }
}
const char16_t* telemetry_name(telemetry_scan_type v) { return lookup(kScanTypes, v); }
const char16_t* telemetry_name(telemetry_user_scan_operation v) { return lookup(kUserScanOps, v); }
const char16_t* telemetry_name(telemetry_updating v) { return lookup(kUpdating, v); }
const char16_t* telemetry_name(telemetry_repairing v) { return lookup(kRepairing, v); }
const char16_t* telemetry_name(telemetry_pending_reboot v) { return lookup(kPendingReboot, v); }
const char16_t* telemetry_name(xrg_user_event v) { return lookup(kXrgUserEvents, v); }
const char16_t* telemetry_name(xrg_error_category v) { return lookup(kXrgErrorCategories, v); }
const char16_t* telemetry_name(xrg_error_operation v) { return lookup(kXrgErrorOperations, v); }
const char16_t* telemetry_name(xrg_disk_space_state v) { return lookup(kXrgDiskStates, v); }
const char16_t* telemetry_name(xrg_math_model v) { return lookup(kXrgModels, v); }
const char16_t* telemetry_name(xrg_audible v) { return lookup(kXrgAudible, v); }
const char16_t* telemetry_name(av_vendor_operation v) { return lookup(kVendorOps, v); }

// Matches exact points of the scale, not ranges: 99 is "Known Trusted", but 98 falls to the
// default.
const char16_t* telemetry_reputation_name(std::int32_t reputation) {
    switch (reputation) {
        case 0:
            return u"Not Set";
        case 1:
            return u"Known Malicious";
        case 15:
            return u"Most Likely Malicious";
        case 30:
            return u"Might Be Malicious";
        case 50:
            return u"Unknown";
        case 70:
            return u"Might Be Trusted";
        case 85:
            return u"Most Likely Trusted";
        case 99:
            return u"Known Trusted";
        case 100:
            return u"Known Trusted Updater";
        default:
            return u"Unexpected Reputation";
    }
}

std::u16string format_reputation(std::int32_t reputation) {
    // The longest 32-bit value, -2147483648, takes 11 characters and the terminating NUL, so 16
    // are enough.
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(reputation));
    return ascii(number) + u" - " + telemetry_reputation_name(reputation);
}

std::u16string format_error_code(std::uint32_t code) {
    char text[16];
    // Zero padding keeps the width constant: 5 becomes "0x00000005".
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return ascii(text);
}

const char16_t* amsi_size_bucket(std::uint64_t size) {
    struct Row {
        std::uint64_t below;
        const char16_t* name;
    };
    // Rows must stay in ascending order because the first bound above the size wins. Each bound is
    // exclusive: 15 bytes, and also 0, give "16-bytes", while 16 bytes already give "64-bytes".
    static constexpr Row kRows[] = {{16, u"16-bytes"},          {64, u"64-bytes"},
                                    {128, u"128-bytes"},        {1024, u"1-kilobyte"},
                                    {4096, u"4-kilobytes"},     {16384, u"16-kilobytes"},
                                    {131072, u"128-kilobytes"}, {1048576, u"1-megabyte"}};
    for (const Row& r : kRows)
        if (size < r.below) return r.name;
    // Reached from exactly 1048576 bytes upwards, since the last bound is exclusive too.
    return u"greater-than-1-megabyte";
}

std::u16string format_hash(std::uint64_t hash) {
    // The largest 64-bit value has 20 decimal digits, which fit with the NUL.
    char text[24];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(hash));
    return ascii(text);
}

}  // namespace halvo
