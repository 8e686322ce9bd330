// The engine service monitor ("RoZidiziMonitorComponent", a singleton): counts the engine
// operations that need the full signature set, keeps the engine in NORMAL mode while any
// runs and returns it to GRAPHENE after a quiet period; on an engine crash it runs the
// tear-down callbacks other components registered, on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "service/Installer/service_components.h"
#include "service/Utils/waitable_timer.h"
#include "service/engine/engrix_interface.h"
#include "service/onaccess/engine_client.h"

namespace halvo {

inline constexpr const char16_t* kRoZidiziMonitorName = u"RoZidiziMonitorComponent";

// "av_init", "av_scan", ... "delete_quarantine", else "unknown".
const char16_t* operation_name(rozidizi_operation kind);
// The short name of an engine state ("crash" ... "unknown"), "Out of bounds" past 11.
const char16_t* engine_state_short_name(std::uint32_t state);

struct named_callback {
    std::u16string name;
    std::function<std::error_code()> callback;
};

// The service's start finds it by name and starts it through IServiceEngineMonitor.
class RoZidiziMonitorComponent : public RoZidiziMonitor, public IServiceEngineMonitor {
public:
    // Where the engine client component comes from (default: the component manager).
    using EngineSource = std::function<std::pair<std::error_code, std::shared_ptr<IEngineModeSwitch>>()>;

    RoZidiziMonitorComponent();
    ~RoZidiziMonitorComponent() override;

    std::u16string GetName() const override { return kRoZidiziMonitorName; }
    void Shutdown() override;
    bool Initialize(ManagerRef) { return true; }

    std::error_code start() override;
    void NotifyOperationStart(rozidizi_operation kind, const std::u16string& text);
    void NotifyOperationStop(rozidizi_operation kind, const std::u16string& text);
    bool add_tear_down_callback(const std::u16string& name, std::function<std::error_code()> callback);
    bool remove_tear_down_callback(const std::u16string& name);
    void arm_decay_timer();
    std::error_code acquire_engine_interface();
    std::pair<std::error_code, bool> is_engine_service_running();

    // The scan queue side's names for the same operations.
    bool add_teardown_callback(const std::u16string& name, std::function<std::error_code()> callback) override {
        return add_tear_down_callback(name, std::move(callback));
    }
    void remove_teardown_callback(const std::u16string& name) override { remove_tear_down_callback(name); }
    std::uint32_t scan_mode() override;
    void begin_operation(rozidizi_operation kind, const std::u16string& name) override {
        NotifyOperationStart(kind, name);
    }
    void end_operation(rozidizi_operation kind, const std::u16string& name) override {
        NotifyOperationStop(kind, name);
    }

    // The event handler's work (public for the engine's state callback path and tests).
    void handle_state_change(std::uint32_t state);
    void OnTimerExpired();

    void set_engine_source(EngineSource source) { engine_source_ = std::move(source); }
    // What the tear-down thread does before the callbacks re-initialise against the engine
    // (default: start the engine service unless it answers, and wait until it serves); an
    // error says the engine does not serve.
    void set_engine_restart(std::function<std::error_code()> restart) { engine_restart_ = std::move(restart); }
    void set_decay_time_ms(std::uint32_t ms) { decay_time_ms_ = ms; }
    std::int64_t operation_count() const;
    bool decay_timer_armed() const;
    // Waits until no tear-down thread runs; true when none does within the time.
    bool wait_tear_down_idle(std::chrono::milliseconds timeout);

private:
    std::int64_t increment();
    std::int64_t decrement();
    std::error_code acquire_engine_interface_locked();
    void tear_down_thread_main();
    void set_timer_locked(bool armed);

    std::uint32_t decay_time_ms_ = 120000;
    std::int64_t count_ = 0;
    std::shared_ptr<IEngineModeSwitch> engine_;
    mutable std::mutex mutex_;
    std::unique_ptr<WaitableTimer> timer_;
    bool timer_armed_ = false;
    std::thread tear_down_thread_;
    bool tear_down_running_ = false;
    bool crash_pending_ = false;
    std::condition_variable tear_down_cv_;
    std::vector<named_callback> callbacks_;
    std::uint64_t dispatcher_cookie_ = 0;
    EngineSource engine_source_;
    std::function<std::error_code()> engine_restart_;
    bool shut_down_ = false;
    bool engine_down_ = false;  // reported as not serving; reported again once it serves
};

}  // namespace halvo
