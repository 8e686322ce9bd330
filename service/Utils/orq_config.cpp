/*
 * Holds the service's links to the product suite: a library holder, a service-control client, log
 * start-up, and functions for names, SIDs and registry settings. QvZhsService works down a chain
 * in which each object comes from the one before: the control from ZhsControlCreate, the manager
 * from the control, the service from the manager. Most failures of system calls become an HRESULT
 * through hresult_from_last_error, which must run before another call can change the thread's last
 * error.
 */
#include "service/Utils/orq_config.h"

#include <mutex>

#include "host/com/com.h"
#include "host/loader/loader.h"
#include "host/os/system.h"
#include "host/process/impersonation.h"
#include "host/registry/registry.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/logging.h"
#include "platform/core/md5.h"
#include "platform/core/verified_loader.h"
#include "service/Utils/update_manager.h"
#include "service/Utils/utils_log.h"

namespace QVL {

CDllLibrary::~CDllLibrary() { reset(); }

HRESULT CDllLibrary::OnLoad(HMODULE) { return S_OK; }

HRESULT CDllLibrary::LoadFromFolder(const WCHAR* folder) {
    if (!folder) return E_INVALIDARG;
    std::u16string path(folder);
    if (path.empty() || (path.back() != u'\\' && path.back() != u'/')) path += u'\\';
    path += u"QvOrqCfg.dll";
    return Load(path.c_str());
}

HRESULT CDllLibrary::Load(const WCHAR* path) {
    HMODULE m = LoadLibraryW(path);
    if (!m) return halvo::hresult_from_last_error();
    // The new module is judged before the held one is touched, so a failed load or a refusal
    // leaves the old library in place. Any result that is not negative accepts it, and Load then
    // returns S_OK.
    HRESULT hr = OnLoad(m);
    if (hr < 0) {
        FreeLibrary(m);
        return hr;
    }
    // Freed only after the new load. When both are the same file, the loader's count goes from 1
    // to 2 and back to 1, so the library stays mapped.
    reset();
    module_ = m;
    return S_OK;
}

HMODULE CDllLibrary::detach() {
    // The caller must free the returned handle; the holder is empty afterwards and its destructor
    // does nothing.
    HMODULE m = module_;
    module_ = nullptr;
    return m;
}

void CDllLibrary::reset() {
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
}

QvZhsService::~QvZhsService() {
    if (service_) service_->Release();
    if (manager_) manager_->Release();
    if (control_) control_->Release();
}

void QvZhsService::set_control(ZhsControl* control) {
    // Takes the caller's reference without adding one. A manager or service already obtained is
    // kept, so the new control is used only when Open next needs a manager.
    if (control_) control_->Release();
    control_ = control;
}

HRESULT QvZhsService::LoadZhsControl() {
    std::u16string folder;
    // S_OK here does not mean that a control exists: without a recorded folder nothing is loaded,
    // and Open tests control_ again for that reason.
    if (!halvo::read_hklm_text(u"SOFTWARE\\Wow6432Node\\Tarvex\\Kernix", u"szInstallDir64", folder) || folder.empty())
        return S_OK;
    // The verified loader looks in that same recorded folder, by full path, so there is
    // no need to make it the current folder (which would move it under every thread).
    ZhsControl* control = nullptr;
    DWORD rc = halvo::ZhsControlCreate(&control);
    if (rc != 0) {
        UTILS_LOG(4, u"ZhsControlCreate: %d", rc);
        // A positive code is taken as a Win32 error and wrapped, so 2 becomes 0x80070002; a code
        // with the top bit set is already an HRESULT and passes unchanged.
        return static_cast<std::int32_t>(rc) > 0 ? static_cast<HRESULT>(0x80070000u | (rc & 0xFFFFu))
                                                 : static_cast<HRESULT>(rc);
    }
    set_control(control);
    return S_OK;
}

HRESULT QvZhsService::Open() {
    if (state_ == kOpen && service_) return S_OK;
    // Whatever is left of an earlier service is dropped and the state cleared first, so a failure
    // below leaves the object plainly not open. The control and manager are kept, and a later
    // attempt goes on from them.
    if (service_) service_->Release();
    service_ = nullptr;
    state_ = 0;
    if (!control_) {
        HRESULT hr = LoadZhsControl();
        if (hr != S_OK) return hr;
        if (!control_) return static_cast<HRESULT>(0x80070490);  // ERROR_NOT_FOUND
    }
    if (!manager_) {
        // Cleared so that a null result without an error code is reported as E_UNEXPECTED and not
        // as some earlier call's error. The same is done before opening the service.
        SetLastError(0);
        manager_ = control_->OpenMSManager();
        if (!manager_) return halvo::hresult_from_last_error();
    }
    SetLastError(0);
    service_ = manager_->OpenServiceW(name_.c_str(), 4);
    if (!service_) return halvo::hresult_from_last_error();
    state_ = kOpen;
    return S_OK;
}

void QvLogInitSingleton() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Run on first use rather than during static initialisation: the program's entry
        // sets the logger's identity, and a line written before that would make the
        // logger with the wrong one.
        auto id = ETWLogging::logger_identity();
        // Only the group is replaced; the program's name, host name and options are handed back as
        // they were, and the module is filled in only when none was set.
        if (!id.group_name || *id.group_name != u"Orbelt")
            ETWLogging::set_logger_identity(id.app_name ? id.app_name->c_str() : nullptr, u"Orbelt",
                                          id.module ? id.module : ETWLogging::own_module(),
                                          id.host_name ? id.host_name->c_str() : nullptr, id.options);
        UTILS_LOG(3, u"Log Start");
    });
}

}  // namespace QVL

namespace QVLAPI {

HRESULT GenerateUniqueObjectName(const WCHAR* prefix, const WCHAR* first, const WCHAR* second, WCHAR* out,
                                 std::size_t out_size) {
    auto text = [](const WCHAR* t) { return t ? std::u16string(t) : std::u16string(u"NULL"); };
    // Writes the same line for success and failure, with null inputs shown as "NULL" so that bad
    // arguments can be logged too.
    auto log = [&](int level, HRESULT hr, const std::u16string& output) {
        UTILS_LOG(level, u"hRC=0x%lx,GenerateUniqueObjectName(%s,%s,%s,%s,%llu)", hr, text(prefix), text(first),
                  text(second), output, static_cast<unsigned long long>(out_size));
    };
    HRESULT hr = S_OK;
    std::u16string result;
    if (!first || !second || !out) {
        hr = E_INVALIDARG;
    } else {
        Keelbase::md5_context ctx;
        Keelbase::md5_init(&ctx);
        for (const WCHAR* t : {first, second}) {
            std::u16string_view v(t);
            // The update takes bytes, hence two for each UTF-16 character; the terminators are not
            // part of the hash.
            Keelbase::md5_update(&ctx, v.data(), static_cast<std::uint32_t>(v.size() * 2));
        }
        Keelbase::md5_final(&ctx);
        // The digest bytes as a UUID in memory: the first three fields little-endian.
        const std::uint8_t* d = ctx.digest;
        // 32 digits, 4 hyphens and the terminator.
        char16_t uuid[37];
        // The first three groups are byte-swapped: a digest starting 00 01 02 03 04 05 06 07 is
        // written "03020100-0504-0706-". Changing this order would change every generated name,
        // and programs that meet through such a name would no longer find each other.
        host::text::snformat(uuid, 37, u"%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[3],
                             d[2], d[1], d[0], d[5], d[4], d[7], d[6], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
                             d[15]);
        result = (prefix ? std::u16string(prefix) : std::u16string()) + uuid;
        // Without a prefix `out` needs 37 characters, and each prefix character adds one. A name
        // that does not fit is never cut short: `out` becomes an empty text, or is left untouched
        // when its size is 0.
        if (result.size() + 1 > out_size) {
            hr = static_cast<HRESULT>(0x8007007A);  // STRSAFE_E_INSUFFICIENT_BUFFER
            if (out_size) out[0] = 0;
        } else {
            std::copy(result.begin(), result.end(), out);
            out[result.size()] = 0;
        }
    }
    if (hr != S_OK)
        log(4, hr, u"?");
    else
        log(1, hr, result);
    return hr;
}

HRESULT GetComputerNameW(WCHAR* out) {
    DWORD size = 16;
    // The leading :: is needed, as the plain name would find this function itself. `size` goes in
    // as the capacity and, on success, comes back as the length without the terminator. The error
    // is turned into an HRESULT before logging can disturb it.
    HRESULT hr = ::GetComputerNameW(out, &size) ? S_OK : halvo::hresult_from_last_error();
    if (hr == S_OK)
        UTILS_LOG(1, u"hRC=0x%lx,GetComputerName (%s,%ld)", hr, std::u16string(out), size);
    else
        UTILS_LOG(4, u"hRC=0x%lx,GetComputerName (%s,%ld)", hr, u"?", size);
    return hr;
}

}  // namespace QVLAPI

namespace halvo {

DWORD ZhsControlCreate(ZhsControl** control) {
    void* out = nullptr;
    const DWORD rc = NotComDllGetInterface(u"vyrzhsa.dll", "ZhsControl", &out, nullptr);
    *control = rc == 0 ? static_cast<ZhsControl*>(out) : nullptr;
    return rc;
}

HRESULT read_orbelt_content_version(DWORD& major, DWORD& minor) {
    HKEY k = nullptr;
    // A missing key or value is not reported, so callers must set both numbers beforehand to what
    // they want in that case.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Orbelt\\InstallSettings\\Substitute", 0, KEY_READ,
                      &k) != 0)
        return S_OK;
    for (auto [name, out] : {std::pair{u"ContentMajorVersion", &major}, std::pair{u"ContentMinorVersion", &minor}}) {
        // Set up afresh for each value, because the query overwrites the size and a failed first
        // query could spoil the second.
        DWORD type = 0, value = 0, size = sizeof value;
        if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == 0 &&
            type == REG_DWORD && size == sizeof value)
            *out = value;
    }
    RegCloseKey(k);
    return S_OK;
}

HRESULT get_current_user_sid_string(std::u16string& sid) {
    // The thread's identity: the impersonated user, else the process's.
    std::string text = host::process::thread_user_sid();
    // `sid` is left unchanged on this failure.
    if (text.empty()) return E_UNEXPECTED;
    sid = host::text::to_utf16(text);
    return S_OK;
}

HRESULT get_com_caller_sid_string(std::u16string& sid) {
    HRESULT hr = CoImpersonateClient();
    const bool impersonating = hr == S_OK;
    // Only "no call in progress" may go on without impersonating. After any other failure the
    // thread still has its own identity, and going on would return the service's SID as if it were
    // the caller's.
    if (hr != S_OK && hr != RPC_E_CALL_COMPLETE) return hr;
    hr = get_current_user_sid_string(sid);
    // Undone whether or not the SID was read, so the thread does not carry the client's identity
    // into later work; `hr` still holds the outcome of the reading.
    if (impersonating) CoRevertToSelf();
    return hr;
}

HRESULT hresult_from_last_error() {
    DWORD e = GetLastError();
    // Callers come here after a failure, so the result must be negative even when no code was set.
    // Otherwise the low 16 bits are wrapped: 5 becomes 0x80070005.
    if (e == 0) return E_UNEXPECTED;
    return static_cast<HRESULT>(0x80070000u | (e & 0xFFFFu));
}

HRESULT read_orbelt_install_folder(std::u16string& folder) {
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOrbeltInstallSettingsKey, 0, KEY_QUERY_VALUE, &k);
    if (st) return HRESULT_FROM_WIN32(st);
    DWORD type = 0, size = 0;
    st = RegQueryValueExW(k, u"Install Dir", nullptr, &type, nullptr, &size);
    std::u16string text;
    // REG_EXPAND_SZ is accepted but not expanded; any %NAME% parts come back as stored.
    if (!st && type != REG_SZ && type != REG_EXPAND_SZ) st = ERROR_INVALID_DATA;
    if (!st) {
        // Sizes are in bytes. "C:\Q" stored with its terminator takes 10, so the buffer gets 10 /
        // 2 + 1 = 6 characters and the second query is offered 12 bytes.
        text.resize(size / 2 + 1);
        size = static_cast<DWORD>(text.size() * 2);
        st = RegQueryValueExW(k, u"Install Dir", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    }
    RegCloseKey(k);
    if (st) return HRESULT_FROM_WIN32(st);
    // The second query's size counts: 10 bytes give 5 characters, and dropping the terminator
    // leaves 4. A registry text may be stored with or without terminators, so they are stripped in
    // a loop rather than assumed.
    text.resize(size / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    // Assigned only at the end, so `folder` is unchanged on failure. An empty stored value still
    // succeeds, and callers must check for it.
    folder = std::move(text);
    return S_OK;
}

}  // namespace halvo
