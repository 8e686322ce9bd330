/*
 * Carries a repair request from the scan queue to the repair module and its outcome back.
 * RemediatorComponent::RemediateFile hands the event to RepairEngine::RepairFile, which claims the
 * path in the filter, takes the requester's rights, builds the item, calls the module through
 * RepairApi and writes the outcome into the scan result and the event. Until an engine is set,
 * RemediateFile answers ERROR_NOT_READY; initialize_scanners then binds the scanner through that
 * engine and marks the component ready.
 */
#include "service/engine/repair_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/process/impersonation.h"
#include "host/text/case.h"
#include "host/win/errors.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/telemetry_helper.h"
#include "service/engine/rozidizi_monitor.h"
#include "service/onaccess/engine_scanner.h"
#include "service/onaccess/scan_types.h"

namespace halvo {

namespace repair_engine_cpp {

std::u16string event_path(const IFileSensorEvent& event) {
    const char16_t* p = event.GetObjectPath();
    return p ? p : u"";
}

// Uses lstat, so a link counts as existing even when its target is gone. A path that cannot be
// converted counts as missing.
bool file_exists(const std::u16string& path) {
    std::error_code ec;
    const host::LinuxPath linux_path = host::path::to_linux(host::WinPath(path), ec);
    if (ec) return false;
    struct stat st {};
    return ::lstat(linux_path.str().c_str(), &st) == 0;
}

// An empty file at the path, made without following a link at the file or at any folder
// above it (the folders are the user's) and never over an existing file; 0 or the Win32 code.
DWORD create_empty_file(const std::u16string& path) {
    std::error_code ec;
    const host::LinuxPath linux_path = host::path::to_linux(host::WinPath(path), ec);
    if (ec) return ERROR_INVALID_NAME;
    if (host::fs::open_no_links(linux_path, O_WRONLY | O_CREAT | O_EXCL, 0644, ec)) return 0;
    // The error is folded into three codes: the file is already there, a folder on the way is
    // missing, or access is denied for whatever else went wrong.
    const auto code = static_cast<DWORD>(ec.value());
    return code == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS
           : code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND
                                                                           : ERROR_ACCESS_DENIED;
}

// Writes the bytes in memory order as 32 digits without dashes. On a little-endian machine a first
// field of 0x12345678 therefore comes out as 78563412, not as in the usual printed form of a GUID.
std::u16string guid_hex(const GUID& g) {
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    const auto* b = reinterpret_cast<const std::uint8_t*>(&g);
    std::u16string out;
    for (std::size_t i = 0; i < sizeof(GUID); ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 0xF];
    }
    return out;
}

// Runs f when the scope is left, by whichever return or exception. The object must be named, since
// a temporary would run f at once.
template <class F>
struct on_exit {
    F f;
    ~on_exit() { f(); }
};
template <class F>
on_exit(F) -> on_exit<F>;

}  // namespace repair_engine_cpp

using namespace repair_engine_cpp;

// ---- RepairApi ---------------------------------------------------------------------------

bool RepairApi::Initialize(RIRidudaScan::RIRidudaScanInterface* scanner, void* reputation_module) {
    std::unique_lock lock(lock_);
    // Until the reputation binding lands, what the scan queue hands over as the reputation
    // module is the repair module's own reputation client.
    if (Repair::Initialize(scanner, static_cast<Repair::reputation_client*>(reputation_module))) {
        KOL_LOG(1, u"RepairApi initialized successfully.");
        return true;
    }
    KOL_LOG(4, u"Can't initialize repair module with AMScan");
    return false;
}

// The return value and result.code are separate answers: ok goes back to the caller as the module
// gave it, while the code decides what is logged and sent as telemetry.
bool RepairApi::RepairItem(const Repair::Item& item, Repair::Result& result) {
    std::shared_lock lock(lock_);
    const bool ok = Repair::RepairItem(item, result);
    if (result.code == Repair::Result::FAILURE) {
        if (item.quarantine_allowed) {
            TelemetryHelper::send_kol_state_error(telemetry_component::repair_module,
                                                  telemetry_reason::infection_repair, ERROR_FUNCTION_FAILED);
            KOL_LOG(4, u"Error repairing item");
        } else {
            TelemetryHelper::send_kol_state_error(telemetry_component::repair_module,
                                                  telemetry_reason::infection_repair, 4335);
            if (item.type == Repair::Item::PID)
                KOL_LOG(5, u"Letting infected event run due to failed dat repair and quarantine forbidden: '%u'",
                        item.pid);
            else
                KOL_LOG(5, u"Letting infected event run due to failed dat repair and quarantine forbidden: '%s'",
                        item.malware_name ? item.malware_name : u"");
        }
    } else if (result.code == Repair::Result::SUCCESS_WITH_REBOOT) {
        TelemetryHelper::send_kol_state_error(telemetry_component::repair_module, telemetry_reason::infection_repair,
                                              350);
        KOL_LOG(4, u"Reboot required to finish repairing item");
    }
    return ok;
}

void RepairApi::release_result(Repair::Result& result) {
    std::shared_lock lock(lock_);
    Repair::ReleaseResult(result);
}

// ---- RepairFilter ------------------------------------------------------------------------

bool RepairFilter::ShouldRepairFile(const std::shared_ptr<IFileSensorEvent>& event) {
    const std::u16string path = event_path(*event);
    std::lock_guard lock(mutex_);
    // insert tells whether the path was new, so looking it up and claiming it are one step under
    // the lock. Of two threads that bring the same path at once, one gets true and the other
    // false.
    if (paths_.insert(path).second) {
        KOL_LOG(1, u"Item not found in repair list: adding item ('%s')", path);
        return true;
    }
    KOL_LOG(2, u"Found item in repair list: not repairing ('%s')", path);
    return false;
}

void RepairFilter::DoneRepairFile(const std::shared_ptr<IFileSensorEvent>& event) {
    // The path is read from the event again, so it must still be the one that was claimed.
    // Otherwise the claimed entry would stay in the set and later repairs of that path would be
    // ignored.
    const std::u16string path = event_path(*event);
    std::lock_guard lock(mutex_);
    if (!paths_.erase(path)) KOL_LOG(2, u"Failed to find item '%s' in list", path);
}

// ---- RepairItems -------------------------------------------------------------------------

void RepairItems::Create(ScanResult& result, const Repair::Result& repair) {
    repair_result r;
    std::memcpy(r.identity.data(), &repair.backup_id, sizeof(GUID));
    r.code = static_cast<std::int32_t>(repair.code);
    // A null record array is treated as empty whatever the count says.
    for (std::uint64_t i = 0; i < repair.count && repair.records; ++i) {
        const Repair::RepairObject& o = repair.records[i];
        repair_result::item it;
        it.kind = static_cast<std::int32_t>(o.kind);
        it.reputation = o.reputation;
        it.code = static_cast<std::int32_t>(o.state);
        // Files and registry entries are known by their path; the remaining kinds are recorded by
        // process id.
        if (o.kind == Repair::Item::FILEPATH || o.kind == Repair::Item::REGPATH) {
            it.path = o.path ? o.path : u"";
            KOL_LOG(1, u"Repaired path '%s' status %d", it.path, it.code);
        } else {
            it.process_id = o.pid;
            KOL_LOG(1, u"Repaired pid %d status=%d", static_cast<int>(o.pid), it.code);
        }
        r.items.push_back(std::move(it));
    }
    result.UpdateWithRepairResult(r);
}

// ---- RepairEngine ------------------------------------------------------------------------

bool RepairEngine::initialize_component(ManagerRef manager) {
    // A missing manager or monitor does not fail the initialisation: monitor_ stays null and
    // repairs go on without it.
    if (manager.expired()) {
        KOL_LOG(2, u"Invalid component manager provided.");
    } else if (auto m = manager.lock()) {
        monitor_ = dynamic_cast<RoZidiziMonitor*>(m->GetSingleton(kRoZidiziMonitorName));
        if (!monitor_) KOL_LOG(2, u"Failed to get RoZidiziMonitorComponent; continuing without");
    }
    // A binding already put in place through set_repair_api is kept.
    if (!api_) api_ = std::make_shared<RepairApi>();
    if (!filter_) filter_ = std::make_unique<RepairFilter>();
    return true;
}

bool RepairEngine::Initialize(RIRidudaScan::RIRidudaScanInterface* scanner, void* reputation_module) {
    // The binding is made by initialize_component or set_repair_api, so one of them has to come
    // before this call.
    if (!api_) {
        KOL_LOG(4, u"Unable to initialize the RepairEngine because the RepairApi module is null.");
        return false;
    }
    return api_->Initialize(scanner, reputation_module);
}

std::uint32_t RepairEngine::RepairFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
    if (!filter_) filter_ = std::make_unique<RepairFilter>();
    if (!api_) api_ = std::make_shared<RepairApi>();
    if (!filter_->ShouldRepairFile(event)) {
        // Another repair of the same path is still running. The event is answered as ignored and
        // without an error, and the claim is left to the thread that holds it.
        result.reaction = scan_reaction::IGNORED;
        return 0;
    }
    // Declared ahead of the impersonation and the operation bracket, so it is destroyed after
    // them: the path becomes free again once both have ended. The early returns below release the
    // claim this way too.
    on_exit done{[&] { filter_->DoneRepairFile(event); }};

    // A repair made for a user's request acts with that user's rights, as its scan did.
    std::optional<host::process::Credentials> requester;
    {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        // Copied under the run state's lock, so the lock is not held during the repair.
        requester = st.requester;
    }
    std::optional<host::process::ImpersonationScope> as_requester;
    // No new scope is opened when the event has no requester or the thread already acts as that
    // user.
    if (requester && host::process::thread_impersonation() != requester) {
        as_requester.emplace(*requester);
        // Without the user's rights the repair would run with the thread's present ones, so it is
        // refused instead.
        if (!as_requester->active()) {
            KOL_LOG(4, u"Cannot take the rights of the user who asked to scan '%s'; not repairing", event_path(*event));
            result.reaction = scan_reaction::REPAIR_FAILED;
            return ERROR_ACCESS_DENIED;
        }
    }

    const bool process = event->GetObjectType() == scan_object_type::process;
    const std::u16string path = event_path(*event);
    ScopedRoZidiziOperation op(monitor_, rozidizi_operation::repair, process ? u"repair process" : path);

    Repair::Item item;
    item.parent_pid = event->GetInitiatorProcessId();
    result.fill_repair_detection(item);
    if (process) {
        item.type = Repair::Item::PID;
        item.pid = event->GetObjectProcessId();
        item.pidfd = event->GetObjectProcessDescriptor();
    } else {
        item.type = Repair::Item::FILEPATH;
        // The item borrows this pointer, so path must stay alive and unchanged until the last
        // RepairItem call.
        item.path = path.c_str();
        // The file the scan judged is the one repaired, whatever the path names by now.
        item.fd = scanned_descriptor(*event);
    }
    const bool email = (event->GetRequestFlags() & request_bits::email_attachment) != 0;
    // The check runs under the requester's rights taken above. A vanished attachment is no error:
    // the event is ignored and 0 returned.
    if (email && item.type == Repair::Item::FILEPATH && !file_exists(path)) {
        KOL_LOG(3, u"EmailScan: Skip repairing '%s' since it doesn't exist anymore, may be deleted by other AV plugin",
                path);
        result.reaction = scan_reaction::IGNORED;
        return 0;
    }
    item.scan_source = event->GetSource();
    // Bit 2 of the action mask permits quarantine: a mask of 3 allows it, a mask of 1 does not.
    item.quarantine_allowed = (event->GetActionMask() & 2) != 0;
    KOL_LOG(1, u"Starting repair for '%s' type '%s'", path, process ? u"Pid" : u"Path");

    Repair::Result repair;
    std::uint32_t code = 0;
    if (!api_->RepairItem(item, repair)) {
        KOL_LOG(4, u"Failed to repair '%s'", path);
        code = ERROR_FUNCTION_FAILED;
    }
    // A process repair counts as failed here even when the module returned true, if its code is
    // FAILURE or asks for a reboot. The same item is then tried once more by path, and the second
    // answer replaces the first.
    if (item.type == Repair::Item::PID &&
        (code != 0 || repair.code == Repair::Result::SUCCESS_WITH_REBOOT || repair.code == Repair::Result::FAILURE)) {
        KOL_LOG(3, u"Failed to repair process by PID %u; falling back on path repair '%s'", item.pid, path);
        // The second call writes into the same result, so the first one is given back before it is
        // overwritten.
        api_->release_result(repair);
        // From here on the request counts as a file repair, so the e-mail case and the closing log
        // line below treat it as one.
        item.type = Repair::Item::FILEPATH;
        item.path = path.c_str();
        // The failed process attempt is forgotten: if the path repair succeeds, the caller gets 0.
        code = 0;
        if (!api_->RepairItem(item, repair)) {
            KOL_LOG(4, u"Failed to repair '%s'", path);
            code = ERROR_FUNCTION_FAILED;
        }
    }
    std::vector<std::pair<std::u16string, std::u16string>> repaired;
    for (std::uint64_t i = 0; i < repair.count && repair.records; ++i) {
        const Repair::RepairObject& o = repair.records[i];
        // The event's records list files; registry entries and processes reach the scan result
        // through RepairItems::Create.
        if (o.kind != Repair::Item::FILEPATH) continue;
        // The object's own backup where the engine made one, else the request's.
        const GUID zero{};
        const GUID& backup = std::memcmp(&o.backup_id, &zero, sizeof zero) ? o.backup_id : repair.backup_id;
        repaired.emplace_back(o.path ? o.path : u"", guid_hex(backup));
    }
    // Applies when the repair did not fail and yet removed the file. The path is compared in upper
    // case, so C:\Users\x\AppData\Local\a.eml matches. If the file cannot be created that is
    // logged, and the returned code stays as it was.
    if (email && item.type == Repair::Item::FILEPATH && repair.code != Repair::Result::FAILURE && !file_exists(path) &&
        host::text::to_upper(path).find(u"\\APPDATA\\") != std::u16string::npos) {
        KOL_LOG(3, u"EmailScan: creating 0 byte dummy file '%s' to avoid windows mail crash", path);
        if (DWORD e = create_empty_file(path)) KOL_LOG(3, u"EmailScan error creating 0 byte dummy file '%s': 0x%lx", path, e);
    }
    KOL_LOG(1, u"Finished repairing '%s' type '%s'", path, item.type == Repair::Item::PID ? u"Pid" : u"Path");
    // Both calls read what the module returned or what was copied from it, so they stand before
    // release_result.
    RepairItems::Create(result, repair);
    event->SetRepairRecords(repaired);
    api_->release_result(repair);
    return code;
}

// ---- RemediatorComponent -----------------------------------------------------------------

bool RemediatorComponent::Initialize(ManagerRef manager) {
    auto m = manager.lock();
    std::shared_ptr<IRemediateEngine> engine;
    // The look-up is by name, and the cast gives null for a component of another type, which is
    // handled like a missing one.
    if (m) engine = std::dynamic_pointer_cast<IRemediateEngine>(m->GetComponent(kRepairEngineName));
    if (!engine) {
        KOL_LOG(4, u"Failed to get RepairEngine component...");
        return false;
    }
    set_engine(std::move(engine));
    return true;
}

bool RemediatorComponent::initialize_scanners(const std::shared_ptr<RIRidudaScanner>& scanner,
                                              void* reputation_provider) {
    auto e = engine();
    if (!e) {
        KOL_LOG(4, u"RepairEngine not initialized, cannot initialize remediator...");
        return false;
    }
    // A null scanner or one of another class gives a null pointer here and ends in the failure
    // below.
    auto* component = dynamic_cast<RIRidudaScannerComponent*>(scanner.get());
    if (component && component->InitRepairEngine(static_cast<IRemediateEngine*>(e.get()), reputation_provider)) {
        // Set after the engine took the scanner, so check_remediator stays false while the binding
        // keeps failing and the caller can try again.
        ready_.exchange(true);
        return true;
    }
    KOL_LOG(4, u"InitRepairEngine failed, unable to remediate yet. One of the scanners are not ready?");
    return false;
}

std::error_code RemediatorComponent::RemediateFile(const std::shared_ptr<IFileSensorEvent>& event,
                                                   ScanResult& result) {
    // This local reference keeps the engine alive through the repair even if Shutdown drops the
    // component's own meanwhile.
    auto e = engine();
    if (!e) {
        KOL_LOG(4, u"RepairEngine is not ready, cannot remediate...");
        return make_windows_error_code(ERROR_NOT_READY);
    }
    const std::uint32_t r = e->RepairFile(event, result);
    if (r) KOL_LOG(4, u"Error while repairing file '%s': %lu", event_path(*event), r);
    return r ? make_windows_error_code(r) : std::error_code();
}

void RemediatorComponent::Shutdown() {
    KOL_LOG(1, u"Shutting down the RepairEngine...");
    set_engine(nullptr);
}

namespace {
// The names must match the ones used for the look-up: RemediatorComponent::Initialize finds the
// engine by kRepairEngineName.
const RegisterComponent<RepairEngine> kRegisterRepairEngine(kRepairEngineName);
const RegisterComponent<RemediatorComponent> kRegisterRemediator(kRemediatorName);
}  // namespace

}  // namespace halvo
