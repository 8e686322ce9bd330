/*
 * Reads and writes the stored settings of one scan type and manages the task that starts a scan
 * after the next boot. InitializeObject must come first: it chooses the section by scan type and
 * opens it with the caller's SID or with none. AddFolders merges paths into the stored folder list
 * through GetValue and SetValue, and SetValue saves after each successful change.
 * UpdateSettingCompleted resets a restart scan by switching off its files setting, emptying its
 * list and deleting its task.
 */
#include "service/ods_com/scan_settings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/path/path.h"
#include "host/qvutil/qvutil.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/orq_config.h"
#include "service/ods_com/qvutil_library.h"

namespace halvo {

namespace scan_settings_cpp {

struct section_of_type {
    LONG type;
    const WCHAR* section;
    bool per_user;
};
// The types are single bits but are compared as whole values, so a combination such as 3 matches
// no row and InitializeObject answers E_INVALIDARG.
constexpr section_of_type kSections[] = {
    {1, u"Orq\\ODS\\CUSTOMSCAN", true},     {2, u"Orq\\ODS\\RIGHTCLICKSCAN", true},
    {4, u"Orq\\ODS\\SCHEDULEDSCAN", false}, {8, u"Orq\\ODS\\RESTARTSCAN", false},
    {16, u"Orq\\ODS\\QUICKSCAN", true},     {32, u"Orq\\ODS\\FULLSCAN", true},
    {64, u"Orq\\ODS\\PLUGINSCAN", false},
};

// The COM client's SID text; the thread's own user outside a call; none when the client
// cannot be impersonated.
bool calling_user(std::u16string& sid) {
    HRESULT hr = CoImpersonateClient();
    const bool impersonating = SUCCEEDED(hr);
    // RPC_E_CALL_COMPLETE means that no COM call is being served, so the thread's own user is the
    // right one. Any other failure must stop here, or the service's SID would be taken for the
    // client's.
    if (!impersonating && hr != RPC_E_CALL_COMPLETE) return false;
    hr = get_current_user_sid_string(sid);
    if (impersonating) CoRevertToSelf();
    return SUCCEEDED(hr);
}

// The strings of an array of BSTR; E_INVALIDARG for another element type.
HRESULT strings_of(SAFEARRAY* array, std::vector<std::u16string>& out) {
    VARTYPE vt = VT_EMPTY;
    if (!array || FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_BSTR) return E_INVALIDARG;
    // These starting values make the loop run zero times if the bounds cannot be read.
    LONG low = 0, high = -1;
    SafeArrayGetLBound(array, 1, &low);
    SafeArrayGetUBound(array, 1, &high);
    for (LONG i = low; i <= high; ++i) {
        BSTR s = nullptr;
        if (HRESULT hr = SafeArrayGetElement(array, &i, &s); FAILED(hr)) return hr;
        out.emplace_back(s ? s : u"");
        // SafeArrayGetElement hands out a copy of the string, which has to be freed here. A null
        // element has become an empty string above.
        SysFreeString(s);
    }
    return S_OK;
}

// A VT_ARRAY | VT_BSTR value of the strings.
HRESULT make_string_array(const std::vector<std::u16string>& strings, VARIANT& out) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(strings.size()));
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(strings.size()); ++i) {
        BSTR s = SysAllocStringLen(strings[i].data(), static_cast<UINT>(strings[i].size()));
        HRESULT hr = s ? SafeArrayPutElement(array, &i, s) : E_OUTOFMEMORY;
        // The array stores its own copy, so the string is freed on success and failure alike;
        // SysFreeString accepts null.
        SysFreeString(s);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
    }
    VariantInit(&out);
    out.vt = VT_ARRAY | VT_BSTR;
    out.parray = array;
    return S_OK;
}

}  // namespace scan_settings_cpp

using namespace scan_settings_cpp;

CQvODSAx::CQvODSAx() { KOL_LOG(1, u"CQvODSAx::CQvODSAx"); }

CQvODSAx::~CQvODSAx() { KOL_LOG(1, u"CQvODSAx::~CQvODSAx"); }

HRESULT CQvODSAx::InitializeObject(LONG scan_type) {
    scan_type_ = scan_type;
    for (const auto& s : kSections) {
        if (s.type != scan_type) continue;
        std::u16string user;
        // If the SID of the caller cannot be had, a per-user section is opened without one.
        const bool has_user = s.per_user && calling_user(user);
        return settings_.Open(s.section, has_user ? user.c_str() : nullptr);
    }
    return E_INVALIDARG;
}

HRESULT CQvODSAx::GetValue(VARIANT* value) {
    HRESULT hr = settings_.GetValue(u"FolderList", value);
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvODSAx::GetValue: hRC=0x%lx", static_cast<DWORD>(hr));
    return hr;
}

HRESULT CQvODSAx::SetValue(const WCHAR* name, const VARIANT& value) {
    HRESULT hr = settings_.SetValue(name, value);
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvODSAx::SetValue: name=%s; hRC=0x%lx", name ? name : u"{null}",
            static_cast<DWORD>(hr));
    // Nothing is saved unless the value was accepted.
    if (FAILED(hr)) return hr;
    return settings_.Save();
}

HRESULT CQvODSAx::AddFolders(SAFEARRAY* folders) {
    std::vector<std::u16string> list;
    VARIANT stored;
    VariantInit(&stored);
    // A list that cannot be read counts as empty, so the first folders can be added. A stored
    // value of another type ends the call instead, and is not overwritten.
    if (SUCCEEDED(GetValue(&stored))) {
        HRESULT hr = stored.vt == (VT_ARRAY | VT_BSTR) ? strings_of(stored.parray, list) : E_INVALIDARG;
        VariantClear(&stored);
        if (FAILED(hr)) return hr;
    }
    std::vector<std::u16string> added;
    if (HRESULT hr = strings_of(folders, added); FAILED(hr)) return hr;
    // Each path once (a file found in use again, or asked for twice, is scanned once), and
    // no empty entry: a finished restart scan leaves one behind.
    std::erase(list, std::u16string());
    for (auto& path : added) {
        // New paths join the list at once, so repeats within the request are caught as well: a
        // stored list of an empty entry and A, with A, B, B requested, becomes A, B.
        const bool known = std::any_of(list.begin(), list.end(), [&](const auto& p) { return host::path::equals(p, path); });
        if (!path.empty() && !known) list.push_back(std::move(path));
    }
    VARIANT value;
    if (HRESULT hr = make_string_array(list, value); FAILED(hr)) return hr;
    HRESULT hr = SetValue(u"FolderList", value);
    VariantClear(&value);
    return hr;
}

HRESULT CQvODSAx::ScheduleRestartScan(bool create) {
    QvUtilLibrary qvutil;
    if (qvutil.Initialize() != 0) return E_NOTIMPL;
    // The old task is deleted in both cases and the outcome is not looked at, so it does not
    // matter whether one existed. With create false the work ends here.
    if (auto remove = qvutil.QvDeleteTask()) remove(kRestartTask);
    if (!create) return S_OK;
    WCHAR module[520] = {};
    auto path_of = qvutil.QvModulePathFromCLSIDW();
    // A function the library does not offer is treated as a failure by way of the non-zero 120.
    const DWORD rc = path_of ? path_of(u"{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}", module, sizeof module) : 120;
    if (rc != 0) {
        KOL_LOG(4, u"ScheduleRestartScan::Get Orbelt path failed error = %ld", static_cast<std::int32_t>(rc));
        return E_FAIL;
    }
    // The braces zero the fields not set below. The task points at the local module buffer, which
    // must stay alive until create_task returns.
    host::qvutil::QVTASKINFO task{};
    task.size = sizeof task;
    task.TaskType = 1;  // after the next boot
    task.TaskTrigger = module;
    task.TaskParams = kRestartParams;
    task.TaskEventName = u"Orq_{B5D61497-597B-4bbc-9C97-45B3A427D23B}";
    task.TaskBatteryWise = 1;
    task.RunInUserContext = 1;
    task.PresetCategory = u"Orq";
    task.PresetId = 1;
    auto create_task = qvutil.QvCreateTask();
    if (!create_task || !create_task(kRestartTask, &task)) {
        KOL_LOG(4, u"ScheduleRestartScan::Create RestartScan task failed");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CQvODSAx::UpdateSettingCompleted() {
    // Type 8 is the restart scan; other types keep their settings. Each step below runs even if an
    // earlier one failed: failures are logged and S_OK is returned, so a setting that could not be
    // written does not keep the task from being deleted.
    if (scan_type_ != 8) return S_OK;
    VARIANT no;
    VariantInit(&no);
    no.vt = VT_BOOL;
    no.boolVal = VARIANT_FALSE;
    if (HRESULT hr = SetValue(u"ScanFiles", no); FAILED(hr))
        KOL_LOG(4, u"UpdateSettingCompleted::Failed SetValue %s error = %lx", u"ScanFiles", static_cast<DWORD>(hr));
    VARIANT none;
    HRESULT hr = make_string_array({u""}, none);
    if (SUCCEEDED(hr)) {
        hr = SetValue(u"FolderList", none);
        VariantClear(&none);
    }
    if (FAILED(hr))
        KOL_LOG(4, u"UpdateSettingCompleted::Failed SetValue %s error = %lx", u"FolderList", static_cast<DWORD>(hr));
    if (HRESULT removed = ScheduleRestartScan(false); FAILED(removed))
        KOL_LOG(4, u"UpdateSettingCompleted::Failed ScheduleRestartScan error = %lx", static_cast<DWORD>(removed));
    return S_OK;
}

}  // namespace halvo
