// A reader/writer lock whose shared holds may be released on another thread than the
// one that took them (a queued notification gives its hold back on a pool thread), with
// time-outs measured on a clock that tests can replace. Writers are preferred: a writer
// that has entered keeps new readers out while it waits for the present ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Rvn {

class IRWLockable {
public:
    virtual ~IRWLockable() = default;
    virtual void LockShared() = 0;
    virtual void LockExclusive() = 0;
    virtual void UnlockShared() = 0;
    virtual void UnlockExclusive() = 0;
};

class ITimedRWLockable : public IRWLockable {
public:
    virtual bool TryLockShared(std::uint32_t timeout_ms) = 0;
    virtual bool TryLockExclusive(std::uint32_t timeout_ms) = 0;
};

// Told when the clock it waits on has moved.
class ClockWaiter {
public:
    virtual void clock_moved() = 0;

protected:
    ~ClockWaiter() = default;
};

// The time the lock's deadlines are measured in.
class LockClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~LockClock() = default;
    virtual time_point now() const = 0;
    // Waits for a notification of `cv` or, at the latest, until `deadline` on this clock.
    virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            time_point deadline) = 0;
    // A clock that moves by itself needs no waiters list.
    virtual void attach(ClockWaiter*) {}
    virtual void detach(ClockWaiter*) {}
};

// The steady clock.
std::shared_ptr<LockClock> steady_lock_clock();

class ITimedRWLockableImpl : public ITimedRWLockable, private ClockWaiter {
public:
    explicit ITimedRWLockableImpl(std::shared_ptr<LockClock> clock = steady_lock_clock());
    ~ITimedRWLockableImpl() override;

    void LockShared() override;
    void LockExclusive() override;
    void UnlockShared() override;
    void UnlockExclusive() override;
    bool TryLockShared(std::uint32_t timeout_ms) override;
    bool TryLockExclusive(std::uint32_t timeout_ms) override;

    const std::shared_ptr<LockClock>& clock() const { return clock_; }

private:
    bool lock_shared_until(const LockClock::time_point* deadline);
    bool lock_exclusive_until(const LockClock::time_point* deadline);
    void clock_moved() override;

    std::shared_ptr<LockClock> clock_;
    std::mutex mutex_;
    std::condition_variable drained_;
    std::condition_variable gate_;
    std::uint32_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace Rvn
