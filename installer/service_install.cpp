/*
 * Replaces, registers, starts and removes the protection service. Install first checks what it
 * needs, then stops the service, moves the new files in from "tmpCoreFiles", runs the service
 * program to register itself and starts it when it ran before or a legacy key was found. A file
 * being replaced is set aside in "tmp_delete" first; CopyUpdatedServiceFiles records these
 * originals in moved_in_, and RestoreSetAsideFiles uses that record when a later step fails.
 * Uninstall runs the program with "-u", after extra checks when it belongs to the former product.
 * Child programs are run hidden, with a time limit.
 */
#include "installer/service_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/fs/fileapi.h"
#include "host/fs/root_kept.h"
#include "host/paths/shell.h"
#include "host/process/launch.h"
#include "host/process/ntprocess.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "installer/component.h"
#include "platform/core/fs_utils.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/service_folders.h"

namespace halvo {
namespace service_install_cpp {

constexpr const char16_t* kServiceName = u"vyrAVSvc";
// The name looked for in the process list; the file on disk is spelled as in kServiceProgram.
constexpr const char16_t* kServiceProcess = u"vyrAVSvc.exe";
constexpr const char16_t* kServiceProgram = u"VYRAvSvc.exe";
constexpr const char16_t* kStartName = u"VYRAvSvc";
constexpr const char16_t* kSettings = u"Software\\Tarvex\\Orbelt\\Settings";
// Install opens this key to detect an upgrade but deletes it as "Orq" below kSettings, so the
// three spellings must stay in step.
constexpr const char16_t* kLegacyKey = u"Software\\Tarvex\\Orbelt\\Settings\\Orq";
constexpr const char16_t* kOldProductKey = u"Software\\TarvexFreeAV";
constexpr DWORD kNoService = 1060;  // ERROR_SERVICE_DOES_NOT_EXIST

// Ten minutes, 600,000 ms, for a child to finish. The three values are atomics because the setters
// below may change them at run time.
std::atomic<DWORD> child_wait_ms{10 * 60 * 1000};
// With 100 ms between attempts, 299 attempts have 298 pauses, so a locked file is retried for
// about 30 seconds.
std::atomic<int> move_count{299};
std::atomic<DWORD> move_interval_ms{100};

// Keeps a path with spaces, such as one below "Program Files", a single argument of the command
// line.
std::u16string quote_path(const std::u16string& s) { return u"\"" + s + u"\""; }

}  // namespace service_install_cpp

using namespace service_install_cpp;

namespace ProcessUtil {

// Gives back the former limit, so a caller can change it for a while and restore it.
DWORD set_child_wait_limit(DWORD milliseconds) { return child_wait_ms.exchange(milliseconds); }

// The return value tells whether the child could be run to its end, exit_code what the child
// itself answered. A child that ran and failed therefore gives 0 here with a nonzero exit_code.
DWORD CreateProcessW(const std::u16string& command, DWORD& exit_code) {
    exit_code = 0;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line it is given, so it gets a copy and the
    // caller's const string stays untouched.
    std::u16string line = command;
    // The leading :: is needed: inside this namespace the plain name would mean this function.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS,
                          nullptr, nullptr, &si, &pi)) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"Could not create process err=%lu, commandLine=%s", e, command.c_str());
        return e;
    }
    DWORD result = 0;
    DWORD wait = WaitForSingleObject(pi.hProcess, child_wait_ms.load());
    if (wait == WAIT_FAILED) {
        result = GetLastError();
        KOL_LOG(4, u"Error waiting for process err=%lu", result);
    } else if (wait != WAIT_OBJECT_0) {
        KOL_LOG(4, u"Wait for process complete failed with error: '%lu'.", wait);
        // A child that outlived the wait is not left running behind the installer.
        TerminateProcess(pi.hProcess, 1627);
        // TerminateProcess only starts the end of the child. Waiting for it ensures that the child
        // no longer holds files when the caller goes on to replace or restore them.
        WaitForSingleObject(pi.hProcess, INFINITE);
        // exit_code is still 0 here, so a caller can tell this from a failure the child reported.
        result = 1627;
    } else if (GetExitCodeProcess(pi.hProcess, &exit_code)) {
        KOL_LOG(1, u"process exited with code %lu", exit_code);
    } else {
        KOL_LOG(4, u"Could not get exit code for process");
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

}  // namespace ProcessUtil

namespace shared {

// Returns both former values for restoring later. They are exchanged one after the other, so a
// move running at the same time may see one new and one old value.
move_attempts set_move_attempts(move_attempts attempts) {
    move_attempts old{move_count.exchange(attempts.count), move_interval_ms.exchange(attempts.interval_ms)};
    return old;
}

std::u16string make_guid_string() {
    std::u16string g = host::win::format_guid(host::win::new_guid());
    // Cuts off the braces: 32 hex digits and 4 hyphens make the 36 characters that start at index
    // 1.
    return g.substr(1, 36);
}

// Clears the way for a new file. True also covers a file that was not there, and then set_aside
// stays empty; callers use that to tell a replacement from a new file.
bool move_to_tmp_delete(const std::u16string& file, std::u16string* set_aside) {
    if (set_aside) set_aside->clear();
    std::u16string install;
    if (!GetInstallDirectory(install)) {
        KOL_LOG(4, u"Could not get install directory.");
        return false;
    }
    const std::u16string folder = install + u"\\" + u"tmp_delete";
    // The folder may be left over from an earlier run, so finding it there is as good as creating
    // it.
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        KOL_LOG(4, u"CreateDirectory failed with error '%lu'. Directory: '%s'", GetLastError(), folder.c_str());
        return false;
    }
    auto slash = file.find_last_of(u"\\/");
    // The separator is kept at the front of the name, so it can follow the folder directly.
    // C:\P\a.dll becomes "\a.dll", and a name without a folder gets a backslash added.
    std::u16string last = slash == std::u16string::npos ? u"\\" + file : file.substr(slash);
    // The fresh GUID keeps two set-aside copies of the same file from overwriting each other.
    const std::u16string target = folder + last + u"_" + make_guid_string() + u"_deleteme";
    if (MoveFileExW(file.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (set_aside) *set_aside = target;
        return true;
    }
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) {
        KOL_LOG(3, u"file '%s' does not exist", file.c_str());
        return true;
    }
    KOL_LOG(4, u"Failed to move and rename the file from '%s' to '%s'. Error=%lu.", file.c_str(), target.c_str(), e);
    return false;
}

// Sets the old file aside, tries the move repeatedly, and as a last resort schedules it for the
// next restart. moved_aside is filled only for kMovedNow with an original set aside; in the other
// outcomes this method itself tries to put the original back, and the caller has nothing to undo.
int SafeMoveFile(const std::u16string& source, const std::u16string& destination, std::u16string* moved_aside) {
    KOL_LOG(1, u"Copying '%s' to '%s'...", source.c_str(), destination.c_str());
    if (moved_aside) moved_aside->clear();
    std::u16string set_aside;
    // Not fatal: the move below may still replace the file directly.
    if (!move_to_tmp_delete(destination, &set_aside))
        KOL_LOG(4, u"Failed to move the original file to the tmp_delete folder; Later file copy may fail. File: '%s'",
                destination.c_str());
    DWORD error = 0;
    const int attempts = move_count.load();
    for (int i = 0; i < attempts; ++i) {
        // No pause before the first attempt, so the usual case costs no time.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(move_interval_ms.load()));
        if (MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            KOL_LOG(1, u"Successfully copied: '%s' to '%s'.", source.c_str(), destination.c_str());
            if (moved_aside) *moved_aside = set_aside;
            return kMovedNow;
        }
        error = GetLastError();
    }
    KOL_LOG(4,
            u"Unable to copy: '%s' to '%s', error: '%lu'. Will try to copy the file after reboot. This might introduce "
            u"some weird mixed mode behavior before reboot happens",
            source.c_str(), destination.c_str(), error);
    // Until the restart the installed file stays what it was: the set-aside original would
    // otherwise go with "tmp_delete" at the service's next start.
    if (!set_aside.empty() &&
        !MoveFileExW(set_aside.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        KOL_LOG(4, u"Unable to put back '%s' from '%s', error: '%lu'.", destination.c_str(), set_aside.c_str(),
                GetLastError());
    // The source must stay where it is until the restart carries out this move, which is why
    // CopyUpdatedServiceFiles keeps its temporary folder on kMoveAtRestart.
    if (!MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING)) {
        KOL_LOG(4, u"Copy after reboot still failed, error=%lu", GetLastError());
        return kMoveFailed;
    }
    return kMoveAtRestart;
}

// Only opening the key counts as presence. An error other than a missing key also gives false, but
// is logged at a higher level.
bool IsOldNameExist() {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOldProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (rc == ERROR_SUCCESS) {
        RegCloseKey(key);
        return true;
    }
    if (rc == ERROR_FILE_NOT_FOUND) KOL_LOG(3, u"Registry key '%s' does not exist", kOldProductKey);
    else KOL_LOG(4, u"Failed to open the registry key: '%s', due to error: '%ld'.", kOldProductKey, rc);
    return false;
}

bool GetOldInstallDirectory(std::u16string& folder) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOldProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Failed to open the registry key: '%s', due to error: '%ld'.", kOldProductKey, rc);
        return false;
    }
    char16_t buffer[MAX_PATH + 1] = {};
    DWORD size = sizeof buffer - sizeof(char16_t);
    rc = RegGetValueW(key, nullptr, u"InstallDir", RRF_RT_REG_SZ, nullptr, buffer, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Failed to Query for the string: '%s', due to error: '%ld'.", u"InstallDir", rc);
        return false;
    }
    // Assigned only after a successful read, so the caller's folder is unchanged on failure.
    folder = buffer;
    return true;
}

}  // namespace shared

namespace installer {

namespace helper {

// Joins both kinds of failure into false. The caller separates them by exit_code: 0 means the
// program could not be run to its end, another value is the program's own answer.
bool Execute(const std::u16string& command, DWORD& exit_code) {
    exit_code = 0;
    DWORD error = ProcessUtil::CreateProcessW(command, exit_code);
    if (error != 0) {
        KOL_LOG(4, u"Failed to start command, command=%s, error=%lu", command.c_str(), error);
        return false;
    }
    if (exit_code != 0) {
        KOL_LOG(4, u"Failed executing command, command=%s, exit code=%lu", command.c_str(), exit_code);
        return false;
    }
    return true;
}

// Decides whether a program may be started with root rights. The path must map to an absolute
// Linux path, lie where only root can change it, and carry a signature that verifies; the first
// test that fails fills why. resolved is set before the tests, so it is to be used only when the
// method returns true.
bool may_run_as_root(const std::u16string& program, std::u16string& resolved, std::string& why) {
    resolved = host::process::program_file(program);
    std::error_code ec;
    auto path = host::trust::linux_path_from_system(resolved, ec);
    if (!path || !path->is_absolute() || !path->has_filename()) {
        why = "it has no Linux path";
        return false;
    }
    // Only from where root alone can change it, reached through no link (host/fs).
    auto held = host::fs::open_root_kept(*path);
    if (!held) {
        why = held.why;
        return false;
    }
    auto fail = [&](std::string text) {
        why = std::move(text);
        return false;
    };
    auto file = host::trust::open_signed_file(*path);
    if (file.error) return fail("the file " + path->string() + " cannot be read: " + std::strerror(file.error));
    // The path is opened a second time for the signature. The same device and inode prove that the
    // file being verified is the one whose location was checked; a file swapped in between has
    // other numbers.
    if (static_cast<std::uint64_t>(file.dev) != held.st.dev || static_cast<std::uint64_t>(file.ino) != held.st.ino)
        return fail("the file " + path->string() + " changed");
    auto verdict = host::trust::verify(file);
    if (!verdict.trusted())
        return fail("the file " + path->string() + " fails verification: " +
                    std::string(host::trust::describe(verdict.status)));
    return true;
}

}  // namespace helper

// The names listed here are those ReplaceRuntimeMuiFiles moves out of the way before their
// replacement arrives.
ServiceInstall::ServiceInstall() : language_libraries_{u"orqres.dll"} {}
ServiceInstall::~ServiceInstall() = default;

std::int32_t ServiceInstall::Install() {
    // Asked before the service is stopped; afterwards the answer would no longer tell how things
    // were, and put_back relies on it.
    const bool was_running = DumpRunningProcess(kServiceProcess) > 0;
    bool legacy = false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLegacyKey, 0, KEY_READ | KEY_WRITE, &key) == ERROR_SUCCESS) {
        legacy = true;
        RegCloseKey(key);
        KOL_LOG(3, u"Found the legacy Orq registry (%s), assuming an upgrade to Yss-Kol...", kLegacyKey);
    }
    KOL_LOG(1, u"Installing the service... service_was_running:%d, legacy_Orq_present:%d", was_running ? 1 : 0,
            legacy ? 1 : 0);
    // What the step needs is checked before the service is taken away: a step that cannot
    // be done leaves the protection as it was.
    const bool restart = was_running || legacy;
    std::u16string install, tool;
    if (!shared::GetInstallDirectory(install)) {
        KOL_LOG(4, u"Unable to get the Install directory");
        return -7;
    }
    const DWORD core = GetFileAttributesW((install + u"\\tmpCoreFiles").c_str());
    if (core == INVALID_FILE_ATTRIBUTES || !(core & FILE_ATTRIBUTE_DIRECTORY)) {
        KOL_LOG(4, u"No new core files in '%s'. The service is left as it is.", (install + u"\\tmpCoreFiles").c_str());
        return -7;
    }
    if (restart) {
        // GetZhsInfoPath only composes the name, so the file itself is looked up here. The tool is
        // needed for starting only, hence the test only when a start will follow.
        const DWORD attributes = GetZhsInfoPath(tool) ? GetFileAttributesW(host::process::program_file(tool).c_str())
                                                      : INVALID_FILE_ATTRIBUTES;
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            KOL_LOG(4, u"The program that starts the service ('%s') is missing. The service is left as it is.",
                    tool.c_str());
            return -7;
        }
    }
    // The result is not used: on a first install there is no service to stop. From here on a
    // failure has to go through put_back.
    TryShutdownAvSvc();
    std::u16string path;
    if (!GetFullPath(kServiceProgram, path, false))
        KOL_LOG(4, u"Failed to get full path to %s, attempting with relative path.", kServiceProgram);
    // The service program registers itself: it is run with -i and given its own path as the
    // argument.
    const std::u16string register_service = quote_path(path) + u" -i " + quote_path(path);
    // tool is empty when restart is false. That does no harm, as the command is run only under
    // restart, or in put_back under was_running, which implies it.
    const std::u16string start = quote_path(tool) + u" -start " + kStartName;
    // A failed step puts back the service it took away, running when it ran: the files it
    // replaced first, so the program registered and started is the one that ran before.
    auto put_back = [&] {
        KOL_LOG(3, u"Putting the service back as it was...");
        if (!RestoreSetAsideFiles()) KOL_LOG(4, u"Unable to put back every replaced file.");
        DWORD code = 0;
        if (!Execute(register_service, code)) {
            KOL_LOG(4, u"Unable to put the service back: registering it failed with '%lu'.", code);
            return;
        }
        // Tests was_running, not restart: a legacy installation whose service stood still is not
        // started by the undoing.
        if (was_running && !Execute(start, code))
            KOL_LOG(4, u"Unable to start the service again: '%lu'.", code);
    };
    if (!CopyUpdatedServiceFiles()) {
        KOL_LOG(4, u"Unable to copy the core files from temporary directory to install directory. Continuing");
        put_back();
        return -7;
    }
    DWORD exit_code = 0;
    if (!Execute(register_service, exit_code)) {
        KOL_LOG(4, u"Failed to install the service due to error: '%lu'.", exit_code);
        put_back();
        return -7;
    }
    if (restart) {
        KOL_LOG(3, u"Starting cmd '%s'", start.c_str());
        if (!Execute(start, exit_code)) {
            KOL_LOG(4, u"Failed to start the service due to error: '%lu'.", exit_code);
            put_back();
            return -7;
        }
        // The legacy key goes only after the new service has started, so a failed upgrade leaves
        // it and the next attempt recognises the upgrade again. Failing to delete it does not fail
        // the install.
        if (legacy) {
            HKEY settings = nullptr;
            LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ | KEY_WRITE, &settings);
            if (rc != ERROR_SUCCESS) {
                KOL_LOG(3, u"Legacy Orq key present but unable to open the parent due to error: '%ld'?", rc);
            } else {
                rc = RegDeleteTreeW(settings, u"Orq");
                if (rc != ERROR_SUCCESS)
                    KOL_LOG(3, u"Unable to delete the legacy Orq registry due to error: '%lu'.", static_cast<DWORD>(rc));
                RegCloseKey(settings);
            }
        }
    }
    return 0;
}

// Also removes the former product's service: when its key exists, GetFullPath takes the program
// from that product's folder.
std::int32_t ServiceInstall::Uninstall() {
    KOL_LOG(1, u"Uninstalling the service...");
    std::u16string path;
    if (!GetFullPath(kServiceProgram, path, true))
        KOL_LOG(4, u"Failed to get full path to %s, attempting with relative path.", kServiceProgram);
    if (shared::IsOldNameExist()) {
        // The former product's folder comes from a key administrators' group members may
        // write: its program runs as root only when nobody but root could have put it there.
        std::u16string program;
        std::string why;
        if (!helper::may_run_as_root(path, program, why)) {
            KOL_LOG(4, u"The former product's program '%s' is not run: %s.", path.c_str(),
                    host::text::to_utf16(why).c_str());
            return -7;
        }
        // From here on the path that was verified is used, not the one composed from the registry.
        path = program;
    }
    DWORD exit_code = 0;
    if (Execute(quote_path(path) + u" -u " + quote_path(path), exit_code)) return 0;
    // The service program passes the missing-service code on as its exit code. The goal is then
    // already reached, so a repeated uninstall succeeds.
    if (exit_code == kNoService) {
        KOL_LOG(2, u"The service does not exist and can not be uninstalled. Not an error.");
        return 0;
    }
    KOL_LOG(4, u"Failed to uninstall the service. Error: '%lu'.", exit_code);
    return -7;
}

// With former_product set, the old product's folder wins whenever its key exists, and there is no
// falling back to the current one if that folder cannot be read. path is left alone on failure.
bool ServiceInstall::GetFullPath(const std::u16string& file, std::u16string& path, bool former_product) {
    std::u16string folder;
    if (former_product && shared::IsOldNameExist()) {
        if (!shared::GetOldInstallDirectory(folder)) return false;
    } else if (!shared::GetInstallDirectory(folder)) {
        return false;
    }
    path = folder + u"\\" + file;
    return true;
}

bool ServiceInstall::GetZhsInfoPath(std::u16string& path) {
    auto common = get_shell_folder(FOLDERID_ProgramFilesCommon);
    if (!common) {
        KOL_LOG(4, u"Failed to get the common program files directory");
        return false;
    }
    path = common.value + u"\\Tarvex\\Kernix\\" + u"zhsinfo.exe";
    return true;
}

bool ServiceInstall::TryShutdownAvSvc() {
    // Made on first use and then kept, so later calls share one stopper.
    if (!stopper_) stopper_ = std::make_unique<StopAllServices>();
    bool ok = stopper_->StopZhsService(kServiceName);
    if (!ok) KOL_LOG(3, u"error stopping Kol service - expected behavior for install and update");
    return ok;
}

// True means each file that had to be moved is in place or scheduled for the restart. The first
// failure ends the loop; files moved before it stay recorded in moved_in_ for the caller to put
// back.
bool ServiceInstall::CopyUpdatedServiceFiles() {
    std::u16string install;
    if (!shared::GetInstallDirectory(install)) {
        KOL_LOG(4, u"Unable to get the Install directory");
        return false;
    }
    const std::u16string temp = install + u"\\tmpCoreFiles";
    KOL_LOG(1, u"Copy the new Core Files from '%s', to '%s'.", temp.c_str(), install.c_str());
    const std::u16string pattern = temp + u"\\*.*";
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        KOL_LOG(4, u"No files exist in the temporary location.");
        return false;
    }
    bool reboot = false;
    bool ok = true;
    // Drops records of an earlier run, whose originals must not be put back over the files of this
    // one.
    moved_in_.clear();
    do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::u16string name = entry.cFileName;
        if (IsFileInList(name, ignored_)) {
            KOL_LOG(1, u"Ignoring file file=%s", name.c_str());
            continue;
        }
        const std::u16string source = temp + u"\\" + name, destination = install + u"\\" + name;
        // Must come before SafeMoveFile, which needs the language library's place to be free.
        if (!ReplaceRuntimeMuiFiles(entry, destination)) {
            ok = false;
            break;
        }
        std::u16string original;
        int moved = shared::SafeMoveFile(source, destination, &original);
        // A file without an original was new and has nothing to put back, and a postponed one
        // still has its old version installed or was handled by SafeMoveFile.
        if (moved == shared::kMovedNow && !original.empty()) moved_in_.emplace_back(destination, original);
        if (moved == shared::kMoveFailed) {
            KOL_LOG(4, u"Failed to copy the service files. Dumping current process list...");
            DumpProcessList();
            ok = false;
            break;
        }
        if (moved == shared::kMoveAtRestart) reboot = true;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    if (!ok) return false;
    // The scheduled moves still read from the temporary folder, so it may be deleted only when no
    // file waits for the restart. Failing to delete it is logged and does not undo the update.
    if (reboot) {
        KOL_LOG(4,
                u"Reboot is required to copy some of the files. The temp directory '%s' will be kept on disk. Dumping "
                u"current process list...",
                pattern.c_str());
        DumpProcessList();
    } else {
        KOL_LOG(3, u"Core files have been updated successfully. Deleting empty directory...");
        if (!Keelbase::remove_directory_tree(temp.c_str()))
            KOL_LOG(4, u"Unable to delete empty directory: '%s', error: '%lu'.", temp.c_str(), GetLastError());
    }
    return true;
}

// Moves the originals over the new files, last one first, so a destination recorded twice would
// end with its oldest version. One failure does not stop the others, and the emptied list makes a
// second call do nothing.
bool ServiceInstall::RestoreSetAsideFiles() {
    bool ok = true;
    for (auto it = moved_in_.rbegin(); it != moved_in_.rend(); ++it) {
        if (MoveFileExW(it->second.c_str(), it->first.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            KOL_LOG(1, u"Put back '%s'.", it->first.c_str());
            continue;
        }
        KOL_LOG(4, u"Unable to put back '%s' from '%s', error: '%lu'.", it->first.c_str(), it->second.c_str(),
                GetLastError());
        ok = false;
    }
    moved_in_.clear();
    return ok;
}

// Renames an installed language library to "<name>.temp", for example orqres.dll.temp, and has it
// deleted at the next restart. True also stands for a file not on the list and for one not
// installed yet, since neither blocks the copy.
bool ServiceInstall::ReplaceRuntimeMuiFiles(const WIN32_FIND_DATAW& entry, const std::u16string& destination) {
    if (!IsFileInList(entry.cFileName, language_libraries_)) return true;
    const std::u16string temp = destination + u".temp";
    if (!MoveFileExW(destination.c_str(), temp.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return true;
        KOL_LOG(4, u"Failed to make a copy of the file: '%s' due to error: '%lu'.", destination.c_str(), e);
        return false;
    }
    // A null destination together with the delay flag means deletion at restart. If it cannot be
    // scheduled, only the renamed file stays behind, so the copy goes on.
    if (!MoveFileExW(temp.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        KOL_LOG(3, u"Failed to mark '%s' for deletion. Error: '%lu'.", temp.c_str(), GetLastError());
    return true;
}

bool ServiceInstall::IsFileInList(const std::u16string& name, const std::vector<std::u16string>& list) {
    // A Windows name on the list also stands for its file here ("orqres.dll": liborqres.so).
    for (const auto& entry : list)
        if (host::text::equals_nocase(name, entry) ||
            host::text::equals_nocase(name, host::process::image_file_name(entry)))
            return true;
    return false;
}

bool ServiceInstall::Execute(const std::u16string& command) {
    DWORD exit_code = 0;
    return Execute(command, exit_code);
}

bool ServiceInstall::Execute(const std::u16string& command, DWORD& exit_code) {
    // Install and Uninstall start their commands through this member, which leaves the running and
    // the logging to the helper.
    return helper::Execute(command, exit_code);
}

bool ServiceInstall::GetLogsFolders(std::u16string& path) { return helper::GetLogsFolders(path); }

}  // namespace installer
}  // namespace halvo
