/*
 * Builds one background scan out of its parts, then pauses, cancels and dismantles it. Initialize
 * chains them: the set list feeds the collector, a producer thread moves its paths into the shared
 * box, and a consumer thread gives each to the worker, which counts it and calls the owner's
 * callback. One object serves one scan. Pause and Resume act on the producer alone, while Cancel
 * also cancels the sets and stops both threads.
 */
#include "service/reputation/bgscan/l2bl_scanner.h"

#include <chrono>
#include <ctime>

#include "host/process/priority.h"
#include "service/ComponentManager/kol_log.h"

namespace rvn {

bool L2blRvnOdsScan::Work(const std::u16string& path) {
    {
        // Only the count is under the lock, so count() can be read, even from the callback itself,
        // while a long callback runs.
        std::lock_guard g(mutex_);
        ++count_;
    }
    if (!callback_) return false;
    callback_(path.c_str(), context_);
    return true;
}

std::uint32_t L2blRvnOdsScan::count() const {
    std::lock_guard g(mutex_);
    return count_;
}

L2blScanner::L2blScanner(PopulatorFactory populators, PriorityThreadHooks hooks)
    : populators_(std::move(populators)), hooks_(std::move(hooks)),
      box_(std::make_shared<TDropBox<std::u16string>>()) {
    if (!populators_)
        populators_ = [](std::uint32_t pid, std::uint64_t age) {
            return make_scan_set_populators(default_set_sources(), pid, age);
        };
}

L2blScanner::~L2blScanner() {
    KOL_LOG(3, u"Tearing down the L2BL scanner...");
    std::lock_guard lifecycle(lifecycle_);
    // Enumeration stops first, so the producer is not held in a set still walking.
    if (sets_)
        for (ScanSet* set : sets_->active()) set->Cancel();
    // The threads are joined before what they use goes away: they hold raw pointers to the
    // collector and the worker. The producer goes first, while the consumer still lives to finish
    // the token it waits on in Put.
    producer_.reset();
    consumer_.reset();
    worker_.reset();
    collector_.reset();
    sets_.reset();
    KOL_LOG(3, u"Tear down finished");
}

std::uint32_t L2blScanner::Initialize(std::uint32_t calling_pid, std::uint32_t cpu_busy_factor, bool flag,
                                      L2blScanCallback callback, void* context, std::uint32_t set_mask,
                                      bool estimate_total, std::uint32_t max_age_days) {
    KOL_LOG(3, u"Initializing the L2BL scanner...");
    std::lock_guard lifecycle(lifecycle_);
    if (initialised_.valid()) {
        KOL_LOG(2, u"Already initialized (or being initialized)");
        return kL2blAlreadyInitialized;
    }
    // From here on the object counts as used, even when the call ends in kL2blNoCallback.
    initialised_ = promise_.get_future().share();
    calling_pid_ = calling_pid;
    age_threshold_ = 0;
    // For 30 days the threshold is now minus 2,592,000 seconds. The signed arithmetic lets an age
    // beyond the clock give 0 rather than wrap.
    if (max_age_days != 0) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        const std::int64_t age = static_cast<std::int64_t>(max_age_days) * 86400;
        age_threshold_ = now > age ? static_cast<std::uint64_t>(now - age) : 0;
    }
    // A scan asked for by a user reaches what that user may, in every one of its threads.
    identity_ = host::process::thread_impersonation();
    if (identity_) KOL_LOG(3, u"The L2BL scan acts as uid %u", static_cast<unsigned>(identity_->uid));
    sets_ = std::make_unique<ScanSetList>(populators_(calling_pid, age_threshold_), set_mask, identity_);
    collector_ = std::make_unique<L2blScanItems>(*sets_, 0);
    busy_factor_ = cpu_busy_factor;
    flag_ = flag;
    callback_ = callback;
    context_ = context;
    estimate_ = estimate_total;
    if (!callback) return kL2blNoCallback;
    worker_ = std::make_unique<L2blRvnOdsScan>(callback, context);
    producer_ = std::make_unique<TManagedPriorityThread<std::u16string>>(collector_.get(), box_, busy_factor_,
                                                                          THREAD_PRIORITY_NORMAL, hooks_, identity_);
    // The producer may already have offered a path; the box's event stays signalled until this
    // thread takes it.
    consumer_ = std::make_unique<TConsumerThread<std::u16string>>(box_, worker_.get(), identity_);
    promise_.set_value(1);
    KOL_LOG(3, u"Initialization complete");
    return 0;
}

bool L2blScanner::WaitForCompletion(std::uint32_t milliseconds) {
    if (!producer_) return true;
    return producer_->WaitEnded(milliseconds);
}

std::uint32_t L2blScanner::Resume() {
    if (!producer_) {
        KOL_LOG(3, u"L2bl Background thread not yet started.");
        return kL2blNotReady;
    }
    return producer_->Resume() ? 0 : kL2blEventState;
}

std::uint32_t L2blScanner::Pause() {
    if (!producer_) {
        KOL_LOG(3, u"L2bl Background thread not yet started.");
        return kL2blNotReady;
    }
    return producer_->Pause() ? 0 : kL2blEventState;
}

std::uint32_t L2blScanner::Cancel() {
    // Initialize holds the same lock: once here it has run to its end, so there is no
    // start to wait for.
    std::lock_guard lifecycle(lifecycle_);
    if (sets_)
        for (ScanSet* set : sets_->active()) set->Cancel();
    // Stop joins a producer that may be waiting for the current callback to return, so Cancel must
    // not be called from that callback.
    if (producer_) producer_->Stop();
    if (consumer_) consumer_->Stop();
    return producer_ && consumer_ ? 0 : kL2blEventState;
}

std::uint64_t L2blScanner::GetTotalItems() {
    // Without an estimate the total is just the count so far and grows with the scan.
    if (estimate_ && collector_) return collector_->GetTotalItems();
    return GetScannedCount();
}

std::uint32_t L2blScanner::GetScannedCount() { return worker_ ? worker_->count() : 0; }

}  // namespace rvn
