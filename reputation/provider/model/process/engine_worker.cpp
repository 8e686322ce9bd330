/*
 * Keeps one process object per process id and evaluates processes both on the caller's thread and
 * on a background thread. `register_process_object` finds, replaces or creates the table entry
 * under the table lock, then runs a first evaluation with the lock released. `enqueue` hands
 * identities to `run`, which looks each one up through the same registration call and evaluates it
 * under the host's shared lock. The table and the queue have separate locks, and neither is held
 * by this code while it starts an evaluation. Table entries are shared pointers, so an object can
 * outlive its entry.
 */
#include "reputation/provider/model/process/engine_worker.h"

#include <algorithm>
#include <system_error>

#include "host/sync/sync.h"
#include "host/win/time.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/process/process_object.h"

namespace Rvn {
namespace {

// The image name of a process id from the data providers.
std::u16string image_name_of(const ProcessServices& services, std::uint32_t pid) {
    std::u16string name;
    if (services.data && services.data->process_image_name(pid, name)) return name;
    return {};
}

}  // namespace

EngineWorker::EngineWorker(ProcessServices services, std::shared_ptr<IObserverManager> observers, HANDLE stop_event)
    : services_(std::move(services)), observers_(std::move(observers)), stop_event_(stop_event) {
    work_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    end_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The destructor does not run when a constructor throws, so whichever event was created is
    // closed by hand here and below.
    if (!work_event_ || !end_event_) {
        if (work_event_) CloseHandle(work_event_);
        if (end_event_) CloseHandle(end_event_);
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory), "engine worker events");
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        CloseHandle(work_event_);
        CloseHandle(end_event_);
        throw;
    }
}

EngineWorker::~EngineWorker() {
    // The thread waits on both events, so it is joined before they are closed. Identities still
    // queued are dropped, because `run` tests for the end before it takes the next one.
    SetEvent(end_event_);
    if (thread_.joinable()) thread_.join();
    CloseHandle(work_event_);
    CloseHandle(end_event_);
    // Objects still listed release their collected data with their last reference.
}

void EngineWorker::run() {
    auto stopping = [this] {
        return WaitForSingleObject(end_event_, 0) == WAIT_OBJECT_0 ||
               (stop_event_ && WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0);
    };
    while (!stopping()) {
        QPID identity{};
        bool empty;
        {
            std::lock_guard lock(queue_lock_);
            empty = queue_.empty();
            if (!empty) {
                identity = queue_.front();
                queue_.erase(queue_.begin());
            }
        }
        if (!empty && !is_zero(identity)) {
            if (services_.host) services_.host->lock_shared();
            try {
                // `create` and `compute` stay 0, so the lookup neither makes an object nor
                // evaluates one itself. If pid 42 was queued with value 100 and the table now
                // lists it with 200, the lookup returns nothing and the identity is skipped.
                ProcessEventRecord record;
                record.qpid = identity;
                // Creates nothing: a process no longer listed is skipped.
                if (auto object = register_process_object(record, QPID{}))
                    object->evaluate(*this, true, false, false);
            } catch (const std::exception& e) {
                rvn_provider::trace(2, "engine worker: evaluation of %u failed: %s", identity.pid, e.what());
            }
            if (services_.host) services_.host->unlock_shared();
        }
        if (empty) {
            HANDLE handles[3] = {work_event_, end_event_, stop_event_};
            WaitForMultipleObjects(stop_event_ ? 3 : 2, handles, FALSE, INFINITE);
            // The event is manual-reset and is cleared before the queue is read again. `enqueue`
            // pushes before it signals, so an identity whose signal is wiped here is still found
            // by the next pass.
            ResetEvent(work_event_);
        }
    }
}

void EngineWorker::enqueue(const QPID& identity) {
    std::lock_guard lock(queue_lock_);
    // Only identities still waiting count as duplicates; one already taken by the worker can be
    // queued again while it is being evaluated.
    for (const auto& q : queue_)
        if (q.pid == identity.pid && q.value == identity.value) return;
    queue_.push_back(identity);
    SetEvent(work_event_);
}

std::size_t EngineWorker::queued() const {
    std::lock_guard lock(queue_lock_);
    return queue_.size();
}

void EngineWorker::remove_entry(std::uint32_t pid) {
    auto it = table_.find(pid);
    if (it == table_.end()) return;
    // Other holders may keep the object alive after the erase, so its stream is closed now and not
    // left to the last reference.
    if (it->second) it->second->CloseFileStream();
    table_.erase(it);
}

std::shared_ptr<RvnProcessObjectEx> EngineWorker::register_process_object(const ProcessEventRecord& record,
                                                                          const QPID& parent) {
    std::shared_ptr<RvnProcessObjectEx> object;
    bool evaluate_now = false;
    {
        std::lock_guard lock(table_lock_);
        auto it = table_.find(record.qpid.pid);
        if (it != table_.end() && it->second) {
            auto& found = it->second;
            const char16_t* name = found->GetName();
            bool has_path = record.image_path && *record.image_path;
            // The start time names the process: an earlier one asks for a process long
            // gone, which finds nothing (a late record never replaces the live process);
            // a later start under the same id is a new process (an exit was missed).
            std::uint64_t listed = found->qpid().value;
            // A zero on either side means the start cannot be compared. With 500 listed, a record
            // of 400 returns nothing, 600 replaces the entry, and 0 matches it unless `replace` is
            // set or the path differs.
            bool timed = listed && record.qpid.value && listed != record.qpid.value;
            if (timed && record.qpid.value < listed) return nullptr;
            bool stale = timed || record.replace ||
                         (has_path && name && *name && std::u16string_view(name) != record.image_path);
            if (stale) {
                std::uint32_t pid = record.qpid.pid;
                remove_entry(pid);
                // Entries whose actor has this pid are reset, since the pid may soon belong to a
                // different process.
                for (auto& [id, child] : table_) {
                    QPID p{};
                    if (child && child->GetActor(p).pid == pid) child->ResetActor();
                }
            } else {
                object = found;
            }
        }
        if (object) {
            // A listed object is evaluated again only while its reputation is still 0, the record
            // allows computing, and it has an image.
            evaluate_now = object->GetReputation() == 0 && record.compute == 1 && object->image();
        } else if (record.create == 1) {
            if (!(record.flags & 1) && services_.event_model) return nullptr;
            std::u16string path;
            if (record.image_path && *record.image_path)
                path = record.image_path;
            else
                path = image_name_of(services_, record.qpid.pid);
            if (path.empty()) {
                rvn_provider::trace(3, "process %u: no image name, no object", record.qpid.pid);
                return nullptr;
            }
            auto io = services_.host ? services_.host->file_access() : nullptr;
            auto image = std::make_unique<RvnFileObject>(path.c_str(), io, record.context, record.qpid);
            object = std::make_shared<RvnProcessObjectEx>(record.qpid, parent, std::move(image), io, observers_,
                                                          record.flags);
            // The entry is visible to other threads from here on, before its first evaluation has
            // finished.
            table_[record.qpid.pid] = object;
            evaluate_now = true;
            if (!(record.flags & 1) && observers_) {
                QPID key = record.qpid;
                Target target;
                target.kind = kTargetQpid;
                // The target points at the local `key`, so the identifier is valid only during the
                // notification call.
                target.identifier = reinterpret_cast<std::uintptr_t>(&key);
                ReputationChangeRecord change;
                change.reason = IReputationObserverCommon::DiscoveredProcess;
                ScannerIDReputationItem entry{0x1011, 0};
                change.scanners.assign(&entry, 1);
                change.reputation = 0;
                GetSystemTimeAsFileTime(&change.time);
                observers_->NotifyReputationChange(&target, &change);
            }
        }
    }
    if (object && evaluate_now) {
        if (!object->evaluate(*this, false, record.compute != 1, true)) {
            std::lock_guard lock(table_lock_);
            auto it = table_.find(record.qpid.pid);
            // The lock was free during the evaluation, so another thread may have put a new
            // process under this pid; only the object that failed is removed.
            if (it != table_.end() && it->second == object) remove_entry(record.qpid.pid);
            return nullptr;
        }
    }
    return object;
}

std::vector<std::shared_ptr<RvnProcessObjectEx>> EngineWorker::collect_process_objects_if(const Predicate& predicate) {
    std::vector<std::shared_ptr<RvnProcessObjectEx>> out;
    std::lock_guard lock(table_lock_);
    for (const auto& [pid, object] : table_)
        if (predicate(pid, object)) out.push_back(object);
    return out;
}

void EngineWorker::remove_process_objects_if(const Predicate& predicate) {
    std::lock_guard lock(table_lock_);
    // The pids are gathered first because erasing an entry inside the loop would invalidate its
    // iterator.
    std::vector<std::uint32_t> chosen;
    for (const auto& [pid, object] : table_)
        if (predicate(pid, object)) chosen.push_back(pid);
    for (std::uint32_t pid : chosen) remove_entry(pid);
}

void EngineWorker::notify_file_reputation_all(const std::u16string& path, std::uint16_t reputation) {
    // The lock is held across the whole walk, so `on_module_reputation` must not add or remove
    // table entries on this thread; the recursive lock would let it in and break the iteration.
    std::lock_guard lock(table_lock_);
    for (const auto& [pid, object] : table_)
        if (object) object->on_module_reputation(services_, path, reputation);
}

}  // namespace Rvn
