/*
 * Runs the producer's loop in background mode and throttles it by the machine's CPU load.
 * ThreadFunction samples the load when a busy factor is set, backs off while it is too high, and
 * otherwise enters WorkSlice, which calls Produce for one token at a time. Manual-reset events
 * steer it: run gates the work, stop and wake cut its timed waits short, and ended reports that
 * the thread is through.
 */
#include "service/reputation/bgscan/priority_thread.h"

#include "host/process/priority.h"
#include "service/ComponentManager/kol_log.h"

namespace rvn {

namespace {

constexpr std::uint32_t kFirstBackoff = 200;
constexpr std::uint32_t kLastBackoff = 3000;

SystemTimes machine_times() {
    FILETIME idle{}, kernel{}, user{};
    // Two failed reads in a row give equal times, which cpu_load reports as full load.
    if (!GetSystemTimes(&idle, &kernel, &user)) return {};
    return {host::win::to_u64(idle), host::win::to_u64(kernel), host::win::to_u64(user)};
}

bool wait_either(HANDLE wake, HANDLE stop, std::uint32_t ms) {
    HANDLE both[] = {wake, stop};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, ms);
    return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1;
}

}  // namespace

ThreadIdentity::ThreadIdentity(const std::optional<host::process::Credentials>& who, const char16_t* thread_name) {
    // With no user the scope stays empty, and ok() counts that as success.
    if (!who) return;
    scope_.emplace(*who);
    if (!scope_->active())
        KOL_LOG(4, u"The background scan's %s thread cannot act as uid %u (error %d): it does nothing", thread_name,
                static_cast<unsigned>(who->uid), scope_->error());
}

std::uint32_t cpu_load(const SystemTimes& before, const SystemTimes& after, std::uint32_t processors) {
    // Kernel time includes idle time, so this is all the time that passed on all processors. With
    // 4 processors, a total of 2,000,000 and 1,500,000 idle, the result is 4 * 500,000 * 100 /
    // 2,000,000 = 100, one processor's worth.
    const std::uint64_t total = (after.kernel + after.user) - (before.kernel + before.user);
    const std::uint64_t idle = after.idle - before.idle;
    if (total == 0) return processors * 100;
    // The unsigned subtraction below would wrap if idle had advanced further than the total.
    if (total < idle) return 0;
    return static_cast<std::uint32_t>(processors * (total - idle) * 100 / total);
}

// Successive calls from 0 give 200, 400, 800, 1600, then 3000, since 3200 is past the cap.
std::uint32_t next_backoff(std::uint32_t backoff) {
    if (backoff == 0) return kFirstBackoff;
    return backoff * 2 < kLastBackoff ? backoff * 2 : kLastBackoff;
}

// Starts no thread: the thread calls the virtual Produce and Finish, so the derived class calls
// Start once its own members are set, and Stop in its destructor while they still exist.
ManagedPriorityThreadBase::ManagedPriorityThreadBase(std::uint32_t busy_factor, int initial_priority,
                                                     PriorityThreadHooks hooks,
                                                     std::optional<host::process::Credentials> identity)
    : wake_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      initial_priority_(initial_priority), processors_(hooks.processors), busy_factor_(busy_factor),
      run_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hooks_(std::move(hooks)), identity_(std::move(identity)) {
    if (processors_ == 0) processors_ = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (!hooks_.system_times) hooks_.system_times = machine_times;
    if (!hooks_.timed_wait) hooks_.timed_wait = wait_either;
}

ManagedPriorityThreadBase::~ManagedPriorityThreadBase() = default;

void ManagedPriorityThreadBase::Start() {
    ResetEvent(stop_.get());
    alive_ = true;
    // The thread begins running; set here, not on the thread, so that a Pause right after
    // the start (a pause the owner remembered) is not undone when the thread comes up.
    SetEvent(run_.get());
    running_ = true;
    thread_ = std::thread([this] { ThreadFunction(); });
}

void ManagedPriorityThreadBase::Stop() {
    std::lock_guard g(stop_mutex_);
    // Only the first caller joins; a concurrent one waits on the mutex until that join is over.
    if (!alive_.exchange(false)) return;
    // Set before the events, so that a thread they wake already sees the request.
    stop_requested_ = true;
    SetEvent(stop_.get());
    SetEvent(wake_.get());
    if (thread_.joinable()) thread_.join();
}

bool ManagedPriorityThreadBase::Resume() {
    SetEvent(run_.get());
    running_ = true;
    return WaitForSingleObject(run_.get(), 0) == WAIT_OBJECT_0;
}

bool ManagedPriorityThreadBase::Pause() {
    // Takes effect at the thread's next WaitRunnable; a token already being produced is still
    // handed over.
    ResetEvent(run_.get());
    running_ = false;
    return WaitForSingleObject(run_.get(), 0) == WAIT_TIMEOUT;
}

SystemTimes ManagedPriorityThreadBase::Times() { return hooks_.system_times(); }

bool ManagedPriorityThreadBase::WaitRunnable() {
    HANDLE either[] = {run_.get(), stop_.get()};
    WaitForMultipleObjects(2, either, FALSE, INFINITE);
    // The flag decides, not the event that woke the wait, as run and stop may both be signalled.
    return !stop_requested_;
}

std::uint32_t ManagedPriorityThreadBase::MeasureLoad() {
    SystemTimes before = Times();
    hooks_.timed_wait(wake_.get(), stop_.get(), kSamplingWindow);
    SystemTimes after = Times();
    return cpu_load(before, after, processors_);
}

void ManagedPriorityThreadBase::ThreadFunction() {
    // The collector's sets start their walks from this thread.
    ThreadIdentity as(identity_, u"producer");
    SetThreadPriority(GetCurrentThread(), initial_priority_);
    SetThreadPriorityBoost(GetCurrentThread(), TRUE);
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
    // A thread without its identity skips the work but still reaches Finish, so the consumer is
    // let go and WaitEnded can succeed.
    if (as.ok() && WaitRunnable()) {
        std::uint32_t backoff = 0;
        while (!stop_requested_) {
            if (busy_factor_ != 0) {
                std::uint32_t load = MeasureLoad();
                // A stop cuts the sampling window short, so the load is not acted on.
                if (stop_requested_) break;
                if (busy_factor_ < load) {
                    KOL_LOG(1, u"Waiting as a result of busy factor");
                    backoff = next_backoff(backoff);
                    hooks_.timed_wait(wake_.get(), stop_.get(), backoff);
                    if (stop_requested_ || !WaitRunnable()) break;
                    continue;
                }
            }
            if (!WorkSlice(busy_factor_ != 0 ? Times() : SystemTimes{})) break;
            // A finished slice makes the next throttling start again at 200.
            backoff = 0;
            if (!WaitRunnable()) break;
        }
    }
    // A collector that ran dry while paused waits here until resumed or stopped.
    WaitRunnable();
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    SetThreadPriorityBoost(GetCurrentThread(), FALSE);
    // Closing the box comes before the ended event, so whoever sees the end finds the box closed.
    Finish();
    SetEvent(ended_.get());
}

bool ManagedPriorityThreadBase::WorkSlice(const SystemTimes& start) {
    for (;;) {
        // A stopped producer takes no further token: a cancelled scan hands nothing on.
        if (!WaitRunnable()) return false;
        if (!Produce()) return keep_waiting_;
        // Without a busy factor the end of a slice changes nothing: no clock to read.
        if (busy_factor_ == 0) continue;
        SystemTimes now = Times();
        const std::uint64_t busy = (now.kernel + now.user) - (start.kernel + start.user);
        // Converts 100 ns units to milliseconds and averages over the processors, which gives
        // roughly the time elapsed. With 8 processors, 8,080,000 units are 808 ms, or 101 each,
        // and the slice ends.
        if (busy / 10000 / processors_ > kWorkSlice) return true;
    }
}

}  // namespace rvn
