// The behaviour monitor: the engine runs only while requests come in.
#include <chrono>
#include <ctime>

#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/behaviour/livgard_engine.h"

namespace halvo {

namespace {

// Steady time, so changing the system clock neither shortens nor stretches a deadline.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t wait_setting(const char16_t* name) { return get_setting_value(int_setting{name, 20000}); }

// False means the wait ran out and `out` is untouched. True means an answer was taken, which may
// itself be `failed`. A negative wait counts as 0, a single check without blocking.
bool wait_answer(std::future<livgard_monitor::vq_state>& f, std::int64_t ms, livgard_monitor::vq_state& out) {
    if (f.wait_for(std::chrono::milliseconds(ms < 0 ? 0 : ms)) != std::future_status::ready) return false;
    try {
        // get() throws when the promise was destroyed unanswered; the caller then sees an ordinary
        // failure.
        out = f.get();
    } catch (const std::future_error&) {
        out = livgard_monitor::failed;
    }
    return true;
}

}  // namespace

livgard_monitor::livgard_monitor(livgard_engine& scanner) : scanner_(scanner) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
livgard_monitor::~livgard_monitor() { shutdown(); }

bool livgard_monitor::initialize() {
    std::lock_guard lock(mutex_);
    // Cleared so that the monitor can start again after a shutdown.
    shutdown_ = false;
    timeout_ms_ = get_setting_value(int_setting{u"livgard_timeout_ms", 360000});
    if (!enabled()) {
        KOL_LOG(4, u"livgard_timeout setting is 0, monitor disabled.");
        return false;
    }
    // A call while the thread runs only refreshes the time-out. A new thread blocks in run() until
    // this lock is released.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return true;
}

bool livgard_monitor::shutdown() {
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        // Moving the thread out under the lock lets just one caller join it, and leaves `thread_`
        // not joinable, which makes queue() refuse requests.
        t = std::move(thread_);
    }
    cv_.notify_all();
    // Joined without the mutex, because run() needs it to wake and leave. The monitor thread
    // itself must not call this.
    if (t.joinable()) t.join();
    return true;
}

bool livgard_monitor::queue(livgard_process process, std::uint32_t pid, std::future<vq_state>& out) {
    std::int64_t timeout_ms = 0;
    {
        std::lock_guard lock(mutex_);  // set again when the monitor restarts
        timeout_ms = timeout_ms_;
    }
    const std::int64_t now = now_ns();
    // Milliseconds to nanoseconds: a time-out of 360000 adds 360,000,000,000 ns, six minutes from
    // now.
    const std::int64_t deadline = now + timeout_ms * 1000000;
    // Wall-clock time for the log text only; the steady deadline has no calendar date.
    const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(timeout_ms / 1000);
    char text[32] = {};
    std::tm tm{};
    localtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &tm);
    KOL_LOG(1,
            u"Adding kestrin monitor process for '[%lu]' (0 == start only, -1 == initialize only)  with deadline at "
            u"%llu seconds (now = %llu) i.e. at %hs .",
            pid, static_cast<unsigned long long>(deadline / 1000000), static_cast<unsigned long long>(now / 1000000),
            std::string(text));
    request r;
    r.process = std::move(process);
    r.pid = pid;
    r.requested_ns = now;
    r.deadline_ns = deadline;
    // Taken before the request moves into the list, as `r` no longer holds the promise afterwards.
    out = r.answer.get_future();
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the insertion, so no request can slip in once shutdown
        // has taken the thread.
        if (shutdown_ || !thread_.joinable()) {
            KOL_LOG(2, u"Shutdown in progress, unable to monitor '%s' with VQ...", r.process.to_string());
            r.answer.set_value(failed);
            return false;
        }
        pending_.push_back(std::move(r));
    }
    cv_.notify_all();
    return true;
}

std::error_code livgard_monitor::monitor_process(const livgard_process& process) {
    KOL_LOG(1, u"Monitoring process '%s' (0 == start ETW only); waiting for ETW Start...", process.to_string());
    const std::error_code failure = make_livgard_error(1100);
    std::future<vq_state> f;
    if (!queue(process, process.process_id, f)) {
        KOL_LOG(4, u"Failed to monitor process: '%u' (shutdown in progress?).", process.process_id);
        return failure;
    }
    const std::int64_t ms = wait_setting(u"livgard_dynamic_monitor_wait_timeout_ms");
    vq_state answer = failed;
    // Giving up here does not withdraw the request: it stays queued, and the thread may still
    // start the engine and watch the process later.
    if (!wait_answer(f, ms, answer)) {
        KOL_LOG(3, u"**** VQ dynamic wait for monitor Start timed out (%llu ms) for pid: '%u'. ****",
                static_cast<unsigned long long>(ms), process.process_id);
        return failure;
    }
    if (answer == ended) return std::make_error_code(std::errc::no_such_process);
    if (answer == failed) {
        KOL_LOG(4, u"Failed to monitor process : '%u' due to an internal api issue.", process.process_id);
        return failure;
    }
    KOL_LOG(1, u"Monitoring process: '%u', ETW Started successfully", process.process_id);
    return {};
}

bool livgard_monitor::livgard_static_notification() {
    std::future<vq_state> f;
    livgard_process none;
    // This value makes serve() initialise the engine without starting it.
    none.process_id = 0xFFFFFFFFu;
    if (!queue(none, 0xFFFFFFFFu, f)) {
        KOL_LOG(4, u"Livgard static scan failed (shutdown in progress?).");
        return false;
    }
    const std::int64_t ms = wait_setting(u"livgard_static_monitor_wait_timeout_ms");
    vq_state answer = failed;
    if (!wait_answer(f, ms, answer)) {
        KOL_LOG(3, u"**** VQ Static wait for monitor initialization timed out (%llu ms) ****",
                static_cast<unsigned long long>(ms));
        return false;
    }
    if (answer == failed) {
        KOL_LOG(4, u"Livgard static scan api call failed.");
        return false;
    }
    return true;
}

// The outer loop sleeps until a request comes; the inner one keeps the engine up while more
// arrive. The mutex is released only in the two waits, so queue() and shutdown() block while the
// engine loads, starts or stops.
void livgard_monitor::run() {
    try {
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [&] { return !pending_.empty() || shutdown_; });
            // With requests still pending at shutdown, the loop goes on so that serve() can answer
            // them as failed.
            if (pending_.empty() && shutdown_) break;
            bool leave = false;
            while (true) {
                // The result is not needed here, since serve() checks for a loaded engine at each
                // request.
                scanner_.ensure_loaded();
                const std::int64_t deadline = serve();
                // Sleeps until the deadline serve() returned; one already past gives a wait of 0.
                // With a 360 s time-out, a request at 0 s and another at 100 s move the idle stop
                // from 360 s to 460 s.
                cv_.wait_for(lock, std::chrono::nanoseconds(deadline > now_ns() ? deadline - now_ns() : 0),
                             [&] { return shutdown_ || !pending_.empty(); });
                if (shutdown_) {
                    leave = true;
                    break;
                }
                // Nothing pending after the wait means the deadline passed, so the engine is idle.
                if (pending_.empty()) break;
            }
            if (leave) break;
            stop_livgard();
        }
        KOL_LOG(3, u"Monitor thread shutdown.");
    } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process.
        KOL_LOG(4, u"Exception caught: %hs", std::string(e.what()));
    } catch (...) {
        KOL_LOG(4, u"Unknown exception caught");
    }
}

// With the monitor mutex held.
std::int64_t livgard_monitor::serve() {
    std::int64_t deadline = 0;
    for (request& r : pending_) {
        if (shutdown_) {
            r.answer.set_value(failed);
            continue;
        }
        // The last request in the list sets the deadline for the whole batch.
        deadline = r.deadline_ns;
        if (!scanner_.is_loaded()) {
            KOL_LOG(2, u"Livgard is not loaded, cannot monitor the process: '%lu'.", r.pid);
            r.answer.set_value(failed);
        } else if (r.pid == 0xFFFFFFFFu) {
            // An error code tests true on failure, so the first branch is the failing one.
            if (scanner_.initialize_livgard()) {
                KOL_LOG(4, u"Failed to initialize livgard, Scanning with livgard static failed.");
                r.answer.set_value(failed);
            } else {
                r.answer.set_value(initialized);
            }
        } else if (scanner_.start()) {
            KOL_LOG(4, u"Failed to start livgard, monitoring the process: '%lu'.", r.pid);
            r.answer.set_value(failed);
        } else if (r.pid == 0) {
            KOL_LOG(3, u"Livgard started successfully: nothing to monitor in section execute (pid == 0).");
            r.answer.set_value(started);
        } else if (const std::error_code e = scanner_.delegate_monitor_process_by_proc_info(r.process);
                   e == std::errc::no_such_process) {
            r.answer.set_value(ended);
        } else if (e) {
            KOL_LOG(4, u"Failed to start monitoring of process: '%lu' due to livgard.", r.pid);
            r.answer.set_value(failed);
        } else {
            r.answer.set_value(monitoring);
        }
    }
    // Each promise has been answered exactly once by now; a second set_value would throw.
    pending_.clear();
    return deadline;
}

void livgard_monitor::stop_livgard() {
    KOL_LOG(1, u"VQ Timeout, stopping livgard...");
    if (scanner_.is_loaded()) {
        const bool unload = get_setting_value(bool_setting{u"livgard_monitor_unload_on_timeout", false});
        std::error_code e;
        // When a remediation holds the engine it is left running, and run() goes back to waiting
        // for a request. The next attempt follows that request's own deadline.
        if (!scanner_.stop_when_idle(unload, e)) return;
        if (e) {
            KOL_LOG(4, u"Error stopping livgard.");
            return;
        }
    }
    KOL_LOG(1, u"VQ stopped successfully.");
}

}  // namespace halvo
