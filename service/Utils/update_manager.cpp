/*
 * Asks an outside update manager about its state through a named event, registry values and a COM
 * object, and combines the answers into one update_info. It also passes protection-status notices
 * to a library that it loads from the centre's folder on demand. That folder comes from the
 * registry, else from the path of a COM server, else from Program Files. The helper object holds
 * just the package name, from which event names and registry keys are built; the loaded library is
 * the one piece of shared state and is guarded by a mutex.
 */
#include "service/Utils/update_manager.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host/com/com.h"
#include "host/fs/fileapi.h"
#include "host/loader/loader.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/updmgr/update_agent.h"
#include "host/updmgr/update_event.h"
#include "host/win/errors.h"
#include "host/win/time.h"
#include "service/Utils/seams.h"
#include "service/Utils/utils_log.h"

namespace update_manager {

constexpr const char16_t* kUpdMgrKey = u"SOFTWARE\\Tarvex\\UPDMGR";
constexpr const char16_t* kVolatileKey = u"SOFTWARE\\Tarvex\\Volatile";
constexpr const char16_t* kProductKey = u"Software\\Tarvex\\VyrAV";

// A 32-bit value: 0 and the value, else the registry's code (ERROR_INVALID_DATA for
// another type).
LSTATUS read_dword(const char16_t* key, const char16_t* name, DWORD& value) {
    DWORD type = 0, v = 0, size = sizeof v;
    LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY, &type, &v, &size);
    // A value longer than four bytes comes back as ERROR_MORE_DATA, so a 64-bit number is reported
    // as a wrong type too. On any failure `value` keeps what the caller put there.
    if (st == ERROR_MORE_DATA || (st == 0 && (type != REG_DWORD || size != sizeof v))) return ERROR_INVALID_DATA;
    if (st == 0) value = v;
    return st;
}

}  // namespace update_manager

using namespace update_manager;

// A null package becomes the empty name. The name goes unchanged into event names and registry
// keys.
CQvUpdateMgr_Helper::CQvUpdateMgr_Helper(const WCHAR* package) {
    std::u16string p = package ? package : u"";
    if (p.size() > MAX_PATH) p.resize(MAX_PATH);
    package_ = std::move(p);
}

HRESULT CQvUpdateMgr_Helper::CancelUpdate() {
    UTILS_LOG(3, u"Cancelling updates...");
    host::com::ComPtr<IUnknown> obj;
    // COM is not initialised here, so the calling thread must have done that before.
    HRESULT hr = CoCreateInstance(host::updmgr::CLSID_QvUpdateAgent, nullptr, CLSCTX_INPROC_SERVER,
                                  host::updmgr::IQvUpdateAgent::iid, obj.put_void());
    if (FAILED(hr)) {
        UTILS_LOG(4, u"Failed to create update agent object. hr = 0x%08x", hr);
        return hr;
    }
    // The BSTR belongs to this method, which frees it after the call whatever the result.
    BSTR name = SysAllocString(package_.c_str());
    hr = static_cast<host::updmgr::IQvUpdateAgent*>(obj.get())->CancelUpdate(name);
    SysFreeString(name);
    return hr;
}

HRESULT CQvUpdateMgr_Helper::CancelUpdate2(BOOL* sent) {
    if (!sent) {
        UTILS_LOG(4, u"Invalid parameter!");
        return E_POINTER;
    }
    HRESULT hr = CancelUpdate();
    // Any code other than S_OK counts as not sent, success codes such as S_FALSE included.
    if (hr != 0) {
        *sent = FALSE;
        UTILS_LOG(4, u"Failed to send cancel request. hr = 0x%08x", hr);
    } else {
        *sent = TRUE;
        UTILS_LOG(3, u"Successfully send cancel request");
    }
    return hr;
}

// The existence of the event is the whole answer: if it can't be opened, for whatever reason, the
// update counts as not running and the result is still S_OK.
HRESULT CQvUpdateMgr_Helper::IsUpdateRunning(BOOL* running) {
    if (!running) {
        UTILS_LOG(4, u"Invalid parameter!");
        return E_POINTER;
    }
    UTILS_LOG(1, u"Checking if an update is currently running....");
    DWORD error = 0;
    auto event = host::updmgr::OpenedEvent::open(host::updmgr::update_running_event_name(package_), error);
    *running = event ? TRUE : FALSE;
    UTILS_LOG(1, event ? u"An update is running." : u"An update is NOT running.");
    return S_OK;
}

HRESULT CQvUpdateMgr_Helper::IsUpdateRunning2(BOOL* running, DWORD* phase) {
    if (!running || !phase) {
        UTILS_LOG(4, u"The pbRunning or pbRemindPending or pdwPhase is invalid!");
        return E_POINTER;
    }
    *phase = 0;
    HRESULT hr = IsUpdateRunning(running);
    // The phase is read only while an update runs, so a value left in the registry by an earlier
    // update is not returned; the phase stays 0.
    if (hr != S_OK || !*running) return hr;
    std::u16string key = std::u16string(kUpdMgrKey) + u"\\Update\\pkg_" + package_;
    DWORD value = 0;
    LSTATUS st = read_dword(key.c_str(), u"phase", value);
    // A missing value is normal and passes silently; other failures are logged. Both leave phase 0
    // with S_OK, so a caller can see a running update with phase 0.
    if (st == 0)
        *phase = value;
    else if (st != ERROR_FILE_NOT_FOUND)
        UTILS_LOG(2, u"Failed to read update phase from the registry - error %d", st);
    return S_OK;
}

// Read failures are logged but not returned: the caller gets S_OK and FALSE, the same as when no
// restart is pending.
HRESULT CQvUpdateMgr_Helper::IsRestartPending(BOOL* pending) {
    if (!pending) {
        UTILS_LOG(4, u"The pbPending parameter is invalid!");
        return E_POINTER;
    }
    *pending = FALSE;
    UTILS_LOG(1, u"Checking if restart is pending...");
    // The package "default" has its state under the subkey Qsc; other packages use their own name.
    std::u16string key = package_ == u"default" ? std::u16string(kVolatileKey) + u"\\Qsc"
                                                : std::u16string(kVolatileKey) + u"\\" + package_;
    DWORD value = 0;
    LSTATUS st = read_dword(key.c_str(), u"IsRestartPending", value);
    if (st == ERROR_INVALID_DATA)
        UTILS_LOG(2, u"Invalid value type");
    else if (st != 0)
        UTILS_LOG(2, u"Failed to read IsRestartPending value from registry - error %d", st);
    else
        *pending = value == 1 ? TRUE : FALSE;
    UTILS_LOG(1, *pending ? u"Restart is pending" : u"No restart is pending");
    return S_OK;
}

HRESULT CQvUpdateMgr_Helper::RemindRestart() {
    DWORD error = 0;
    // The reminder is sent by setting the same event whose existence IsUpdateRunning tests, so it
    // fails with E_FAIL when no update is running.
    auto event = host::updmgr::OpenedEvent::open(host::updmgr::update_running_event_name(package_), error);
    if (!event || !event->set()) {
        // `error` describes only the opening. If the event opened but could not be set,
        // ERROR_WRITE_FAULT is logged instead.
        UTILS_LOG(4, u"Failed to open remind restart event - error %d", event ? ERROR_WRITE_FAULT : error);
        return E_FAIL;
    }
    return S_OK;
}

namespace halvo {

// Collects the state in three steps: pending restart, running update with its phase, then the two
// repair flags. If one of the first two fails, a default update_info is returned, so a caller
// can't tell that from "nothing going on".
update_info get_update_info() {
    UTILS_LOG(1, u"get_update_info...");
    CQvUpdateMgr_Helper helper(u"default");
    BOOL reboot_for_upgrade = FALSE;
    if (HRESULT hr = helper.IsRestartPending(&reboot_for_upgrade); hr != 0) {
        utils::report_error(host::win::make_win32_error(static_cast<DWORD>(hr)),
                            u"helper.IsRestartPending(&reboot_for_upgrade)");
        return {};
    }
    BOOL running = FALSE;
    DWORD phase = 0;
    if (HRESULT hr = helper.IsUpdateRunning2(&running, &phase); hr != 0) {
        utils::report_error(host::win::make_win32_error(static_cast<DWORD>(hr)),
                            u"helper.IsUpdateRunning2(&running, &phase)");
        return {};
    }
    update_info info;
    if (running) {
        UTILS_LOG(1, u"Update is running, Phase: '%ld'", phase);
        // Phases 1 to 3 are kept. Anything else becomes 4, including the 0 that IsUpdateRunning2
        // gives when the phase can't be read. Without a running update the field stays 0.
        if (phase >= 1 && phase <= 3) {
            info.update_phase = phase;
        } else {
            UTILS_LOG(4, u"invalid update phase '%lu' returned. Setting phase to unknown.", phase);
            info.update_phase = 4;
        }
    }
    info.restart_pending_for_upgrade = reboot_for_upgrade != FALSE;
    // Each row ties a registry value to its log texts and to the field of `info` it fills, so a
    // further flag needs just another row.
    struct Flag {
        const char16_t* name;
        const char16_t* error_text;
        const char16_t* value_text;
        bool* out;
    } flags[] = {
        {u"RepairNeedReboot", u"Error %lu when reading RepairNeedReboot registry value",
         u"RepairNeedReboot registry value is %lu", &info.reboot_for_repair},
        {u"RepairRunning", u"Error %lu when reading RepairRunning registry value", u"RepairRunning registry value is %lu",
         &info.repair_running},
    };
    for (auto& f : flags) {
        DWORD value = 0;
        LSTATUS st = read_dword(kProductKey, f.name, value);
        if (st == 0) {
            UTILS_LOG(3, f.value_text, value);
            *f.out = value != 0;
        } else if (st != ERROR_FILE_NOT_FOUND && st != ERROR_PATH_NOT_FOUND) {
            UTILS_LOG(4, f.error_text, st);
        }
    }
    return info;
}

namespace detail {

bool get_com_server_path(WCHAR* buffer, DWORD size) {
    if (!buffer || size == 0) return false;
    buffer[0] = 0;
    // The security centre's class: its in-process server, else its local server.
    HKEY key = nullptr;
    // The second key is tried only when the first can't be opened. An in-process key that opens
    // but holds no usable text ends in false.
    for (const WCHAR* kind : {u"CLSID\\{7323885B-407F-4839-9695-96F545FF6286}\\InprocServer32",
                              u"CLSID\\{7323885B-407F-4839-9695-96F545FF6286}\\LocalServer32"}) {
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kind, 0, KEY_QUERY_VALUE, &key) == 0) break;
        key = nullptr;
    }
    if (!key) return false;
    DWORD type = 0, bytes = size * sizeof(WCHAR);
    const LSTATUS st = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (st != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        buffer[0] = 0;
        return false;
    }
    // Registry text may lack its closing zero, so one is written behind the data, or into the last
    // place when the data fills the buffer. The length is then measured again, because `bytes` may
    // already have counted a terminator.
    std::size_t length = std::min<std::size_t>(bytes / sizeof(WCHAR), size - 1);
    buffer[length] = 0;
    length = std::char_traits<WCHAR>::length(buffer);
    // Quotes are removed only as a pair around the whole text: "C:\a.dll" in quotes has 10
    // characters, and the inner 8 move to the front. move is used because source and target
    // overlap.
    if (length > 2 && buffer[0] == u'"' && buffer[length - 1] == u'"') {
        std::char_traits<WCHAR>::move(buffer, buffer + 1, length - 2);
        buffer[length - 2] = 0;
    }
    return buffer[0] != 0;
}

// Tries three sources in turn and goes on while the folder is still empty. The caller's buffer
// must hold MAX_PATH characters, as no size is passed in.
DWORD get_qsc_folder(WCHAR* buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    std::u16string dir;
    // read_hklm_text can succeed with an empty text when the value holds only zero characters,
    // hence the second test.
    if (!read_hklm_text(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", dir) || dir.empty()) {
        dir.clear();
        WCHAR server[MAX_PATH] = {};
        if (get_com_server_path(server, MAX_PATH)) {
            const std::u16string path(server);
            const auto last = path.rfind(u'\\');
            // The cut keeps the backslash and drops the file name: C:\x\y.dll gives C:\x\.
            if (last != std::u16string::npos && last > 0) dir = path.substr(0, last + 1);
        }
    }
    if (dir.empty()) {
        WCHAR folder[MAX_PATH + 1] = {};
        if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, folder) != S_OK) {
            buffer[0] = 0;
            return ERROR_NO_DATA;
        }
        dir = std::u16string(folder) + u"\\Tarvex\\Qsc";
    }
    if (dir.back() != u'\\') dir += u'\\';
    // A server path with arguments after its closing quote still starts with a quote, since
    // get_com_server_path strips only enclosing pairs. The leading one is dropped here.
    if (dir.front() == u'"') dir.erase(0, 1);
    // At most 259 characters fit, because the copy below also writes the closing zero.
    if (dir.size() >= MAX_PATH) {
        buffer[0] = 0;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::char_traits<WCHAR>::copy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
}

}  // namespace detail

namespace {

// The status centre's library, loaded on the first notice from the centre's folder and
// kept; a library that lacks an export is unloaded and tried again on the next notice.
class LightWeightApi {
public:
    HRESULT notify() {
        // The lock is held through loading and the call itself, so notices from several threads
        // run one after another and the library is loaded once.
        std::lock_guard lock(mutex_);
        load();
        // The result of load() is not used; a null pointer stands for each way it can fail.
        if (!notify_) {
            UTILS_LOG(4, u"NotifyProtectionStatusChange failed, m_pNotifyProtectionStatusChange pointer is null");
            return E_FAIL;
        }
        return notify_(u"Orq");
    }

private:
    using NotifyFn = HRESULT (*)(LPCWSTR);

    static std::u16string folder() {
        WCHAR buf[MAX_PATH] = {};
        return detail::get_qsc_folder(buf) == 0 ? std::u16string(buf) : std::u16string();
    }

    DWORD load() {
        // module_ is set only after every export was found, so a set module_ implies a usable
        // notify_.
        if (module_) return 0;
        notify_ = nullptr;
        auto dir = folder();
        if (dir.empty()) return ERROR_PATH_NOT_FOUND;
        // The full path names the library in the centre's folder, so the loader does not search
        // other folders for it.
        std::u16string path = dir + u"QvLWAPI.DLL";
        HMODULE m = LoadLibraryW(path.c_str());
        if (!m) {
            DWORD e = GetLastError();
            UTILS_LOG(4, u"LoadLibrary:%s failed, error code:%d", u"QvLWAPI.DLL", e);
            return e;
        }
        static constexpr const char* exports[] = {
            "RegisterProtectionProvider",    "UnregisterProtectionProvider", "NotifyProtectionStatusChange",
            "ReportStatisticData",           "GetStatisticData",             "SetStatisticDataStorageFormat",
            "GetStatisticDataStorageFormat"};
        // All seven exports must be present, although only one is called.
        for (const char* e : exports)
            if (!GetProcAddress(m, e)) {
                FreeLibrary(m);
                return ERROR_PROC_NOT_FOUND;
            }
        module_ = m;
        notify_ = reinterpret_cast<NotifyFn>(GetProcAddress(m, "NotifyProtectionStatusChange"));
        return 0;
    }

    std::mutex mutex_;
    HMODULE module_ = nullptr;
    NotifyFn notify_ = nullptr;
};

}  // namespace

result<bool> notify_protection_status_change() {
    // The language makes this first-time construction thread-safe, so concurrent first callers
    // share one object and its mutex.
    static LightWeightApi* api = new LightWeightApi;  // lives for the whole process
    HRESULT hr = api->notify();
    // Only S_OK is success; any other HRESULT is wrapped as the returned error code.
    if (hr == 0) return make_success_result(true);
    auto code = host::win::make_win32_error(static_cast<DWORD>(hr));
    UTILS_LOG(3, u"NotifyProtectionStatusChange failed with reason 0x%x: %hs (%hs)", hr, code.message(),
              code.category().name());
    return make_error_result<bool>(code);
}

bool read_hklm_text(const WCHAR* key, const WCHAR* value_name, std::u16string& out) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != 0) return false;
    DWORD type = 0, size = 0;
    // This first query only fetches type and size, so that the buffer can be made to fit.
    LSTATUS st = RegQueryValueExW(k, value_name, nullptr, &type, nullptr, &size);
    if (st != 0 || size == 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        RegCloseKey(k);
        return false;
    }
    // The value's room, then a zero character and a check number that a read past the
    // room would overwrite.
    const std::size_t room = (size + 1) / 2;
    std::vector<char16_t> buf(room + 3, 0);
    const std::uint32_t check =
        (GetTickCount() ^ (GetCurrentThreadId() * GetCurrentProcessId())) * 257u;
    buf[room + 1] = static_cast<char16_t>(check & 0xFFFF);
    buf[room + 2] = static_cast<char16_t>(check >> 16);
    // The second query is given the first size. If the value has grown in between, it fails with
    // ERROR_MORE_DATA and the function returns false.
    DWORD read_size = size;
    st = RegQueryValueExW(k, value_name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &read_size);
    RegCloseKey(k);
    // Tested before the status, so an overwrite is reported even if the query failed. The key is
    // already closed, so the throw leaks no handle.
    if (buf[room] != 0 || buf[room + 1] != static_cast<char16_t>(check & 0xFFFF) ||
        buf[room + 2] != static_cast<char16_t>(check >> 16))
        throw buffer_overrun_error();
    if (st != 0) return false;
    // Terminators counted in the stored size are removed: "abc" stored with its zero is 8 bytes,
    // so n goes from 4 to 3.
    std::size_t n = read_size / 2;
    while (n > 0 && buf[n - 1] == 0) --n;
    out.assign(buf.data(), n);
    return true;
}

// Attributes are not looked at, so a directory counts as existing too. The search handle must be
// closed with FindClose, not CloseHandle.
bool file_exists(const WCHAR* path) {
    if (!path) return false;
    WIN32_FIND_DATAW data{};
    HANDLE h = FindFirstFileW(path, &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}

}  // namespace halvo
