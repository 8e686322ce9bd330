/*
 * Runs a scan set's enumeration on its own thread while a consumer drains the results. The first
 * Next or Size call starts the walk; the populator calls back into add_item_to_set, which fills
 * the PE set under the mutex and wakes Next. ScanSetList builds its sets over one shared
 * de-duplication object and selects the active ones by mask. L2blScanItems drains those in order,
 * moving on when a set reports its end.
 */
#include "service/reputation/bgscan/scan_set.h"

#include "host/process/priority.h"
#include "service/ComponentManager/kol_log.h"

namespace rvn {

LazyInitScanSet::LazyInitScanSet(std::unique_ptr<ScanSetPopulator> populator, std::shared_ptr<ScanDedup> dedup,
                                 std::optional<host::process::Credentials> identity)
    : name_(populator->name()), populator_(std::move(populator)), accepted_(std::move(dedup)),
      identity_(std::move(identity)) {}

LazyInitScanSet::~LazyInitScanSet() {
    {
        // The lock must be released before the join: the walk takes the same mutex to add items
        // and to set finished_, so holding it would deadlock.
        std::lock_guard g(mutex_);
        if (abort_) abort_->abort();
    }
    if (thread_.joinable()) thread_.join();
}

// Expects mutex_ to be held. abort_ is made before the thread so that the walk finds it from its
// first IsCancelled call, and started_ keeps later calls from starting a second walk.
void LazyInitScanSet::start_locked() {
    if (started_) return;
    cancelled_ = false;
    abort_ = std::make_shared<experimental::Keelbase::detail::abort_handle>();
    thread_ = std::thread([this] {
        // Whichever thread started the walk (the producer, or the consumer asking for the
        // total), the walk itself runs in background mode.
        const bool background = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
        // The walk reads folders, shortcuts and files with the rights of whoever asked for
        // the scan.
        ThreadIdentity as(identity_, name_.c_str());
        // If the identity cannot be taken on, nothing is enumerated, but the set still becomes
        // finished, so Next returns false instead of waiting forever.
        if (as.ok()) populator_->populate(*this);
        if (background) SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
        KOL_LOG(3, u"Finished enumerating L2BL scan for set '%s'", name_.c_str());
        {
            std::lock_guard g(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    });
    started_ = true;
}

bool LazyInitScanSet::Next(std::u16string& path) {
    std::unique_lock g(mutex_);
    start_locked();
    // Woken by every accepted path and by the end of enumeration.
    changed_.wait(g, [&] { return next_ < accepted_.paths().size() || finished_; });
    if (next_ >= accepted_.paths().size()) return false;
    // Paths stay in accepted_ and next_ is just the read position, so Size goes on counting those
    // already handed out.
    path = accepted_.paths()[next_++];
    KOL_LOG(3, u"Extracted path '%s' for set '%s'", path.c_str(), name_.c_str());
    return true;
}

std::uint64_t LazyInitScanSet::Size() {
    std::lock_guard g(mutex_);
    start_locked();
    if (finished_) return accepted_.paths().size();
    KOL_LOG(3, u"Not yet finished enumerating '%s'.. Returning pessimistic estimate of '%zu'", name_.c_str(),
            static_cast<std::size_t>(kPessimisticEstimate));
    return kPessimisticEstimate;
}

void LazyInitScanSet::Cancel() {
    // The flag is set before taking the lock, so a polling populator can see it without waiting
    // for the mutex.
    cancelled_.exchange(true);
    std::lock_guard g(mutex_);
    if (abort_) abort_->abort();
}

bool LazyInitScanSet::IsCancelled() {
    if (cancelled_) return true;
    std::lock_guard g(mutex_);
    return abort_ && abort_->is_aborted();
}

void LazyInitScanSet::add_item_to_set(const std::u16string& path, const std::u16string& user) {
    KOL_LOG(1, u"Added item '%s' to L2BL scan for set '%s'", path.c_str(), name_.c_str());
    {
        std::lock_guard g(mutex_);
        accepted_.Add(path, PeKind::direct, user);
    }
    changed_.notify_all();
}

bool LazyInitScanSet::finished() const {
    std::lock_guard g(mutex_);
    return finished_;
}

namespace {
// Mask bits of the six sets, in the order the populators come.
constexpr std::uint32_t kSetBits[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x40};
}  // namespace

ScanSetList::ScanSetList(std::vector<std::unique_ptr<ScanSetPopulator>> populators, std::uint32_t set_mask,
                         const std::optional<host::process::Credentials>& identity)
    : dedup_(std::make_shared<ScanDedup>()) {
    for (std::size_t i = 0; i < populators.size(); ++i) {
        all_.push_back(std::make_unique<LazyInitScanSet>(std::move(populators[i]), dedup_, identity));
        // The index picks the bit: mask 0x41 activates the first and the sixth set. Unselected
        // sets stay in all_ but are not started here. active_ borrows pointers from all_, which
        // stay valid as that vector grows because it holds unique_ptrs.
        if (i < std::size(kSetBits) && (set_mask & kSetBits[i])) active_.push_back(all_.back().get());
    }
}

// Keeps a reference, so the list must outlive the collector. A start index past the end is
// clamped: 9 with four active sets gives 4, and Next returns false at once.
L2blScanItems::L2blScanItems(const ScanSetList& sets, std::uint32_t start_index)
    : sets_(sets), start_index_(start_index),
      current_(std::min<std::size_t>(start_index, sets.active().size())) {}

bool L2blScanItems::Next(std::u16string& path) {
    const auto& active = sets_.active();
    while (current_ < active.size()) {
        if (active[current_]->Next(path)) return true;
        ++current_;
        ++passed_;
    }
    return false;
}

std::uint64_t L2blScanItems::GetTotalItems() {
    std::uint64_t total = 0;
    // Exact sizes and estimates mix: finished sets of 10 and 20 plus one still running give 5030.
    for (ScanSet* set : sets_.active()) total += set->Size();
    KOL_LOG(3, u"Updated total items estimate to %zu", static_cast<std::size_t>(total));
    last_total_ = total;
    return total;
}

}  // namespace rvn
