/*
 * Keeps a list of power callbacks and calls them from one background thread, which the first
 * registration starts and the removal of the last one ends. Events reach a single queue from
 * post_power_event, from the sleep listener on the bus and, while no bus is connected, from a
 * clock comparison that detects a sleep after the fact. The thread takes them out in order and
 * calls the callbacks with the mutex released, so a callback may itself register, unregister or
 * post. An eventfd gets the thread out of poll when there is something new to look at.
 */
#include "host/os/power.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/os/logind_bus.h"
#include "host/win/errors.h"

namespace host::os {
namespace {

struct Registration {
    std::uintptr_t id;
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params;
};

std::int64_t ns_of(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
// Time the machine spent asleep since boot.
std::int64_t slept_ns() { return ns_of(CLOCK_BOOTTIME) - ns_of(CLOCK_MONOTONIC); }

class Dispatcher {
public:
    Dispatcher() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    DWORD add(const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS& p, HPOWERNOTIFY* out) {
        std::unique_lock lock(mutex_);
        auto id = next_id_++;
        regs_.push_back({id, p});
        // No thread is held before the first registration or after the last one left. The sleep
        // total is read before the start, so a sleep from before this registration is not reported
        // as new.
        if (!thread_.joinable()) {
            stop_ = false;
            slept_ = slept_ns();
            // An earlier thread may still be on its way out when stop_ goes back to false; the
            // higher generation is what still tells it to end.
            thread_ = std::thread([this, gen = ++generation_] { run(gen); });
        }
        *out = reinterpret_cast<HPOWERNOTIFY>(id);
        return ERROR_SUCCESS;
    }

    DWORD remove(HPOWERNOTIFY h) {
        auto id = reinterpret_cast<std::uintptr_t>(h);
        std::thread ending;
        {
            std::unique_lock lock(mutex_);
            auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Registration& r) { return r.id == id; });
            if (it == regs_.end()) return ERROR_INVALID_HANDLE;
            regs_.erase(it);
            const bool on_thread = std::this_thread::get_id() == thread_.get_id();
            // The entry is already erased, so no new call can begin; this waits for one in
            // progress. On the notification thread the wait would be for itself and never end.
            if (!on_thread) idle_.wait(lock, [&] { return delivering_ != id; });
            // Tested after the wait, which releases the mutex: another thread may have registered
            // meanwhile, and then the thread must stay.
            if (regs_.empty()) {
                stop_ = true;
                queue_.clear();
                wake();
                // Leaves thread_ not joinable, which is how add and post see that nobody runs. The
                // join comes after the mutex is released, because the thread needs the mutex to
                // get out of its loop.
                ending = std::move(thread_);
                if (on_thread) ending.detach();
            }
        }
        if (ending.joinable()) ending.join();
        return ERROR_SUCCESS;
    }

    void post(ULONG type) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;  // nobody listens
        queue_.push_back(type);
        wake();
    }

    void set_interval(int ms) {
        std::lock_guard lock(mutex_);
        // A time-out of 0 would make poll spin and a negative one would make it wait without end.
        interval_ms_ = std::max(ms, 10);
        wake();
    }

    void set_bus_path(std::string path) {
        std::lock_guard lock(mutex_);
        bus_path_ = std::move(path);
    }

private:
    // `gen`: a thread that was let go (detached when its last registration left from a
    // callback) must not go on once a new thread took over.
    void run(std::uint64_t gen) {
        std::unique_lock lock(mutex_);
        auto stopping = [&] { return stop_ || gen != generation_; };
        // logind's bus where it runs: it says before the machine sleeps and after it woke.
        std::string path = bus_path_.empty() ? dbus::SleepListener::system_bus_path() : bus_path_;
        // Connecting may take time, so it runs unlocked; the loop condition then catches a removal
        // made meanwhile.
        lock.unlock();
        std::unique_ptr<dbus::SleepListener> bus = dbus::SleepListener::connect(path);
        lock.lock();
        while (!stopping()) {
            if (queue_.empty()) {
                const int interval = interval_ms_;
                lock.unlock();
                // poll ignores an entry whose descriptor is -1, so the same call serves with and
                // without a bus.
                pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {bus ? bus->fd() : -1, POLLIN, 0}};
                ::poll(fds, 2, interval);
                std::uint64_t count;
                // Reading resets the eventfd's counter. It happens before the queue is looked at
                // again under the mutex, so a later wake ends the next poll.
                while (::read(wake_fd_, &count, sizeof count) > 0) {
                }
                std::vector<bool> sleeps;
                if (bus && fds[1].revents) {
                    sleeps = bus->read();
                    if (bus->broken()) bus.reset();  // the plain check takes over
                }
                lock.lock();
                for (bool going : sleeps) {
                    if (going) {
                        queue_.push_back(PBT_APMSUSPEND);
                    } else {
                        queue_.push_back(PBT_APMRESUMEAUTOMATIC);
                        queue_.push_back(PBT_APMRESUMESUSPEND);
                    }
                }
            }
            if (stopping()) break;
            std::int64_t now = slept_ns();
            // With a bus the same resume would be reported twice. If the total was 5 s at the last
            // look and is 35 s now, the machine slept 30 s; the one-second margin absorbs small
            // differences between the clock readings.
            if (!bus && now - slept_ > 1000000000) {
                queue_.push_back(PBT_APMRESUMEAUTOMATIC);
                queue_.push_back(PBT_APMRESUMESUSPEND);
            }
            // Updated with a bus too, so that losing the bus later does not report sleeps already
            // announced.
            slept_ = now;
            while (!queue_.empty() && !stopping()) {
                ULONG type = queue_.front();
                queue_.pop_front();
                // Each registration of this moment in turn; one removed meanwhile is skipped.
                std::vector<std::uintptr_t> ids;
                // Ids are copied because callbacks run unlocked and may change regs_, which would
                // invalidate iterators.
                for (auto& r : regs_) ids.push_back(r.id);
                for (auto id : ids) {
                    auto it = std::find_if(regs_.begin(), regs_.end(), [&](const Registration& x) { return x.id == id; });
                    if (it == regs_.end() || stopping()) continue;
                    Registration r = *it;
                    // Set before the mutex is released, so that a remove from another thread sees
                    // the call and waits for it.
                    delivering_ = id;
                    lock.unlock();
                    r.params.Callback(r.params.Context, type, nullptr);
                    lock.lock();
                    delivering_ = 0;
                    idle_.notify_all();
                }
            }
        }
    }

    std::mutex mutex_;
    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }

    const int wake_fd_;
    std::condition_variable idle_;
    std::string bus_path_;
    std::vector<Registration> regs_;
    std::deque<ULONG> queue_;
    // Starts at 1 because 0 means "no call running" in delivering_ and would be a null handle. Ids
    // only count up, so a stale handle does not match a newer registration.
    std::uintptr_t next_id_ = 1;
    std::uintptr_t delivering_ = 0;
    std::uint64_t generation_ = 0;
    std::int64_t slept_ = 0;
    int interval_ms_ = 2000;
    bool stop_ = false;
    std::thread thread_;
};

Dispatcher& dispatcher() {
    static auto* d = new Dispatcher;  // lives to the end: callbacks may run during exit
    return *d;
}

}  // namespace

void post_power_event(ULONG type) { dispatcher().post(type); }
void set_power_check_interval_ms(int ms) { dispatcher().set_interval(ms); }
void set_power_bus_path(std::string path) { dispatcher().set_bus_path(std::move(path)); }

}  // namespace host::os

DWORD PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration) {
    auto* p = static_cast<DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
    if (flags != DEVICE_NOTIFY_CALLBACK || !p || !p->Callback || !registration) return ERROR_INVALID_PARAMETER;
    // add copies the parameters, so the caller's struct need not outlive this call; what Context
    // points to must.
    return host::os::dispatcher().add(*p, registration);
}

DWORD PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration) {
    if (!registration) return ERROR_INVALID_HANDLE;
    return host::os::dispatcher().remove(registration);
}
