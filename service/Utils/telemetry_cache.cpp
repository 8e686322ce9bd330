/*
 * Counts telemetry reports in memory and later turns the counters into analytics events. The
 * cache_ methods join their texts into a key and, mostly through count_key, either add to an
 * existing counter or claim a place in their group, kol or xrg, while its limit allows. One mutex
 * guards both limits and all the maps; the helpers ending in _locked expect it to be held already.
 * send_kol_telemetry reads the maps and hands their contents to send_telemetry_event without
 * changing them, so the counters stay until clear() or a move out of the cache.
 */
#include "service/Utils/telemetry_cache.h"

#include <utility>

#include "service/Utils/telemetry_events.h"
#include "service/Utils/utils_log.h"

namespace halvo {

namespace {

constexpr const char16_t* kCategory = u"kol";

// Names only the kind of report that was refused; the key's texts are not logged.
void log_discard(const char16_t* unique_id) {
    UTILS_LOG(3, u"Telemetry cache full, counter '%s' discarded", unique_id);
}

// Turns each counter into one event: the key's texts become the labels in their stored order and
// the count is the only number. The map sorts keys text by text, so events leave in that order and
// not in the order of the reports. The header only points at unique_id and action, so both must
// outlive the loop; send_kol_telemetry passes literals.
void send_counters(const std::map<telemetry_key, std::uint32_t>& map, const char16_t* unique_id,
                   const char16_t* action) {
    const telemetry_event_header header{unique_id, kCategory, action};
    for (const auto& [key, count] : map) {
        const std::uint32_t numbers[] = {count};
        send_telemetry_event(header, key, numbers);
    }
}

}  // namespace

telemetry_cache& telemetry_cache::operator=(telemetry_cache&& source) {
    // Without this check a self-assignment would lock the same std::mutex twice, which is
    // undefined behaviour.
    if (this == &source) return *this;
    // scoped_lock takes both mutexes with deadlock avoidance, so two threads assigning two caches
    // to each other cannot each hold one and wait for the other.
    std::scoped_lock lock(mutex_, source.mutex_);
    kol_limit_ = source.kol_limit_;
    xrg_limit_ = source.xrg_limit_;
    // Counters this object already holds are replaced, not added to, so a target should be sent or
    // empty before it is assigned to.
    state_ = std::move(source.state_);
    state_error_ = std::move(source.state_error_);
    scan_ = std::move(source.scan_);
    scan_error_ = std::move(source.scan_error_);
    detection_ = std::move(source.detection_);
    user_scan_ = std::move(source.user_scan_);
    scanned_items_ = std::move(source.scanned_items_);
    diagnostic_ = std::move(source.diagnostic_);
    xrg_user_event_ = std::move(source.xrg_user_event_);
    xrg_event_error_ = std::move(source.xrg_event_error_);
    xrg_disk_space_ = std::move(source.xrg_disk_space_);
    xrg_detection_details_ = std::move(source.xrg_detection_details_);
    amsi_memory_detection_ = std::move(source.amsi_memory_detection_);
    // A moved-from map is valid but unspecified: make "empty" a promise.
    source.clear_locked();
    return *this;
}

// Counts distinct keys, so one reported a thousand times takes one place. Each map filled under
// group::kol has to be in this sum; one left out would grow without regard to the limit.
std::size_t telemetry_cache::kol_count_locked() const {
    return state_.size() + state_error_.size() + scan_.size() + scan_error_.size() + detection_.size() +
           user_scan_.size() + scanned_items_.size() + diagnostic_.size() + amsi_memory_detection_.size();
}

std::size_t telemetry_cache::xrg_count_locked() const {
    std::size_t n = xrg_user_event_.size() + xrg_event_error_.size() + xrg_detection_details_.size();
    // Here the reports count and not the states: one state with three reports takes three places.
    for (const auto& [state, reports] : xrg_disk_space_) n += reports.size();
    return n;
}

bool telemetry_cache::has_room_locked(group g) const {
    // The comparison is strict: with a limit of 10 the tenth key still fits and the eleventh does
    // not. If the limit was lowered to or beneath the present count, nothing new fits until places
    // are freed.
    return g == group::kol ? kol_count_locked() < kol_limit_ : xrg_count_locked() < xrg_limit_;
}

// Shared path of the plain counters. It takes the mutex itself, so a caller must not hold it. The
// key comes by value so that it can be moved into the map; unique_id serves only the discard log,
// and send_kol_telemetry names the event's id again.
bool telemetry_cache::count_key(counters& map, telemetry_key key, group g, const char16_t* unique_id) {
    std::lock_guard lock(mutex_);
    // The lookup comes before the room check so that a known key keeps counting in a full group.
    // With a limit of 10 and ten keys stored, a repeat of one of them returns true, while an
    // eleventh distinct key is discarded.
    if (auto it = map.find(key); it != map.end()) {
        ++it->second;
        return true;
    }
    if (has_room_locked(g)) {
        map.emplace(std::move(key), 1u);
        return true;
    }
    log_discard(unique_id);
    return false;
}

bool telemetry_cache::cache_kol_state(const std::u16string& component, const std::u16string& reason) {
    return count_key(state_, {component, reason}, group::kol, u"kol_state");
}

bool telemetry_cache::cache_kol_state_error(const std::u16string& component, const std::u16string& reason,
                                            const std::u16string& error_code, const std::u16string& updating,
                                            const std::u16string& repairing,
                                            const std::u16string& pending_reboot) {
    // The order of the texts decides their label names when sent: component goes out as
    // Event.Label, reason as Hit.Label.1, and so on up to pending_reboot as Hit.Label.5. Six texts
    // use up all the label names, so a seventh would be dropped from the event.
    return count_key(state_error_, {component, reason, error_code, updating, repairing, pending_reboot},
                     group::kol, u"kol_state_error");
}

bool telemetry_cache::cache_kol_scan(const std::u16string& component, const std::u16string& reason) {
    // Kept in a map apart from state_, so a scan report with the same two texts as a state report
    // takes a place of its own.
    return count_key(scan_, {component, reason}, group::kol, u"kol_scan");
}

bool telemetry_cache::cache_kol_scan_error(const std::u16string& component, const std::u16string& reason,
                                           const std::u16string& error_code, const std::u16string& updating,
                                           const std::u16string& repairing,
                                           const std::u16string& pending_reboot) {
    return count_key(scan_error_, {component, reason, error_code, updating, repairing, pending_reboot},
                     group::kol, u"kol_scan_error");
}

bool telemetry_cache::cache_kol_detection(const std::u16string& component, const std::u16string& item_type,
                                          const std::u16string& reputation,
                                          const std::u16string& malware_name) {
    return count_key(detection_, {component, item_type, reputation, malware_name}, group::kol,
                     u"kol_detection");
}

bool telemetry_cache::cache_kol_user_scan(const std::u16string& scan_type, const std::u16string& operation) {
    return count_key(user_scan_, {scan_type, operation}, group::kol, u"kol_user_scan");
}

bool telemetry_cache::cache_kol_scanned_items(const std::u16string& scan_type, std::uint32_t scanned,
                                              std::uint32_t detected, std::uint32_t resolved,
                                              std::uint32_t duration) {
    std::lock_guard lock(mutex_);
    // The key is the scan type alone; the four numbers are summed under it and do not make new
    // keys.
    telemetry_key key{scan_type};
    auto it = scanned_items_.find(key);
    if (it == scanned_items_.end()) {
        // Only a scan type not seen yet needs room; a known one is added to even when the group is
        // full.
        if (!has_room_locked(group::kol)) {
            log_discard(u"kol_scanned_items");
            return false;
        }
        it = scanned_items_.emplace(std::move(key), telemetry_scanned_totals{}).first;
    }
    // The sums wrap as 32-bit numbers, as they are sent.
    telemetry_scanned_totals& t = it->second;
    t.scanned += scanned;
    t.detected += detected;
    t.resolved += resolved;
    t.duration += duration;
    // Lets a reader of the event work out averages: reports of 100 and 50 scanned items leave
    // scanned at 150 and reports at 2.
    t.reports += 1;
    return true;
}

bool telemetry_cache::cache_kol_diagnostic(const std::u16string& issue_id, const std::u16string& component,
                                           const std::u16string& reason, const std::u16string& data1,
                                           const std::u16string& data2, const std::u16string& error_code) {
    return count_key(diagnostic_, {issue_id, component, reason, data1, data2, error_code}, group::kol,
                     u"kol_diagnostic_");
}

bool telemetry_cache::cache_kol_xrg_user_event(const std::u16string& user_event,
                                               const std::u16string& sha256) {
    return count_key(xrg_user_event_, {user_event, sha256}, group::xrg, u"kol_xrg_user_event");
}

bool telemetry_cache::cache_kol_xrg_event_error(const std::u16string& category,
                                                const std::u16string& operation,
                                                const std::u16string& error_code) {
    return count_key(xrg_event_error_, {category, operation, error_code}, group::xrg, u"kol_xrg_event_error");
}

bool telemetry_cache::cache_kol_xrg_disk_space(const std::u16string& state, std::uint32_t capacity_kb,
                                               std::uint32_t used_kb, std::uint32_t file_count) {
    std::lock_guard lock(mutex_);
    // Every report takes a place, also one whose state is already there.
    if (!has_room_locked(group::xrg)) {
        log_discard(u"kol_xrg_disk_space");
        return false;
    }
    // The subscript creates the list for a new state, which is why the room check comes first: a
    // refused report leaves no empty entry behind. Numbers are kept per report and in arrival
    // order, not summed as scanned items are.
    xrg_disk_space_[telemetry_key{state}].push_back({capacity_kb, used_kb, file_count});
    return true;
}

bool telemetry_cache::cache_kol_xrg_detection_details(const std::u16string& model,
                                                      const std::u16string& audible,
                                                      const std::u16string& sha256,
                                                      const std::u16string& process_info,
                                                      const std::u16string& target_extension) {
    return count_key(xrg_detection_details_, {model, audible, sha256, process_info, target_extension},
                     group::xrg, u"kol_xrg_detection_details");
}

bool telemetry_cache::cache_kol_amsi_memory_detection_details(const std::u16string& calling_application,
                                                              const std::u16string& calling_process,
                                                              const std::u16string& parent_process,
                                                              const std::u16string& malware_name,
                                                              const std::u16string& size_bucket,
                                                              const std::u16string& hash) {
    // Counts against the kol limit, in step with kol_count_locked, which adds this map. The group
    // passed here and the sum that includes the map must always match.
    return count_key(amsi_memory_detection_,
                     {calling_application, calling_process, parent_process, malware_name, size_bucket, hash},
                     group::kol, u"kol_amsi_memory_detection_details");
}

bool telemetry_cache::set_limit(group g, std::uint64_t limit) {
    const bool kol = g == group::kol;
    std::lock_guard lock(mutex_);
    // A reference to the chosen member, so the assignment below changes the limit itself; it is
    // valid to use only under the lock taken above.
    std::uint64_t& bound = kol ? kol_limit_ : xrg_limit_;
    // Both ends are accepted: for kol 10 and 1000 pass, 9 and 1001 do not.
    const bool accepted = kol ? limit >= 10 && limit <= 1000 : limit >= 5 && limit <= 500;
    if (accepted)
        bound = limit;
    else
        UTILS_LOG(4, u"Telemetry %s cache size limit out of bounds. Requested cache size %zu",
                  kol ? u"kol" : u"xrg", static_cast<std::size_t>(limit));
    // Logged in both cases and after the decision, so it shows the limit in force: a refused 2000
    // on a fresh cache logs 100 for kol.
    UTILS_LOG(3, u"Using %s cache size of : %zu", kol ? u"kol" : u"xrg", static_cast<std::size_t>(bound));
    return accepted;
}

bool telemetry_cache::set_kol_cache_size(std::uint64_t limit) { return set_limit(group::kol, limit); }
bool telemetry_cache::set_xrg_cache_size(std::uint64_t limit) { return set_limit(group::xrg, limit); }

std::uint64_t telemetry_cache::kol_limit() const {
    std::lock_guard lock(mutex_);
    return kol_limit_;
}

std::uint64_t telemetry_cache::xrg_limit() const {
    std::lock_guard lock(mutex_);
    return xrg_limit_;
}

std::size_t telemetry_cache::count() const {
    std::lock_guard lock(mutex_);
    // Both sums are taken under one lock, so they describe the same moment. Calling xrg_count()
    // here instead would lock the mutex a second time.
    return kol_count_locked() + xrg_count_locked();
}

std::size_t telemetry_cache::xrg_count() const {
    std::lock_guard lock(mutex_);
    return xrg_count_locked();
}

void telemetry_cache::clear() {
    std::lock_guard lock(mutex_);
    clear_locked();
}

// Has to name every map of the class: one left out would keep its keys after clear() and in the
// source of a move assignment.
void telemetry_cache::clear_locked() {
    state_.clear();
    state_error_.clear();
    scan_.clear();
    scan_error_.clear();
    detection_.clear();
    user_scan_.clear();
    scanned_items_.clear();
    diagnostic_.clear();
    xrg_user_event_.clear();
    xrg_event_error_.clear();
    xrg_disk_space_.clear();
    xrg_detection_details_.clear();
    amsi_memory_detection_.clear();
}

// Holds the mutex for the whole pass, so a report made to this same object waits until the last
// event is handed over. Nothing is removed: a second call without clear() sends the same counts
// again.
void telemetry_cache::send_kol_telemetry() {
    // Only the sender thread owns a send copy; the lock keeps count() honest meanwhile.
    std::lock_guard lock(mutex_);
    UTILS_LOG(3, u"Sending telemetry from cache");
    send_counters(state_, u"kol_state", u"State Changed");
    send_counters(state_error_, u"kol_state_error", u"State Changed Error");
    send_counters(scan_, u"kol_scan", u"Scan");
    send_counters(scan_error_, u"kol_scan_error", u"Scan Error");
    send_counters(detection_, u"kol_detection", u"Item Detection");
    send_counters(user_scan_, u"kol_user_scan", u"User Scan");
    {
        const telemetry_event_header header{u"kol_scanned_items", kCategory, u"Scanned Items"};
        for (const auto& [key, t] : scanned_items_) {
            // The order fixes the value names: scanned goes out as Event.Value, detected to
            // duration as Metric1 to Metric3, and reports as Metric4.
            const std::uint32_t numbers[] = {t.scanned, t.detected, t.resolved, t.duration, t.reports};
            send_telemetry_event(header, key, numbers);
        }
    }
    send_counters(xrg_user_event_, u"kol_xrg_user_event", u"XRG User Event");
    send_counters(xrg_event_error_, u"kol_xrg_event_error", u"XRG Event Error");
    {
        const telemetry_event_header header{u"kol_xrg_disk_space", kCategory, u"XRG Disk Space"};
        // One event per stored report, so a state with three reports yields three events with the
        // same label and their own numbers.
        for (const auto& [key, reports] : xrg_disk_space_)
            for (const telemetry_disk_report& r : reports) send_telemetry_event(header, key, r);
    }
    send_counters(xrg_detection_details_, u"kol_xrg_detection_details", u"XRG Detection Details");
    send_counters(amsi_memory_detection_, u"kol_amsi_memory_detection_details",
                  u"AMSI Memory Detection Details");
    UTILS_LOG(3, u"Finished sending telemetry from cache");
}

}  // namespace halvo
