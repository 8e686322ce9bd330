/*
 * Keeps the engine in NORMAL scan mode while scans or repairs run and returns it to GRAPHENE once
 * none has run for the decay time. Operation starts and stops move a counter; the first start
 * cancels the timer and switches the mode, the last stop arms the timer. A crash notice drops the
 * engine interface and has a separate thread restart the engine, run the registered callbacks and
 * take the interface again. The state is shared under mutex_, which must not be held while waiting
 * for the timer or that thread, because both take it.
 */
#include "service/engine/rozidizi_monitor.h"

#include "service/ComponentManager/component.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/event_dispatcher.h"
#include "service/engine/engrix_interface.h"
#include "service/engine/service_control.h"

namespace halvo {

namespace rozidizi_monitor_cpp {

constexpr std::uint16_t kEngineStateEvent = 2;
// The same number as the place of "restarted" in engine_state_short_name.
constexpr std::uint32_t kEngineRestarted = 10;

bool needs_normal_mode(rozidizi_operation kind) {
    return kind == rozidizi_operation::av_scan || kind == rozidizi_operation::repair;
}

}  // namespace rozidizi_monitor_cpp

using namespace rozidizi_monitor_cpp;

// The enum value is the index, so the list must keep the enum's order. A value past the end gives
// "unknown".
const char16_t* operation_name(rozidizi_operation kind) {
    static const char16_t* const names[] = {u"av_init",     u"av_scan", u"av_policy_change", u"update",
                                            u"trust_scan",  u"repair",  u"view_quarantine",  u"delete_quarantine"};
    const auto i = static_cast<std::uint32_t>(kind);
    return i < std::size(names) ? names[i] : u"unknown";
}

const char16_t* engine_state_short_name(std::uint32_t state) {
    static const char16_t* const names[] = {u"crash",           u"shutdown",          u"configchanged",
                                            u"engdatupdate",    u"initialized",       u"client_state_change",
                                            u"missing_content", u"corrupt_content",   u"initialize_failed",
                                            u"initializing",    u"restarted",         u"unknown"};
    return state < std::size(names) ? names[state] : u"Out of bounds";
}

RoZidiziMonitorComponent::RoZidiziMonitorComponent() {
    // Without a dispatcher the cookie stays unset and no state change arrives. The handler
    // captures this, which is why the destructor unsubscribes before anything else.
    if (event_dispatcher* d = get_event_dispatcher())
        dispatcher_cookie_ = d->subscribe("rozidizi monitor", kEngineStateEvent, "avengine state change",
                                          [this](void* data, const char*) {
                                              if (data) handle_state_change(*static_cast<const std::uint32_t*>(data));
                                          });
}

RoZidiziMonitorComponent::~RoZidiziMonitorComponent() {
    // No state change reaches the object from here on (the unsubscribe waits for a raise
    // in progress).
    if (dispatcher_cookie_)
        if (event_dispatcher* d = get_event_dispatcher()) d->unsubscribe(kEngineStateEvent, dispatcher_cookie_);
    Shutdown();
    std::lock_guard lock(mutex_);
    callbacks_.clear();
}

std::error_code RoZidiziMonitorComponent::start() {
    auto settings = engine_settings();
    const std::int32_t decay = int_setting{u"av_engine_normal_decay_time_ms", 120000}.read_from(settings.get());
    std::unique_ptr<WaitableTimer> old;
    {
        std::lock_guard lock(mutex_);
        // A negative setting becomes 0, so it cannot turn into a huge unsigned delay.
        decay_time_ms_ = static_cast<std::uint32_t>(std::max(decay, 0));
        old = std::move(timer_);
    }
    old.reset();  // its waiter may be waiting for the monitor's lock: never stopped while holding it
    // Until the new timer is installed below, timer_ is null and set_timer_locked does nothing.
    auto timer = std::make_unique<WaitableTimer>();
    if (!timer->Init([this] { OnTimerExpired(); }))
        return KOL_REPORT(std::error_code(16, std::generic_category()), u"Failed to initialize a waitable timer");
    if (!timer->CreateTimer(nullptr, nullptr))
        return KOL_REPORT(std::error_code(16, std::generic_category()), u"Failed to create a waitable timer");
    // The timer is installed before the engine is looked up. If that look-up fails the error is
    // returned, but the monitor is usable and the next first operation tries again.
    std::lock_guard lock(mutex_);
    timer_ = std::move(timer);
    shut_down_ = false;
    return acquire_engine_interface_locked();
}

void RoZidiziMonitorComponent::Shutdown() {
    std::unique_ptr<WaitableTimer> timer;
    std::thread tear_down;
    {
        // Timer and thread are moved out under the lock, so a second Shutdown finds nothing left
        // to stop. With shut_down_ set, a tear-down thread ends at its next round and a late timer
        // callback returns early.
        std::unique_lock lock(mutex_);
        shut_down_ = true;
        timer = std::move(timer_);
        timer_armed_ = false;
        tear_down = std::move(tear_down_thread_);
    }
    // Both waits happen without the monitor's lock: the timer's callback and the
    // tear-down thread take it.
    if (timer) timer->Shutdown();
    timer.reset();
    if (tear_down.joinable()) {
        // A thread cannot join itself: std::thread::join would throw. This happens when a
        // tear-down callback shuts the monitor down.
        if (tear_down.get_id() == std::this_thread::get_id()) {
            KOL_LOG(4, u"Shutdown called from the tear down thread; not joining it");
            tear_down.detach();
        } else {
            tear_down.join();
        }
    }
}

// Starts and stops must come in pairs of the same kind, since a missing stop would keep the count
// above zero and the engine in NORMAL mode.
void RoZidiziMonitorComponent::NotifyOperationStart(rozidizi_operation kind, const std::u16string& text) {
    if (needs_normal_mode(kind)) {
        const std::int64_t count = increment();
        KOL_LOG(1, u"NotifyOperationStart(%s, %s) -> ++count=%lld (requires '%s' mode)", operation_name(kind), text,
                static_cast<long long>(count), u"NORMAL");
    } else {
        KOL_LOG(1, u"NotifyOperationStart(%s, %s) -> no action taken (requires '%s' mode)", operation_name(kind), text,
                u"GRAPHENE");
    }
}

void RoZidiziMonitorComponent::NotifyOperationStop(rozidizi_operation kind, const std::u16string& text) {
    if (needs_normal_mode(kind)) {
        const std::int64_t count = decrement();
        KOL_LOG(1, u"NotifyOperationStop(%s, %s) -> --count=%lld (requires '%s' mode)", operation_name(kind), text,
                static_cast<long long>(count), u"NORMAL");
    } else {
        KOL_LOG(1, u"NotifyOperationStop(%s, %s) -> no action taken (requires '%s' mode)", operation_name(kind), text,
                u"GRAPHENE");
    }
}

std::int64_t RoZidiziMonitorComponent::increment() {
    std::lock_guard lock(mutex_);
    // With two overlapping scans the count goes 0, 1, 2, 1, 0: the first step cancels the timer
    // and switches the mode, the last one arms the timer, and those between change the count
    // alone.
    if (count_++ == 0) {
        set_timer_locked(false);
        // The acquire call returns an error code, so the negation means success. A failed switch
        // is logged and the operation still counts, so its stop stays balanced.
        bool switched = !acquire_engine_interface_locked();
        if (switched) switched = engine_->set_scan_mode(static_cast<std::uint32_t>(engine_scan_mode::NORMAL), 3);
        if (!switched) KOL_LOG(4, u"Failed to set scan mode to 'normal' - we may miss detections in this state");
    }
    return count_;
}

std::int64_t RoZidiziMonitorComponent::decrement() {
    std::lock_guard lock(mutex_);
    // A stop without a start is put back to 0. Left at -1, the next start would not see 0 and
    // would skip the switch to NORMAL.
    if (--count_ < 0) {
        KOL_LOG(4, u"negative ref count %lld", static_cast<long long>(count_));
        count_ = 0;
    }
    if (count_ == 0) set_timer_locked(true);
    return count_;
}

// The caller holds mutex_. Before start and after Shutdown there is no timer, and the call does
// nothing.
void RoZidiziMonitorComponent::set_timer_locked(bool armed) {
    if (!timer_) return;
    if (armed) {
        timer_armed_ = timer_->SetTimerFromNow(decay_time_ms_, 0, false);
    } else {
        timer_->CancelTimer();
        timer_armed_ = false;
    }
}

void RoZidiziMonitorComponent::arm_decay_timer() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) set_timer_locked(true);
}

void RoZidiziMonitorComponent::OnTimerExpired() {
    std::lock_guard lock(mutex_);
    timer_armed_ = false;
    // An expiry may already be waiting for the lock when an operation starts and cancels the
    // timer. The count is checked again here so that the mode is not taken away from that
    // operation.
    if (count_ != 0 || shut_down_) return;
    KOL_LOG(3, u"Switching back to graphene mode...");
    // An error from the first call is true and skips the second, so engine_ is not used unless it
    // was acquired.
    if (acquire_engine_interface_locked() ||
        !engine_->set_scan_mode(static_cast<std::uint32_t>(engine_scan_mode::GRAPHENE), 2))
        KOL_LOG(4, u"Failed to switch back to graphene mode!");
}

std::error_code RoZidiziMonitorComponent::acquire_engine_interface() {
    std::lock_guard lock(mutex_);
    return acquire_engine_interface_locked();
}

// The caller holds mutex_. The interface is kept once found and looked up again after a crash
// notice has reset it.
std::error_code RoZidiziMonitorComponent::acquire_engine_interface_locked() {
    if (engine_) return {};
    std::shared_ptr<IEngineModeSwitch> engine;
    if (engine_source_) {
        std::error_code e;
        std::tie(e, engine) = engine_source_();
        if (e) return e;
    } else {
        engine = std::dynamic_pointer_cast<IEngineModeSwitch>(get_typed_component<IEngrixInterface>(kEngrixComponentName));
    }
    if (!engine) return make_kol_error_code(kol_errc::component_init_failed);
    engine_ = std::move(engine);
    // The mode follows the count, not a default: operations begun before a crash, say a count of
    // 2, get NORMAL on the new interface as well, while a count of 0 gives GRAPHENE.
    const auto wanted = static_cast<std::uint32_t>(count_ > 0 ? engine_scan_mode::NORMAL : engine_scan_mode::GRAPHENE);
    if (wanted != engine_->current_scan_mode()) engine_->set_scan_mode(wanted, 2);
    return {};
}

std::pair<std::error_code, bool> RoZidiziMonitorComponent::is_engine_service_running() {
    return detail::is_vyrcore_running();
}

std::uint32_t RoZidiziMonitorComponent::scan_mode() {
    std::lock_guard lock(mutex_);
    return engine_ ? engine_->current_scan_mode() : static_cast<std::uint32_t>(engine_scan_mode::UNKNOWN);
}

// Callbacks are told apart by name. True means a new entry and false a replaced one; the callback
// is registered in both cases, and a replacement keeps its place in the running order.
bool RoZidiziMonitorComponent::add_tear_down_callback(const std::u16string& name,
                                                      std::function<std::error_code()> callback) {
    std::lock_guard lock(mutex_);
    for (auto& c : callbacks_) {
        if (c.name == name) {
            KOL_LOG(3, u"Replacing existing tear down callback for '%s'", name);
            c.callback = std::move(callback);
            return false;
        }
    }
    callbacks_.push_back({name, std::move(callback)});
    return true;
}

// The tear-down thread works on a copy of the list, so a removal counts from its next round.
bool RoZidiziMonitorComponent::remove_tear_down_callback(const std::u16string& name) {
    std::lock_guard lock(mutex_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->name == name) {
            callbacks_.erase(it);
            return true;
        }
    }
    KOL_LOG(3, u"No tear down callback registered for '%s'", name);
    return false;
}

void RoZidiziMonitorComponent::handle_state_change(std::uint32_t state) {
    if (state == kEngineRestarted) {
        bool was_down;
        {
            std::lock_guard lock(mutex_);
            // Read and cleared in one step, so one outage is followed by one report that the
            // component runs. A restart without a known outage falls through and is merely logged.
            was_down = std::exchange(engine_down_, false);
        }
        if (was_down) {
            KOL_LOG(3, u"The engine service serves again");
            notify_component_running(kEngrixComponentName, u"");
            return;
        }
    }
    if (state != 0) {
        KOL_LOG(1, u"Not handling AVEngine state change '%s'", engine_state_short_name(state));
        return;
    }
    std::thread finished;
    {
        std::unique_lock lock(mutex_);
        KOL_LOG(3, u"Received RoZidizi crash notification; performing teardown as if it stopped normally.");
        // The old interface is dropped at once, so an operation that starts from now on looks it
        // up anew.
        engine_.reset();
        crash_pending_ = true;
        // A tear-down thread that still runs takes the new crash on its next round; one
        // that finished is joined outside the lock and replaced. Nobody waits here for a
        // thread that needs this lock.
        if (tear_down_running_ || shut_down_) return;
        finished = std::move(tear_down_thread_);
    }
    if (finished.joinable()) finished.join();
    std::unique_lock lock(mutex_);
    // The lock was released for the join, so another notice may have started a thread meanwhile.
    // That thread picks up crash_pending_, and a second one must not be started over it.
    if (tear_down_running_ || shut_down_ || tear_down_thread_.joinable()) return;
    tear_down_running_ = true;
    bool started = false;
    tear_down_thread_ = std::thread([this, &started] {
        {
            std::lock_guard l(mutex_);
            started = true;
        }
        tear_down_cv_.notify_all();
        tear_down_thread_main();
    });
    // The wait gives up the lock so that the new thread can take it. It also keeps the local
    // started alive until the thread, which holds a reference to it, has written it.
    tear_down_cv_.wait(lock, [&] { return started; });
}

void RoZidiziMonitorComponent::tear_down_thread_main() {
    for (;;) {
        std::vector<named_callback> callbacks;
        {
            std::lock_guard lock(mutex_);
            // Deciding to stop and clearing tear_down_running_ happen under one lock. A crash
            // notice thus either is seen here or finds the flag false and starts a new thread;
            // none falls between.
            if (!crash_pending_ || shut_down_) {
                tear_down_running_ = false;
                tear_down_cv_.notify_all();
                return;
            }
            // Cleared before the work begins, so a crash during this round causes another one.
            // Several crashes within one round are handled together by the next.
            crash_pending_ = false;
            callbacks = callbacks_;
        }
        // The callbacks re-initialise their engine objects: the engine must serve again
        // first, or they would bind nothing. Bounded by the engine's start and wait limits.
        std::error_code down;
        // When set, this function replaces starting the service and waiting for it.
        if (engine_restart_) {
            down = engine_restart_();
        } else {
            detail::start_result started = detail::start_vyrcore();
            down = started.error;
            // Waiting makes sense after a successful start. If the start failed, its error is kept
            // as the reason; the context is released either way.
            if (!started.error) {
                auto settings = engine_settings();
                const std::int32_t limit = int_setting{u"engrix_start_wait_max_ms", 60000}.read_from(settings.get());
                down = detail::wait_for_vyrcore(static_cast<std::uint64_t>(std::max(limit, 0))).error;
            }
            detail::release_context(started.context);
        }
        // Files go unscanned by the engine meanwhile (the client library keeps starting it):
        // said in the log and in the component's status, never silently.
        if (down) {
            KOL_LOG(4, u"The engine service does not serve after it ended (%hs); files are not scanned by it until it "
                       u"serves again",
                    down.message());
            {
                std::lock_guard lock(mutex_);
                // Remembered so that the next restart notice reports the component as running
                // again. The callbacks below run even though the engine is down.
                engine_down_ = true;
            }
            notify_component_status(kEngrixComponentName, 2, down);
        }
        // The callbacks run without the monitor's lock: they wait for scans in flight,
        // and those scans report their end to the monitor.
        for (const auto& c : callbacks) {
            std::error_code e;
            try {
                e = c.callback ? c.callback() : std::error_code();
            } catch (...) {
                e = std::make_error_code(std::errc::interrupted);
            }
            if (e) KOL_LOG(4, u"failed to tear down component '%s'", c.name);
        }
        std::lock_guard lock(mutex_);
        // Taken again at once, so that operations still counted get their mode back without
        // waiting for a new start.
        if (!shut_down_) acquire_engine_interface_locked();
    }
}

std::int64_t RoZidiziMonitorComponent::operation_count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

bool RoZidiziMonitorComponent::decay_timer_armed() const {
    std::lock_guard lock(mutex_);
    return timer_armed_;
}

// True as soon as no tear-down thread is running, which includes the case where none was started;
// false when the timeout passes first.
bool RoZidiziMonitorComponent::wait_tear_down_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return tear_down_cv_.wait_for(lock, timeout, [&] { return !tear_down_running_; });
}

namespace {
const RegisterSingletonClass<RoZidiziMonitorComponent> kRegisterMonitor(kRoZidiziMonitorName);
}

}  // namespace halvo
