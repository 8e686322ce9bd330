/*
 * Keeps the registered observers and turns each notification into a task for the worker pool. The
 * raising thread takes the lock shared, copies the target and any record, and hands copies and
 * lock to the task; the worker walks the observer set under that same lock and gives it back when
 * the task is destroyed. Adding, removing and clearing need the lock exclusive, so they wait for
 * queued tasks and the set cannot change during a walk. Version-1 observers are wrapped in a
 * facade, which lets one set serve all versions.
 */
#include "reputation/provider/base/observer_manager.h"

#include <atomic>
#include <utility>
#include <new>
#include <set>
#include <stdexcept>

#include "reputation/provider/base/change_record.h"

namespace Rvn {
namespace {

using Reason = IReputationObserverCommon::NotifyReason;

// Older observers hear of the reasons past 8 as a local change.
Reason reason_for_old_observers(std::int32_t reason) {
    // Values up to 8 pass unchanged, negative ones too: 8 stays 8, while 9 becomes 4.
    return reason < 9 ? static_cast<Reason>(reason) : IReputationObserverCommon::LocalReputationChange;
}

// A version-1 observer seen as a version-3 one.
class CObserverFacade final : public IReputationObserverV3 {
public:
    explicit CObserverFacade(IReputationObserver* v1) : v1_(v1) {
        // Version 3 sends change records to NotifyReputationChange below, which turns them back
        // into a plain Notify.
        version = 3;
        v1_->AddRef();
    }

    void AddRef() override { count_.fetch_add(1, std::memory_order_relaxed); }
    void Release() override {
        // Acquire-release order lets the thread that deletes see what the others wrote before
        // their Release. The destructor is private, so this is how a facade ends, giving back the
        // reference on the wrapped observer.
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    bool Notify(const Target* target, NotifyReason reason) override {
        if (v1_) v1_->Notify(target, reason);
        if (v2_) v2_->Notify(target, reason);
        return true;
    }
    // A version-1 observer has no such method, so with v2_ null the value goes nowhere and the
    // answer is still true.
    bool NotifyContentSigRep(const Target* target, ReputationValue value) override {
        if (v2_) v2_->NotifyContentSigRep(target, value);
        return true;
    }
    bool NotifyReputationChange(const Target* target, const ReputationChangeRecord* record) override {
        // Only the reason reaches the wrapped observer; a null record counts as reason 0, Default.
        return Notify(target, reason_for_old_observers(record ? record->reason : 0));
    }

    IReputationObserver* wrapped() const { return v1_; }

private:
    ~CObserverFacade() override {
        if (v2_) v2_->Release();
        if (v1_) v1_->Release();
    }

    std::int32_t second_version_ = 3;
    IReputationObserver* v1_;
    IReputationObserverV2* v2_ = nullptr;  // nothing fills it
    std::atomic<std::uint32_t> count_{1};
};

class ObserverManager;

// A shared lock of the manager already taken, handed from the raiser to the task, which
// gives it back wherever it ends.
class AdoptedSharedLock {
public:
    // Does not lock: the caller must already hold the lock shared, once for each object made this
    // way.
    explicit AdoptedSharedLock(ITimedRWLockable* lock) : lock_(lock) {}
    // Empties the source, so however often the hold is passed on, one unlock matches one lock.
    AdoptedSharedLock(AdoptedSharedLock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    AdoptedSharedLock& operator=(AdoptedSharedLock&&) = delete;
    ~AdoptedSharedLock() {
        // This can run on a pool worker while the raiser did the locking, so the lock must allow a
        // shared hold to be released by another thread.
        if (lock_) lock_->UnlockShared();
    }

private:
    ITimedRWLockable* lock_;
};

class ObserverManager final : public IObserverManager,
                              public ITimedRWLockableImpl,
                              public std::enable_shared_from_this<ObserverManager> {
public:
    using ObserverSet = std::set<IReputationObserverV2*>;

    ObserverManager(std::shared_ptr<IThreadPool> pool, TargetCopier copy_target, std::shared_ptr<LockClock> clock)
        : ITimedRWLockableImpl(std::move(clock)), pool_(std::move(pool)), copy_target_(std::move(copy_target)) {}

    ~ObserverManager() override {
        // Clear() gives up when it cannot get the lock in time; the second call then releases what
        // is left. After a successful Clear() it finds both sets empty.
        Clear();
        release_all();
    }

    void Clear() noexcept override {
        if (!TryLockExclusive(kObserverLockTimeoutMs)) return;
        release_all();
        UnlockExclusive();
    }

    RepErrorType AddObserverV1(IReputationObserver* observer) noexcept override {
        if (!observer) return kRepInvalidArgument;
        try {
            // The facade starts with one reference, the creator's, and is made before the lock is
            // taken to keep that allocation outside it. Adding the same observer twice makes two
            // facades: it is then notified twice and needs two removals.
            auto* facade = new CObserverFacade(observer);
            if (!TryLockExclusive(kObserverLockTimeoutMs)) {
                facade->Release();
                return kRepLockTimeout;
            }
            RepErrorType result = kRepSuccess;
            try {
                facades_.insert(facade);
                try {
                    observers_.insert(facade);
                } catch (...) {
                    // Keeps the sets in step: a facade left in facades_ alone would later be
                    // released for a reference it never got.
                    facades_.erase(facade);
                    throw;
                }
                // One reference for each set. The count goes 1, 3, then 2 after the creator's
                // Release below; when an insert failed, that Release takes it from 1 to 0 and
                // deletes the facade.
                facade->AddRef();
                facade->AddRef();
            } catch (const std::bad_alloc&) {
                result = kRepOutOfMemory;
            }
            UnlockExclusive();
            facade->Release();
            return result;
        } catch (const std::bad_alloc&) {
            return kRepOutOfMemory;
        } catch (...) {
            return kRepUnexpected;
        }
    }

    RepErrorType RemoveObserverV1(IReputationObserver* observer) noexcept override {
        if (!observer) return kRepInvalidArgument;
        if (!TryLockExclusive(kObserverLockTimeoutMs)) return kRepLockTimeout;
        RepErrorType result = kRepInvalidArgument;
        // The set is ordered by facade address, so the caller's observer has to be searched for
        // one by one.
        for (auto it = facades_.begin(); it != facades_.end(); ++it) {
            if ((*it)->wrapped() != observer) continue;
            CObserverFacade* facade = *it;
            // Gives up the reference of observers_ (2 to 1); the Release below gives up that of
            // facades_ and deletes the facade, which releases the caller's observer. The entry is
            // erased first, so no set keeps a dangling pointer.
            result = erase_observer(facade);
            facades_.erase(it);
            facade->Release();
            break;
        }
        UnlockExclusive();
        return result;
    }

    RepErrorType AddObserver(IReputationObserverV2* observer) noexcept override {
        if (!observer) return kRepInvalidArgument;
        if (!TryLockExclusive(kObserverLockTimeoutMs)) return kRepLockTimeout;
        RepErrorType result = kRepSuccess;
        try {
            auto [it, added] = observers_.insert(observer);
            // An observer already registered gets no second reference, and the call still answers
            // success; one removal is then enough.
            if (added) {
                try {
                    observer->AddRef();
                } catch (...) {
                    observers_.erase(it);
                    throw;
                }
            }
        } catch (const std::bad_alloc&) {
            result = kRepOutOfMemory;
        } catch (...) {
            result = kRepUnexpected;
        }
        UnlockExclusive();
        return result;
    }

    RepErrorType RemoveObserver(IReputationObserverV2* observer) noexcept override {
        if (!observer) return kRepInvalidArgument;
        if (!TryLockExclusive(kObserverLockTimeoutMs)) return kRepLockTimeout;
        RepErrorType result = erase_observer(observer);
        UnlockExclusive();
        return result;
    }

    // Waits for the lock without a time-out. The answer may be out of date as soon as the lock is
    // given back.
    bool HasObservers() noexcept override {
        LockShared();
        bool any = !observers_.empty();
        UnlockShared();
        return any;
    }

    void Notify(const Target* target, Reason reason) noexcept override {
        queue([&](AdoptedSharedLock hold) -> IAsyncTask* {
            // Runs inside queue() on the raising thread, so the target is copied before Notify
            // returns and the caller may then free it.
            return new NotifyTask(shared_from_this(), std::move(hold), copy(target), reason);
        });
    }

    void NotifyContentSigRep(const Target* target, ReputationValue value) noexcept override {
        queue([&](AdoptedSharedLock hold) -> IAsyncTask* {
            return new NotifyTaskContentSigRep(shared_from_this(), std::move(hold), copy(target), value);
        });
    }

    void NotifyReputationChange(const Target* target, const ReputationChangeRecord* record) noexcept override {
        if (!record) return;
        queue([&](AdoptedSharedLock hold) -> IAsyncTask* {
            return new NotifyTaskReputationChangeRecord(shared_from_this(), std::move(hold), copy(target),
                                                        make_change_record_copy(*record));
        });
    }

private:
    // The task owns a reference to the manager: the sets it walks live at least as long.
    class NotifyTaskObservers : public IAsyncTask {
    public:
        NotifyTaskObservers(std::shared_ptr<ObserverManager> manager, AdoptedSharedLock hold,
                            std::shared_ptr<const Target> target)
            : manager_(std::move(manager)), hold_(std::move(hold)), target_(std::move(target)) {}

    protected:
        // Takes no lock itself: hold_ already keeps writers out for as long as the task lives.
        const ObserverSet& observers() const { return manager_->observers_; }
        const Target* target() const { return target_.get(); }

    private:
        // Members go in reverse order: the copies, then the hold, then the manager.
        std::shared_ptr<ObserverManager> manager_;
        // The lock is part of the manager, so it has to be given back while manager_ still holds a
        // reference; declared before manager_, it could be unlocked in freed memory.
        AdoptedSharedLock hold_;
        std::shared_ptr<const Target> target_;
    };

    class NotifyTask final : public NotifyTaskObservers {
    public:
        NotifyTask(std::shared_ptr<ObserverManager> m, AdoptedSharedLock h, std::shared_ptr<const Target> t,
                   Reason reason)
            : NotifyTaskObservers(std::move(m), std::move(h), std::move(t)), reason_(reason) {}
        void Run() override {
            for (IReputationObserverV2* observer : observers()) {
                observer->AddRef();
                observer->Notify(target(), reason_);
                observer->Release();
            }
        }

    private:
        Reason reason_;
    };

    class NotifyTaskContentSigRep final : public NotifyTaskObservers {
    public:
        NotifyTaskContentSigRep(std::shared_ptr<ObserverManager> m, AdoptedSharedLock h,
                                std::shared_ptr<const Target> t, ReputationValue value)
            : NotifyTaskObservers(std::move(m), std::move(h), std::move(t)), value_(value) {}
        void Run() override {
            // The set's own reference lasts through the call, because removal needs the exclusive
            // lock that the hold blocks.
            for (IReputationObserverV2* observer : observers()) observer->NotifyContentSigRep(target(), value_);
        }

    private:
        ReputationValue value_;
    };

    class NotifyTaskReputationChangeRecord final : public NotifyTaskObservers {
    public:
        NotifyTaskReputationChangeRecord(std::shared_ptr<ObserverManager> m, AdoptedSharedLock h,
                                         std::shared_ptr<const Target> t, std::shared_ptr<RepChangeRecordImpl> record)
            : NotifyTaskObservers(std::move(m), std::move(h), std::move(t)), record_(std::move(record)) {}
        void Run() override {
            for (IReputationObserverV2* observer : observers()) {
                // With reason 9, a version-2 observer gets Notify with reason 4, while a version-3
                // one gets the record with 9 in it. An observer that claims version 3 but fails
                // the cast is told nothing.
                if (observer->version <= 2) {
                    observer->Notify(target(), reason_for_old_observers(record_->reason));
                } else if (auto* v3 = dynamic_cast<IReputationObserverV3*>(observer)) {
                    v3->NotifyReputationChange(target(), record_.get());
                }
            }
        }

    private:
        std::shared_ptr<RepChangeRecordImpl> record_;
    };

    std::shared_ptr<const Target> copy(const Target* target) const {
        // A null target stays null and reaches the observers that way.
        return target ? copy_target_(*target) : nullptr;
    }

    // Under the shared lock: drops the notification when nobody listens; else the task
    // takes the hold over and goes to the pool, which deletes a refused task (and with
    // it the hold).
    template <class Make>
    void queue(Make make) noexcept {
        LockShared();
        AdoptedSharedLock hold(this);
        if (observers_.empty()) return;
        IAsyncTask* task = nullptr;
        try {
            // The move leaves the local hold empty, so from here the task alone gives the lock
            // back.
            task = make(std::move(hold));
        } catch (...) {
            return;  // no memory for the copies: dropped, the hold is given back
        }
        // The worker may have run and deleted the task before Post returns, so it must not be
        // touched afterwards.
        pool_->Post(task, true);
    }

    // The caller must hold the lock exclusive. For a facade this drops one of its two references.
    RepErrorType erase_observer(IReputationObserverV2* observer) {
        auto it = observers_.find(observer);
        if (it == observers_.end()) return kRepInvalidArgument;
        observers_.erase(it);
        observer->Release();
        return kRepSuccess;
    }

    void release_all() noexcept {
        // A facade sits in both sets: this loop takes its count from 2 to 1, the one over facades_
        // from 1 to 0. Dropping either loop would leak it and the observer it wraps.
        for (auto* observer : observers_) observer->Release();
        observers_.clear();
        for (auto* facade : facades_) facade->Release();
        facades_.clear();
    }

    std::shared_ptr<IThreadPool> pool_;
    TargetCopier copy_target_;
    ObserverSet observers_;
    std::set<CObserverFacade*> facades_;
};

}  // namespace

std::shared_ptr<IObserverManager> make_observer_manager(std::shared_ptr<IThreadPool> pool, TargetCopier copy_target,
                                                        std::shared_ptr<LockClock> clock) {
    // A null clock is refused too, since the lock is built on it.
    if (!pool || !copy_target || !clock) throw std::invalid_argument("observer manager needs a pool and a copier");
    // Shared ownership is required: each task gets its reference through shared_from_this(), which
    // throws without it, and queue() would then drop every notification.
    return std::make_shared<ObserverManager>(std::move(pool), std::move(copy_target), std::move(clock));
}

void stop_notifications(IObserverManager* manager, IThreadPool* pool, bool wait) noexcept {
    // Clearing first means that notifications raised from now on find no observer and queue
    // nothing. Even with `wait` false this can take up to the lock time-out while queued tasks
    // hold the lock; if it runs out, the observers stay registered.
    if (manager) manager->Clear();
    if (pool) pool->Stop(wait && !pool->OnWorker());
}

}  // namespace Rvn
