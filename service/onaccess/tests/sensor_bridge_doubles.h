// Doubles for the sensor bridge, the file sensor and the on-access scanner: an event
// object, a sensor component, a scan queue, an exclusion set and the control library.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/sync/sync.h"
#include "service/Utils/exclusions.h"
#include "service/onaccess/file_sensor.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/sensor_bridge.h"

namespace sensor_bridge_doubles {

// An event whose answers are plain fields, so a test changes just what its case needs. The
// defaults describe a section opened for execution (type 6) without a descriptor, which makes the
// Rig's path classifier decide. Descriptors put in fd stay owned by the test, which must close
// them itself.
struct FakeEvent : halvo::pyx_event_object {
    bool has_target = true;
    std::u16string target = u"C:\\data\\a.exe";
    bool has_initiator = true;
    std::u16string initiator = u"C:\\bin\\p.exe";
    GUID rule = halvo::pyx_rules::section_execute;
    std::vector<GUID> related;
    std::uint32_t type = 6;
    std::uint32_t initiator_pid = 42;
    std::uint32_t target_pid = 77;
    std::uint64_t access = 0x10;
    std::uint32_t report = 0;
    int fd = -1;
    int pidfd = -1;  // the started process, lent
    bool waiting = true;  // false: a start a mark let go on

    // Without a target the output string is left as the caller had it; the false return is what
    // tells.
    bool object_path(int, std::u16string& out) const override {
        if (has_target) out = target;
        return has_target;
    }
    bool process_path(std::u16string& out) const override {
        if (has_initiator) out = initiator;
        return has_initiator;
    }
    // Counted from the list itself, so the count and related_rules cannot disagree.
    std::uint32_t further_rule_count() const override { return static_cast<std::uint32_t>(related.size()); }
    GUID rule_id() const override { return rule; }
    std::vector<GUID> related_rules() const override { return related; }
    std::uint32_t initiator_process_id() const override { return initiator_pid; }
    // Answers from the same field as target_process_id, so setting target_pid changes both.
    std::uint64_t object_process_value() const override { return target_pid; }
    std::uint32_t object_type() const override { return type; }
    std::uint64_t self_value() const override { return 1; }
    std::uint64_t further1() const override { return 0; }
    std::uint64_t further2() const override { return 0; }
    std::uint32_t further3() const override { return 0; }
    std::uint64_t further4() const override { return 0; }
    std::uint32_t further5() const override { return 0; }
    bool command_line(std::u16string&, bool&) const override { return false; }
    std::uint32_t report_type() const override { return report; }
    std::uint64_t access_mask() const override { return access; }
    std::uint32_t target_process_id() const override { return target_pid; }
    int object_descriptor() const override { return fd; }
    int object_process_descriptor() const override { return pidfd; }
    bool waits() const override { return waiting; }
};

// A scan result that convicts (reputation 1) or clears (reputation 99) by one scanner.
inline halvo::ScanResult result_with(std::uint32_t reputation) {
    // Only the scanner bit and the reputation are set; a test that needs a reaction or a cache
    // mark adds it to the returned copy. Tests also use values in between, such as 30 and 70, for
    // verdicts that are neither clean nor infected.
    halvo::ScanResult r;
    r.set(halvo::scanner_type::RiRiduda);
    r.reputation = reputation;
    return r;
}

// Records what the bridge asks of the sensor instead of doing it. The mutex m guards the recorded
// lists and counters, because requests and follow-up work can arrive on other threads. Tests read
// the fields directly once the work is done, and take m where a worker may still be writing.
class FakeSensor : public halvo::IFileSensor {
public:
    // Manual reset and initially unset: once set_shutdown has run, the event stays signalled, so a
    // wait that begins later is released too.
    FakeSensor() : shutdown_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~FakeSensor() override { CloseHandle(shutdown_); }

    // What happens to a raised request (default: nothing, so a blocking ask waits).
    std::function<void(const std::shared_ptr<halvo::PyxFileSensorEvent>&)> responder;
    bool throw_on_raise = false;

    std::mutex m;
    std::vector<std::shared_ptr<halvo::PyxFileSensorEvent>> raised;
    std::map<std::uint32_t, std::uint64_t> ti_state;  // pid -> depth
    // Keeps the calls in order, where ti_state holds just the last depth given for a process.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> ti_sets;
    std::vector<int> marks;
    std::vector<DWORD> mark_kinds;  // PYX_IGNORE_* of each mark
    std::vector<host::fs::FileIdentity> marked_files;  // the file of each mark's descriptor
    std::vector<int> removed_marks;
    int marks_cleared = 0;
    std::vector<std::uint32_t> monitored;
    std::vector<std::uint32_t> expected;  // told before the answer (expect_monitor)
    int rvn_events = 0;
    int email_starts = 0;

    void set_shutdown() { SetEvent(shutdown_); }

    DWORD Start(bool) override { return 0; }
    DWORD Stop() override { return 0; }
    DWORD EnableDisableSensor(bool) override { return 0; }
    bool EnableDisable(halvo::pyx_control&, bool) override { return true; }
    bool raise(std::shared_ptr<halvo::PyxFileSensorEvent> event, bool) override {
        // Thrown before the request is recorded, so a failed raise leaves the raised list as it
        // was.
        if (throw_on_raise) throw std::runtime_error("raise failed");
        {
            std::lock_guard l(m);
            raised.push_back(event);
        }
        // Called after the lock is released, so a responder may use raised_count, which takes the
        // same non-recursive mutex. It runs inside raise: a responder that completes the request
        // has done so before raise returns to the bridge.
        if (responder) responder(event);
        return true;
    }
    bool reputation_event(const halvo::PyxFileSensorEvent&) override {
        std::lock_guard l(m);
        ++rvn_events;
        return true;
    }
    bool on_email_client_start(const halvo::pyx_event_object&) override {
        std::lock_guard l(m);
        ++email_starts;
        return true;
    }
    HANDLE shutdown_event() const override { return shutdown_; }
    std::error_code set_trusted_installer_process_state(std::uint32_t pid, const std::u16string&,
                                                        std::uint64_t depth) override {
        std::lock_guard l(m);
        ti_state[pid] = depth;
        ti_sets.emplace_back(pid, depth);
        return {};
    }
    std::error_code get_trusted_installer_process_state(std::uint32_t pid, const std::u16string&,
                                                        std::uint64_t& depth) override {
        std::lock_guard l(m);
        auto it = ti_state.find(pid);
        // Depth 0 counts as not marked. A test that reads ti_state with the index operator inserts
        // a 0 for a missing process, and this check keeps that entry from turning into a mark.
        if (it == ti_state.end() || it->second == 0) return {127, std::generic_category()};
        depth = it->second;
        return {};
    }
    // Runs in each hand-over to the ransomware model, outside the lock.
    std::function<void(std::uint32_t pid)> on_monitor;
    void monitor_process(std::uint32_t pid, const std::u16string&, int, int) override {
        {
            std::lock_guard l(m);
            monitored.push_back(pid);
        }
        // Runs after the process is recorded and without the lock, so a test may block here while
        // others still use the sensor.
        if (on_monitor) on_monitor(pid);
    }
    void expect_monitor(std::uint32_t pid, int) override {
        std::lock_guard l(m);
        expected.push_back(pid);
    }
    bool enable_hexward(halvo::model_type) override { return false; }
    void disable_hexward() override {}
    void on_hexward_detection(const halvo::hexward_detection_info&) override {}
    void add_ignore_mark(int fd, DWORD what) override {
        std::lock_guard l(m);
        marks.push_back(fd);
        mark_kinds.push_back(what);
        host::fs::FileIdentity file;
        std::error_code ec;
        // The identity is taken while the descriptor is still open, since its number may be closed
        // or reused by the time the test looks. An error is ignored and the entry is added anyway,
        // which keeps marks, mark_kinds and marked_files at the same indexes.
        host::fs::identity_of(fd, file, ec);
        marked_files.push_back(file);
    }
    void remove_ignore_mark(int fd) override {
        std::lock_guard l(m);
        removed_marks.push_back(fd);
    }
    DWORD clear_ignore_marks() override {
        std::lock_guard l(m);
        ++marks_cleared;
        return 0;
    }

    // Takes the lock because a request may be raised from a different thread than the one
    // counting.
    std::size_t raised_count() {
        std::lock_guard l(m);
        return raised.size();
    }

private:
    HANDLE shutdown_;
};

// A queue that counts events and never completes them. A test that uses it must answer requests
// through the sensor's responder, otherwise a blocking ask runs into its time-out.
class FakeQueue : public halvo::IScanQueue {
public:
    std::uint32_t start_result = 0;
    std::atomic<int> handled{0};
    std::atomic<int> rvn_events{0};
    std::u16string GetName() const override { return u"Scan Queue Component"; }
    void handle_rvn_file_event(const halvo::PyxFileSensorEvent&) override { ++rvn_events; }
    std::mutex m;
    std::vector<std::u16string> forgotten;  // paths whose verdicts were forgotten
    void forget_verdict(const std::u16string& path) override {
        std::lock_guard l(m);
        forgotten.push_back(path);
    }
    void Shutdown() override {}
    std::uint32_t Start() override { return start_result; }
    bool HandleFileEvent(std::shared_ptr<halvo::IFileSensorEvent>, bool) override {
        ++handled;
        return true;
    }
    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent>) override {}
    void SetCompletionCallback(std::function<void(std::shared_ptr<halvo::IFileSensorEvent>)>) override {}
    bool Initialize(halvo::ManagerRef) override { return true; }
    bool IsStarted() override { return true; }
};

// Excludes every path that starts with the prefix.
class PrefixExclusions : public halvo::scan_exclusions {
public:
    explicit PrefixExclusions(std::u16string prefix) : prefix_(std::move(prefix)) {}
    bool has_exclusions() const override { return true; }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // C:\excluded\tool.exe matches the prefix C:\excluded\, a path holding it further on does not.
    // Case counts, and a null path is not excluded.
    bool is_excluded(const char16_t* path) const override { return path && std::u16string(path).rfind(prefix_, 0) == 0; }
    const halvo::scan_filter& filter() const override { return filter_; }
    halvo::scan_filter& filter() override { return filter_; }

private:
    std::u16string prefix_;
    halvo::scan_filter filter_;
};

// A name cache whose writes are recorded, never sent to a library.
class RecordingNameCache : public halvo::KernixNameCacheApi {
public:
    std::vector<std::pair<std::u16string, DWORD>> bits;
    DWORD add_attribute_bits(const WCHAR* path, DWORD b) override {
        bits.emplace_back(path, b);
        return 0;
    }
};

// Entries by path; `named` gives the file a path names now (none: any file).
class FakeUnknownCache : public halvo::unknown_file_cache {
public:
    // Tests seed this map directly to stand for a verdict kept earlier; sets and set_expected
    // record just the entries stored through set.
    std::map<std::u16string, halvo::unknown_file_state> states;
    std::map<std::u16string, host::fs::FileIdentity> named;
    std::vector<std::u16string> sets;
    std::vector<std::optional<host::fs::FileIdentity>> set_expected;
    std::map<std::u16string, bool> offline;  // the mark of each entry set
    std::error_code add_attribute() override { return {}; }
    std::function<void()> on_set;  // runs first in each set
    std::error_code set(const std::u16string& path, const host::fs::FileIdentity* expected,
                        bool judged_offline) override {
        // Comes before the identity check, so a callback can hold the caller back, or change which
        // file the path names, before the entry is judged.
        if (on_set) on_set();
        if (!names(path, expected)) return std::make_error_code(std::errc::no_such_file_or_directory);
        sets.push_back(path);
        set_expected.push_back(expected ? std::optional(*expected) : std::nullopt);
        // A new verdict replaces an expired one, and the offline mark is overwritten with it, so
        // an online verdict clears the mark of an earlier offline one.
        states[path] = halvo::unknown_file_state::fresh;
        offline[path] = judged_offline;
        return {};
    }
    std::error_code remove(const std::u16string& path) override {
        states.erase(path);
        return {};
    }
    halvo::unknown_file_lookup lookup(const std::u16string& path, const host::fs::FileIdentity* expected) override {
        auto it = states.find(path);
        // A path that now names a different file is reported as not cached, though its entry stays
        // in the map.
        if (it == states.end() || !names(path, expected)) return {{}, halvo::unknown_file_state::not_cached};
        // An entry seeded through states has no offline mark; the index operator then creates
        // false, so it counts as an online verdict.
        return {{}, it->second, offline[path]};
    }

private:
    // Answers true when the caller expects no particular file, or when the test named none for the
    // path. Only with both present are the identities compared.
    bool names(const std::u16string& path, const host::fs::FileIdentity* expected) const {
        auto it = named.find(path);
        return !expected || it == named.end() || it->second == *expected;
    }
};

}  // namespace sensor_bridge_doubles
