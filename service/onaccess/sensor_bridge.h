// The sensor bridge: the service's reporter for the access sensor. The sensor calls it on
// its reporter threads: ReportEventW for reports (the access already went ahead) and
// AskPointProduct for blocking questions, which it filters, turns into a scan request,
// waits for and answers allow or block. Whatever goes wrong before a verdict exists, the
// answer is allow; an exception never leaves an entry point, and an answer of block
// already given stays block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host/fs/stat.h"
#include "host/sensor/episode_limiter.h"
#include "host/sensor/pyx_control.h"
#include "host/win/guid.h"
#include "host/win/types.h"
#include "service/onaccess/file_sensor.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/name_cache.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/onaccess/sensor_path_filters.h"

namespace halvo {

class scan_exclusions;
class settings_change_monitor;

// Rules of the service's policy the bridge recognises.
namespace pyx_rules {
inline constexpr GUID email_client_start = {0xE30127C7, 0x5EF2, 0x466D, {0x91, 0xE7, 0x38, 0x1F, 0x41, 0x81, 0xF8, 0x46}};
inline constexpr GUID email_file_written = {0x3DEEE814, 0xA581, 0x4BCD, {0x94, 0xF3, 0x6F, 0x04, 0x76, 0x3F, 0x85, 0x48}};
inline constexpr GUID trusted_installer_start = {0x2765FD78, 0xCC51, 0x4C08, {0xBD, 0xD0, 0xBF, 0x07, 0x76, 0xA4, 0xC7, 0xA1}};
inline constexpr GUID process_terminate = {0x8C1AD72E, 0x5EA6, 0x46BE, {0x81, 0x15, 0x59, 0xEC, 0x5B, 0x61, 0x1D, 0xB9}};
inline constexpr GUID doppelganger_start = {0x4E877A57, 0x0A78, 0x4C79, {0x8D, 0xC2, 0x22, 0xAA, 0x80, 0xC6, 0xF0, 0x37}};
inline constexpr GUID section_execute = {0x32A0AB25, 0xE7CB, 0x4156, {0x93, 0xEA, 0x6E, 0x30, 0x26, 0xDD, 0x6E, 0x16}};
// Every close after writing: the file's cached verdict is forgotten (its identity may not
// change on a rewrite of the same size within one timestamp tick).
inline constexpr GUID file_written = {0x6B0E2D44, 0x93C1, 0x4F57, {0xB8, 0xA2, 0x5D, 0x17, 0xC0, 0xE9, 0xA3, 0xF1}};
}  // namespace pyx_rules

const char16_t* pyx_object_type_name(std::uint32_t type);
const char16_t* pyx_report_type_name(std::uint32_t type);
// The correlation id: 0xA (ask) or 0xB (report) in bits 60-63, the object kind in bits
// 56-59, a process-wide sequence number below.
std::uint64_t make_pyx_event_id(bool ask, std::uint32_t object_type);
// The event's rule, or any further matched rule, is `rule`.
bool pyx_event_matches(const pyx_event_object& event, const GUID& rule);

// The data of dispatcher event 1 ("process terminate"), raised by the bridge with sender
// "Pyx" for a process the process-terminate rule matched.
struct pyx_process_terminate_data {
    const char16_t* path;
    std::uint32_t process_id;
};

// The data of dispatcher event 4 is the address of a pointer to the wide text
// "Doppelganger".

// The bridge's settings, read once when it is made.
struct sensor_bridge_settings {
    std::uint32_t scan_timeout_ms = 25000;  // 0: nothing is waited for, no time-out counted
    bool skip_trusted_installer_children = true;
    bool propagate_trusted_installer_trust = true;
    std::int32_t propagate_trust_max_depth = 3;
    bool email_scan = true;
    bool unknown_file_caching_enabled = true;
    std::int32_t unknown_file_caching_ttl_hours = 168;
};
// From the "KOL" settings source; the time-out is the caller's.
sensor_bridge_settings read_sensor_bridge_settings(std::uint32_t scan_timeout_ms);

// What the bridge is made of beyond its settings; the default constructor's parts are
// the service's own, tests put doubles in.
struct sensor_bridge_parts {
    std::function<std::shared_ptr<scan_exclusions>()> make_exclusions;
    bool watch_settings = true;  // rebuild the exclusions on "kol.setting_changed.Exclusion_*"
    filter_native_assemblies native_filter{false};
    std::vector<std::u16string> own_initiators;
    std::unique_ptr<filter_store_apps> store_apps;
    std::unique_ptr<KernixNameCacheApi> name_cache;        // null: no name-cache control
    std::unique_ptr<unknown_file_cache> unknown_cache;     // null: none
    std::function<int(const char16_t*)> classify;          // the executable-image test, by path
    std::function<int(int fd)> classify_descriptor;        // the same on the access's descriptor
    std::function<bool(const std::u16string&)> is_folder;  // e-mail scans: a folder is skipped
    std::function<int(const std::u16string&)> file_size_state;  // 1 empty, 0 not, -1 unknown
    std::function<std::chrono::steady_clock::time_point()> clock;  // ignore marks' age
};
// The service's parts: exclusions, filters, name cache and unknown-file cache as the
// settings say.
sensor_bridge_parts make_sensor_bridge_parts(const sensor_bridge_settings& settings);

// The control library's event object as the bridge reads it (valid for one call).
class pyx_event_view final : public pyx_event_object {
public:
    explicit pyx_event_view(IPyxEvent* event) : e_(event) {}
    bool object_path(int form, std::u16string& out) const override;
    bool process_path(std::u16string& out) const override;
    std::uint32_t further_rule_count() const override;
    GUID rule_id() const override;
    std::vector<GUID> related_rules() const override;
    std::uint32_t initiator_process_id() const override;
    std::uint64_t object_process_value() const override;
    std::uint32_t object_type() const override;
    std::uint64_t self_value() const override;
    std::uint64_t further1() const override;
    std::uint64_t further2() const override;
    std::uint32_t further3() const override;
    std::uint64_t further4() const override;
    std::uint32_t further5() const override;
    bool command_line(std::u16string& out, bool& ok) const override;
    std::uint32_t report_type() const override;
    std::uint64_t access_mask() const override;
    std::uint32_t target_process_id() const override;
    int object_descriptor() const override;
    int object_process_descriptor() const override;
    bool waits() const override;

private:
    IPyxEvent* e_;
};

class PyxEventReporter final : public ::PyxEventReporter {
public:
    PyxEventReporter(const GUID& policy, IFileSensor* sensor, std::uint32_t scan_timeout_ms, IScanQueue* queue);
    PyxEventReporter(const GUID& policy, IFileSensor* sensor, IScanQueue* queue, const sensor_bridge_settings& settings,
                     sensor_bridge_parts parts);
    ~PyxEventReporter() override;
    PyxEventReporter(const PyxEventReporter&) = delete;
    PyxEventReporter& operator=(const PyxEventReporter&) = delete;

    // The control library's calls.
    void ReportEventW(IPyxEvent* event) override;
    void AskPointProduct(IPyxEvent* event, DWORD* answer, BYTE* out) override;
    // The same on an event object of any kind.
    void report_event(const pyx_event_object& event);
    void ask_point_product(const pyx_event_object& event, std::uint32_t& answer, std::uint8_t& out_byte);

    std::int32_t timeout_count() const { return timeout_count_.load(); }
    std::uint32_t scan_timeout() const { return settings_.scan_timeout_ms; }
    std::shared_ptr<scan_exclusions> exclusions() const;
    // The settings-change callback (also called by the monitor).
    void on_setting_changed(const std::u16string& topic);

    // The longest wait of a decision (drivers wait 25000 ms whatever the setting says):
    // the sensor's watchdog answers allow for an event still undecided after this.
    static constexpr std::uint32_t kDriverWaitMs = 25000;
    std::uint32_t longest_wait_ms() const;

private:
    void ask(const pyx_event_object& event, std::uint64_t id, std::uint32_t& answer);
    void report(const pyx_event_object& event, std::uint64_t id);
    void email_scan(const pyx_event_object& event, std::uint64_t id);
    bool can_scan_file_email(const pyx_event_object& event, std::uint64_t id, const std::u16string& initiator,
                             const std::u16string& target);
    // `opened`: the identity of the file `fd` opened (null when it could not be taken).
    bool skip_unknown_cached(std::uint64_t id, const std::u16string& path, int fd,
                             const host::fs::FileIdentity* opened);
    // Ignore marks of files allowed from the unknown-file cache: that verdict expires, and
    // one reached offline is judged again once the cloud answers.
    void mark_unknown_cached(int fd, bool offline, const host::fs::FileIdentity& judged);
    // Marks the file for `what` (PYX_IGNORE_*) when it is still as it was judged: a file
    // changed before the mark is unmarked again (the kernel drops it at later changes).
    void mark_judged(int fd, DWORD what, const host::fs::FileIdentity& judged);
    void drop_ignore_marks(std::uint64_t id, const char16_t* why);
    // Keeps an open's unknown verdict in the unknown-file cache and marks the file for the
    // opens that entry answers (`judged`: the file as it was scanned, null without a
    // descriptor).
    void keep_unknown_verdict(std::uint64_t id, const std::u16string& target, int fd,
                              const host::fs::FileIdentity* judged, bool online);

    // The bridge as work done after an answer reaches it: gone with the bridge (work in
    // flight is waited for).
    struct bridge_gate {
        std::shared_mutex mutex;
        PyxEventReporter* bridge = nullptr;
    };

    GUID policy_;
    std::shared_ptr<bridge_gate> after_answer_ = std::make_shared<bridge_gate>();
    std::unique_ptr<KernixNameCacheApi> name_cache_;
    std::unique_ptr<unknown_file_cache> unknown_cache_;
    std::shared_ptr<scan_exclusions> exclusions_;  // std::atomic_load / atomic_store
    std::function<std::shared_ptr<scan_exclusions>()> make_exclusions_;
    std::unique_ptr<settings_change_monitor> settings_monitor_;
    filter_native_assemblies native_filter_;
    std::vector<std::u16string> own_initiators_;
    std::unique_ptr<filter_store_apps> store_apps_;
    IFileSensor* sensor_;
    IScanQueue* queue_;
    sensor_bridge_settings settings_;
    std::atomic<std::int32_t> timeout_count_{0};
    // Whether the cloud answered at the last completed scan (until one: assumed so, so that
    // verdicts kept offline by an earlier run are judged again first).
    std::atomic<bool> cloud_answered_{true};
    std::function<std::chrono::steady_clock::time_point()> clock_;
    // When every ignore mark goes because one of them stands for an unknown verdict
    // (steady clock, nanoseconds; 0: none of them does), and whether one was reached offline.
    std::atomic<std::int64_t> unknown_marks_due_{0};
    std::atomic<bool> offline_marks_{false};
    host::sensor::EpisodeLimiter unjudged_log_;
    std::function<int(const char16_t*)> classify_;
    std::function<int(int)> classify_fd_;
    std::function<bool(const std::u16string&)> is_folder_;
    std::function<int(const std::u16string&)> file_size_state_;
};

// `should_block`: the decision on a request's result. An infection seen on the request
// counts however the wait ended (a detection may land after the queue's early release);
// after a wait that did not complete, so does any scanner's infected result.
bool should_block(const PyxFileSensorEvent& request, bool completed);
// Whether an allowed request's file may get an ignore mark: a clean verdict the verdict
// cache would keep (85, 99, 100), no infection seen, every selected scanner answered.
bool may_mark_clean(PyxFileSensorEvent& request);

}  // namespace halvo
