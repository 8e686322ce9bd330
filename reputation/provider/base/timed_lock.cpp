/*
 * Grants shared and exclusive holds by counting readers and flagging one writer, under a mutex
 * held for the bookkeeping and not for the length of a hold. A writer first claims the flag, which
 * shuts the gate to newcomers, then waits for the reader count to reach 0. Blocking and timed
 * calls share the same loops, a null deadline meaning no limit.
 */
#include "reputation/provider/base/timed_lock.h"

#include <limits>

namespace Rvn {
namespace {

class SteadyLockClock final : public LockClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) override {
        cv.wait_until(lock, deadline);
    }
};

constexpr std::uint32_t kMaxReaders = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::shared_ptr<LockClock> steady_lock_clock() {
    static const auto clock = std::make_shared<SteadyLockClock>();
    return clock;
}

ITimedRWLockableImpl::ITimedRWLockableImpl(std::shared_ptr<LockClock> clock) : clock_(std::move(clock)) {
    clock_->attach(this);
}

ITimedRWLockableImpl::~ITimedRWLockableImpl() { clock_->detach(this); }

void ITimedRWLockableImpl::clock_moved() {
    // Taking the mutex keeps this wake-up from falling between a waiter's look at the clock and
    // its wait, where it would be lost.
    std::lock_guard lock(mutex_);
    gate_.notify_all();
    drained_.notify_all();
}

bool ITimedRWLockableImpl::lock_shared_until(const LockClock::time_point* deadline) {
    std::unique_lock lock(mutex_);
    while (writer_ || readers_ == kMaxReaders) {
        if (!deadline) {
            gate_.wait(lock);
            continue;
        }
        // The state is tested before the clock, so a time-out of 0 still gets a free lock.
        if (clock_->now() >= *deadline) return false;
        clock_->wait_until(gate_, lock, *deadline);
    }
    ++readers_;
    return true;
}

bool ITimedRWLockableImpl::lock_exclusive_until(const LockClock::time_point* deadline) {
    std::unique_lock lock(mutex_);
    while (writer_) {
        if (!deadline) {
            gate_.wait(lock);
            continue;
        }
        if (clock_->now() >= *deadline) return false;
        clock_->wait_until(gate_, lock, *deadline);
    }
    writer_ = true;
    while (readers_ > 0) {
        if (!deadline) {
            drained_.wait(lock);
            continue;
        }
        if (clock_->now() >= *deadline) {
            // The writer gives up its claim; those it kept out must be woken, or they would sleep
            // on at an open gate.
            writer_ = false;
            gate_.notify_all();
            return false;
        }
        clock_->wait_until(drained_, lock, *deadline);
    }
    return true;
}

void ITimedRWLockableImpl::LockShared() { lock_shared_until(nullptr); }
void ITimedRWLockableImpl::LockExclusive() { lock_exclusive_until(nullptr); }

bool ITimedRWLockableImpl::TryLockShared(std::uint32_t timeout_ms) {
    auto deadline = clock_->now() + std::chrono::milliseconds(timeout_ms);
    return lock_shared_until(&deadline);
}

bool ITimedRWLockableImpl::TryLockExclusive(std::uint32_t timeout_ms) {
    auto deadline = clock_->now() + std::chrono::milliseconds(timeout_ms);
    return lock_exclusive_until(&deadline);
}

void ITimedRWLockableImpl::UnlockShared() {
    std::lock_guard lock(mutex_);
    bool was_full = readers_ == kMaxReaders;
    --readers_;
    // At most one thread waits on drained_, the writer that set the flag. With no writer, waiting
    // readers need waking just when the count leaves its maximum.
    if (writer_ && readers_ == 0)
        drained_.notify_one();
    else if (!writer_ && was_full)
        gate_.notify_all();
}

void ITimedRWLockableImpl::UnlockExclusive() {
    std::lock_guard lock(mutex_);
    writer_ = false;
    gate_.notify_all();
}

}  // namespace Rvn
