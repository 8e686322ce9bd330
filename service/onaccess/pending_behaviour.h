// Pending behaviour scans: a process handed to the behaviour engine gets a deadline; one
// that reaches it without a detection report is assumed clean, and its image is marked
// so in the name cache (bit 0x08 of attribute 50). A detection report removes the
// record and clears the mark; the end of the process removes the record and keeps the
// mark.
//
// Marks are written outside the list's lock, so an expiry and a detection report of
// the same image can cross: all mark writes are serialised, and an expiry marks only if
// no detection report for that image arrived since it took the record, so a convicted
// image is never left marked clean.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halvo {

struct pending_kestrin_entry {
    std::u16string path;
    std::uint32_t process_id = 0;
    std::int64_t start = 0;     // nanoseconds of the steady clock
    std::int64_t deadline = 0;  // start plus the time-out
};

class pending_kestrin_scans {
public:
    // Sets (true) or clears (false) the assumed-clean mark of a path.
    using marker = std::function<void(bool add, const std::u16string& path)>;

    // The process-wide instance, made on first use with the setting
    // "kestrin_cache_unknown_timeout_s" (default 300) and the service's name cache.
    static pending_kestrin_scans& instance();
    // Now on the clock the entries use.
    static std::int64_t now_ns();

    // A time-out of zero or less switches the mechanism off: no worker runs.
    pending_kestrin_scans(std::chrono::nanoseconds timeout, marker mark);
    ~pending_kestrin_scans();
    pending_kestrin_scans(const pending_kestrin_scans&) = delete;
    pending_kestrin_scans& operator=(const pending_kestrin_scans&) = delete;

    // Takes the path, process id and start of `entry`; the deadline is computed here.
    void add(pending_kestrin_entry entry);
    // True when a record was removed or the mechanism is off. Without keep_mark the
    // path's mark is cleared whether or not a record matched.
    bool remove(bool keep_mark, const std::u16string& path, std::uint32_t process_id);

    bool enabled() const { return timeout_ns_ > 0; }
    // Runs on the worker after it took an expired record and before it marks the image
    // (tests cross a detection report with the expiry here). Set before any add.
    void set_expiry_hook(std::function<void(const pending_kestrin_entry&)> hook) { expiry_hook_ = std::move(hook); }
    std::size_t size() const;

private:
    void thread_main();
    void guarded_thread_main();
    // The stored path matches `path` over the stored path's length, ignoring case.
    static bool matches(const std::u16string& stored, const std::u16string& path);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<pending_kestrin_entry> entries_;
    std::int64_t timeout_ns_ = 0;
    bool changed_ = false;
    bool stop_ = false;
    // The record the worker took and is about to mark, and whether a detection report
    // for its image arrived meanwhile (under lock_).
    struct expiring {
        std::u16string path;
        bool convicted = false;
    };
    std::optional<expiring> expiring_;
    std::mutex mark_lock_;  // serialises the mark writes; taken before lock_
    marker mark_;
    std::function<void(const pending_kestrin_entry&)> expiry_hook_;
    std::thread worker_;
};

}  // namespace halvo
