/*
 * Runs one worker thread over a list of deadlines. add stamps a record and wakes the worker, which
 * sleeps until the oldest record is due, takes it off the list and sets the mark through mark_;
 * remove takes a record out early and may clear the mark. lock_ guards the list, the flags and
 * expiring_, while mark_lock_ covers the mark writes. Code that needs both takes mark_lock_ first.
 */
#include "service/onaccess/pending_behaviour.h"

#include <algorithm>
#include <exception>

#include "host/text/case.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/onaccess/name_cache.h"

namespace halvo {

namespace {

constexpr std::int64_t kSecond = 1000000000;

// Rounds down for the log lines: 1999999999 ns gives 1.
std::uint64_t whole_seconds(std::int64_t ns) { return static_cast<std::uint64_t>(ns / kSecond); }

void name_cache_mark(bool add, const std::u16string& path) {
    KernixNameCacheApi api;
    api.add_remove_attribute(add, path.c_str(), kol_bit_assumed_clean);
}

}  // namespace

std::int64_t pending_kestrin_scans::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pending_kestrin_scans& pending_kestrin_scans::instance() {
    // The setting is read once, when the first caller gets here; a later change does not reach
    // this instance.
    static pending_kestrin_scans scans(
        std::chrono::seconds(get_setting_value(int_setting{u"kestrin_cache_unknown_timeout_s", 300})),
        name_cache_mark);
    return scans;
}

pending_kestrin_scans::pending_kestrin_scans(std::chrono::nanoseconds timeout, marker mark)
    : timeout_ns_(timeout.count()), mark_(std::move(mark)) {
    // Started in the body, after the member initialisers, because the thread uses the lock, the
    // list and mark_ at once.
    if (timeout_ns_ > 0) worker_ = std::thread([this] { guarded_thread_main(); });
}

pending_kestrin_scans::~pending_kestrin_scans() {
    if (timeout_ns_ > 0) {
        {
            // Setting the flag under lock_ keeps the worker from testing it, missing the change
            // and then sleeping through the notification.
            std::lock_guard lock(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (worker_.joinable()) {
            if (worker_.get_id() == std::this_thread::get_id())
                worker_.detach();  // joining itself would deadlock
            else
                worker_.join();
        }
    }
}

std::size_t pending_kestrin_scans::size() const {
    std::lock_guard lock(lock_);
    return entries_.size();
}

// The stored path is a prefix test: stored "C:\a.exe" matches "c:\A.EXE -x" but not "C:\a". An
// empty stored path matches any path.
bool pending_kestrin_scans::matches(const std::u16string& stored, const std::u16string& path) {
    return path.size() >= stored.size() &&
           host::text::equals_nocase(std::u16string_view(path).substr(0, stored.size()), stored);
}

void pending_kestrin_scans::add(pending_kestrin_entry entry) {
    if (timeout_ns_ <= 0) return;
    // A start of 10 s with a time-out of 300 s is due at 310 s.
    entry.deadline = entry.start + timeout_ns_;
    KOL_LOG(3, u"Adding pending kestrin scan timeout for '%s' [%lu] with deadline at %llu seconds (now = %llu)",
            entry.path, entry.process_id, whole_seconds(entry.deadline), whole_seconds(entry.start));
    {
        std::lock_guard lock(lock_);
        entries_.push_back(std::move(entry));
        changed_ = true;
    }
    wake_.notify_all();
}

bool pending_kestrin_scans::remove(bool keep_mark, const std::u16string& path, std::uint32_t process_id) {
    if (timeout_ns_ <= 0) return true;
    std::unique_lock<std::mutex> marking;
    if (!keep_mark) {
        // Held until the function returns. The worker therefore either marks first and has its
        // mark cleared here, or marks later and finds convicted set.
        marking = std::unique_lock(mark_lock_);
        if (mark_) mark_(false, path);
    }
    std::unique_lock lock(lock_);
    if (!keep_mark) {
        // An expiry in progress for this image must not mark it after this report.
        if (expiring_ && matches(expiring_->path, path)) expiring_->convicted = true;
    }
    // Takes out the first match only; a second record of the same process and image needs another
    // call.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const pending_kestrin_entry& e) {
        return e.process_id == process_id && matches(e.path, path);
    });
    if (it == entries_.end()) {
        lock.unlock();
        KOL_LOG(2, u"Pending kestrin scan not found for '%s' [%lu]", path, process_id);
        return false;
    }
    const std::int64_t deadline = it->deadline;
    entries_.erase(it);
    lock.unlock();
    wake_.notify_all();
    KOL_LOG(3, u"Removing pending kestrin scan timeout for '%s' [%lu] with deadline at %llu seconds (now = %llu)",
            path, process_id, whole_seconds(deadline), whole_seconds(now_ns()));
    return true;
}

void pending_kestrin_scans::guarded_thread_main() {
    try {
        thread_main();
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Exception caught: %hs", e.what());
    } catch (...) {
        KOL_LOG(4, u"Unknown exception caught");
    }
}

void pending_kestrin_scans::thread_main() {
    for (;;) {
        std::unique_lock lock(lock_);
        bool leave = false;
        while (entries_.empty()) {
            if (stop_) {
                leave = true;
                break;
            }
            // changed_ can be left over from an add whose record is already gone; that costs one
            // more turn of the loop before the worker sleeps.
            if (!changed_) {
                wake_.wait(lock);
            } else {
                changed_ = false;
            }
        }
        if (leave || stop_) break;
        // Every entry shares one time-out and they are appended in time order: the first
        // one is due first. Any change wakes the wait, which then starts over.
        const std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(entries_.front().deadline)};
        wake_.wait_until(lock, due);
        if (stop_) break;
        // The front record may have been removed or replaced during the wait, so its deadline is
        // read afresh.
        if (entries_.empty() || now_ns() < entries_.front().deadline) continue;

        pending_kestrin_entry entry = std::move(entries_.front());
        entries_.erase(entries_.begin());
        // Set in the same hold of lock_ as the erase, so a report finds the image either in the
        // list or here.
        expiring_ = expiring{entry.path, false};
        lock.unlock();

        KOL_LOG(3, u"Timeout expired for kestrin scan of '%s' [%lu] -- assuming clean and caching.", entry.path,
                entry.process_id);
        if (expiry_hook_) expiry_hook_(entry);
        std::lock_guard marking(mark_lock_);
        bool convicted;
        {
            std::lock_guard relock(lock_);
            convicted = expiring_ && expiring_->convicted;
            expiring_.reset();
        }
        if (convicted)
            KOL_LOG(2, u"Kestrin detection arrived for '%s' [%lu] while its scan expired; not caching.", entry.path,
                    entry.process_id);
        else if (mark_)
            mark_(true, entry.path);
    }
    // Records still listed at this point are dropped without a mark.
    KOL_LOG(1, u"Shutting down.");
}

}  // namespace halvo
