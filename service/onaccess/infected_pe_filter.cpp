/*
 * Pairs up infected sensor events about the same item so that a report without an identity does
 * not produce a second delivery beside one that has it. Events with an identity are delivered on
 * arrival and remembered; those without wait in a queue for a twin, and a worker thread delivers
 * them when the time window or the queue limit is exceeded. The queue and the flags are shared
 * under one mutex, which is released around each delivery. Initialize has to run before
 * SetFilterFunction, which starts the worker; events are refused until then and again after
 * Shutdown.
 */
#include "service/onaccess/infected_pe_filter.h"

#include <chrono>
#include <exception>

#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"

namespace halvo {

namespace {

bool is_null(const std::array<std::uint8_t, 16>& identity) {
    for (auto b : identity)
        if (b) return false;
    return true;
}

// Wrapping the paths in views compares their characters, not the pointers; the match is exact, so
// case matters.
bool same_item(IFileSensorEvent& a, IFileSensorEvent& b) {
    return a.GetEventInfo()->further3_again == b.GetEventInfo()->further3_again &&
           std::u16string_view(a.GetObjectPath()) == std::u16string_view(b.GetObjectPath());
}

}  // namespace

InfectedPEFilter::InfectedPEFilter() = default;

InfectedPEFilter::~InfectedPEFilter() { Shutdown(); }

std::uint64_t InfectedPEFilter::now() const {
    if (clock_) return clock_();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Missing settings are not an error: the defaults stay and the result is true. Zero is refused
// too, since a zero timeout would make the worker skip its timed wait and never process the queue.
// The limits are written without the mutex, so the worker must not be running yet.
bool InfectedPEFilter::Initialize(ManagerRef manager) {
    auto m = manager.lock();
    auto settings = m ? get_typed_component<ISettingsManager>(kSettingsManagerComponent, *m) : nullptr;
    if (!settings) {
        KOL_LOG(4, u"Can't get settings manager to init filter, using defaults");
        return true;
    }
    setting_value v;
    if (settings->GetValue(u"InfectedPEFilterMaxCacheSize", v) && v.number != 0)
        max_size_ = v.number;
    else
        KOL_LOG(4, u"Can't get cache size, using default");
    v = {};
    if (settings->GetValue(u"InfectedPEFilterTimeoutMS", v) && v.number != 0)
        timeout_ms_ = v.number;
    else
        KOL_LOG(4, u"Can't get timeout, using default");
    return true;
}

bool InfectedPEFilter::SetFilterFunction(FilterFunction function) {
    if (!function) {
        KOL_LOG(4, u"invalid filter function");
        return false;
    }
    std::lock_guard lock(mutex_);
    // A running worker blocks replacement, which is what lets `deliver` read `function_` without
    // the lock.
    if (worker_.joinable()) return false;
    function_ = std::move(function);
    worker_ = std::thread([this] { ProcessCacheThread(); });
    return true;
}

// Called without the mutex. Exceptions end here because one escaping on the worker thread would
// terminate the process.
void InfectedPEFilter::deliver(const std::shared_ptr<IFileSensorEvent>& event) {
    try {
        function_(event);
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Delivering '%ls' failed: %hs", event->GetObjectPath(), e.what());
    } catch (...) {
        KOL_LOG(4, u"Delivering '%ls' failed", event->GetObjectPath());
    }
}

// True means the filter has taken the event over; false leaves it with the caller.
bool InfectedPEFilter::FilterEvent(const std::shared_ptr<IFileSensorEvent>& event) {
    {
        std::lock_guard lock(mutex_);
        if (!function_) {
            KOL_LOG(4, u"Can't filter event: filter not set");
            return false;
        }
        // With no worker left, nothing would ever time out a held event.
        if (worker_ended_) {
            KOL_LOG(2, u"Filter has stopped; not holding '%ls'", event->GetObjectPath());
            return false;
        }
    }
    if (event->GetEventInfo()->from_sensor != 1) {
        KOL_LOG(1, u"Not filtering event, not an OAS Pyx item, file=%s", event->GetObjectPath());
        return false;
    }
    if (!event->IsInfected()) {
        KOL_LOG(1, u"Ignoring event, not infected and no reaction");
        return false;
    }
    // Still queued after delivery, so that a later twin without an identity finds it and is
    // dropped.
    if (!is_null(event->GetResultIdentity())) deliver(event);
    UpdateQueue(event);
    return true;
}

// Any twin found ends the pair. If either has an identity, that one was already delivered and
// nothing more is sent; if both lack one, the new event is delivered at once in place of the two.
// Without a twin the event is queued.
void InfectedPEFilter::UpdateQueue(const std::shared_ptr<IFileSensorEvent>& event) {
    const bool null_identity = is_null(event->GetResultIdentity());
    bool submit = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (!same_item(*it->event, *event)) continue;
            // A twin: whichever of the two has an identity was delivered when it came.
            const bool held_null = is_null(it->event->GetResultIdentity());
            queue_.erase(it);
            if (held_null && null_identity) {
                KOL_LOG(1, u"Two null guids found; submitting file '%s'", event->GetObjectPath());
                submit = true;
            }
            if (!submit) return;
            break;
        }
        if (!submit) {
            queue_.push_back({event, now()});
            filled_ = true;
            wake_.notify_all();
        }
    }
    if (submit) deliver(event);
}

// Needs the mutex held. Entries are in order of arrival, so only the front is examined. With a
// timeout of 5000, an entry from 1000 and a clock at 3000, it returns 1000 + 5000 - 3000 = 3000 ms
// to wait. That value is at least 1, so 0 unmistakably means an empty queue.
std::uint64_t InfectedPEFilter::ProcessQueue(std::vector<std::shared_ptr<IFileSensorEvent>>& due) {
    while (!queue_.empty()) {
        const std::uint64_t t = now();
        const Entry& oldest = queue_.front();
        const std::uint64_t age = t - oldest.inserted;  // unsigned: a clock set back counts as expired
        if (age < timeout_ms_ && queue_.size() <= max_size_) return oldest.inserted + timeout_ms_ - t;
        // An entry with an identity was delivered on arrival and is simply forgotten.
        if (is_null(oldest.event->GetResultIdentity())) {
            KOL_LOG(3, u"Calling filter function after timeout for item path '%s'", oldest.event->GetObjectPath());
            due.push_back(oldest.event);
        }
        queue_.pop_front();
    }
    filled_ = false;
    KOL_LOG(1, u"Queue is empty, not processing events");
    return 0;
}

void InfectedPEFilter::ProcessCacheThread() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return shutdown_ || filled_; });
        if (shutdown_) {
            KOL_LOG(1, u"Shutdown event signaled, abandoning queue and shutting down");
            break;
        }
        KOL_LOG(1, u"Item placed in queue event");
        // The first wait is the whole window, whatever the age of the oldest entry.
        std::uint64_t wait = timeout_ms_;
        while (wait && !shutdown_) {
            KOL_LOG(1, u"Waiting for queued item, waitms=%ld", static_cast<long>(wait));
            // Only shutdown cuts this wait short; new arrivals are looked at when it ends.
            if (wake_.wait_for(lock, std::chrono::milliseconds(wait), [&] { return shutdown_; })) {
                KOL_LOG(1, u"Shutdown detected");
                break;
            }
            KOL_LOG(1, u"Timeout occurred, processing queue");
            std::vector<std::shared_ptr<IFileSensorEvent>> due;
            wait = ProcessQueue(due);
            // Delivery runs unlocked so that FilterEvent is not held up by the filter function;
            // `due` keeps the events alive after they leave the queue.
            lock.unlock();
            for (auto& e : due) deliver(e);
            lock.lock();
        }
    }
    worker_ended_ = true;
}

void InfectedPEFilter::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        wake_.notify_all();
    }
    // Joined without the mutex, which the worker needs to see the flag. The filter function must
    // not call this on the worker, which cannot join itself. A second call finds nothing to join.
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mutex_);
    // Set here as well for a filter whose worker was never started.
    worker_ended_ = true;
    for (const Entry& e : queue_)
        if (is_null(e.event->GetResultIdentity()))
            KOL_LOG(2, u"Detection of '%s' not delivered: the filter stopped while holding it",
                    e.event->GetObjectPath());
    queue_.clear();
}

// Includes entries already delivered that are only waiting for a twin.
std::size_t InfectedPEFilter::held() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace halvo

namespace halvo {
namespace {
const RegisterComponent<InfectedPEFilter> kRegisterFilter(u"InfectedPEFilterComponent");
}  // namespace
}  // namespace halvo
