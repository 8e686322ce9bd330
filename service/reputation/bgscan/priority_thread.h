// The background scan's two threads and the one-slot box between them. The producer
// pulls one token at a time from a collector in background mode (nice 19, idle I/O),
// in work slices of about 100 ms, and backs off while the machine's CPU load is above
// its busy factor; it offers each token in the box and waits until the consumer, which
// hands it to a worker, is done with it. So one token is in flight at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/process/impersonation.h"
#include "host/sync/sync.h"

namespace rvn {

template <class T>
class ITokenCollector {
public:
    virtual ~ITokenCollector() = default;
    // False when the collector is exhausted.
    virtual bool Next(T& token) = 0;
};

template <class T>
class ITokenWorker {
public:
    virtual ~ITokenWorker() = default;
    virtual bool Work(const T& token) = 0;
};

// The machine's times (idle, kernel with idle, user), in 100 ns units.
struct SystemTimes {
    std::uint64_t idle = 0, kernel = 0, user = 0;
};

// What the producer reads of the machine and how it waits out its windows; tests give
// their own clock.
struct PriorityThreadHooks {
    // Default: GetSystemTimes.
    std::function<SystemTimes()> system_times;
    // Waits up to `ms` for either event; true when one was signalled. Default: a wait on both.
    std::function<bool(HANDLE wake, HANDLE stop, std::uint32_t ms)> timed_wait;
    // 0: the machine's processor count.
    std::uint32_t processors = 0;
};

// Who one of a scan's threads acts as, for the thread's whole life: the user who asked
// for the scan, or (none) the service. A thread that cannot take the user's identity does
// no work: never the user's work with the service's rights.
class ThreadIdentity {
public:
    ThreadIdentity(const std::optional<host::process::Credentials>& who, const char16_t* thread_name);
    bool ok() const { return !scope_ || scope_->active(); }

private:
    std::optional<host::process::ImpersonationScope> scope_;
};

// Load in percent of one processor, summed over all processors.
std::uint32_t cpu_load(const SystemTimes& before, const SystemTimes& after, std::uint32_t processors);
// The next throttled wait: 200, then doubled below 3000, else 3000.
std::uint32_t next_backoff(std::uint32_t backoff);

template <class T>
class TDropBox {
public:
    TDropBox()
        : available_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), taken_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~TDropBox() { Close(); }
    TDropBox(const TDropBox&) = delete;
    TDropBox& operator=(const TDropBox&) = delete;

    // Offers a token and waits until the consumer is done with it; a closed box drops it.
    void Put(T token) {
        {
            std::lock_guard g(lock_);
            if (closed_) return;
            ResetEvent(taken_.get());
        }
        value_ = std::move(token);
        SetEvent(available_.get());
        WaitForSingleObject(taken_.get(), INFINITE);
    }
    // Waits for a token; false once the box is closed.
    bool Take(T& token) {
        WaitForSingleObject(available_.get(), INFINITE);
        {
            std::lock_guard g(lock_);
            if (closed_) return false;
            ResetEvent(available_.get());
        }
        token = value_;
        return true;
    }
    void Taken() { SetEvent(taken_.get()); }
    // Once closed, nothing is accepted and both events stay signalled.
    void Close() {
        std::lock_guard g(lock_);
        if (closed_) return;
        closed_ = true;
        SetEvent(available_.get());
        SetEvent(taken_.get());
    }
    bool closed() const {
        std::lock_guard g(lock_);
        return closed_;
    }

private:
    T value_{};
    host::sync::UniqueHandle available_;
    host::sync::UniqueHandle taken_;
    mutable std::mutex lock_;
    bool closed_ = false;
};

// Non-template parts of the producer: events, the load sample, background mode.
class ManagedPriorityThreadBase {
public:
    static constexpr std::uint32_t kSamplingWindow = 50;
    static constexpr std::uint32_t kWorkSlice = 100;

    ManagedPriorityThreadBase(std::uint32_t busy_factor, int initial_priority, PriorityThreadHooks hooks,
                              std::optional<host::process::Credentials> identity = std::nullopt);
    virtual ~ManagedPriorityThreadBase();
    ManagedPriorityThreadBase(const ManagedPriorityThreadBase&) = delete;
    ManagedPriorityThreadBase& operator=(const ManagedPriorityThreadBase&) = delete;

    // Joins the thread; nothing when stopped before.
    void Stop();
    // Run event: set = running, reset = paused. True when the event then reads as asked.
    bool Resume();
    bool Pause();
    bool running() const { return running_.load(); }
    bool stop_requested() const { return stop_requested_.load(); }
    // True once the thread has ended (its last token was worked on).
    bool WaitEnded(std::uint32_t milliseconds) const {
        return WaitForSingleObject(ended_.get(), milliseconds) == WAIT_OBJECT_0;
    }

protected:
    void Start();
    // The thread's body (background mode on, throttle, slices, mode off).
    void ThreadFunction();
    // One token: false when the collector is exhausted.
    virtual bool Produce() = 0;
    // Runs at the end of the thread (closes the box).
    virtual void Finish() = 0;

private:
    bool WorkSlice(const SystemTimes& start);
    // Waits until running or stopped; false when stop was requested.
    bool WaitRunnable();
    std::uint32_t MeasureLoad();
    SystemTimes Times();

    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    host::sync::UniqueHandle wake_;
    host::sync::UniqueHandle stop_;
    int initial_priority_;
    std::uint32_t processors_;
    std::uint32_t busy_factor_;
    host::sync::UniqueHandle run_;
    std::atomic<bool> running_{false};
    bool keep_waiting_ = false;
    std::atomic<bool> alive_{false};
    std::mutex stop_mutex_;
    host::sync::UniqueHandle ended_;
    PriorityThreadHooks hooks_;
    std::optional<host::process::Credentials> identity_;
};

template <class T>
class TManagedPriorityThread final : public ManagedPriorityThreadBase {
public:
    TManagedPriorityThread(ITokenCollector<T>* collector, std::shared_ptr<TDropBox<T>> box, std::uint32_t busy_factor,
                           int initial_priority, PriorityThreadHooks hooks = {},
                           std::optional<host::process::Credentials> identity = std::nullopt)
        : ManagedPriorityThreadBase(busy_factor, initial_priority, std::move(hooks), std::move(identity)),
          collector_(collector), box_(std::move(box)) {
        Start();
    }
    ~TManagedPriorityThread() override { Stop(); }

protected:
    bool Produce() override {
        T token{};
        if (!collector_->Next(token)) return false;
        box_->Put(std::move(token));
        return true;
    }
    void Finish() override { box_->Close(); }

private:
    ITokenCollector<T>* collector_;
    std::shared_ptr<TDropBox<T>> box_;
};

// Takes each token out of the box and gives it to the worker, at normal priority, acting
// as `identity` (none: the service).
template <class T>
class TConsumerThread {
public:
    TConsumerThread(std::shared_ptr<TDropBox<T>> box, ITokenWorker<T>* worker,
                    std::optional<host::process::Credentials> identity = std::nullopt)
        : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), box_(std::move(box)), worker_(worker),
          identity_(std::move(identity)) {
        alive_ = true;
        thread_ = std::thread([this] { Run(); });
    }
    ~TConsumerThread() { Stop(); }
    TConsumerThread(const TConsumerThread&) = delete;
    TConsumerThread& operator=(const TConsumerThread&) = delete;

    // Closes the box (a producer waiting for the token is let go) and joins.
    void Stop() {
        std::lock_guard g(stop_mutex_);
        if (!alive_) return;
        alive_ = false;
        SetEvent(stop_.get());
        box_->Close();
        if (thread_.joinable()) thread_.join();
    }

private:
    bool stopping() const { return WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0; }
    void Run() {
        ThreadIdentity as(identity_, u"consumer");
        T token{};
        while (as.ok() && !stopping()) {
            if (!box_->Take(token)) break;
            if (stopping()) break;
            worker_->Work(token);
            box_->Taken();
        }
        box_->Close();
    }

    std::thread thread_;
    host::sync::UniqueHandle stop_;
    std::shared_ptr<TDropBox<T>> box_;
    ITokenWorker<T>* worker_;
    std::optional<host::process::Credentials> identity_;
    bool alive_ = false;
    std::mutex stop_mutex_;
};

}  // namespace rvn
