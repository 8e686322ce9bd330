/*
 * Carries out repair requests for files and processes and gathers what was repaired. RepairItem
 * opens a record list for the request, offers the item to the behaviour scanner where that
 * applies, falls back to the AV engine, and hands the list to the caller in the Result. The
 * Quarantine functions are the other entrance: they find the request through the item's address
 * and add to the same list, possibly from other threads. Initialize has to supply the scanner and
 * the reputation client before repairs can work, and ReleaseResult frees what RepairItem returned.
 */
#include "service/suite_com/repair.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "platform/core/verified_loader.h"
#include "host/namecache/namecache.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/impersonate_for_process.h"
#include "service/engine/av_scanner.h"
#include "service/onaccess/livgard.h"
#include "service/onaccess/name_cache.h"

namespace Repair {

namespace repair_cpp {

// What one repair request collected; quarantine callbacks of the behaviour engine that
// belong to the request add to it from their own threads.
struct request_records {
    // Innermost of the locks: held just for an append or for the final swap, with no other lock
    // taken inside it.
    std::mutex m;
    std::vector<RepairObject> objects;
};

struct open_quarantine {
    // Comes from the scanner's Quarantine call and is used until QuarantineEnd calls Finish on it;
    // it is not deleted here.
    RIRidudaScan::IQuarantine* quarantine = nullptr;
    std::shared_ptr<request_records> records;  // null: not part of a repair request
};

// Lock order: quarantine mutex, then list mutex, then a request's own mutex.
std::mutex g_list_mutex;  // the binding, the active requests, the hooks
// Borrowed, not owned. scanner() and reputation() hand out the raw pointer after dropping the
// lock, so both objects must outlive every repair still running.
RIRidudaScan::RIRidudaScanInterface* g_scanner = nullptr;
reputation_client* g_reputation = nullptr;
// Keyed by the item's address, not its content: a quarantine joins a request only if it is started
// with the very Item that was given to RepairItem.
std::map<const Item*, std::shared_ptr<request_records>> g_active;
name_cache_deleter g_deleter;
process_terminator g_terminator;

std::mutex g_quarantine_mutex;
std::map<std::uint32_t, open_quarantine> g_quarantines;
std::uint32_t g_next_id = 0;

// The request running on this thread. It lets the av_engine_remediate functions, which get no
// record list, add to the right request when they are called during one.
thread_local request_records* t_current = nullptr;

RIRidudaScan::RIRidudaScanInterface* scanner() {
    std::lock_guard lock(g_list_mutex);
    return g_scanner;
}
reputation_client* reputation() {
    std::lock_guard lock(g_list_mutex);
    return g_reputation;
}

// Allocates with new[], and the copy then belongs to the RepairObject: append frees it when there
// is no request, ReleaseResult when there is. A null path becomes an empty string.
char16_t* copy_path(const char16_t* path) {
    const std::u16string s = path ? path : u"";
    auto* out = new char16_t[s.size() + 1];
    std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    return out;
}

// Takes over object.path in both branches, so the caller must not use or free the path afterwards.
void append(request_records* records, RepairObject object) {
    if (!records) {
        KOL_LOG(2, u"Repaired object outside a repair request: not recorded");
        delete[] object.path;
        return;
    }
    std::lock_guard lock(records->m);
    records->objects.push_back(object);
}

const char16_t* yes_no(bool b) { return b ? u"True" : u"False"; }

// The value stored in RepairObject::state. The quarantine functions write 2 themselves, the same
// as a partial success.
std::uint32_t state_of(Result::Code code) {
    switch (code) {
        case Result::SUCCESS: return 1;
        case Result::SUCCESS_WITH_REBOOT: return 3;
        case Result::SUCCESS_PARTIAL: return 2;
        default: return 0;
    }
}

DWORD filter_delete(DWORD kind, DWORD length, const char16_t* path) {
    // Loaded on first use and kept for the life of the process. A failed load is kept as well: the
    // null result is not retried, and later calls return ERROR_INVALID_PARAMETER.
    static IAvFiltQuery* filter = [] {
        void* out = nullptr;
        const DWORD r = ::NotComDllGetInterface(u"vyravfa.dll", "AvFiltQuery2", &out, nullptr);
        if (r || !out) {
            KOL_LOG(4, u"::RvnNAMECACHEAPI failed to initialize AvFiltQuery, error = '%d'", static_cast<int>(r));
            return static_cast<IAvFiltQuery*>(nullptr);
        }
        halvo::attach_filter_library(out);
        return static_cast<IAvFiltQuery*>(out);
    }();
    if (!filter || !path) {
        KOL_LOG(4, u"Either no path or no filter. Path = '%s', filter pointer = '%p'", path ? path : u"",
                static_cast<const void*>(filter));
        return ERROR_INVALID_PARAMETER;
    }
    return filter->FileCacheDelete(kind, length, path);
}

void delete_name_cache_entry(const char16_t* path) {
    name_cache_deleter deleter;
    {
        std::lock_guard lock(g_list_mutex);
        // Copied so that the hook runs without the list mutex; it may then call functions here
        // that take that mutex.
        deleter = g_deleter;
    }
    std::size_t n = 0;
    while (path && n < 32768 && path[n]) ++n;
    // The length is in bytes and includes the terminator: "C:\a" has 4 characters, so (4 + 1) * 2
    // = 10. The scan above stops at 32768 characters, and a null path gives 2.
    const DWORD length = static_cast<DWORD>((n + 1) * sizeof(char16_t));
    const DWORD r = deleter ? deleter(1, length, path) : filter_delete(1, length, path);
    KOL_LOG(1, u"FileCacheDelete result = '%d'", static_cast<int>(r));
}

// The engine's remediation of a path (signature repair or deletion), recorded.
Result::Code remediate_path(const char16_t* path, const char16_t* malware_name, std::uint32_t source, GUID* backup,
                            bool generic, request_records* records, int fd = -1) {
    std::uint64_t flags = 0;
    std::uint32_t rep = 0;
    // Asked before the repair, while the file is still in place. The answer is for the log and the
    // record only: when it fails, the reputation stays 0 and the repair goes on.
    if (RvnAPI().GetFileRep(path, flags, rep))
        KOL_LOG(1, u"[file reputation] Path: '%s', flags: '%llu', Reputation: '%u', malware name: '%s'.", path,
                static_cast<unsigned long long>(flags), rep, malware_name ? malware_name : u"");
    else
        KOL_LOG(4, u"[GetFileRep Failed] Path: '%s'", path ? path : u"");
    auto* s = scanner();
    if (!s) {
        KOL_LOG(4, u"No RiRidudaScan interface");
        return Result::FAILURE;
    }
    AmAvDetectionInfo record{};
    const std::u16string p = path ? path : u"";
    // The two engine calls differ in the malware name: PathRepair gets it as it is, possibly null,
    // while DatRepair gets an empty string instead of null.
    std::error_code e = generic ? s->PathRepair(p, malware_name, &record, source, fd)
                                : s->DatRepair(p, malware_name ? malware_name : u"", &record, source, fd);
    const Result::Code code =
        AVError2ResultCode(static_cast<std::uint32_t>(e.value()), record.final_status, record.action_state);
    KOL_LOG(1, generic ? u"AVEngine PathRepairFile returned: '%d' [%hs]" : u"AVEngine RepairFile returned: '%d' [%hs]",
            static_cast<int>(code), e.message());
    // A failure returns before the backup id and the record list are touched, so the list holds
    // nothing for it.
    if (code == Result::FAILURE) {
        KOL_LOG(3, u"AvEngine repair FAILED for path '%s'.", p);
        return code;
    }
    if (backup) *backup = record.backup_id;
    RepairObject o;
    o.kind = Item::FILEPATH;
    o.path = copy_path(path);
    o.reputation = rep;
    o.state = state_of(code);
    o.backup_id = record.backup_id;
    KOL_LOG(1, u"Adding '%s' to RepairObjects", p);
    append(records, o);
    return code;
}

Result::Code remediate_process(std::uint32_t pid, request_records* records) {
    std::uint32_t rep = 0;
    // The reputation is optional here. Without a client, or on an error or an empty answer, the
    // record says 0 and the scan still runs.
    if (auto* r = reputation()) {
        std::shared_ptr<reputation_answer> answer;
        if (r->get_reputation(pid, 0, answer) >= 0 && answer) {
            rep = answer->reputation;
            KOL_LOG(1, u"[process reputation] Process: '%u', flags: '%llu', Reputation: '%u'.", pid,
                    static_cast<unsigned long long>(answer->flags), rep);
        }
    }
    auto* s = scanner();
    if (!s) {
        KOL_LOG(4, u"No RiRidudaScan interface");
        return Result::FAILURE;
    }
    AmAvDetectionInfo record{};
    // Remediation comes with the scan: the engine's error and the two fields it fills in `record`
    // decide the outcome, by the same mapping as for a path.
    std::error_code e = s->ScanProcess(pid, &record);
    const Result::Code code =
        AVError2ResultCode(static_cast<std::uint32_t>(e.value()), record.final_status, record.action_state);
    KOL_LOG(1, u"AVEngine ScanProcess returned: '%d' [%hs]", static_cast<int>(code), e.message());
    if (code == Result::FAILURE) {
        KOL_LOG(3, u"AvEngine repair FAILED for pid: '%u'.", pid);
        return code;
    }
    RepairObject o;
    o.kind = Item::PID;
    o.pid = pid;
    o.reputation = rep;
    o.state = state_of(code);
    KOL_LOG(1, u"Adding pid to RepairObjects: '%u'", pid);
    append(records, o);
    return code;
}

// The behaviour scanner's remediation of its detection; its quarantine start and end get
// the item and the backup id back.
bool ask_behaviour_scanner(const Item& item, GUID* backup) {
    // The call returns zero on success, hence the negation. It must get the address of the
    // original item, not a copy, because QuarantineStart looks that address up in g_active to find
    // the request.
    return !halvo::get_livgard()->perform_remediation_by_handle(item.detection_handle, const_cast<Item*>(&item), backup);
}

// Decides whether the behaviour scanner is asked at all. For a path item the caller passes the
// parent's pid, for a process item its own. Pids 0 and 4 and this process itself are excluded even
// when the item is marked as a behaviour detection.
bool behaviour_may_have_it(std::uint32_t pid, const Item& item) {
    return pid != 0 && pid != 4 && pid != static_cast<std::uint32_t>(::getpid()) && item.behaviour_detection;
}

Result::Code try_av_engine_remediate_by_path(const Item& item, GUID* backup, request_records* records) {
    const std::u16string path = item.path ? item.path : u"";
    // Lives until the function returns, so both engine attempts below run under the same
    // impersonation. The path decides whether the parent's pid is used or 0.
    halvo::ImpersonateForProcess scope(halvo::ImpersonateForProcess::impersonate_as_user(path) ? item.parent_pid : 0);
    Result::Code code =
        remediate_path(item.path, item.malware_name, item.scan_source, backup, false, records, item.fd);
    if (code != Result::FAILURE) {
        KOL_LOG(1, u"Path remediation successful. Result = '%d'", static_cast<int>(code));
    } else if (item.quarantine_allowed) {
        KOL_LOG(2, u"Repair failed. Trying to delete '%s'", path);
        // The second attempt, with the generic repair, may delete the file; it therefore needs
        // quarantine_allowed and is made only after the first one failed. Its result replaces the
        // first.
        code = remediate_path(item.path, item.malware_name, item.scan_source, backup, true, records, item.fd);
    } else {
        KOL_LOG(3, u"Skipping generic repair for '%s'", path);
    }
    return code;
}

Result::Code RepairPath(const Item& item, GUID* backup, request_records* records) {
    KOL_LOG(1,
            u"Type: %d, Parent pid: '%u', Path: '%s', Kestrin detection: '%s', Detection Handle: '%u, Malware name: "
            u"'%s'.",
            static_cast<int>(item.type), item.parent_pid, item.path ? item.path : u"",
            yes_no(item.behaviour_detection), item.detection_handle, item.malware_name ? item.malware_name : u"");
    if (behaviour_may_have_it(item.parent_pid, item)) {
        if (ask_behaviour_scanner(item, backup)) {
            // The behaviour scanner's success is not taken at its word: the path must really be
            // gone. If it still exists, the engine gets its turn as though the scanner had given
            // no result.
            if (IsPathRepaired(item.path)) return Result::SUCCESS;
            KOL_LOG(1, u"Path is not repaired; attempting impersonation");
        } else {
            KOL_LOG(1, u"No kestrin result; attempting impersonation");
        }
    } else {
        KOL_LOG(1, u"Not traced by Livgard; attempting impersonation");
    }
    return try_av_engine_remediate_by_path(item, backup, records);
}

Result::Code RepairProcessId(const Item& item, request_records* records, GUID* backup) {
    KOL_LOG(1, u"Type: '%d', Malware name: '%s', PID: '%u', Kestrin detection: '%s', Detection Handle: '%u,  ",
            static_cast<int>(item.type), item.malware_name ? item.malware_name : u"", item.pid,
            yes_no(item.behaviour_detection), item.detection_handle);
    if (behaviour_may_have_it(item.pid, item)) {
        if (ask_behaviour_scanner(item, backup)) {
            // As for paths, the process must really have ended before the scanner's success
            // counts; otherwise the engine is tried as well.
            if (IsProcessIdRepaired(item.pid)) return Result::SUCCESS;
            KOL_LOG(1, u"PID is not repaired; trying remediation");
        } else {
            KOL_LOG(1, u"No kestrin result; trying remediation");
        }
    } else {
        KOL_LOG(1, u"Not traced by Livgard; trying remediation");
    }
    const Result::Code code = remediate_process(item.pid, records);
    KOL_LOG(3, u"av_engine_remediate_process_id_impl returned '%hs'", to_string(code));
    // A process that is still to be dealt with after a reboot, or not at all, is killed now if the
    // item allows it. The code returned stays that of the engine: a FAILURE followed by a
    // successful kill is still reported as FAILURE.
    if (code == Result::SUCCESS_WITH_REBOOT || code == Result::FAILURE) {
        if (item.quarantine_allowed) {
            process_terminator t;
            {
                std::lock_guard lock(g_list_mutex);
                t = g_terminator;
            }
            // Called without the list mutex, on a copy of the hook. These two errors mean that
            // there was no such process to end, so they are logged at the lowest level.
            const DWORD r = t ? t(item.pid, item.pidfd) : terminate_process_by_pidfd(item.pid, item.pidfd);
            if (r == ERROR_NOT_FOUND || r == ERROR_INVALID_PARAMETER) {
                KOL_LOG(1, u"Process can't be found: 0x%lx", r);
            } else {
                if (r) KOL_LOG(2, u"Unable to terminate process handle obtained from pid = '%u': 0x%lx", item.pid, r);
                KOL_LOG(1, u"Terminated PID %u", item.pid);
            }
        } else {
            KOL_LOG(2, u"Not terminating PID %u due to quarantine being disabled for this event", item.pid);
        }
    }
    return code;
}

// Shared body of the four QuarantineAddRegKind functions. The quarantine mutex is held throughout,
// so the entry cannot be ended by another thread between the lookup and the call on it.
bool add_reg(std::uint32_t id, const char16_t* registry_path, int kind) {
    std::lock_guard lock(g_quarantine_mutex);
    auto it = g_quarantines.find(id);
    if (it == g_quarantines.end()) {
        KOL_LOG(2, u"Could not find id = '%u' in quarantine map", id);
        return false;
    }
    const std::u16string path = registry_path ? registry_path : u"";
    std::u16string sub_key;
    HKEY root = nullptr;
    if (!SplitRegistryPath(path, sub_key, root)) {
        KOL_LOG(4, u"Couldn't split registry path = '%s'", path);
        return false;
    }
    // Cuts the root name out of the path without its backslash: "HKLM\Software\X" has 15
    // characters and the sub key 10, so 15 - 10 - 1 = 4 leaves "HKLM".
    const std::u16string root_name = path.substr(0, path.size() - sub_key.size() - 1);
    auto* q = it->second.quarantine;
    const bool ok = kind == 2   ? q->AddRegKind2(sub_key, root_name)
                    : kind == 3 ? q->AddRegKind3(sub_key, root_name)
                    : kind == 4 ? q->AddRegKind4(sub_key, root_name)
                                : q->AddRegKind5(sub_key, root_name);
    if (!ok) {
        KOL_LOG(4, u"Failed to add reg path = '%s' to quarantine item", sub_key);
        return false;
    }
    RepairObject o;
    o.kind = Item::REGPATH;
    // Records the full path as it was given, while the quarantine got root and sub key apart.
    o.path = copy_path(registry_path);
    o.state = 2;
    KOL_LOG(1, u"Adding registry path to RepairObjects: '%s'", path);
    append(it->second.records.get(), o);
    return true;
}

}  // namespace repair_cpp

using namespace repair_cpp;

const char* to_string(Result::Code code) {
    switch (code) {
        case Result::SUCCESS: return "SUCCESS";
        case Result::SUCCESS_WITH_REBOOT: return "SUCCESS_WITH_REBOOT";
        case Result::SUCCESS_PARTIAL: return "SUCCESS_PARTIAL";
        case Result::FAILURE: return "FAILURE";
    }
    KOL_LOG(4, u"Unknown Result::Code enum value = '%d'", static_cast<int>(code));
    return "UNKNOWN";
}

const char* to_string(Item::Type type) {
    switch (type) {
        case Item::PID: return "PID";
        case Item::FILEPATH: return "FILEPATH";
        case Item::REGPATH: return "REGPATH";
    }
    KOL_LOG(4, u"Unknown Item::Type enum value = '%d'", static_cast<int>(type));
    return "UNKNOWN";
}

// Both pointers are required. If either is null nothing is changed, so an earlier binding stays in
// force.
bool Initialize(RIRidudaScan::RIRidudaScanInterface* s, reputation_client* r) {
    if (!s) {
        KOL_LOG(4, u"No scanner pointer");
        return false;
    }
    if (!r) {
        KOL_LOG(4, u"No rvn pointer");
        return false;
    }
    std::lock_guard lock(g_list_mutex);
    g_scanner = s;
    g_reputation = r;
    return true;
}

// True means that the item had a type handled here and no exception was thrown, not that the
// repair worked; that is in result.code, which may be FAILURE with a true return. REGPATH items
// are refused.
bool RepairItem(const Item& item, Result& result) {
    result = Result{};
    // Shared, because a quarantine that is still open may hold the list after this function has
    // returned.
    auto records = std::make_shared<request_records>();
    {
        std::lock_guard lock(g_list_mutex);
        // Entered before any remediation starts, so that a quarantine opened on behalf of this
        // item finds the list. No lock is held during the repair itself, since those quarantine
        // calls need the same mutexes.
        g_active[&item] = records;
    }
    // Saved and put back rather than cleared, so a request made within another on the same thread
    // returns to the outer one's list.
    request_records* const previous = t_current;
    t_current = records.get();
    bool ok = false;
    try {
        if (item.type == Item::PID || item.type == Item::FILEPATH) {
            const Result::Code code = item.type == Item::PID ? RepairProcessId(item, records.get(), &result.backup_id)
                                                             : RepairPath(item, &result.backup_id, records.get());
            result.code = code;
            KOL_LOG(1, u"Repair type = '%hs', result = '%hs'", to_string(item.type), to_string(code));
            ok = true;
        } else {
            KOL_LOG(4, u"Invalid item type = '%d'", static_cast<int>(item.type));
        }
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Exception caught: %hs", e.what());
        ok = false;
    } catch (...) {
        KOL_LOG(4, u"Unknown exception caught");
        ok = false;
    }
    // Reached after an exception too, as both handlers above fall through to here; otherwise
    // t_current and g_active would keep pointing at a finished request.
    t_current = previous;
    {
        std::lock_guard lock(g_list_mutex);
        g_active.erase(&item);
    }
    std::vector<RepairObject> objects;
    {
        // Needed even though the item is no longer active: a quarantine that was opened earlier
        // has its own reference to the list and may be adding to it.
        std::lock_guard lock(records->m);
        objects.swap(records->objects);
    }
    if (objects.empty()) {
        KOL_LOG(2, u"RepairObjects is empty; nothing to repair");
        return ok;
    }
    // Done after the repair and without any lock, for files only; process and registry records
    // have no entry to drop here.
    for (const auto& o : objects)
        if (o.kind == Item::FILEPATH) delete_name_cache_entry(o.path);
    // Filled whenever something was recorded, even if `ok` is false, so the caller has to release
    // the result in that case as well. The copied paths now belong to the result.
    result.count = objects.size();
    result.records = new RepairObject[objects.size()];
    std::copy(objects.begin(), objects.end(), result.records);
    return ok;
}

// Frees the paths first, then the array that holds them. The reset at the end makes a second call
// on the same result do nothing.
void ReleaseResult(Result& result) {
    for (std::uint64_t i = 0; i < result.count && result.records; ++i) delete[] result.records[i].path;
    delete[] result.records;
    result = Result{};
}

// Fetches the MD5, the KTN value or both; a null pointer means that one is not wanted. It returns
// true once everything wanted was found. On false, an output may already have been written, for
// example when the MD5 was read before a KTN attribute of the wrong type.
bool RvnGetRepInfo(const reputation_answer& answer, std::uint8_t* md5, std::uint32_t* ktn) {
    if (!answer.has_attributes) {
        KOL_LOG(4, u"No PP attributes");
        return false;
    }
    bool want_md5 = md5 != nullptr, want_ktn = ktn != nullptr;
    if (answer.attributes.empty()) return false;
    for (std::size_t i = 0; i < answer.attributes.size(); ++i) {
        const reputation_attribute& a = answer.attributes[i];
        if (a.id == 0x200268) {
            if (!md5) {
                KOL_LOG(1, u"No MD5");
            } else if (!want_md5) {
                // A repeated attribute is only logged, so the first one found counts.
                KOL_LOG(1, u"Got MD5");
            } else {
                // Type and size are checked before the copy, because the caller's buffer is filled
                // with exactly 16 bytes. A mismatch ends the whole search, even if the other value
                // could still be found.
                if (a.type != 8) {
                    KOL_LOG(4, u"attr type is not ATTR_TYPE_BUFFER, type = '%u'", a.type);
                    return false;
                }
                if (a.buffer.size() != 16) {
                    KOL_LOG(4, u"attr size is not 16, size = '%zu'", a.buffer.size());
                    return false;
                }
                std::memcpy(md5, a.buffer.data(), 16);
                want_md5 = false;
            }
        } else if (a.id == 0x205A94) {
            if (!ktn) {
                KOL_LOG(1, u"No KTN rep");
            } else if (!want_ktn) {
                KOL_LOG(1, u"Got KTN rep");
            } else {
                if (a.type != 4) {
                    KOL_LOG(4, u"attr type is not ATTR_TYPE_UINT32, type = '%u'", a.type);
                    return false;
                }
                *ktn = a.value & 0xFF;
                want_ktn = false;
            }
        }
        // Tested after each attribute, so the rest of the list is not read once nothing is
        // missing. If neither value was wanted, the first attribute is enough to return true.
        if (!want_md5 && !want_ktn) return true;
    }
    return false;
}

bool RvnAPI::GetFileRep(const char16_t* path, std::uint64_t& flags, std::uint32_t& rep, std::uint8_t* md5,
                        std::uint32_t* ktn) {
    KOL_LOG(1, u"Path: '%s'.", path ? path : u"");
    auto* r = reputation();
    if (!path || !r) return false;
    std::shared_ptr<reputation_answer> answer;
    const std::int32_t status = r->get_reputation(std::u16string(path), 0, answer);
    if (status < 0 || !answer) {
        KOL_LOG(4, u"rvn_api->get_reputation failed, error: '%u'.", static_cast<std::uint32_t>(status));
        return false;
    }
    // Set before the attributes are searched, so flags and reputation are valid even when the
    // function returns false because of a missing MD5 or KTN.
    flags = answer->flags;
    rep = answer->reputation;
    if (md5 || ktn) return RvnGetRepInfo(*answer, md5, ktn);
    return true;
}

// Returns the client's own status, negative on failure; a missing client or an empty answer counts
// as -1. The outputs are written only on success.
std::int32_t RvnAPI::GetProcessRep(std::uint32_t pid, std::uint64_t& flags, std::uint32_t& rep) {
    auto* r = reputation();
    if (!r) return -1;
    std::shared_ptr<reputation_answer> answer;
    const std::int32_t status = r->get_reputation(pid, 0, answer);
    if (status < 0) return status;
    if (!answer) return -1;
    flags = answer->flags;
    rep = answer->reputation;
    return status;
}

Result::Code AVError2ResultCode(std::uint32_t engine_error, std::uint32_t final_result,
                                std::uint32_t remediation_type) {
    KOL_LOG(1, u"AVError2ResultCode(AV_Error: 0x%x, final_result: %d, remediation_type:%d)", engine_error,
            static_cast<int>(final_result), static_cast<int>(remediation_type));
    // Both conditions come before the remediation type: an engine error of 5 with final result 1
    // and type 5 is still FAILURE. With error 0 and final result 1, type 7 gives
    // SUCCESS_WITH_REBOOT, and a type not listed below gives FAILURE.
    if (engine_error != 0 || final_result != 1) return Result::FAILURE;
    switch (remediation_type) {
        case 4: return Result::SUCCESS_PARTIAL;
        case 5: return Result::SUCCESS;
        case 7: return Result::SUCCESS_WITH_REBOOT;
    }
    return Result::FAILURE;
}

Result::Code av_engine_remediate_path_impl(const char16_t* path, const char16_t* malware_name,
                                           std::uint32_t scan_source, GUID* backup_id) {
    // Signature repair without the generic fallback. Outside a request t_current is null, so the
    // repair still runs but its record is dropped by append.
    return remediate_path(path, malware_name, scan_source, backup_id, false, t_current);
}

Result::Code av_engine_remediate_process_id_impl(std::uint32_t pid) { return remediate_process(pid, t_current); }

// Opens a quarantine with the scanner and returns the id that the other Quarantine functions need.
// The mutex is held across the scanner's call; it is not recursive, so the scanner must not call
// back into these functions on the same thread from there.
bool QuarantineStart(std::uint32_t* id, const Item* item) {
    std::lock_guard lock(g_quarantine_mutex);
    KOL_LOG(1, u"Quarantine Start...");
    auto* s = scanner();
    if (!s) {
        KOL_LOG(4, u"No AmEgineScan interface");
        return false;
    }
    if (!id || !item) return false;
    RIRidudaScan::IQuarantine* q = nullptr;
    const std::uint32_t r =
        s->Quarantine(&q, static_cast<std::int32_t>(item->detection_type), static_cast<std::int32_t>(item->detection_kind),
                      item->malware_name, item->scanner_id, item->value1, item->value2, item->pointer);
    if (r || !q) {
        KOL_LOG(4, u"RiRidudaScanIf->Quarantine failed. Result = '0x%.08x'", r);
        return false;
    }
    open_quarantine entry{q, nullptr};
    {
        std::lock_guard l(g_list_mutex);
        // The item's address ties the quarantine to its request. An item with no active request is
        // accepted too, and its files are quarantined without being recorded.
        if (auto it = g_active.find(item); it != g_active.end()) entry.records = it->second;
    }
    *id = g_next_id++;
    // Ids count up from 0, so 0 is a valid id and callers cannot use it to mean "none".
    g_quarantines[*id] = std::move(entry);
    KOL_LOG(1, u"Quarantine Start completed successfully. id: '%u'.", *id);
    return true;
}

bool QuarantineAddFile(std::uint32_t id, const char16_t* path) {
    std::lock_guard lock(g_quarantine_mutex);
    KOL_LOG(1, u"QuarantineAddFile id:'%u', file: '%s'", id, path ? path : u"");
    auto it = g_quarantines.find(id);
    if (it == g_quarantines.end()) {
        KOL_LOG(2, u"Could not find id = '%u' in quarantine map", id);
        return false;
    }
    // The file must have been taken by the quarantine before it is recorded, so the list has no
    // entry for a file that was refused.
    if (!path || !it->second.quarantine->AddFile(path)) {
        KOL_LOG(4, u"Failed to add path = '%s' to quarantine item", path ? path : u"");
        return false;
    }
    RepairObject o;
    o.kind = Item::FILEPATH;
    o.path = copy_path(path);
    o.state = 2;
    std::uint64_t flags = 0;
    // The return value is ignored on purpose: the reputation is set before the MD5 is looked for,
    // and a file without either is recorded all the same.
    RvnAPI().GetFileRep(path, flags, o.reputation, o.md5);
    KOL_LOG(1, u"Adding file to RepairObjects: '%s'", path);
    append(it->second.records.get(), o);
    return true;
}

bool QuarantineAddRegKind3(std::uint32_t id, const char16_t* p) { return add_reg(id, p, 3); }
bool QuarantineAddRegKind5(std::uint32_t id, const char16_t* p) { return add_reg(id, p, 5); }
bool QuarantineAddRegKind2(std::uint32_t id, const char16_t* p) { return add_reg(id, p, 2); }
bool QuarantineAddRegKind4(std::uint32_t id, const char16_t* p) { return add_reg(id, p, 4); }

// Closes the quarantine and writes the backup id; callers that do not need the id may pass null.
bool QuarantineEnd(std::uint32_t id, GUID* backup_id) {
    std::lock_guard lock(g_quarantine_mutex);
    KOL_LOG(1, u"QuarantineEnd id: '%u'...", id);
    auto it = g_quarantines.find(id);
    if (it == g_quarantines.end()) {
        KOL_LOG(2, u"Could not find id = '%u' in quarantine map", id);
        return false;
    }
    GUID ignored{};
    const bool ok = it->second.quarantine->Finish(backup_id ? backup_id : &ignored);
    // Removed even when Finish failed, so the id is spent either way and a second QuarantineEnd
    // with it returns false. This also drops the entry's hold on the request's list.
    g_quarantines.erase(it);
    return ok;
}

bool IsPathRepaired(const char16_t* path) {
    std::error_code ec;
    const host::LinuxPath linux_path = host::path::to_linux(host::WinPath(path), ec);
    struct stat st {};
    // Only a missing file or a missing directory on the way counts as repaired. Other errors, such
    // as denied access, leave it unknown and so not repaired, as does a path that cannot be
    // converted. lstat does not follow links, so a dangling link still counts as present.
    if (!ec && ::lstat(linux_path.str().c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
    KOL_LOG(4, u"IsPathRepaired '%s' failed.", path ? path : u"");
    return false;
}

bool IsProcessIdRepaired(std::uint32_t pid) {
    // Signal 0 sends nothing and only tests for the process. ESRCH alone means gone: a refusal for
    // lack of rights shows that the process exists.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        KOL_LOG(1, u"Could not open process ID '%u'", pid);
        return true;
    }
    // Running, or there but not ours to look at: not gone. A zombie has ended.
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    if (FILE* f = std::fopen(stat_path.c_str(), "r")) {
        char buffer[512] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        // Searches for the last parenthesis, because the process name inside the pair may contain
        // some itself. In "42 (a) b) Z 1" the state is the character two places after the last
        // one, here Z.
        const char* close = static_cast<const char*>(memrchr(buffer, ')', n));
        if (close && close + 2 < buffer + n && (close[2] == 'Z' || close[2] == 'X')) return true;
    }
    KOL_LOG(4, u"IsProcessIdRepaired '%u' failed.", pid);
    return false;
}

// Accepts long and short root names, spelled exactly as listed and followed by a backslash;
// "hklm\X" or a bare "HKLM" is refused. "HKLM\Software\X" gives the sub key "Software\X". The
// outputs are left alone on failure.
bool SplitRegistryPath(const std::u16string& path, std::u16string& sub_key, HKEY& root) {
    static const std::pair<const char16_t*, HKEY> prefixes[] = {
        {u"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE}, {u"HKLM\\", HKEY_LOCAL_MACHINE},
        {u"HKEY_CURRENT_CONFIG\\", HKEY_CURRENT_CONFIG}, {u"HKCC\\", HKEY_CURRENT_CONFIG},
        {u"HKEY_CLASSES_ROOT\\", HKEY_CLASSES_ROOT},   {u"HKCR\\", HKEY_CLASSES_ROOT},
        {u"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},   {u"HKCU\\", HKEY_CURRENT_USER},
        {u"HKEY_USERS\\", HKEY_USERS},                 {u"HKU\\", HKEY_USERS},
        {u"HKEY_PERFORMANCE_DATA\\", HKEY_PERFORMANCE_DATA}, {u"HKEY_DYN_DATA\\", HKEY_DYN_DATA},
    };
    for (const auto& [prefix, key] : prefixes) {
        const std::u16string_view p(prefix);
        // The trailing backslash is part of the prefix, so a longer name that merely begins with a
        // root's name does not match.
        if (path.size() >= p.size() && std::u16string_view(path).substr(0, p.size()) == p) {
            sub_key = path.substr(p.size());
            root = key;
            return true;
        }
    }
    return false;
}

name_cache_deleter set_name_cache_deleter(name_cache_deleter deleter) {
    std::lock_guard lock(g_list_mutex);
    // The swap installs the new hook and returns the old one, so a caller can put it back. An
    // empty hook brings back filter_delete.
    std::swap(g_deleter, deleter);
    return deleter;
}

namespace {
// The "Pid:" of a pidfd's fdinfo; 0 when it cannot be read.
long pidfd_pid(int pidfd) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", pidfd);
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    // read() does not terminate the text, and strstr needs that; one byte of the buffer was kept
    // free for it.
    text[n] = 0;
    // The newline ties the match to the start of a line. It is part of the five characters skipped
    // before the number, so "\nPid:\t42" gives 42.
    const char* at = std::strstr(text, "\nPid:");
    return at ? std::strtol(at + 5, nullptr, 10) : 0;
}
}  // namespace

process_terminator set_process_terminator(process_terminator terminator) {
    std::lock_guard lock(g_list_mutex);
    // Works like set_name_cache_deleter: the old hook is returned, and an empty one brings back
    // terminate_process_by_pidfd.
    std::swap(g_terminator, terminator);
    return terminator;
}

// Kills through the pidfd, which stays bound to one process, so a pid that was reused in the
// meantime cannot be hit. The pid is there to check that the descriptor names the process the
// caller means.
DWORD terminate_process_by_pidfd(std::uint32_t pid, int pidfd) {
    // Refuses 0, init and this process itself, and numbers that do not fit a positive pid_t.
    if (pid == 0 || pid == 1 || pid == static_cast<std::uint32_t>(::getpid()) || pid > 0x7FFFFFFFu)
        return ERROR_INVALID_PARAMETER;
    if (pidfd < 0) return ERROR_NOT_FOUND;
    // The kernel tells which pid the pidfd names now: -1 once its process was reaped.
    if (const long named = pidfd_pid(pidfd); named == -1) {
        return ERROR_NOT_FOUND;
    } else if (named > 0 && named != static_cast<long>(pid)) {
        // Both numbers are known but differ. An unreadable fdinfo gives 0 and is let through,
        // leaving the decision to the signal call below.
        return ERROR_INVALID_PARAMETER;
    }
    // A process that ended after the check above is reported as not found, the same as one that
    // was already gone before it.
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0)
        return errno == ESRCH ? ERROR_NOT_FOUND : errno == EBADF || errno == EINVAL ? ERROR_INVALID_HANDLE
                                                                                     : ERROR_ACCESS_DENIED;
    return 0;
}

void reset_for_tests() {
    // Taken in the order stated at the top of the file. Active requests, hooks and the id counter
    // are not reset, so ids go on counting from where they were.
    std::lock_guard q(g_quarantine_mutex);
    std::lock_guard l(g_list_mutex);
    g_scanner = nullptr;
    g_reputation = nullptr;
    g_quarantines.clear();
}

}  // namespace Repair
