/*
 * Turns reports from the service into text labels and figures and counts them in a live cache that
 * a sender thread works from. A cached report checks consent first, turns its codes into names,
 * logs the texts, and then hands those same texts to the cache method for its event. The
 * other-vendor report skips the cache and is sent on the calling thread. The constructor starts
 * the sender over the cache, and both Shutdown and the destructor stop it. Callers reach the
 * component by name through get_telemetry.
 */
#include "service/Utils/telemetry.h"

#include "service/Utils/service_folders.h"
#include "service/Utils/telemetry_events.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/utils_log.h"

namespace halvo {

namespace {

// Null has to be caught before a std::u16string is built from the pointer. An empty but non-null
// text is kept as it is and does not get the fallback.
std::u16string text_or(const char16_t* text, const char16_t* fallback) { return text ? text : fallback; }
std::u16string text_of(const char16_t* text) { return text ? text : u""; }

// The key texts of an error report, logged before they are counted.
struct error_texts {
    // Owns its strings, so they remain valid for the cache call that follows the logging.
    std::u16string component, reason, code, updating, repairing, reboot;
};

// Used by both error reports, so what is logged and what is counted come from the same strings.
// The unique_id goes into the log alone; the caller picks the matching cache method itself.
error_texts log_error_report(const char16_t* unique_id, std::u16string component, telemetry_reason reason,
                             std::uint32_t error_code, telemetry_updating updating,
                             telemetry_repairing repairing, telemetry_pending_reboot pending_reboot) {
    // The initializers follow the member order of error_texts. All six are strings, so a swapped
    // pair would still compile and put a text under the wrong label.
    error_texts t{std::move(component),     telemetry_name(reason),    format_error_code(error_code),
                  telemetry_name(updating), telemetry_name(repairing), telemetry_name(pending_reboot)};
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', component : '%s', operation : '%s', error_code : '%s', "
              u"update_state : '%s', repair_state : '%s', reboot_state : '%s'",
              unique_id, t.component, t.reason, t.code, t.updating, t.repairing, t.reboot);
    return t;
}

// The registration lives beside get_telemetry, so every program that looks the
// component up also links it in.
const RegisterSingletonClass<Telemetry> registration{kTelemetryComponentName};

}  // namespace

Telemetry::Telemetry(const telemetry_timing& timing) : sender_(timing) {
    // The sender gets the address of cache_, which is declared before sender_ and is therefore
    // built earlier and destroyed later.
    sender_.start(&cache_);
    // Widened with their sign: a negative setting is refused as a huge bound.
    const std::int32_t kol = read_telemetry_setting(u"telemetry_cache_size_limit", 100);
    const std::int32_t xrg = read_telemetry_setting(u"telemetry_hexward_cache_size_limit", 15);
    // A setting of -1 becomes 18446744073709551615 here; a cast through an unsigned 32-bit type
    // would give 4294967295 instead. The returned bool is dropped, so a refused limit does not
    // stop construction.
    cache_.set_kol_cache_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(kol)));
    cache_.set_xrg_cache_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(xrg)));
}

// Shutdown may have run already, so stop has to accept a second call. Here it runs while cache_ is
// still alive.
Telemetry::~Telemetry() { sender_.stop(); }

// The constructor has already started the sender and applied the limits, so the manager is not
// needed.
bool Telemetry::Initialize(ManagerRef) { return true; }

// The send methods test consent, not whether the sender runs, so a report made after this can
// still reach the cache.
void Telemetry::Shutdown() { sender_.stop(); }

// Asked of the sender and not of the cache, because a flush includes a send pass.
std::uint64_t Telemetry::flush_cache() { return sender_.flush_cache(); }
bool Telemetry::set_kol_cache_size(std::uint64_t limit) { return cache_.set_kol_cache_size(limit); }
bool Telemetry::set_xrg_cache_size(std::uint64_t limit) { return cache_.set_xrg_cache_size(limit); }

// The event id is written only to the log: the choice of cache method tells the cache which event
// it is. The log literal and the method called must therefore be kept in step by hand, here and in
// the reports below.
bool Telemetry::send_kol_state(telemetry_component component, telemetry_reason reason) {
    if (!consented()) return false;
    const std::u16string c = telemetry_name(component), r = telemetry_name(reason);
    UTILS_LOG(3, u"Telemetry caching - unique_id : '%s', component : '%s', operation : '%s'", u"kol_state", c,
              r);
    return cache_.cache_kol_state(c, r);
}

// Takes the component as free text, for callers that have no telemetry_component value for it. The
// enum overload ends up here too, so both forms are logged and counted alike.
bool Telemetry::send_kol_state_error(const char16_t* component, telemetry_reason reason,
                                     std::uint32_t error_code, telemetry_updating updating,
                                     telemetry_repairing repairing, telemetry_pending_reboot pending_reboot) {
    if (!consented()) return false;
    const error_texts t = log_error_report(u"kol_state_error", text_or(component, u"unspecified"), reason,
                                           error_code, updating, repairing, pending_reboot);
    return cache_.cache_kol_state_error(t.component, t.reason, t.code, t.updating, t.repairing, t.reboot);
}

// The name is passed as a text pointer, which selects the overload above and not this one again.
// Consent is checked there, so it needs no check here.
bool Telemetry::send_kol_state_error(telemetry_component component, telemetry_reason reason,
                                     std::uint32_t error_code, telemetry_updating updating,
                                     telemetry_repairing repairing, telemetry_pending_reboot pending_reboot) {
    return send_kol_state_error(telemetry_name(component), reason, error_code, updating, repairing,
                                pending_reboot);
}

bool Telemetry::send_kol_scan(telemetry_component component, telemetry_reason reason) {
    if (!consented()) return false;
    const std::u16string c = telemetry_name(component), r = telemetry_name(reason);
    UTILS_LOG(3, u"Telemetry caching - unique_id : '%s', component : '%s', operation : '%s'", u"kol_scan", c,
              r);
    return cache_.cache_kol_scan(c, r);
}

// The component comes from the enum, so unlike the state error it needs no fallback text for null.
bool Telemetry::send_kol_scan_error(telemetry_component component, telemetry_reason reason,
                                    std::uint32_t error_code, telemetry_updating updating,
                                    telemetry_repairing repairing, telemetry_pending_reboot pending_reboot) {
    if (!consented()) return false;
    const error_texts t = log_error_report(u"kol_scan_error", telemetry_name(component), reason, error_code,
                                           updating, repairing, pending_reboot);
    return cache_.cache_kol_scan_error(t.component, t.reason, t.code, t.updating, t.repairing, t.reboot);
}

// The reputation number is turned into text before logging, so the log and the cache see the same
// form. A null malware name gets a readable placeholder, while an empty one stays empty.
bool Telemetry::send_kol_detection(telemetry_component component, telemetry_item_type item_type,
                                   std::int32_t reputation, const char16_t* malware_name) {
    if (!consented()) return false;
    const std::u16string c = telemetry_name(component), t = telemetry_name(item_type),
                         r = format_reputation(reputation),
                         m = text_or(malware_name, u"unknown malware name");
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', component : '%s', item_type : '%s', reputation : '%s', "
              u"malware_name : '%s'",
              u"kol_detection", c, t, r, m);
    return cache_.cache_kol_detection(c, t, r, m);
}

bool Telemetry::send_kol_user_scan(telemetry_scan_type scan_type, telemetry_user_scan_operation operation) {
    if (!consented()) return false;
    const std::u16string s = telemetry_name(scan_type), o = telemetry_name(operation);
    UTILS_LOG(3, u"Telemetry caching - unique_id : '%s', scan_type : '%s', operation : '%s'",
              u"kol_user_scan", s, o);
    return cache_.cache_kol_user_scan(s, o);
}

// Only the scan type becomes text; the three counts and the duration in seconds reach the cache as
// numbers, unlike error codes, which are formatted as text first.
bool Telemetry::send_kol_scanned_items(telemetry_scan_type scan_type, std::uint32_t scanned,
                                       std::uint32_t detected, std::uint32_t resolved,
                                       std::uint32_t duration_seconds) {
    if (!consented()) return false;
    const std::u16string s = telemetry_name(scan_type);
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', scan_type : '%s', scanned : '%u', detected : '%u', "
              u"resolved : '%u', duration : '%u'",
              u"kol_scanned_items", s, scanned, detected, resolved, duration_seconds);
    return cache_.cache_kol_scanned_items(s, scanned, detected, resolved, duration_seconds);
}

// The issue id and both data texts may be null and then count as empty, so a diagnostic with no
// extra data is still recorded.
bool Telemetry::send_kol_diagnostic(const char16_t* issue_id, telemetry_component component,
                                    telemetry_reason reason, const char16_t* data1, const char16_t* data2,
                                    std::uint32_t error_code) {
    if (!consented()) return false;
    const std::u16string i = text_of(issue_id), c = telemetry_name(component), r = telemetry_name(reason),
                         d1 = text_of(data1), d2 = text_of(data2), e = format_error_code(error_code);
    // Issue "disk" is logged as "kol_diagnostic_disk", while the cache gets the bare "disk"; the
    // prefix built here serves the log alone.
    const std::u16string logged_id = u"kol_diagnostic_" + i;
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', component : '%s', operation : '%s', data1 : '%s', "
              u"data2 : '%s', error_code : '%s'",
              logged_id, c, r, d1, d2, e);
    return cache_.cache_kol_diagnostic(i, c, r, d1, d2, e);
}

// A null sha256 does not refuse the report; the event is passed on with an empty text in its
// place.
bool Telemetry::send_kol_xrg_user_event(xrg_user_event user_event, const char16_t* sha256) {
    if (!consented()) return false;
    const std::u16string u = telemetry_name(user_event), s = text_of(sha256);
    UTILS_LOG(3, u"Telemetry caching - unique_id : '%s', user_event : '%s', sha256 : '%s'",
              u"kol_xrg_user_event", u, s);
    return cache_.cache_kol_xrg_user_event(u, s);
}

bool Telemetry::send_kol_xrg_event_error(xrg_error_category category, xrg_error_operation operation,
                                         std::uint32_t error_code) {
    if (!consented()) return false;
    const std::u16string c = telemetry_name(category), o = telemetry_name(operation),
                         e = format_error_code(error_code);
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', error_category : '%s', error_operation : '%s', "
              u"error_code : '%s'",
              u"kol_xrg_event_error", c, o, e);
    return cache_.cache_kol_xrg_event_error(c, o, e);
}

// Capacity and used space are both in kilobytes and stay numbers next to the file count; the state
// is the one text label.
bool Telemetry::send_kol_xrg_disk_space(xrg_disk_space_state state, std::uint32_t capacity_kb,
                                        std::uint32_t used_kb, std::uint32_t file_count) {
    if (!consented()) return false;
    const std::u16string s = telemetry_name(state);
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', disk_space_state : '%s', capacity_kb : '%u', "
              u"used_space_kb : '%u', file_count : '%u'",
              u"kol_xrg_disk_space", s, capacity_kb, used_kb, file_count);
    return cache_.cache_kol_xrg_disk_space(s, capacity_kb, used_kb, file_count);
}

// The three pointer texts are optional: null becomes empty, and the model and audible names are
// still recorded.
bool Telemetry::send_kol_xrg_detection_details(xrg_math_model model, xrg_audible audible,
                                               const char16_t* sha256, const char16_t* process_info,
                                               const char16_t* target_extension) {
    if (!consented()) return false;
    const std::u16string m = telemetry_name(model), a = telemetry_name(audible), s = text_of(sha256),
                         p = text_of(process_info), x = text_of(target_extension);
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', model : '%s', audible : '%s', sha256 : '%s', "
              u"process_info : '%s', target_extension : '%s'",
              u"kol_xrg_detection_details", m, a, s, p, x);
    return cache_.cache_kol_xrg_detection_details(m, a, s, p, x);
}

// The exact buffer size is replaced by its bucket text before logging, so neither the log nor the
// cache receives the raw number. A null malware name becomes empty here, without the placeholder
// that send_kol_detection uses.
bool Telemetry::send_kol_amsi_memory_detection_details(const char16_t* calling_application,
                                                       const char16_t* calling_process,
                                                       const char16_t* parent_process,
                                                       const char16_t* malware_name,
                                                       std::uint64_t buffer_size, std::uint64_t hash) {
    if (!consented()) return false;
    const std::u16string app = text_of(calling_application), proc = text_of(calling_process),
                         parent = text_of(parent_process), m = text_of(malware_name),
                         bucket = amsi_size_bucket(buffer_size), h = format_hash(hash);
    UTILS_LOG(3,
              u"Telemetry caching - unique_id : '%s', calling_application : '%s', calling_process : '%s', "
              u"parent_process : '%s', malware_name : '%s', buffer_size : '%s', hash : '%s'",
              u"kol_amsi_memory_detection_details", app, proc, parent, m, bucket, h);
    return cache_.cache_kol_amsi_memory_detection_details(app, proc, parent, m, bucket, h);
}

bool Telemetry::send_kol_av_vendor(const char16_t* vendor_name, const char16_t* vendor_url,
                                   const char16_t* sha256, av_vendor_operation operation) {
    // True even without consent, unlike the cached reports, so the result does not tell a caller
    // whether anything was sent.
    if (!consented()) return true;
    // The order matches the placeholders of the log line below and is the order in which the event
    // receives its labels; keep all three in step.
    const std::u16string labels[] = {text_of(vendor_name), text_of(vendor_url), text_of(sha256),
                                     telemetry_name(operation)};
    UTILS_LOG(3,
              u"Telemetry sent without caching - unique_id : '%s', vendor_name : '%s', vendor_url : '%s', "
              u"sha256 : '%s', operation : '%s'",
              u"kol_av_vendor", labels[0], labels[1], labels[2], labels[3]);
    // With no cache entry to add up repeats, each call sends its own event with a figure of 1.
    const std::uint32_t one[] = {1};
    send_telemetry_event({u"kol_av_vendor", u"kol", u"AV Vendor Detected"}, labels, one);
    return true;
}

namespace TelemetryHelper {

// Looks up the same name constant that the registration above uses and asks for the interface, so
// callers need not know the Telemetry class.
ITelemetry* get_telemetry() { return get_typed_singleton_component<ITelemetry>(kTelemetryComponentName); }

}  // namespace TelemetryHelper

}  // namespace halvo
