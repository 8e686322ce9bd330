// The registered observers of the provider and the delivery of every notification on the
// worker pool: the thread that raises a notification never runs observer code.
// Registration waits up to 10 s for the lock; each queued notification holds the lock
// shared until it has been delivered.
#pragma once

#include <functional>
#include <memory>

#include "reputation/provider/base/records.h"
#include "reputation/provider/base/thread_pool.h"
#include "reputation/provider/base/timed_lock.h"

namespace Rvn {

inline constexpr std::uint32_t kObserverLockTimeoutMs = 10000;

class IObserverManager {
public:
    virtual ~IObserverManager() = default;
    // Releases every observer when the lock is had within the time-out; else nothing.
    virtual void Clear() noexcept = 0;
    virtual RepErrorType AddObserverV1(IReputationObserver* observer) noexcept = 0;
    virtual RepErrorType RemoveObserverV1(IReputationObserver* observer) noexcept = 0;
    // Observers of version 2 or 3.
    virtual RepErrorType AddObserver(IReputationObserverV2* observer) noexcept = 0;
    virtual RepErrorType RemoveObserver(IReputationObserverV2* observer) noexcept = 0;
    virtual bool HasObservers() noexcept = 0;
    virtual void NotifyReputationChange(const Target* target, const ReputationChangeRecord* record) noexcept = 0;
    virtual void NotifyContentSigRep(const Target* target, ReputationValue value) noexcept = 0;
    virtual void Notify(const Target* target, IReputationObserverCommon::NotifyReason reason) noexcept = 0;
};

// The copy of a caller's target that a queued notification keeps (no path conversion,
// plain process ids).
using TargetCopier = std::function<std::shared_ptr<const Target>(const Target&)>;

// Throws std::bad_alloc (the provider answers 0xC0300027) and std::invalid_argument
// without a pool or a copier.
std::shared_ptr<IObserverManager> make_observer_manager(std::shared_ptr<IThreadPool> pool, TargetCopier copy_target,
                                                        std::shared_ptr<LockClock> clock = steady_lock_clock());

// Teardown of the notifications: clears the observers, then stops the pool, waiting for
// its workers when asked, except on one of the pool's own workers (it would wait for
// itself). Queued notifications keep the manager alive until they are gone.
void stop_notifications(IObserverManager* manager, IThreadPool* pool, bool wait) noexcept;

}  // namespace Rvn
