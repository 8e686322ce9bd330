// The telemetry's in-memory counters. Every report is counted under a key (its texts in
// order); identical reports share one counter. The bounds hold keys, not reports, so a
// storm of distinct reports cannot grow memory past them: the kol group (every kind but
// the four ransomware-guard ones) and the xrg group (those four; each disk-space report
// takes a place of its own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace halvo {

using telemetry_key = std::vector<std::u16string>;

struct telemetry_scanned_totals {
    std::uint32_t scanned = 0;
    std::uint32_t detected = 0;
    std::uint32_t resolved = 0;
    std::uint32_t duration = 0;
    std::uint32_t reports = 0;
};

// Capacity in KB, used space in KB, file count.
using telemetry_disk_report = std::array<std::uint32_t, 3>;

class telemetry_cache {
  public:
    telemetry_cache() = default;
    telemetry_cache(const telemetry_cache&) = delete;
    telemetry_cache& operator=(const telemetry_cache&) = delete;
    // Takes over both limits and every counter under both locks; the source is left
    // empty (its limits stay), so nothing reported meanwhile is lost between the two.
    telemetry_cache& operator=(telemetry_cache&& source);

    // Each returns true when the report was counted, false when its group was full.
    bool cache_kol_state(const std::u16string& component, const std::u16string& reason);
    bool cache_kol_state_error(const std::u16string& component, const std::u16string& reason,
                               const std::u16string& error_code, const std::u16string& updating,
                               const std::u16string& repairing, const std::u16string& pending_reboot);
    bool cache_kol_scan(const std::u16string& component, const std::u16string& reason);
    bool cache_kol_scan_error(const std::u16string& component, const std::u16string& reason,
                              const std::u16string& error_code, const std::u16string& updating,
                              const std::u16string& repairing, const std::u16string& pending_reboot);
    bool cache_kol_detection(const std::u16string& component, const std::u16string& item_type,
                             const std::u16string& reputation, const std::u16string& malware_name);
    bool cache_kol_user_scan(const std::u16string& scan_type, const std::u16string& operation);
    bool cache_kol_scanned_items(const std::u16string& scan_type, std::uint32_t scanned,
                                 std::uint32_t detected, std::uint32_t resolved, std::uint32_t duration);
    bool cache_kol_diagnostic(const std::u16string& issue_id, const std::u16string& component,
                              const std::u16string& reason, const std::u16string& data1,
                              const std::u16string& data2, const std::u16string& error_code);
    bool cache_kol_xrg_user_event(const std::u16string& user_event, const std::u16string& sha256);
    bool cache_kol_xrg_event_error(const std::u16string& category, const std::u16string& operation,
                                   const std::u16string& error_code);
    bool cache_kol_xrg_disk_space(const std::u16string& state, std::uint32_t capacity_kb,
                                  std::uint32_t used_kb, std::uint32_t file_count);
    bool cache_kol_xrg_detection_details(const std::u16string& model, const std::u16string& audible,
                                         const std::u16string& sha256, const std::u16string& process_info,
                                         const std::u16string& target_extension);
    bool cache_kol_amsi_memory_detection_details(const std::u16string& calling_application,
                                                 const std::u16string& calling_process,
                                                 const std::u16string& parent_process,
                                                 const std::u16string& malware_name,
                                                 const std::u16string& size_bucket,
                                                 const std::u16string& hash);

    // 10..1000 (kol) and 5..500 (xrg) are accepted; anything else leaves the bound as it
    // was. A lowered bound removes nothing, it only stops new keys.
    bool set_kol_cache_size(std::uint64_t limit);
    bool set_xrg_cache_size(std::uint64_t limit);
    std::uint64_t kol_limit() const;
    std::uint64_t xrg_limit() const;

    // Keys of the kol group plus keys of the xrg group and every disk-space report.
    std::size_t count() const;
    std::size_t xrg_count() const;
    // Empties every counter; the limits stay.
    void clear();

    // One analytics event per counter, kind by kind in the fixed order, keys in order.
    // The diagnostic counters hold kol places until the pass but leave no event.
    void send_kol_telemetry();

  private:
    using counters = std::map<telemetry_key, std::uint32_t>;
    enum class group { kol, xrg };

    std::size_t kol_count_locked() const;
    std::size_t xrg_count_locked() const;
    bool has_room_locked(group g) const;
    bool count_key(counters& map, telemetry_key key, group g, const char16_t* unique_id);
    bool set_limit(group g, std::uint64_t limit);
    void clear_locked();

    std::uint64_t kol_limit_ = 100;
    std::uint64_t xrg_limit_ = 50;
    counters state_;
    counters state_error_;
    counters scan_;
    counters scan_error_;
    counters detection_;
    counters user_scan_;
    std::map<telemetry_key, telemetry_scanned_totals> scanned_items_;
    counters diagnostic_;
    counters xrg_user_event_;
    counters xrg_event_error_;
    std::map<telemetry_key, std::vector<telemetry_disk_report>> xrg_disk_space_;
    counters xrg_detection_details_;
    counters amsi_memory_detection_;
    mutable std::mutex mutex_;
};

}  // namespace halvo
