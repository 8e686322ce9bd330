/*
 * Carries one scan request from its making to its verdict. An Init fills the paths, ids and info_
 * from a plain path or from a sensor event; scanner answers then gather through AddScanResult, and
 * OnFinalScanResult stores the verdict and wakes the threads waiting on the completion event.
 * Results and digest are guarded by result_lock_, monitor data by its own mutex. Init writes the
 * paths, ids and rules without a lock, so it must return before other threads get the event.
 * Completion handles come from a process-wide store and return to it when the request ends.
 */
#include "service/onaccess/file_sensor_event.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>

#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/onaccess/sensor_bridge_descriptor.h"

namespace halvo {

namespace {
std::uint64_t next_event_id() {
    // Pre-increment hands out 1 first, which leaves 0 free to mean "no id"; the atomic gives
    // concurrent callers different numbers.
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// Completion events of ended requests, kept for the next ones: every access and every
// process exit makes a request, and making and closing an event for each costs more than
// a reset. Never destroyed: requests may end during the exit.
class completion_events {
public:
    // An unsignalled manual-reset event, or null (the error is the last error).
    HANDLE take() {
        HANDLE h = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Popping under the lock makes the handle this caller's alone, so the reset below can
            // run without the lock.
            if (!kept_.empty()) {
                h = kept_.back();
                kept_.pop_back();
            }
        }
        // A kept event may still be signalled from its last request, and a new waiter would then
        // return at once. One that can't be reset is closed and replaced by a new one.
        if (h && ResetEvent(h)) return h;
        if (h) CloseHandle(h);
        return CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    // Takes ownership: the caller must drop its copy of the handle, as another request may be
    // waiting on it a moment later.
    void give(HANDLE h) {
        {
            std::lock_guard lock(mutex_);
            // With 64 handles already kept, the next one falls through and is closed, outside the
            // lock.
            if (kept_.size() < kKept) {
                kept_.push_back(h);
                return;
            }
        }
        CloseHandle(h);
    }

private:
    static constexpr std::size_t kKept = 64;
    std::mutex mutex_;
    std::vector<HANDLE> kept_;
};

completion_events& kept_completion_events() {
    static auto* events = new completion_events;
    return *events;
}
}  // namespace

PyxFileSensorEvent::PyxFileSensorEvent() : event_id_(next_event_id()) {}

std::vector<std::uint8_t> PyxFileSensorEvent::GetMd5() const {
    std::lock_guard lock(result_lock_);
    return md5_;
}

void PyxFileSensorEvent::SetFileMd5(std::vector<std::uint8_t> digest) {
    std::lock_guard lock(result_lock_);
    md5_ = std::move(digest);
}

PyxFileSensorEvent::~PyxFileSensorEvent() {
    // Nobody waits on it any more: the next request may use it.
    if (completion_) kept_completion_events().give(completion_);
    if (object_pidfd_ >= 0) ::close(object_pidfd_);
}

std::uint32_t PyxFileSensorEvent::GetReputation() const {
    std::lock_guard lock(result_lock_);
    return final_result_.reputation;
}

// The descriptor stays owned by the event, so it is valid only while the caller keeps the event
// alive, and the caller must not close it. Don't call this with RunState().mutex held: it is
// locked here and isn't recursive.
int scanned_descriptor(IFileSensorEvent& event) {
    if (const auto* held = dynamic_cast<const IObjectDescriptor*>(&event); held && held->GetObjectDescriptor() >= 0)
        return held->GetObjectDescriptor();
    auto& st = event.RunState();
    std::lock_guard lock(st.mutex);
    return st.opened ? st.opened->get() : -1;
}

bool PyxFileSensorEvent::IsInfected() const {
    std::lock_guard lock(result_lock_);
    return final_result_.is_infected();
}

std::u16string PyxFileSensorEvent::GetThreatName() const {
    std::lock_guard lock(result_lock_);
    return final_result_.detection_name;
}

std::list<std::u16string> PyxFileSensorEvent::GetMonitorData() const {
    std::lock_guard lock(monitor_mutex_);
    return monitor_data_;
}

std::array<std::uint8_t, 16> PyxFileSensorEvent::GetResultIdentity() const {
    std::lock_guard lock(result_lock_);
    return final_result_.identity;
}

// Init from a sensor event fills the rules; a request made from a path adds none, so on a new
// event of that kind the answer is false.
bool PyxFileSensorEvent::HasRule(const GUID& rule) const {
    for (const GUID& g : rules_)
        if (g == rule) return true;
    return false;
}

// Compares the last dot and up to three characters after it, ignoring case: "disk.sys" yields
// ".sys" and matches, while "lib.so" yields ".so" and doesn't.
bool PyxFileSensorEvent::IsDriver() const {
    const auto dot = object_path_.rfind(u'.');
    if (dot == std::u16string::npos) return false;
    const std::u16string_view ext = std::u16string_view(object_path_).substr(dot, 4);
    return host::text::equals_nocase(ext, u".SYS");
}

// Counts scanner bits, not stored results: answers with masks 0b001 and 0b101 leave 0b101, so the
// count is 2. A scanner that answers twice counts once.
std::uint32_t PyxFileSensorEvent::GetResultCount() const {
    std::lock_guard lock(result_lock_);
    return static_cast<std::uint32_t>(std::popcount(answered_scanners_));
}

scan_reaction PyxFileSensorEvent::GetReaction() const {
    std::lock_guard lock(result_lock_);
    return final_result_.reaction;
}

// Returns how many scanners this one result speaks for, not the running total: mask 0b0110 gives
// 2. A result that names no scanner is dropped and changes nothing.
std::uint32_t PyxFileSensorEvent::AddScanResult(const ScanResult& result) {
    const auto count = static_cast<std::uint32_t>(std::popcount(result.scanners));
    if (count == 0) return 0;
    std::lock_guard lock(result_lock_);
    answered_scanners_ |= result.scanners;
    scanner_results_.push_back(result);
    return count;
}

void PyxFileSensorEvent::OnFinalScanResult(const ScanResult& result) {
    {
        std::lock_guard lock(result_lock_);
        final_result_ = result;
    }
    // Signalled once the result is in and the lock is free: a waiter that wakes reads it
    // under the lock, without first blocking on it.
    if (completion_) SetEvent(completion_);
}

// This value is separate from final_result_.reputation, which GetReputation returns.
// GetFinalReputationValue reads the atomic without taking the lock.
void PyxFileSensorEvent::SetFinalReputationValue(std::uint32_t value) {
    std::lock_guard lock(result_lock_);
    final_reputation_.store(value);
}

// Wakes the waiters without storing a result, so they read whatever final_result_ holds by then.
// False when no Init has made the event yet.
bool PyxFileSensorEvent::SignalCompletion() { return completion_ && SetEvent(completion_); }

// The event is manual-reset and stays signalled after a completion; without this reset a second
// wait on the same request would return at once.
bool PyxFileSensorEvent::ResetScanEvent() {
    if (!completion_ || !ResetEvent(completion_)) {
        KOL_LOG(4, u"Failed to reset scan event 0x%lx", GetLastError());
        return false;
    }
    return true;
}

// True only when the completion event ended the wait; shutdown, timeout and failure all give
// false. The shutdown handle is optional.
bool PyxFileSensorEvent::WaitForScanResult(HANDLE shutdown, DWORD milliseconds) {
    HANDLE handles[2] = {shutdown, completion_};
    const DWORD count = shutdown ? 2 : 1;
    // Without a shutdown handle the array is passed from its second element, so completion is
    // index 0 instead of 1. When both are signalled the lowest index is reported, so shutdown wins
    // over a finished scan.
    const DWORD r = WaitForMultipleObjects(count, shutdown ? handles : handles + 1, FALSE, milliseconds);
    if (shutdown ? r == WAIT_OBJECT_0 + 1 : r == WAIT_OBJECT_0) return true;
    if (shutdown && r == WAIT_OBJECT_0) {
        KOL_LOG(1, u"Shutdown detected; exiting...");
        return false;
    }
    if (r == WAIT_TIMEOUT) {
        // A zero timeout is a mere poll, where "not yet" is an ordinary answer and isn't logged.
        if (milliseconds != 0) KOL_LOG(4, u"Wait for scan result timed out (%lu ms)", milliseconds);
        return false;
    }
    KOL_LOG(4, u"Wait for scan result failed ret=%lu, lastErr=0x%lx, wait=%lu ms", r, GetLastError(), milliseconds);
    return false;
}

// Logs the count before the decrement and returns the one after: with 3 running it logs 3 and
// returns 2. The decrement is atomic, so callers that finish together get different values; decide
// on the returned value, not on a later read.
std::int32_t PyxFileSensorEvent::SetScanCompleted() {
    KOL_LOG(1, u"m_ScansStarted: %d", scans_started_.load());
    return --scans_started_;
}

// Waits on the same completion event as WaitForScanResult, but a shutdown can't interrupt it. A
// missing event is treated as a failed wait.
bool PyxFileSensorEvent::WaitForELAMResult(DWORD milliseconds) {
    const DWORD r = completion_ ? WaitForSingleObject(completion_, milliseconds) : WAIT_FAILED;
    if (r == WAIT_OBJECT_0) {
        KOL_LOG(1, u"ELAM Operation completed successfully.");
        return true;
    }
    if (r == WAIT_TIMEOUT) {
        if (milliseconds != 0) KOL_LOG(4, u"Wait for ELAM result timed out, waitMS=%lu", milliseconds);
        return false;
    }
    KOL_LOG(4, u"Wait for ELAM result failed, ret=0x%lx, lastErr=%ld. waitMS=%ld", r, GetLastError(), milliseconds);
    return false;
}

// Replaces the earlier records and empties the caller's vector; the clear is needed because a
// moved-from vector has no guaranteed content.
void PyxFileSensorEvent::SetRepairRecords(std::vector<std::pair<std::u16string, std::u16string>>& records) {
    repair_records_ = std::move(records);
    records.clear();
}

void PyxFileSensorEvent::SetMonitorData(std::list<std::u16string>& data) {
    std::lock_guard lock(monitor_mutex_);
    monitor_data_ = std::move(data);
    data.clear();
}

std::uint64_t PyxFileSensorEvent::GetAnsweredScanners() const {
    std::lock_guard lock(result_lock_);
    return answered_scanners_;
}

std::vector<ScanResult> PyxFileSensorEvent::GetScanResults() const {
    std::lock_guard lock(result_lock_);
    return scanner_results_;
}

std::int64_t PyxFileSensorEvent::GetRepairDuration() const {
    std::lock_guard lock(result_lock_);
    return final_result_.repair_duration;
}

ScanResult PyxFileSensorEvent::GetFinalResult() const {
    std::lock_guard lock(result_lock_);
    return final_result_;
}

// The old handle is given back only once a new one is in hand, so a failure leaves completion_ as
// it was. No thread may still wait on the old handle, since another request may receive it. The
// format must take one error code.
bool PyxFileSensorEvent::make_completion_event(const char16_t* failure_format) {
    HANDLE h = kept_completion_events().take();
    if (!h) {
        KOL_LOG(4, failure_format, GetLastError());
        return false;
    }
    if (completion_) kept_completion_events().give(completion_);
    completion_ = h;
    return true;
}

void PyxFileSensorEvent::take_object_process_descriptor(std::uint32_t pid) {
    if (object_pidfd_ >= 0) ::close(object_pidfd_);
    // Cleared before the early return, or the destructor would close the same number again, by
    // then perhaps another file's.
    object_pidfd_ = -1;
    // pid_t is signed: a larger value would turn negative, as 0xFFFFFFFF would become -1.
    if (pid == 0 || pid > 0x7FFFFFFFu) return;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) object_pidfd_ = fd;
}

bool PyxFileSensorEvent::Init(const std::u16string& path, std::uint32_t process_id) {
    if (!make_completion_event(u"Could not initialize file sensor wait event from KOL driver, error=0x%lx"))
        return false;
    blocking_ = false;
    object_path_ = path;
    process_path_ = kServiceProcessPath;
    object_type_ = scan_object_type::file;
    auxiliary_ = 0;
    initiator_pid_ = process_id;
    info_ = event_information{};
    info_.from_sensor = 0;
    // info_ points into this object's own strings, so they must be set first and not changed while
    // scanners may read info_.
    info_.object_path = object_path_.c_str();
    info_.process_path = process_path_.c_str();
    // Only the description names this service when no process is given; initiator_pid_ keeps the
    // 0.
    info_.initiator_pid = process_id ? process_id : GetCurrentProcessId();
    info_.raw_object_type = 1;
    return true;
}

bool PyxFileSensorEvent::Init(const pyx_sensor_event* sensor_event, void* sensor_context, bool blocking) {
    if (!make_completion_event(u"Could not initialize file sensor wait event: 0x%lx")) return false;
    std::u16string object_path, process_path;
    // A null sensor event makes both flags false, so it leaves through the failure path below
    // before it is dereferenced.
    const bool has_object = sensor_event && sensor_event->object_path(1, object_path);
    const bool has_process = sensor_event && sensor_event->process_path(process_path);
    if (!has_object || !has_process) {
        KOL_LOG(4, u"Can not initialize file sensor event %p, object=%s, process=%s", sensor_event,
                has_object ? object_path.c_str() : u"null", has_process ? process_path.c_str() : u"null");
        return false;
    }
    sensor_context_ = sensor_context;
    blocking_ = blocking;
    object_path_ = std::move(object_path);
    process_path_ = std::move(process_path);
    auxiliary_ = 0;

    rules_.clear();
    // One more than the related rules, for the event's own rule, which goes in first.
    rules_.reserve(std::size_t{sensor_event->further_rule_count()} + 1);
    rules_.push_back(sensor_event->rule_id());
    for (const GUID& g : sensor_event->related_rules()) rules_.push_back(g);

    const std::uint32_t initiator = sensor_event->initiator_process_id();
    object_process_value_ = sensor_event->object_process_value();
    // Both 0 and 0xFFFFFFFF mean no process here and are stored as 0.
    initiator_pid_ = (initiator == 0 || initiator == 0xFFFFFFFFu) ? 0 : initiator;
    // The process id is the low half of the 64-bit value: 0x0000000500001234 gives 0x1234. The
    // full value stays in object_process_value_.
    const auto low = static_cast<std::uint32_t>(object_process_value_);
    object_pid_low_ = (low == 0 || low == 0xFFFFFFFFu) ? 0 : low;

    const std::uint32_t raw_type = sensor_event->object_type();
    switch (raw_type) {
        case 1: object_type_ = scan_object_type::file; break;
        case 4: object_type_ = scan_object_type::process; break;
        case 6: object_type_ = scan_object_type::section; break;
        default:
            object_type_ = scan_object_type::none;
            KOL_LOG(4, u"Unsupported object type object=%s, type=%d", object_path_, raw_type);
            return false;
    }

    // The sensor's pidfd of the object process: only what was taken with the event names
    // that process; a number opened later may name another one.
    if (object_pidfd_ >= 0) ::close(object_pidfd_);
    object_pidfd_ = -1;
    if (object_type_ == scan_object_type::process && object_pid_low_ != 0) {
        // The sensor event owns its descriptor, so a duplicate is kept that can outlive it. It is
        // numbered 3 or higher, clear of the standard streams, and closes on exec; a failed
        // duplication gives -1, the same as none.
        if (const int fd = sensor_event->object_process_descriptor(); fd >= 0)
            object_pidfd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }

    ParseCommandLine(sensor_event);
    info_ = event_information{};
    info_.from_sensor = 1;
    info_.self_value = sensor_event->self_value();
    // These two values are passed on only for a blocking request; otherwise scanners see 0.
    info_.further1 = blocking ? sensor_event->further1() : 0;
    info_.further2 = blocking ? sensor_event->further2() : 0;
    info_.process_path = process_path_.c_str();
    info_.initiator_pid = initiator_pid_;
    info_.further3 = sensor_event->further3();
    info_.object_pid = object_pid_low_;
    info_.further3_again = info_.further3;
    info_.raw_object_type = raw_type;
    info_.further4 = sensor_event->further4();
    info_.further5 = sensor_event->further5();
    info_.object_path = object_path_.c_str();
    return true;
}

// A missing process attribute leaves the command line empty without a message; one that is there
// but unreadable is logged. GetCommandLine returns null in both cases. object_path_ must already
// be set, as the message names it.
void PyxFileSensorEvent::ParseCommandLine(const pyx_sensor_event* sensor_event) {
    command_line_.clear();
    std::u16string text;
    bool ok = false;
    if (!sensor_event->command_line(text, ok)) return;
    if (ok)
        command_line_ = std::move(text);
    else
        KOL_LOG(4, u"Couldn't get command line for process '%s'", object_path_);
}

}  // namespace halvo
