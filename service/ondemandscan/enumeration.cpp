/*
 * Runs on-demand scans over drives or given locations and passes each accepted file to a callback.
 * CEnumerationManager::start prepares the run event and the filter, then launches a walking
 * thread, which launches a second one to estimate the total for progress. Both take on the
 * requester's identity and walk through CGenericEnumeration, which splits a location into paths,
 * checks each and drives a file_iterator over it. Pausing and stopping work through the run event
 * and the stop flag, which the threads look at between entries.
 */
#include "service/ondemandscan/enumeration.h"

#include <fcntl.h>

#include "host/fs/fileapi.h"
#include "host/fs/mounts.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/path/path.h"
#include "host/path/pathapi.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/string_helpers.h"
#include "host/process/impersonation.h"
#include "service/Utils/perf_scope.h"
#include "service/Utils/scan_filters.h"
#include "service/ondemandscan/dir_iterator.h"
#include "service/ondemandscan/ods_progress.h"

namespace halvo {
namespace enumeration_cpp {

constexpr DWORD kRecallAttributes = 0x440000;  // recall on open, recall on data access

bool starts_with_nocase(std::u16string_view s, std::u16string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (host::text::to_upper(s[i]) != host::text::to_upper(prefix[i])) return false;
    return true;
}

// The requesting user's identity on this thread for the walk: every kind of scan a user
// asks for lists and opens files with that user's rights, so it reaches nothing the user
// could not. Files handed on from this thread are scanned as that user too (the scan
// queue carries the identity to its own threads). False when the switch failed: the walk
// must then not run at all, rather than run with the service's rights.
bool act_as_requester(const SCAN_INPUT& input, std::optional<host::process::ImpersonationScope>& scope) {
    if (!input.run_as) return true;
    // The scope lives in the caller's optional, so the identity lasts until that variable goes out
    // of scope, not merely until this function returns.
    scope.emplace(*input.run_as);
    if (scope->active()) {
        KOL_LOG(3, u"Enumerating as uid %lu", static_cast<unsigned long>(input.run_as->uid));
        return true;
    }
    KOL_LOG(4, u"Failed to impersonate uid %lu for the scan, error %d", static_cast<unsigned long>(input.run_as->uid),
            scope->error());
    return false;
}

// A Win32 code's text, for the reason a scan target could not be walked.
std::u16string reason_of(DWORD code) {
    const std::string text = host::win::win32_message(code);
    if (!text.empty()) return host::text::to_utf16(text);
    return u"error " + host::text::to_utf16(std::to_string(code));
}

}  // namespace enumeration_cpp
using namespace enumeration_cpp;

// The base has nothing to walk: it reports success without calling the callback.
bool CBaseEnumeration::Enumerate(const std::u16string&, const ods_file_filter&, const keep_going_test&,
                                 const file_callback&) {
    return true;
}

void CBaseEnumeration::DetectAllDrivesType(std::vector<drive_info>& out) {
    out.clear();
    std::u16string buffer;
    DWORD needed = ::GetLogicalDriveStringsW(0, nullptr);
    while (true) {
        if (needed == 0) {
            KOL_LOG(4, u"DetectAllDrivesType() failed to get drive type, Error:0x%lx", ::GetLastError());
            return;
        }
        buffer.assign(needed + 1, u'\0');
        DWORD got = ::GetLogicalDriveStringsW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (got == 0) {
            // Goes back to the top of the loop, where a needed length of zero logs the error and
            // ends with an empty list.
            needed = 0;
            continue;
        }
        if (got < buffer.size()) break;
        // The list grew between the two calls; the new length sizes the next attempt.
        needed = got;
    }
    // The roots lie one after another, each ended by a NUL, with an empty string after the last:
    // "C:\", NUL, "D:\", NUL, NUL.
    for (const char16_t* p = buffer.c_str(); *p; p += std::char_traits<char16_t>::length(p) + 1) {
        std::u16string root(p);
        if (GetPathDriveType(root) == DRIVE_FIXED)
            out.push_back(DetectDriveType(root));
        else
            KOL_LOG(1, u"Skipping non-local drive, drive=%s", root.c_str());
    }
}

drive_info CBaseEnumeration::DetectDriveType(const std::u16string& root) {
    drive_info d;
    d.root = root;
    char16_t fs_name[261] = {};
    if (::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs_name, 261)) {
        // The kind is 0 for NTFS, 1 for another file system and 2 when the volume could not be
        // queried.
        d.file_system_kind = std::u16string_view(fs_name) == u"NTFS" ? 0 : 1;
    } else {
        KOL_LOG(1, u"Failed to get Volume information, Error:0x%lx", ::GetLastError());
        d.file_system_kind = 2;
    }
    return d;
}

// Classifies the volume that holds the path, not the path itself. A failed lookup gives 0, which
// is DRIVE_UNKNOWN, so callers treat it as neither fixed nor remote.
UINT CBaseEnumeration::GetPathDriveType(const std::u16string& path) {
    DWORD length = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::u16string mount(static_cast<std::size_t>(length) + 1 + 32768, u'\0');
    if (!::GetVolumePathNameW(path.c_str(), mount.data(), static_cast<DWORD>(mount.size()))) return 0;
    return ::GetDriveTypeW(mount.c_str());
}

std::vector<drive_info> CBaseEnumeration::DetectLocationDriveType(const SCAN_INPUT& input) {
    // The root is the first three units, "C:\" of "C:\docs". The list has one element even when
    // the location is too short for a root, so a custom scan makes exactly one pass; that pass
    // uses the full location and not this root.
    std::u16string root = input.location.size() > 2 ? input.location.substr(0, 3) : std::u16string();
    return {DetectDriveType(root)};
}

// One location may hold several paths separated by "/". In "C:\a/D:\b" the slash is at 4, so the
// pieces are units 0 to 3 and 5 to 8. The result is true when at least one piece could be walked,
// and the failure text may then still describe a piece that could not.
bool CGenericEnumeration::Enumerate(const std::u16string& location, const ods_file_filter& filter,
                                    const keep_going_test& keep_going, const file_callback& callback) {
    failure_.clear();
    if (location.empty()) {
        KOL_LOG(3, u"Enumeration not started - Empty volume or file extension");
        failure_ = reason_of(ERROR_BAD_PATHNAME);
        return false;
    }
    KOL_LOG(1, u"Going to start Enumeration, validating inputs ");
    std::u16string text = location;
    for (auto& c : text)
        if (c == u'"') c = u'\\';
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find(u'/', start);
        if (slash == std::u16string::npos) slash = text.size();
        if (slash > start && EnumerateFiles(text.substr(start, slash - start), filter, keep_going, callback)) any = true;
        start = slash + 1;
    }
    // Covers a location made of slashes alone, where no piece was tried and no reason was
    // recorded.
    if (!any && failure_.empty()) failure_ = reason_of(ERROR_BAD_PATHNAME);
    return any;
}

bool CGenericEnumeration::GetUniversalPath(const std::u16string& path, std::u16string& out) {
    // A remote file system is mounted into the tree here, so its local path reaches it
    // as well as a server name would.
    out = path;
    return true;
}

// Walks one path. True means that the walk ran, even if it found nothing or was stopped halfway;
// false means that it never began, with the reason in failure_.
bool CGenericEnumeration::EnumerateFiles(const std::u16string& input_path, const ods_file_filter& filter,
                                         const keep_going_test& keep_going, const file_callback& callback) {
    KOL_LOG(1, u"Enumeration started path=%s", input_path.c_str());
    // A requester's relative path would be resolved against the service's own current
    // folder, which is not what anyone asked to scan.
    if (!host::path::is_absolute(input_path)) {
        KOL_LOG(4, u"Scan location is not a full path");
        failure_ = reason_of(ERROR_BAD_PATHNAME);
        return false;
    }
    std::u16string path = input_path;
    if (GetPathDriveType(path) == DRIVE_REMOTE) {
        std::u16string universal;
        if (!GetUniversalPath(path, universal)) {
            KOL_LOG(4, u"can't get path for network drive");
            failure_ = reason_of(ERROR_BAD_NETPATH);
            return false;
        }
        path = universal;
    }
    std::u16string full;
    // The helper answers a failure as a negative HRESULT or as a plain Win32 code; either
    // leaves no path, and an empty one would walk the service's current folder.
    if (HRESULT hr = long_path_normalize(path, full); hr != S_OK || full.empty()) {
        KOL_LOG(4, u"Error while getting file path, hr = 0x%lx", static_cast<unsigned long>(hr));
        // A positive value is itself the Win32 code, and 0x80070003 carries code 3 in its low
        // half. Anything else, such as success with an empty path, counts as a bad path name.
        const DWORD code = hr > 0 ? static_cast<DWORD>(hr)
                           : HRESULT_FACILITY(hr) == FACILITY_WIN32 ? static_cast<DWORD>(HRESULT_CODE(hr))
                                                                     : ERROR_BAD_PATHNAME;
        failure_ = reason_of(code == 0 ? ERROR_BAD_PATHNAME : code);
        return false;
    }
    // The iterator would read "\\?\C:\a" as server "?" with share "C:", so the prefix has to go.
    // The longer UNC form is tested first because it also begins with the shorter one:
    // "\\?\UNC\srv\share" becomes "\\srv\share".
    if (starts_with_nocase(full, u"\\\\?\\UNC\\"))
        full = u"\\\\" + full.substr(8);
    else if (starts_with_nocase(full, u"\\\\?\\"))
        full = full.substr(4);
    // A user's scan starts only where that user may open it: never on a pseudo file
    // system such as /proc, nor through one of its magic links into another process's
    // folders.
    if (auto who = host::process::thread_impersonation(); who && who->uid != 0) {
        std::error_code ec;
        const host::LinuxPath start = host::path::to_linux(host::WinPath(full), ec);
        // The descriptor is dropped at once, as just the error matters here; the iterator opens
        // the start again itself.
        if (!ec) host::fs::open_user_path(start, O_PATH, 0, ec);
        if (ec) {
            KOL_LOG(4, u"Scan location '%s' is not the user's to scan (%d)", full.c_str(), ec.value());
            failure_ = reason_of(ec.value() ? static_cast<DWORD>(ec.value()) : ERROR_ACCESS_DENIED);
            return false;
        }
    }
    auto iterator = file_iterator::create(full);
    if (!iterator) {
        const DWORD code = ::GetLastError();
        KOL_LOG(4, u"Error while instantiating file iterator");
        failure_ = reason_of(code == 0 ? ERROR_PATH_NOT_FOUND : code);
        return false;
    }
    while (true) {
        // Asked before each entry, including the ones skipped below, so a pause or stop takes
        // effect even in a long stretch of filtered files.
        if (keep_going && !keep_going()) break;
        bool is_directory = false;
        rawfileiterate::entry_info info;
        const char16_t* entry = iterator->next(&is_directory, nullptr, nullptr, &info);
        if (!entry) break;
        if (is_directory) continue;
        // Such a file's content is not all on the disk, and opening or reading it could fetch the
        // rest.
        if (info.attributes & kRecallAttributes) {
            KOL_LOG(3, u"Detected partially/non-hydrated file '%s'. Skipping scan", entry);
            continue;
        }
        if (filter && !filter(entry)) {
            KOL_LOG(1, u"File: '%s' did not pass the ODSFilter.", entry);
            continue;
        }
        // The callback gets its own copy because the entry's text lasts until the following next
        // call. It runs on this thread while the iterator still stands on the file, which is what
        // file_iterator::open_handed_out needs.
        if (callback) callback(std::u16string(entry));
    }
    return true;
}

// The order matters: stop wakes a paused walk so that the join can finish, and the event is closed
// once no thread can still wait on it.
CEnumerationManager::~CEnumerationManager() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (run_event_) ::CloseHandle(run_event_);
}

// Alternate data streams count as off unless the setting can be read, is a boolean and is nonzero.
bool CEnumerationManager::CheckForADSSetting() {
    auto settings = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    if (!settings) {
        KOL_LOG(2, u"Can't get settings manager. ADS detection will be disabled by default.");
        return false;
    }
    setting_value value;
    if (!settings->GetValue(u"SupportAlternativeDataStreams", value)) {
        KOL_LOG(2, u"Can't get ADS value, disabled by default?");
        return false;
    }
    if (value.type != setting_value::boolean) {
        KOL_LOG(2, u"Invalid type returned: '%d', expected a bool value (%d). Returning false",
                static_cast<int>(value.type), 4);
        return false;
    }
    return value.number != 0;
}

// The filter answers true for a file to keep. With neither extensions nor exclusions it is an
// empty function, which EnumerateFiles takes as accepting everything. The lambda owns copies of
// both tests, so it can outlive the input.
ods_file_filter CEnumerationManager::BuildODSFilter(const SCAN_INPUT& input) {
    scan_filter_list rules;
    split_delimited_to_filters(input.extension, rules, [](std::u16string item) { return make_extension_filter(item); });
    scan_filter extensions = any_of_filters(std::move(rules));
    auto exclusions = input.exclusion_test;
    if (!extensions && !exclusions) return {};
    // Both must pass: an excluded file stays out even when its extension is listed.
    return [extensions, exclusions](const char16_t* path) {
        return (!extensions || extensions(path)) && (!exclusions || exclusions(path));
    };
}

bool CEnumerationManager::start(const SCAN_INPUT& input, file_callback callback, HANDLE completion) {
    std::unique_lock lock(lock_);
    if (input.kind != kol_full_scan && input.kind != kol_custom_scan) {
        KOL_LOG(4, u"Only support full scan and custom scan, while input scan type is %d", input.kind);
        return false;
    }
    // The previous walk ends before its run event goes.
    if (thread_.joinable()) thread_.join();
    // The flag, the counts and the filter are reset after the join, when no earlier walk can still
    // read them. That join waits for the earlier walk to end and does not stop it.
    stop_ = false;
    targets_ = 0;
    failed_ = 0;
    {
        std::lock_guard failure(failure_lock_);
        failure_.clear();
    }
    if (run_event_) ::CloseHandle(run_event_);
    // Manual reset and initially set: the event stays open for both threads at once until pause
    // resets it. An auto-reset event would let just one waiter through.
    run_event_ = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (!run_event_) {
        KOL_LOG(4, u"Failed to create required event, last error: %ld", static_cast<long>(::GetLastError()));
        return false;
    }
    ads_ = CheckForADSSetting();
    filter_ = BuildODSFilter(input);
    // The thread takes copies of the input and callback, since start may return long before the
    // walk ends.
    thread_ = std::thread([this, input, callback = std::move(callback), completion] {
        enumeration_thread(input, callback, completion);
    });
    if (!completion) {
        // Without a completion event the call waits for the whole walk. The lock is released
        // first, or stop, pause and resume from other threads would block until the end.
        lock.unlock();
        thread_.join();
    }
    return true;
}

bool CEnumerationManager::stop() {
    std::lock_guard lock(lock_);
    // Set before the event, so a paused thread that wakes up already sees it.
    stop_ = true;
    return !run_event_ || ::SetEvent(run_event_);
}

void CEnumerationManager::pause() {
    std::lock_guard lock(lock_);
    if (run_event_) ::ResetEvent(run_event_);
}

void CEnumerationManager::resume() {
    std::lock_guard lock(lock_);
    if (run_event_) ::SetEvent(run_event_);
}

std::u16string CEnumerationManager::failure_reason() {
    // The reason has a lock of its own because start can hold lock_ while it joins the walking
    // thread; if that thread needed lock_ to record a failure, both would wait forever.
    std::lock_guard failure(failure_lock_);
    return failure_;
}

bool CEnumerationManager::keep_going() {
    // Waits first and reads the flag afterwards, so a stop that arrives during a pause is noticed
    // on waking.
    if (run_event_) ::WaitForSingleObject(run_event_, INFINITE);
    return !stop_.load();
}

// Estimates a full scan by the bytes in use on its drives and a custom scan by a complete counting
// walk. The totals are stored once at the end, so progress has none until then.
void CEnumerationManager::estimator_thread(const SCAN_INPUT& input) {
    std::optional<host::process::ImpersonationScope> as_user;
    // Impersonation holds per thread, so this thread needs a scope of its own. If the switch
    // fails, no total is set.
    if (!act_as_requester(input, as_user)) return;
    if (input.kind == kol_full_scan) {
        std::vector<drive_info> drives;
        CBaseEnumeration::DetectAllDrivesType(drives);
        std::uint64_t used = 0;
        for (const auto& d : drives) {
            ULARGE_INTEGER free_to_caller{}, total{}, free{};
            // Used space is the total minus all free space, so 500 total and 200 free add 300. A
            // drive that cannot be queried adds nothing.
            if (::GetDiskFreeSpaceExW(d.root.c_str(), &free_to_caller, &total, &free))
                used += total.QuadPart - free.QuadPart;
        }
        if (progress_) progress_->total_bytes = used;
    } else {
        std::uint64_t count = 0;
        CGenericEnumeration walk;
        // The same filter and the same pause and stop test as in the real walk, so both accept
        // files by the same rules.
        walk.Enumerate(input.location, filter_, [this] { return keep_going(); },
                       [&count](const std::u16string&) { ++count; });
        if (progress_) progress_->total_files = count;
    }
}

void CEnumerationManager::enumeration_thread(SCAN_INPUT input, file_callback callback, HANDLE completion) {
    // The estimator refers to this function's own input, so it must be joined before the function
    // returns.
    std::thread estimator([this, &input] { estimator_thread(input); });
    {
        kol_perf_scope perf(u"enumeration thread");
        std::optional<host::process::ImpersonationScope> as_user;
        std::vector<drive_info> targets;
        if (act_as_requester(input, as_user)) {
            if (input.kind == kol_full_scan)
                CBaseEnumeration::DetectAllDrivesType(targets);
            else
                targets = CBaseEnumeration::DetectLocationDriveType(input);
        } else {
            // Nothing may be walked: the run counts as one target that failed.
            targets_ = 1;
            failed_ = 1;
            std::lock_guard failure(failure_lock_);
            failure_ = u"The scan could not act as the requesting user.";
        }
        int failed = 0;
        for (const auto& target : targets) {
            // Holds a paused run between targets as well, before the next one is counted.
            if (run_event_) ::WaitForSingleObject(run_event_, INFINITE);
            if (stop_) break;
            CGenericEnumeration walk;
            // A full scan walks each drive's root. A custom scan walks the location as given,
            // which may name several paths yet counts as one target.
            const std::u16string& where = input.kind == kol_full_scan ? target.root : input.location;
            ++targets_;
            if (!walk.Enumerate(where, filter_, [this] { return keep_going(); }, callback)) {
                ++failed;
                ++failed_;
                KOL_LOG(4, u"Scan target '%s' could not be enumerated: %s", where.c_str(), walk.failure().c_str());
                std::lock_guard failure(failure_lock_);
                // The first failure is the one kept for failure_reason; later ones just reach the
                // log.
                if (failure_.empty()) failure_ = walk.failure();
            }
        }
        // A target that could not be walked does not end the scan for its listeners: the
        // others go on, and the engine ends the scan as stopped only when none could be.
        if (failed != 0) KOL_LOG(4, u"%d scan target(s) could not be enumerated", failed);
    }
    // The completion event is set last, after both threads' work, so whoever waits on it finds the
    // counts, the failure text and the estimate final. The identity scope has already ended with
    // the block above.
    estimator.join();
    if (completion) ::SetEvent(completion);
}

}  // namespace halvo
