// A one-shot or periodic timer that runs a callback on a waiter thread of its own.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "host/win/types.h"

struct SECURITY_ATTRIBUTES;

namespace halvo {

class WaitableTimer {
public:
    WaitableTimer() = default;
    virtual ~WaitableTimer();
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // Makes the shutdown event and keeps the callback (which may be empty).
    virtual bool Init(std::function<void()> callback);
    // Stops the waiter and releases everything. Never from the callback: it joins the
    // waiter (a call from the waiter thread is refused with a log line).
    virtual void Shutdown();
    // An automatic-reset timer, named or not; one per object.
    virtual bool CreateTimer(SECURITY_ATTRIBUTES* attributes, const WCHAR* name);
    // Due `delay_ms` from now, then every `period_ms` (0: once). The first successful set
    // starts the waiter thread.
    virtual bool SetTimerFromNow(std::uint32_t delay_ms, std::int32_t period_ms, bool resume);
    virtual bool CancelTimer();

private:
    void wait_loop();
    bool create_locked(SECURITY_ATTRIBUTES* attributes, const WCHAR* name);

    std::mutex mutex_;
    HANDLE timer_ = nullptr;
    HANDLE shutdown_ = nullptr;
    std::function<void()> callback_;
    std::thread waiter_;
};

}  // namespace halvo
