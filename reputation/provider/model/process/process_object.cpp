/*
 * Works out the reputation of a running process and changes it as its image, modules and files are
 * judged. For an event or a module pass, evaluate first checks that the process still runs;
 * evaluate_image then judges the program if nothing is known yet, and examine_modules passes each
 * named module to evaluate_module. Module results, events and rescans meet in handle_module_event,
 * which picks a reason and a new value under a lock kept per object. Changes go out through
 * announce, and the state bits tell evaluate which steps need no repeat.
 */
#include "reputation/provider/model/process/process_object.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <vector>

#include "host/hida/process_names.h"
#include "host/process/ntprocess.h"
#include "host/process/psapi.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "host/win/time.h"
#include "reputation/interfaces/module_trace.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kRulesScanner = 0x1011;
constexpr std::uint32_t kAttrFromTrustedInstaller = 0x20C9A4;
constexpr std::uint32_t kAttrFromSystemInstaller = 0x20C8A4;

std::uint64_t counter() {
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    return static_cast<std::uint64_t>(c.QuadPart);
}

// Holds the semaphore for a scope, so that each early return of handle_module_event gives it back.
class EventLock {
public:
    explicit EventLock(CSemaphore& s) : s_(s) { s_.Lock(); }
    ~EventLock() { s_.Unlock(); }
    EventLock(const EventLock&) = delete;
    EventLock& operator=(const EventLock&) = delete;

private:
    CSemaphore& s_;
};

// The reputation a path resolves to: the cache first, else (unless cache only) its scan
// program. 0 when neither knows it.
struct Resolved {
    std::uint16_t reputation = 0;
    std::uint32_t flags = 0;
    IAttributeBag* bag = nullptr;
    // Drops the reference to the bag at the end of the scope. Pass a Resolved by reference: a copy
    // would release the same bag twice.
    ~Resolved() {
        if (bag) bag->Release();
    }
};

bool resolve(const ProcessServices& services, const std::u16string& path, std::uintptr_t context,
             const QPID& process, bool cache_only, Resolved& out) {
    if (!services.host) return false;
    if (services.host->resolve_cached_path(path, context, process, out.reputation, out.flags, &out.bag)) return true;
    if (cache_only) return false;
    return services.host->compute_path_reputation(path, context, process, out.reputation, out.flags, &out.bag);
}

}  // namespace

bool is_system_process(std::uint32_t pid) {
    // In a pid namespace 4 can be anybody's program: only a kernel thread is the kernel's.
    return pid == 0 || (pid == 4 && host::process::is_kernel_thread(4)) || pid == static_cast<std::uint32_t>(::getpid());
}

RvnProcessObjectEx::RvnProcessObjectEx(const QPID& own, const QPID& parent, std::unique_ptr<RvnFileObject> image,
                                       std::shared_ptr<IRvnIOManager> io, std::shared_ptr<IObserverManager> observers,
                                       std::uint32_t flags)
    : RvnProcessObject(own, parent, std::move(image), std::move(io), std::move(observers), flags),
      event_lock_(std::make_shared<CSemaphore>()) {}

// A clone gets a semaphore of its own, so its events do not wait for those of the original.
RvnProcessObjectEx::RvnProcessObjectEx(const RvnProcessObjectEx& other)
    : RvnProcessObject(other), event_lock_(std::make_shared<CSemaphore>()) {}

IRvnBaseObject* RvnProcessObjectEx::CloneObject() { return clone_as(*this); }

void RvnProcessObjectEx::set_state(std::uint32_t bits) {
    std::unique_lock guard(lock());
    state_bits() |= bits;
}

bool RvnProcessObjectEx::announce(std::int32_t reason, std::uint16_t reputation) {
    ReputationChangeRecord record;
    record.reason = reason;
    ScannerIDReputationItem entry{kRulesScanner, reputation};
    record.scanners.assign(&entry, 1);
    record.reputation = reputation;
    GetSystemTimeAsFileTime(&record.time);
    return apply_reputation_change(*this, record);
}

bool RvnProcessObjectEx::process_is_alive(HANDLE& handle) {
    handle = nullptr;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, qpid().pid);
    // Access denied still proves that a process has this id, so it counts as alive although there
    // is no handle to work with.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    if (alive && qpid().value) {
        // The id may name a process started after ours ended.
        FILETIME created{}, exit{}, kernel{}, user{};
        // The value in the id is compared with the creation time. When the times cannot be read,
        // the process still counts as alive.
        if (GetProcessTimes(h, &created, &exit, &kernel, &user) && host::win::to_u64(created) != qpid().value)
            alive = false;
    }
    if (!alive) {
        CloseHandle(h);
        return false;
    }
    // From here on the caller owns the handle and must close it.
    handle = h;
    return true;
}

bool RvnProcessObjectEx::evaluate(EngineWorker& worker, bool modules, bool cache_only, bool from_event) {
    const ProcessServices& services = worker.services();
    std::uint32_t bits = state();
    // A known reputation is kept if the modules were examined, or if no module pass is asked for
    // and one evaluation was begun. With reputation 50 and only kEvaluatedOnce set, a call without
    // modules returns here and one with modules goes on. Reputation 0 goes on whatever the bits
    // say.
    if (GetReputation() != 0 && ((bits & kModulesExamined) || (!modules && (bits & kEvaluatedOnce)))) return true;
    set_state(kEvaluatedOnce);
    if (is_system_process(qpid().pid)) {
        announce(13, 99);
        return true;
    }
    if (services.host) services.host->process_evaluation_started();
    std::uint64_t start = counter();
    if (from_event || modules) {
        HANDLE handle = nullptr;
        if (!process_is_alive(handle)) return false;
        // Only a process without a reputation has its image judged here. A parent that is not
        // given or not found leaves parent_reputation at 0, which sets no cap in evaluate_image.
        if (from_event && GetReputation() == 0) {
            std::uint16_t parent_reputation = 0;
            QPID parent{};
            GetActor(parent);
            if (!is_zero(parent)) {
                ProcessEventRecord lookup;
                lookup.qpid = parent;
                if (auto p = worker.register_process_object(lookup, QPID{})) parent_reputation = p->GetReputation();
            }
            evaluate_image(services, parent_reputation, cache_only);
        }
        // A failed listing, or a null handle after access was denied, does not mean that the
        // process has ended, so the answer stays true and the caller keeps the object.
        if (modules && !examine_modules(services, cache_only, handle)) {
            if (handle) CloseHandle(handle);
            return true;
        }
        if (handle) CloseHandle(handle);
    }
    if (GetReputation() != 0 || cache_only) {
        // The process is queued with the worker only after a pass without modules that was free to
        // go beyond the cache, and only if bit 0 of the creation flags is clear.
        if (!modules && !(creation_flags() & 1) && !cache_only) worker.enqueue(qpid());
    } else if (from_event) {
        // Neither the cache nor the scan program gave a reputation, so the event settles on 50. A
        // cache-only call does not get here and leaves the reputation unknown.
        announce(12, 50);
    }
    if (services.host) services.host->process_evaluation_finished(counter() - start);
    return true;
}

void RvnProcessObjectEx::evaluate_image(const ProcessServices& services, std::uint16_t parent_reputation,
                                        bool cache_only) {
    RvnFileObject* file = image();
    if (!file) return;
    std::u16string path = file->GetPath();
    QPID parent{};
    GetActor(parent);
    Resolved result;
    resolve(services, path, file->native_key(), parent, cache_only, result);
    std::uint16_t r = result.reputation;
    std::uint16_t reputation = r;
    // A parent below 50 caps the child: image 70 with parent 30 gives 30, image 20 with parent 30
    // gives 20. A parent at 50 or above, or at 0 (not known), leaves the image's value as it is.
    if (parent_reputation && parent_reputation < 50) reputation = std::min(r, parent_reputation);
    rvn_provider::trace(5, "process %u: image %u, parent %u, process %u", qpid().pid, unsigned{r},
                        unsigned{parent_reputation}, unsigned{reputation});
    // An untrusted parent's reputation is what the child inherits.
    if (parent_reputation && parent_reputation < 50) announce(10, parent_reputation);
    announce(10, reputation);
    record_module(*this, path, reputation);
    if (result.bag && result.bag->GetCount()) {
        // The bags of the system unwrap to their counted item array.
        if (auto* array = static_cast<const ComplexItemArray*>(result.bag->Unwrap()))
            SetAttributes(RvnItemList{array->count, array->items});
    }
    auto flag = [this](std::uint32_t id) {
        RvnItem item;
        item.id = id;
        item.value.set_uint32(1);
        SetAttribute(item);
    };
    if (result.flags & 0x8000) flag(kAttrFromTrustedInstaller);
    if (result.flags & 0x4000) flag(kAttrFromSystemInstaller);
}

bool RvnProcessObjectEx::examine_modules(const ProcessServices& services, bool cache_only, HANDLE process) {
    if (!process) return false;
    std::vector<HMODULE> modules(64);
    DWORD needed = 0;
    bool listed = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModulesEx(process, modules.data(), size, &needed, LIST_MODULES_ALL)) break;
        // needed is in bytes. With 8-byte handles the first try offers 512 bytes; for 100 modules
        // needed is 800, so the vector grows to 100 + 16 entries, and the next try fits and is cut
        // back to 100. The 16 spare entries leave room for modules loaded between two tries.
        if (needed <= size) {
            modules.resize(needed / sizeof(HMODULE));
            listed = true;
            break;
        }
        modules.resize(needed / sizeof(HMODULE) + 16);
    }
    if (!listed) {
        // Read before the trace or any other call can overwrite it.
        DWORD error = GetLastError();
        if (error == ERROR_PARTIAL_COPY) {
            // Still starting (or a kernel thread): judged by its image alone.
            rvn_provider::trace(4, "process %u: modules not readable yet", qpid().pid);
            if (GetReputation() == 0) evaluate_image(services, 0, cache_only);
            // Marks the modules as done although none were listed, so a later evaluate returns at
            // once when the reputation is known. Other errors leave the bit clear, and a later
            // module pass tries the listing again.
            set_state(kModulesExamined);
        } else {
            rvn_provider::trace(3, "process %u: module listing failed (%u)", qpid().pid, error);
        }
        if (GetReputation() == 0) announce(12, 50);
        return false;
    }
    std::vector<std::u16string> names;
    if (modules.size() >= 2) {
        // All names from one look at the process (each start of a program new to the module
        // lists the modules of the process as it starts).
        std::vector<std::u16string> found =
            host::process_names::module_file_names(process, std::vector<HMODULE>(modules.begin() + 1, modules.end()));
        for (auto& name : found) {
            if (name.empty()) continue;
            // Each name is recorded with reputation 0 before the first module is judged; a module
            // that stays unknown is therefore still on record.
            record_module(*this, name, 0);
            names.push_back(std::move(name));
        }
    }
    for (const auto& name : names) {
        ModuleEventRecord event;
        // Modules found by the listing are treated like modules that have just been loaded, so the
        // same rule with reason 9 applies to both.
        event.event_id = RVN_EVENT_LOAD_LIBRARY_POST;
        event.process = qpid();
        event.path = name;
        evaluate_module(event, services, cache_only);
    }
    set_state(kModulesExamined);
    return true;
}

void RvnProcessObjectEx::evaluate_module(const ModuleEventRecord& event, const ProcessServices& services,
                                         bool cache_only) {
    Resolved result;
    // A module without a reputation leaves that of the process untouched.
    if (!resolve(services, event.path, event.context, qpid(), cache_only, result) || result.reputation == 0) {
        rvn_provider::trace(5, "process %u: module without reputation", qpid().pid);
        return;
    }
    RvnFileObject module(event.path.c_str(), services.host ? services.host->file_access() : nullptr, event.context,
                         qpid());
    {
        std::unique_lock guard(module.lock());
        module.store_reputation(result.reputation);
    }
    std::uint64_t mask = 0;
    // Only the success of the lookup counts here, not the bits of the mask: without a cached file
    // type the module has no effect on the process.
    if (services.host && services.host->cached_file_type_mask(event.path, event.context, mask)) {
        // The path is left out because handle_module_file takes path and reputation from the file
        // object.
        ModuleEventRecord derived;
        derived.event_id = event.event_id;
        derived.process = event.process;
        handle_module_file(services, derived, module);
    }
}

void RvnProcessObjectEx::on_module_reputation(const ProcessServices& services, const std::u16string& path,
                                              std::uint16_t reputation) {
    try {
        // The module's own record is updated first; if that reports false, the process is not
        // judged again.
        if (!Rvn::update_module_reputation(*this, path, reputation)) return;
        ModuleEventRecord event;
        event.event_id = RVN_EVENT_FILE_REPUTATION_SCAN;
        handle_module_event(services, event, reputation, path);
    } catch (const std::exception& e) {
        // The cache front's store goes on with the other processes.
        rvn_provider::trace(2, "process %u: module reputation not applied: %s", qpid().pid, e.what());
    }
}

bool RvnProcessObjectEx::handle_module_file(const ProcessServices& services, const ModuleEventRecord& event,
                                            RvnFileObject& file) {
    return handle_module_event(services, event, file.GetReputation(), file.GetPath());
}

bool RvnProcessObjectEx::handle_module_event(const ProcessServices& services, const ModuleEventRecord& event,
                                             std::uint16_t reputation, const std::u16string& path) {
    // Reading the current reputation, choosing the next and announcing it happen under one lock,
    // so two events cannot both decide from the same old value.
    EventLock guard(*event_lock_);
    const std::uint16_t p = GetReputation();
    const std::uint16_t r = reputation;
    std::int32_t reason = 0;
    std::uint16_t next = 0;
    auto unless_trusted_keeps = [&](std::int32_t why) {
        // A process at 100 keeps its value for a module at 70 or above; otherwise the module's
        // value is asked for, be it lower or higher. So 100 with 70 changes nothing, 100 with 69
        // asks for 69, and 99 with 70 asks for 70.
        if (!(p == 100 && r >= 70)) {
            reason = why;
            next = r;
        }
    };
    switch (event.event_id) {
    case RVN_EVENT_FILE_OPEN:
        // Opening a file rated 1 to 84 costs the process one step, not a fall to the file's value:
        // at 99 with a file at 30 it goes to 85. Process values outside the listed ones, such as
        // 50, leave next at 0 and nothing happens.
        if (r >= 1 && r <= 84) {
            if (p == 70) next = 50;
            else if (p == 85) next = 70;
            else if (p == 99 || p == 100) next = 85;
            if (next) reason = 14;
        }
        break;
    case RVN_EVENT_LOAD_LIBRARY_PRE:
        record_module(*this, path, r);
        unless_trusted_keeps(9);
        break;
    case RVN_EVENT_LOAD_LIBRARY_POST:
        unless_trusted_keeps(9);
        break;
    case RVN_EVENT_FILE_REPUTATION_SCAN:
        record_module(*this, path, r);
        unless_trusted_keeps(16);
        break;
    case RVN_EVENT_SECTION_RESCAN:
        unless_trusted_keeps(17);
        break;
    case RVN_EVENT_PROCESS_WRITTEN:
        // A write can only lower the reputation: 99 with 50 asks for 50, while 50 with 99 changes
        // nothing.
        if (r < p) {
            reason = 15;
            next = r;
        }
        break;
    default:
        break;
    }
    // Reason 0 means that no rule applied. A change that announce does not apply ends on the next
    // line, before anything is reported.
    if (!reason) return false;
    if (!announce(reason, next)) return false;
    if (services.telemetry) {
        rvn_provider::ReportContext context;
        std::memcpy(context.process_key, &event.process, sizeof context.process_key);
        context.event = event.event_id;
        services.telemetry->report_process(*this, context);
    }
    if (event.event_id == RVN_EVENT_FILE_REPUTATION_SCAN && services.rescanned)
        services.rescanned(ProcessRescan{qpid(), p, GetReputation(), path, r});
    return true;
}

}  // namespace Rvn
