// vyrzhsa: the service host over the service control manager's calls, which it takes
// from the program that loads it.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "host/log/log.h"
#include "host/services/definition.h"
#include "host/services/stand_in.h"
#include "host/services/zhsapi.h"
#include "host/win/errors.h"
#include "host/win/library_object.h"

namespace vyrzhsa {

using host::services::ServiceDefinition;

using host::win::Counted;

// Maps XML service definitions and start profiles onto the Win32 service calls. A caller gets a
// Control from NotComDllGetInterface, opens a Manager through it, and creates or opens a Service
// through that; Manager and Service each own one SC_HANDLE and close it when destroyed. Creating
// and reconfiguring from XML share parse, image_path, multi and apply_definition, so both read a
// definition alike. Control keeps the status handles by service name under a mutex, so a name must
// be registered before SetServiceStatus can report for it.
std::u16string multi(const std::vector<std::u16string>& list) {
    std::u16string m;
    for (const auto& s : list) {
        m += s;
        m += u'\0';
    }
    m += u'\0';
    return m;
}

// Start type for the Win32 record and the profile kept beside it.
bool split_start_type(DWORD type, DWORD& windows, DWORD& profile) {
    // Two ranges are accepted. A host profile such as 13 is kept as the profile and also mapped to
    // a Win32 type; a Win32 type from 2 to 4, such as 3, passes through with profile 0, meaning
    // none. Anything else is refused and leaves both outputs untouched.
    if (type >= kZhsStartEarly && type <= kZhsStartDemand) {
        windows = host::services::windows_start_type(type);
        profile = type;
        return true;
    }
    if (type >= SERVICE_AUTO_START && type <= SERVICE_DISABLED) {
        windows = type;
        profile = 0;
        return true;
    }
    return false;
}

BOOL apply_definition(SC_HANDLE h, const ServiceDefinition& d) {
    if (!HalvoSetServiceStartupProfile(h, d.profile)) return FALSE;
    // Each allowed restart becomes one action, with seconds turned into milliseconds: a count of 3
    // and a delay of 5 give three actions of 5000.
    std::vector<SC_ACTION> actions(d.restart_count, SC_ACTION{SC_ACTION_RESTART, d.restart_delay * 1000});
    SERVICE_FAILURE_ACTIONSW fa{d.reset_period, nullptr, nullptr, static_cast<DWORD>(actions.size()),
                                actions.empty() ? nullptr : actions.data()};
    // A null lpsaActions would tell Win32 to leave the present actions and reset period alone,
    // hence a real pointer with a count of zero.
    SC_ACTION none{SC_ACTION_NONE, 0};
    if (actions.empty()) {
        fa.cActions = 0;
        fa.lpsaActions = &none;  // an empty list clears the actions
    }
    return ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
}

std::u16string image_path(const ServiceDefinition& d) {
    return d.arguments.empty() ? d.binary_path : d.binary_path + u" " + d.arguments;
}

bool parse(LPCWSTR xml, ServiceDefinition& d) {
    if (!xml) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string why;
    // Each failing path sets the last error, so callers can return at once; the reason in words
    // goes only to the log.
    DWORD rc = host::services::parse_service_definition(xml, d, &why);
    if (rc != ERROR_SUCCESS) {
        host::log::error("vyrzhsa", "service definition refused: " + why);
        SetLastError(rc);
        return false;
    }
    return true;
}

class Service final : public Counted<Service, ZhsService> {
public:
    explicit Service(SC_HANDLE h) : h_(h) {}
    ~Service() override { CloseServiceHandle(h_); }

    BOOL ChangeServiceConfigW(LPCWSTR xml) override {
        ServiceDefinition d;
        if (!parse(xml, d)) return FALSE;
        // With no dependencies, deps is an empty string and not a null pointer, so the call clears
        // the old list instead of keeping it.
        std::u16string path = image_path(d), deps = multi(d.depends);
        if (!::ChangeServiceConfigW(h_, d.service_type, host::services::windows_start_type(d.profile),
                                    SERVICE_NO_CHANGE, path.c_str(), nullptr, nullptr, deps.c_str(), nullptr,
                                    nullptr, nullptr))
            return FALSE;
        return apply_definition(h_, d);
    }
    BOOL ChangeServiceConfigW(DWORD start_type, LPCWSTR path, LPCWSTR deps, LPCWSTR account) override {
        DWORD windows = SERVICE_NO_CHANGE, profile = 0;
        if (start_type != SERVICE_NO_CHANGE && !split_start_type(start_type, windows, profile)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!::ChangeServiceConfigW(h_, SERVICE_NO_CHANGE, windows, SERVICE_NO_CHANGE, path, nullptr, nullptr, deps,
                                    account, nullptr, nullptr))
            return FALSE;
        // Profile 0 means the caller gave SERVICE_NO_CHANGE or a plain Win32 start type, so there
        // is no profile to store.
        if (profile && !HalvoSetServiceStartupProfile(h_, profile)) return FALSE;
        return TRUE;
    }
    BOOL ControlService(DWORD control, DWORD* state) override {
        SERVICE_STATUS st{};
        BOOL ok = ::ControlService(h_, control, &st);
        // Written even when the call fails, unlike in QueryServiceStatus; st starts zeroed, so the
        // value is never indeterminate.
        if (state) *state = st.dwCurrentState;
        return ok;
    }
    BOOL DeleteService() override { return ::DeleteService(h_); }
    BOOL QueryServiceStatus(DWORD* state) override {
        SERVICE_STATUS st{};
        if (!::QueryServiceStatus(h_, &st)) return FALSE;
        if (state) *state = st.dwCurrentState;
        return TRUE;
    }
    BOOL StartServiceW(DWORD argc, LPCWSTR* argv) override { return ::StartServiceW(h_, argc, argv); }
    BOOL EnumDependentServicesW(DWORD, void*, DWORD, DWORD*, DWORD*) override { return not_supported(); }
    BOOL QueryServiceConfigW(QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* needed) override {
        if (!::QueryServiceConfigW(h_, config, size, needed)) return FALSE;
        DWORD profile = 0;
        // If no profile can be read, the Win32 start type stays in place. That is no failure of
        // the query, so the last error is cleared afterwards.
        if (HalvoGetServiceStartupProfile(h_, &profile)) config->dwStartType = profile;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    BOOL QueryServiceAppProfile(void*, DWORD, DWORD*) override { return not_supported(); }

    static BOOL not_supported() {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }

private:
    SC_HANDLE h_;
};

class Manager final : public Counted<Manager, MSManager> {
public:
    explicit Manager(SC_HANDLE h) : h_(h) {}
    ~Manager() override { CloseServiceHandle(h_); }

    ZhsService* CreateServiceW(LPCWSTR name, LPCWSTR xml) override {
        ServiceDefinition d;
        if (!parse(xml, d)) return nullptr;
        // The definition is parsed first, so when both are bad the caller sees the definition's
        // error.
        if (!name || !*name) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        std::u16string path = image_path(d), deps = multi(d.depends);
        SC_HANDLE s = ::CreateServiceW(h_, name, name, SERVICE_ALL_ACCESS, d.service_type,
                                       host::services::windows_start_type(d.profile), SERVICE_ERROR_NORMAL,
                                       path.c_str(), nullptr, nullptr, deps.c_str(), nullptr, nullptr);
        if (!s) return nullptr;
        // A service whose profile or failure actions could not be set is deleted again, so a
        // failed create leaves no half-configured one. The error is saved first because the
        // cleanup calls may overwrite it.
        if (!apply_definition(s, d)) {
            DWORD e = GetLastError();
            ::DeleteService(s);
            CloseServiceHandle(s);
            SetLastError(e);
            return nullptr;
        }
        return new Service(s);
    }
    BOOL EnumServicesStatusW(DWORD, DWORD, void*, DWORD, DWORD*, DWORD*, DWORD*) override {
        return Service::not_supported();
    }
    ZhsService* OpenServiceW(LPCWSTR name, DWORD access) override {
        SC_HANDLE s = ::OpenServiceW(h_, name, access);
        return s ? new Service(s) : nullptr;
    }

private:
    SC_HANDLE h_;
};

class Control final : public Counted<Control, ZhsControl> {
public:
    MSManager* OpenMSManager() override {
        SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // Callers without full rights still get a manager that can open services; errors other
        // than access denied are not retried.
        if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        return h ? new Manager(h) : nullptr;
    }
    BOOL RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context) override {
        SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(name, handler, context);
        if (!h) return FALSE;
        std::lock_guard lock(m_);
        // Registering a name again replaces its earlier handle.
        handles_[name] = h;
        return TRUE;
    }
    BOOL SetServiceStatus(LPCWSTR name, DWORD state) override {
        SERVICE_STATUS_HANDLE h = nullptr;
        {
            // The lock covers only the lookup and is released before the status call.
            std::lock_guard lock(m_);
            if (auto it = handles_.find(name ? name : u""); it != handles_.end()) h = it->second;
        }
        if (!h) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The shutdown flag is not part of a Win32 state: 0x1003 becomes 3, SERVICE_STOP_PENDING.
        DWORD s = state & ~kZhsShutdownFlag;
        SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, s, 0, 0, 0, 0, 0};
        // Stop and shutdown are accepted only while running; in other states the mask stays 0.
        if (s == SERVICE_RUNNING) st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        if (s == SERVICE_START_PENDING || s == SERVICE_STOP_PENDING) st.dwWaitHint = 30000;
        return ::SetServiceStatus(h, &st);
    }
    BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table, DWORD count, LPCWSTR) override {
        // count is only checked here. The Win32 call takes none and reads up to a null entry, so
        // the table must end with one.
        if (!table || count < 1) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return ::StartServiceCtrlDispatcherW(table);
    }
    DWORD GetCurrentPowerState() override { return 0; }

private:
    std::mutex m_;
    std::map<std::u16string, SERVICE_STATUS_HANDLE> handles_;
};

}  // namespace vyrzhsa

namespace {
// Names this library to pin_library.
struct ThisLibrary {};
}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD NotComDllGetInterface(LPCSTR interface_name, void** out) {
    if (!interface_name || !out) return static_cast<DWORD>(E_POINTER);
    if (std::strcmp(interface_name, "ZhsControl") != 0) return static_cast<DWORD>(E_NOINTERFACE);
    // Pinned before the object is handed out, since its virtual methods live in this library's
    // code. On the error returns above, *out is left unwritten.
    host::win::pin_library<ThisLibrary>();
    *out = static_cast<ZhsControl*>(new vyrzhsa::Control());
    return 0;
}
