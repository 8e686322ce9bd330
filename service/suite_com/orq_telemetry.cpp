/*
 * Builds the family's analytics events and hands them to the transport. Each public sender turns
 * its arguments into an ordered list of name and value pairs and passes it to add_fields, which
 * fills the event, writes the trace line and checks consent before sending. The senders return
 * nothing and share no state, so a caller cannot tell whether an event left the machine.
 */
#include "service/suite_com/orq_telemetry.h"

#include <utility>
#include <vector>

#include "platform/core/registry_key.h"
#include "platform/messaging/analytics_transport.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/service_folders.h"

namespace halvo {
namespace orq_telemetry_cpp {

using dimensions = std::vector<std::pair<std::u16string, std::u16string>>;
// The events built here share this one category and are told apart by event name and
// "Event.Action".
constexpr const char16_t* kCategory = u"Orbelt_event";

// The list's order is the order in which the event gets its dimensions and the order in the trace,
// where each pair is written as "name:value; ".
void add_fields(const char16_t* event_name, const dimensions& fields) {
    Orvik::Analytics::v2::CEvent event(event_name);
    std::u16string trace;
    for (const auto& [name, value] : fields) {
        event.Add(name, value);
        trace += name + u":" + value + u"; ";
    }
    // Written before the consent check, so this line in the log does not prove that the event was
    // sent.
    KOL_LOG(3, u"Sent telemetry for '%s': '%s'", event_name, trace);
    if (shared::IsTelemetryEnabled()) event.Send();  // usage data only with the user's consent
}

// Decimal digits are plain ASCII, so widening them one by one is a valid conversion to UTF-16:
// 1234 becomes u"1234".
std::u16string decimal(std::uint32_t n) {
    auto s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

}  // namespace orq_telemetry_cpp

using namespace orq_telemetry_cpp;

const char16_t* to_string(rts_change_trigger trigger) {
    switch (trigger) {
        case rts_change_trigger::user_initiated: return u"user_initiated";
        case rts_change_trigger::suspension_timer_expired: return u"suspension_timer_expired";
        case rts_change_trigger::reenable_rts_after_reboot: return u"reenable_rts_after_reboot";
    }
    // Reached for a number outside the enum; the event then goes on with an empty "Trigger".
    return u"";
}

// Opening the key and reading the value can each fail, and both cases are logged and give an empty
// string. The senders do not check for that: the event is still built, with an empty
// "Orq.Version".
std::u16string GetOrqVersion() {
    Keelbase::CRegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute", KEY_QUERY_VALUE);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Unable to open the registry. Error: '%lu'.", static_cast<DWORD>(rc));
        return {};
    }
    std::u16string build;
    rc = key.QueryStringValue(u"build", build);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Unable to query for '%s' from the registry. Error: '%lu'.", u"build", static_cast<DWORD>(rc));
        // Returns a fresh empty string, so the result does not depend on what a failed query left
        // in `build`.
        return {};
    }
    return build;
}

// The trigger text is passed on unchanged, here and for the scan's end, so the two events can be
// matched only if the caller gives both the same text.
void send_telemetry_for_orq_scan_start(const std::u16string& trigger) {
    add_fields(u"orq_orbelt_scan_start", {{u"Event.Category", kCategory},
                                          {u"Event.Action", u"Scan Started"},
                                          {u"Orq.Version", GetOrqVersion()},
                                          {u"Trigger", trigger}});
}

// Cancelling changes only the action; the counts are sent either way. A completed scan of 500
// objects with 3 detected and 2 resolved gives "Scan Completed", scan.size 500, Event.Value 3 and
// scan.clean 2.
void send_telemetry_for_orq_scan_end(bool cancelled, const std::u16string& trigger, std::uint32_t scanned,
                                     std::uint32_t detected, std::uint32_t resolved) {
    add_fields(u"orq_orbelt_scan_end", {{u"Event.Category", kCategory},
                                        {u"Event.Action", cancelled ? u"Scan Cancelled" : u"Scan Completed"},
                                        {u"Feature", u"DETECTION"},
                                        {u"Orq.Version", GetOrqVersion()},
                                        {u"Trigger", trigger},
                                        {u"scan.size", decimal(scanned)},
                                        {u"Event.Value", decimal(detected)},
                                        {u"scan.clean", decimal(resolved)}});
}

// Takes no details of the detection: each call reports the fixed value "1", so the number of
// events is the number of calls.
void send_telemetry_for_orq_post_detection() {
    add_fields(u"orbelt_oas_post_detection_report", {{u"Event.Category", kCategory},
                                                     {u"Event.Action", u"Detection"},
                                                     {u"Orq.Version", GetOrqVersion()},
                                                     {u"Event.Value", u"1"},
                                                     {u"Hit.Result", u"1"}});
}

// Reports only the turning on: the action is fixed and the trigger tells what caused it.
void send_telemetry_for_orq_rts_change(rts_change_trigger trigger) {
    add_fields(u"orq_orbelt_RTS_change", {{u"Event.Category", kCategory},
                                          {u"Event.Action", u"RTS_ON"},
                                          {u"Trigger", to_string(trigger)},
                                          {u"Orq.Version", GetOrqVersion()},
                                          {u"Hit.Label.1", u""},
                                          {u"Hit.Label.2", u"0x00000000"}});
}

// Installed as the scan queue's detection sender in register_suite_servers.cpp, so its parameters
// must keep matching that hook's type. Unlike the other events it carries no "Orq.Version" and
// therefore reads no registry.
void send_telemetry_for_orq_detection(const std::u16string& malware_name, const std::u16string& scan_source,
                                      const std::u16string& scan_reaction, const std::u16string& file_extension) {
    KOL_LOG(1,
            u"Send orq_orbelt_detection. malware_name : '%s', scan_source : '%s', scan reaction : '%s', file "
            u"extension : '%s'",
            malware_name, scan_source, scan_reaction, file_extension);
    add_fields(u"orq_orbelt_detection", {{u"Event.Category", kCategory},
                                         {u"Event.Action", u"Detection"},
                                         {u"Event.Label", malware_name},
                                         {u"Hit.Label.1", scan_source},
                                         {u"Hit.Label.2", scan_reaction},
                                         {u"Hit.Label.3", file_extension},
                                         {u"Event.Value", u"1"}});
}

}  // namespace halvo
