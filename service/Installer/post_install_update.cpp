/*
 * Carries out the content update that follows an installation, on a worker thread.
 * StartContentUpdate copies the shutdown event and starts RunContentUpdate, which polls the
 * installer's process, waits until may_update finds the update manager idle, and then calls
 * StartUpdate to run the update programs in turn through LaunchProcessAndWait. Only when all of
 * that succeeds is delete_marker called. The waits and the launches share shutdown_, so the event
 * has to be copied before the worker starts and closed only after it has been joined.
 */
#include "service/Installer/post_install_update.h"

#include <algorithm>
#include <vector>

#include "host/hida/process_names.h"
#include "host/process/launch.h"
#include "host/process/ntprocess.h"
#include "host/process/token.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/updmgr/update_agent.h"
#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/service_folders.h"

namespace halvo {
namespace post_install_update_cpp {

// With the defaults the installer is given 10 checks, each followed by a wait of 60000 ms, so
// about ten minutes; then the update goes on even if the installer still runs.
const int_setting kPollTime{u"post_install_update_poll_time_ms", 60000};
const int_setting kPollChecks{u"post_install_poll_checks", 10};
// Upper limit for the growing pause between two may_update checks, not for the whole wait.
const int_setting kMaxWaitCheck{u"max_wait_check_can_do_update_time_ms", 30000};

std::u16string with_backslash(std::u16string folder) {
    // An empty folder stays empty, because callers test the result for emptiness to detect a
    // missing registry value.
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    return folder;
}

// An HKLM text value; empty when missing.
std::u16string hklm_text(const char16_t* key, const char16_t* name) {
    std::u16string value;
    if (!read_hklm_text(key, name, value)) return {};
    return value;
}

// A program the design names "X.exe": the file X (programs carry no extension here).
std::u16string program_file(const std::u16string& folder, std::u16string_view exe_name) {
    std::u16string name(exe_name);
    // The folder must already end in a backslash. "qvupdate.exe" becomes "qvupdate"; a name that
    // is nothing but ".exe" is kept.
    if (name.size() > 4 && host::text::equals_nocase(std::u16string_view(name).substr(name.size() - 4), u".exe"))
        name.resize(name.size() - 4);
    return folder + name;
}

// This process's own token, for starting a program as ourselves.
HANDLE own_token() {
    HANDLE token = nullptr;
    // CreateProcessAsUserW needs these three rights on the token. The caller closes the handle,
    // and on null reads the reason from GetLastError.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &token))
        return nullptr;
    return token;
}

void close_reported(HANDLE h, const char16_t* what) {
    if (h && !CloseHandle(h)) KOL_REPORT(make_windows_error_code(GetLastError()), what);
}

}  // namespace post_install_update_cpp

using namespace post_install_update_cpp;

PostInstallUpdate::PostInstallUpdate(options o) : options_(std::move(o)) {
    // Filled in here so that may_update can call it without testing for an empty function.
    if (!options_.update_state) options_.update_state = [] { return get_update_info(); };
}

PostInstallUpdate::~PostInstallUpdate() {
    // The worker still waits on shutdown_, so it must end before the handle is closed. If the
    // event is not set, this blocks until the update has run its course.
    join();
    if (shutdown_) CloseHandle(shutdown_);
}

void PostInstallUpdate::join() {
    // A thread cannot join itself, so a call made on the worker returns without waiting.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::error_code PostInstallUpdate::CopyHandle(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return make_windows_error_code(GetLastError());
    // The earlier copy is closed only once the new one exists; a failed duplication leaves it in
    // place.
    if (shutdown_) CloseHandle(shutdown_);
    shutdown_ = copy;
    return {};
}

bool PostInstallUpdate::StartContentUpdate(DWORD installer_pid, HANDLE shutdown_event) {
    if (CopyHandle(shutdown_event)) {
        KOL_LOG(4, u"Could not duplicate shutdown event.");
        return false;
    }
    start_worker(installer_pid);
    return true;
}

void PostInstallUpdate::start_worker(DWORD installer_pid) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier worker is
    // waited for first.
    join();
    worker_ = std::thread([this, installer_pid] { RunContentUpdate(installer_pid); });
}

bool PostInstallUpdate::shutdown_within(std::int64_t ms) {
    do {
        // The cap keeps a long wait from reaching INFINITE (0xFFFFFFFF). 3000000000 ms is waited
        // as 2147483647 and then 852516353. With zero or less the event is still tested once.
        const DWORD piece = static_cast<DWORD>(std::clamp<std::int64_t>(ms, 0, 0x7FFFFFFF));
        if (WaitForSingleObject(shutdown_, piece) != WAIT_TIMEOUT) return true;  // set, or no event to wait on
        ms -= piece;
    } while (ms > 0);
    return false;
}

result<bool> PostInstallUpdate::CheckIfZombie(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        std::error_code e = KOL_REPORT(make_windows_error_code(GetLastError()), u"GetExitCodeProcess(process, &code)");
        return {e, false};
    }
    // A process object outlives its process while a handle to it is open, so a successful
    // OpenProcess alone does not prove that the installer still runs.
    return make_success_result(code != STILL_ACTIVE);
}

// Guards against a process ID that has been reused by another program after the installer ended.
// In doubt the answer is true, which costs more polling but does not start the update early.
bool PostInstallUpdate::IsInstallerProcess(HANDLE process) {
    std::vector<char16_t> name(32767);
    // In: the buffer's capacity; out: the number of characters written, without the terminator.
    DWORD size = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process, 0, name.data(), &size)) {
        KOL_LOG(3, u"Failed to query process image name with error=%lu", GetLastError());
        return true;
    }
    std::u16string_view image(name.data(), size);
    KOL_LOG(3, u"Checking whether process '%s' is our installer", std::u16string(image).c_str());
    auto slash = image.rfind(u'\\');
    if (slash == std::u16string_view::npos) return true;
    std::u16string_view file = image.substr(slash + 1);
    return host::text::equals_nocase(file, u"Install.exe") || host::text::equals_nocase(file, u"Install");
}

void PostInstallUpdate::RunContentUpdate(DWORD installer_pid) {
    auto fetcher = make_kol_settings_fetcher();
    const std::int32_t poll_ms = kPollTime.read_from(fetcher.get());
    const std::int32_t checks = kPollChecks.read_from(fetcher.get());
    // Leaving the loop by break or by using up the checks both lead on to the update; only a
    // shutdown returns. With zero checks the installer is not looked at.
    for (std::int32_t attempt = 0; attempt < checks;) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, installer_pid);
        if (!process) {
            KOL_LOG(3, u"Can not open process handle with pid=%lu, error=%lu.", installer_pid, GetLastError());
            break;
        }
        auto zombie = CheckIfZombie(process);
        // A failed query is not taken as an ended process; the image name decides then.
        if (zombie.ok() && zombie.value) {
            KOL_LOG(3, u"Process with pid %lu became a zombie process", installer_pid);
            CloseHandle(process);
            break;
        }
        if (!IsInstallerProcess(process)) {
            KOL_LOG(3, u"Process with pid %lu is not our installer", installer_pid);
            CloseHandle(process);
            break;
        }
        ++attempt;
        KOL_LOG(1, u"Installer is still running. %d of %d attempts", attempt, checks);
        CloseHandle(process);
        if (shutdown_within(poll_ms)) return;
    }

    const std::uint32_t max_wait = static_cast<std::uint32_t>(kMaxWaitCheck.read_from(fetcher.get()));
    std::uint32_t interval = 1000;
    // There is no limit on the number of rounds: only an idle update manager or a shutdown ends
    // this. With the default maximum the pauses are 1000, 2000, 4000, 8000, 16000 and then 30000
    // ms each.
    while (!may_update()) {
        if (shutdown_within(interval)) return;
        interval = std::min(interval * 2, max_wait);
    }
    // A return above or a failure here leaves the marker in the registry for another try.
    if (StartUpdate()) delete_marker();
    else KOL_LOG(3, u"Failed to start content update.");
}

bool PostInstallUpdate::may_update() {
    update_info info = options_.update_state();
    if (info.restart_pending_for_upgrade) {
        KOL_LOG(3, u"There is a restart pending. Do not start an update.");
        return false;
    }
    if (info.update_phase != 0) {
        KOL_LOG(3, u"There is already another update running. Do not start a new one.");
        return false;
    }
    return true;
}

bool PostInstallUpdate::IsNewUpdateManager(std::u16string& folder, std::u16string& tool) {
    folder = with_backslash(hklm_text(u"SOFTWARE\\Tarvex\\UPDMGR\\InstallSettings", u"Install Dir"));
    if (folder.empty()) {
        KOL_LOG(3, u"New Update Manager Not Found");
        return false;
    }
    // The tool's presence on disk decides, not the registry value alone. The folder is filled in
    // even when the answer is false.
    tool = program_file(folder, u"qvupdutl.exe");
    return file_exists(tool.c_str());
}

bool PostInstallUpdate::LaunchProcessAndWait(const std::u16string& program, const std::u16string& arguments,
                                             const std::u16string& folder) {
    // The program is quoted so that a path with spaces stays one argument.
    std::u16string command_line = u"\"" + program + u"\"" + (arguments.empty() ? u"" : u" " + arguments);
    KOL_LOG(3, u"Launching: '%s'", command_line.c_str());
    HANDLE token = own_token();
    if (!token) {
        KOL_REPORT(make_windows_error_code(GetLastError()), u"OpenProcessToken(GetCurrentProcess(), ...)");
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi{};
    // By full path: the program named, never one a search finds; no shell.
    BOOL created = CreateProcessAsUserW(token, program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                        CREATE_NO_WINDOW, nullptr, folder.empty() ? nullptr : folder.c_str(),
                                        &startup, &pi);
    // Saved at once, because CloseHandle may replace the thread's last error.
    const DWORD create_error = GetLastError();
    CloseHandle(token);
    if (!created) {
        KOL_REPORT(make_windows_error_code(create_error), u"CreateProcessW(nullptr, command_line, ...)");
        return false;
    }
    bool ok = false;
    // The process comes first: when both handles are signalled the lowest index wins, so a program
    // that has finished is judged by its exit code even during a shutdown. Without an event only
    // the first entry is waited on.
    const HANDLE waits[] = {pi.hProcess, shutdown_};
    const DWORD count = shutdown_ ? 2 : 1;
    // Kept below INFINITE, so a program cannot hold the worker forever; the default is 1800000 ms,
    // half an hour.
    const DWORD limit = static_cast<DWORD>(std::clamp<std::int64_t>(options_.launch_timeout_ms, 0, 0x7FFFFFFE));
    DWORD r = WaitForMultipleObjects(count, waits, FALSE, limit);
    if (r == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (!GetExitCodeProcess(pi.hProcess, &code)) {
            KOL_REPORT(make_windows_error_code(GetLastError()), u"GetExitCodeProcess(pi.hProcess, &code)");
        } else if (code != 0) {
            KOL_LOG(4, u"'%s' ended with exit code %lu.", command_line.c_str(), code);
        } else {
            ok = true;
        }
    } else if (r == WAIT_OBJECT_0 + 1) {
        KOL_LOG(4, u"Service is shutting down. Will not continue update.");
        // This ends the launched process itself, not processes it may have started.
        TerminateProcess(pi.hProcess, 1);
    } else if (r == WAIT_TIMEOUT) {
        KOL_LOG(4, u"'%s' did not end within %lu ms; it is ended.", command_line.c_str(), limit);
        TerminateProcess(pi.hProcess, 1);
    } else if (r == WAIT_FAILED) {
        KOL_REPORT(make_windows_error_code(GetLastError()), u"WAIT_FAILED");
    } else {
        KOL_REPORT(make_windows_error_code(r), u"WaitForMultipleObjects failed");
    }
    close_reported(pi.hProcess, u"CloseHandle(pi.hProcess)");
    // Should both fields hold the same handle, it is closed only once.
    if (pi.hThread != pi.hProcess) close_reported(pi.hThread, u"CloseHandle(pi.hThread)");
    return ok;
}

bool PostInstallUpdate::StartUpdate() {
    KOL_LOG(3, u"Attempt to call update manager to update...");
    std::u16string manager, tool;
    // This part is skipped when the newer update manager is not installed; when it is, both
    // registrations must succeed before the updater is run.
    if (IsNewUpdateManager(manager, tool)) {
        const std::u16string program = program_file(manager, u"qvupdatemgr.exe");
        if (!LaunchProcessAndWait(program, u"/regserver", manager)) {
            KOL_LOG(4, u"%s failed.", (u"\"" + program + u"\" /regserver").c_str());
            return false;
        }
        // regsvr32 /s: the agent library's registration, as the update manager's installer writes it.
        const std::u16string agent = manager + u"qvupdagent.dll";
        // Only a negative HRESULT is a failure; S_FALSE and other success codes pass.
        if (HRESULT hr = host::updmgr::register_update_agent(agent); hr < 0) {
            KOL_LOG(4, u"%s failed.", (u"regsvr32.exe /s \"" + agent + u"\"").c_str());
            return false;
        }
    }
    const std::u16string folder = with_backslash(hklm_text(u"SOFTWARE\\Tarvex\\Qsc", u"Agent Dir"));
    if (folder.empty()) {
        KOL_LOG(4, u"PathFromRegistry returned empty.");
        return false;
    }
    const std::u16string updater = program_file(folder, u"qvupdate.exe");
    // The order counts: the second run starts only after the first has ended with exit code 0.
    for (const char16_t* argument : {u"/squidra_upgrade", u"/kolupdate"}) {
        if (!LaunchProcessAndWait(updater, argument, folder)) {
            KOL_LOG(4, u"%s failed.", (u"\"" + updater + u"\" " + argument).c_str());
            return false;
        }
    }
    return true;
}

void PostInstallUpdate::delete_marker() {
    auto constants = shared::shared_constants();
    // Without the shared constants the fixed product key under HKEY_LOCAL_MACHINE is used.
    const WCHAR* key = constants ? constants->product_key : u"Software\\Tarvex\\VyrAV";
    HKEY root = constants ? constants->root_key : HKEY_LOCAL_MACHINE;
    HKEY k = nullptr;
    if (LSTATUS rc = RegOpenKeyExW(root, key, 0, KEY_SET_VALUE, &k); rc != ERROR_SUCCESS) {
        KOL_LOG(4,
                u"Unable to open the registry due to error: '%lu'. Content update will occur next time the service "
                u"starts.",
                static_cast<DWORD>(rc));
        return;
    }
    LSTATUS rc = RegDeleteValueW(k, u"InstallerPID");
    RegCloseKey(k);
    // A value that is already gone leaves nothing to retry, so it is only noted.
    if (rc == ERROR_FILE_NOT_FOUND) KOL_LOG(3, u"InstallerPID registry value doesn't exist");
    else if (rc != ERROR_SUCCESS)
        KOL_LOG(4,
                u"Unable to delete InstallerPID registry value due to error: '%lu'. Content update will occur next "
                u"time the service starts.",
                static_cast<DWORD>(rc));
}

}  // namespace halvo
