/*
 * Gives the scan server and its neighbours their access to platform services: a type library, the
 * report object, registry table updates, a process-wide interface table and named events. The free
 * functions keep no state. CQvGITHelper shares g_git_helper, which is read and replaced only under
 * g_git_lock; callers get a shared_ptr copy, so a replaced helper lives until its last user is
 * done. A session crosses threads by Add, which yields a cookie, then Get with that cookie, and at
 * the end Remove.
 */
#include "service/ods_com/platform_clients.h"

#include <mutex>

#include "host/sync/shared_event.h"
#include "host/text/utf.h"
#include "host/loader/loader.h"
#include "host/process/token.h"
#include "platform/core/module_trust.h"
#include "platform/core/trusted_com.h"
#include "platform/core/verified_loader.h"
#include "service/Utils/module_helpers.h"
#include "service/ComponentManager/kol_log.h"
#include "service/results/oas_alert_enumerator.h"

namespace halvo {

DWORD load_dwt_utils(IDwtUtils** out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    void* p = nullptr;
    DWORD rc = NotComDllGetInterface(u"vyrdwta.dll", "DwtUtils", &p, nullptr);
    // Success without a pointer becomes an error, so a caller that sees 0 may use *out without a
    // null test.
    if (rc == 0 && !p) rc = ERROR_FILE_NOT_FOUND;
    if (rc == 0) *out = static_cast<IDwtUtils*>(p);
    return rc;
}

HRESULT ObUSB_LoadTypeLibrary(ITypeLib** type_library) {
    if (!type_library) return E_INVALIDARG;
    *type_library = nullptr;
    auto folder = experimental::Keelbase::get_module_directory();
    if (folder.code) return HRESULT_FROM_WIN32(static_cast<DWORD>(folder.code.value()));
    const std::u16string path = folder.value + u"\\" + host::text::to_utf16(host::loader::library_file_name("qvobps.dll"));
    // The check comes before the load, so a file that fails it is never parsed; the caller sees
    // only E_ACCESSDENIED, and the verdict itself goes to the log.
    if (const DWORD verdict = Keelbase::verify_file_trust(path.c_str())) {
        KOL_LOG(4, u"Failed to validate: '%s', error: '%lu'.", path, verdict);
        return E_ACCESSDENIED;
    }
    const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, type_library);
    if (FAILED(hr)) KOL_LOG(4, u"LoadTypeLibEx failed with HR: '0x%lX', path: '%s'.", static_cast<DWORD>(hr), path);
    return hr;
}

HRESULT QvCreateInstance(host::com::ComPtr<host::obmap::IQvObMapReport>& report) {
    HANDLE client = nullptr;
    // OpenThreadToken fails on a thread that impersonates nobody, and then && skips
    // SetThreadToken, so suspended is true only if a client's token was really taken off the
    // thread. TRUE opens the token with the process's rights, since the client may lack access to
    // it.
    const bool suspended =
        OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &client) && SetThreadToken(nullptr, nullptr);
    host::obmap::IQvObMapReport* made = nullptr;
    const HRESULT hr = Kapicore::CreateInstance2(host::obmap::CLSID_QvObMap, nullptr, CLSCTX_ALL,
                                                 host::obmap::IQvObMapReport::iid, reinterpret_cast<void**>(&made),
                                                 true);
    if (SUCCEEDED(hr) && made) *report.put() = made;
    // Runs after failure as well as success, since no return lies between, and before the handle
    // it needs is closed.
    if (suspended) SetThreadToken(nullptr, client);
    if (client) CloseHandle(client);
    KOL_LOG(hr < 0 ? 4 : 1, u"QvCreateInstance: hRC=0x%lx; clsid=%s; riid=%s; pObject=%p", static_cast<DWORD>(hr),
            host::win::format_guid(host::obmap::CLSID_QvObMap), host::win::format_guid(host::obmap::IQvObMapReport::iid),
            static_cast<const void*>(made));
    return hr;
}

namespace shared {

std::u16string to_hex_wstring(const BYTE* data, std::size_t count, bool upper) {
    static constexpr char16_t lower_digits[] = u"0123456789abcdef";
    static constexpr char16_t upper_digits[] = u"0123456789ABCDEF";
    const char16_t* digits = upper ? upper_digits : lower_digits;
    std::u16string hex;
    if (!data) return hex;
    hex.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high four bits pick the first digit: 0x3A gives 3 and then 10, so the text gains
        // "3a", or "3A" with upper.
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0xF];
    }
    return hex;
}

HRESULT RegTableAPI::RegistryTableUpdateRegistry(HMODULE module, const registry_table_row* table, bool type_library,
                                                 bool do_register, const WCHAR* path, const WCHAR* command_line) {
    std::string p = path ? host::text::to_utf8(path) : std::string();
    std::string c = command_line ? host::text::to_utf8(command_line) : std::string();
    // A null argument stays null instead of becoming an empty text. The call gets pointers into p
    // and c, so both must live until it returns.
    return update_registry_table(module, table, type_library, do_register, path ? p.c_str() : nullptr,
                                 command_line ? c.c_str() : nullptr);
}

}  // namespace shared

}  // namespace halvo

namespace {
std::mutex g_git_lock;
std::shared_ptr<CQvGITHelper> g_git_helper;  // guarded by g_git_lock
}  // namespace

HRESULT CQvGITHelper::Create() {
    std::shared_ptr<CQvGITHelper> previous;
    {
        std::lock_guard lock(g_git_lock);
        previous = std::move(g_git_helper);
    }
    previous.reset();  // its table is released outside the lock, or by its last holder
    std::shared_ptr<CQvGITHelper> helper(new (std::nothrow) CQvGITHelper);
    if (!Initialize(helper.get())) return E_FAIL;
    std::lock_guard lock(g_git_lock);
    g_git_helper = std::move(helper);
    return S_OK;
}

HRESULT CQvGITHelper::InstanceOrCreate(std::shared_ptr<CQvGITHelper>& out) {
    // The table is one per process: a helper made here and one made by a racing start
    // hand out the same cookies, so whichever is published last serves everyone.
    std::shared_ptr<CQvGITHelper> helper(Instance());
    if (!helper) {
        helper.reset(new (std::nothrow) CQvGITHelper);
        if (!Initialize(helper.get())) return E_FAIL;
        std::lock_guard lock(g_git_lock);
        // Another thread may have published a helper since Instance() looked, so the test is
        // repeated under the lock; the published one wins and the one made here is dropped.
        if (g_git_helper)
            helper = g_git_helper;
        else
            g_git_helper = helper;
    }
    out = std::move(helper);
    return S_OK;
}

bool CQvGITHelper::Initialize(CQvGITHelper* helper) {
    // A helper that already has a table keeps it. The HRESULT isn't looked at, because the pointer
    // tested next tells success from failure. A failed nothrow allocation arrives here as a null
    // helper.
    if (helper && !helper->table_)
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                         reinterpret_cast<void**>(helper->table_.put()));
    if (helper && helper->table_) return true;
    halvo::detail::format_runtime_check_message(false, true, u"CQvGITHelper", 62);
    return false;
}

std::shared_ptr<CQvGITHelper> CQvGITHelper::Instance() {
    std::lock_guard lock(g_git_lock);
    return g_git_helper;
}

void CQvGITHelper::Destroy() {
    // Declared before the lock so that it is destroyed after it: if this is the last holder, the
    // table is released with the mutex free.
    std::shared_ptr<CQvGITHelper> gone;
    std::lock_guard lock(g_git_lock);
    gone = std::move(g_git_helper);
}

bool CQvGITHelper::Add(IQvObODSSession6* session, DWORD* cookie) {
    if (!cookie) return false;
    *cookie = 0;
    // table_ is used without a test, so the helper must have passed Initialize first. The global
    // table keeps its own reference to the session until the cookie is revoked.
    HRESULT hr = table_->RegisterInterfaceInGlobal(session, IQvObODSSession6::iid, cookie);
    if (FAILED(hr)) KOL_LOG(4, u"CQvGITHelper::Add RegisterInterfaceInGlobal failed, hr=%lx", static_cast<DWORD>(hr));
    return SUCCEEDED(hr) && *cookie != 0;
}

bool CQvGITHelper::Get(DWORD cookie, IQvObODSSession6** out) {
    if (!out) return false;
    *out = nullptr;
    HRESULT hr = table_->GetInterfaceFromGlobal(cookie, IQvObODSSession6::iid, reinterpret_cast<void**>(out));
    if (hr == E_INVALIDARG)
        KOL_LOG(3, u"Failed to get interface from cookie %lu, this cookie might have been revoked.", cookie);
    else if (FAILED(hr))
        KOL_LOG(4, u"Failed to get interface from cookie %lu, hr=%lx", cookie, static_cast<DWORD>(hr));
    return SUCCEEDED(hr) && *out;
}

bool CQvGITHelper::Remove(DWORD cookie) {
    HRESULT hr = table_->RevokeInterfaceFromGlobal(cookie);
    if (FAILED(hr))
        KOL_LOG(4, u"CQvGITHelper::Remove RevokeInterfaceFromGlobal failed, hr=%lx", static_cast<DWORD>(hr));
    return SUCCEEDED(hr);
}

DWORD CQvGlobalEvent::CreateODSEvent(const WCHAR* name, bool manual_reset, HANDLE* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    // Everyone may wait on the event; only its maker (the service) may change it.
    host::sync::ModeSecurityDescriptor dacl;
    dacl.mode = 0644;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &dacl, FALSE};
    *out = CreateEventW(&sa, manual_reset, FALSE, name);
    // CreateEventW also returns a handle when the name already exists, which counts as success
    // here; manual_reset then has no effect.
    if (*out) return 0;
    const DWORD error = GetLastError();
    KOL_LOG(4, u"CreateEvent: pwszName=%s; dwError=%lu", name ? name : u"{null}", error);
    return error;
}

HRESULT CQvGlobalEvent::PulseODSEvent() {
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kStatusEvent);
    if (!h) return HRESULT_FROM_WIN32(GetLastError());
    // Only threads waiting at this moment can be released; a pulse leaves no signal behind for one
    // that starts to wait later.
    const BOOL ok = PulseEvent(h);
    // Read before CloseHandle, which could overwrite the last error.
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(h);
    return ok ? S_OK : HRESULT_FROM_WIN32(error);
}
