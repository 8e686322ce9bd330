/*
 * Reads and switches real-time and e-mail scanning through the protection service's COM objects,
 * and judges from registry values and stored scan dates whether the last scan or the definitions
 * are too old. Scheduler records are loaded by a separate reader that picks an enabled or a
 * disabled key first and takes its values from that key. Dates stay local OLE Automation values
 * until they are logged or handed out as Unix seconds, and the 30-day and 7-day limits share one
 * day count. The provider has no fields, so each question is answered afresh; what calls share
 * here is a process-wide count of status objects.
 */
#include "vscan_module/protection_provider.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "host/process/identity.h"
#include "host/services/services.h"
#include "host/text/case.h"
#include "service/Utils/settings_object.h"
#include "service/ods_com/ods_interfaces.h"
#include "vscan_module/log_levels.h"
#include "service/ods_com/protected_values.h"
#include "service/ComponentManager/com_utils.h"
#include "service/suite_com/suite_interfaces.h"
#include "vscan_module/records.h"
#include "vscan_module/update_helper.h"
#include "host/registry/registry.h"

namespace Orvik {

namespace {


// Always verified, any class context.
template <class Itf>
halvo::com_utils::creation_result<Itf> create(REFCLSID clsid) {
    return halvo::com_utils::make_co_instance<Itf>(clsid, CLSCTX_ALL, true);
}

// The error code's number is taken as the HRESULT bit for bit, whatever its category, so it can be
// compared with REGDB_E_CLASSNOTREG and logged in hex.
HRESULT hresult_of(const std::error_code& e) { return static_cast<HRESULT>(e.value()); }

// Handlers on several threads raise this at once, hence the atomic; relaxed order is enough
// because no other data depends on the count.
std::atomic<std::uint64_t> g_status_objects{0};

// The real-time and e-mail queries make their status objects here so that the count stays
// complete. It goes up before the creation, so a failed attempt counts too.
halvo::com_utils::creation_result<IVyrObAnnState> create_status_object() {
    g_status_objects.fetch_add(1, std::memory_order_relaxed);
    return create<IVyrObAnnState>(CLSID_VyrObAnnState);
}

}  // namespace

std::uint64_t ProtectionProvider::statusObjectsRequested() { return g_status_objects.load(std::memory_order_relaxed); }

// Cutting comes before lower-casing, and both keys are built at once because Load() decides which
// of them the readers use.
CQvTask::CQvTask(const std::u16string& name) : name_(host::text::to_lower(name.substr(0, 127))) {
    enabled_key_ = u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\" + name_;
    disabled_key_ = u"SOFTWARE\\Tarvex\\Platform\\SchedulerDisabled\\" + name_;
}

// Writes the output only after a full success, so a missing value, another type or another size
// leaves the field's default in place. Load() must have set disabled_ first, as that flag selects
// the key.
bool CQvTask::number(const char16_t* value, std::uint32_t& out) const {
    const std::u16string& key = disabled_ ? disabled_key_ : enabled_key_;
    DWORD type = 0, data = 0, size = sizeof data;
    if (halvo::detail::read_protected_registry_value(key.c_str(), value, &type, &data, &size,
                                                     halvo::detail::kProtectedValue) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data)
        return false;
    out = data;
    return true;
}

// Reads a string from the key Load() chose. On failure the optional keeps what it held; an empty
// string that was read is a success and leaves the optional set but empty, which Load() tells
// apart.
bool CQvTask::text(const char16_t* value, std::optional<std::u16string>& out) const {
    const std::u16string& key = disabled_ ? disabled_key_ : enabled_key_;
    // In bytes: 2080 bytes hold 1040 UTF-16 units.
    constexpr DWORD kBytes = 2080;
    char16_t buffer[kBytes / 2] = {};
    DWORD type = 0, size = kBytes;
    if (halvo::detail::read_protected_registry_value(key.c_str(), value, &type, buffer, &size,
                                                     halvo::detail::kProtectedValue) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // The reported size is in bytes and is capped at the buffer, so the view can't run past it.
    // The text then ends at the first null, or at the end of the data when no null was stored.
    const std::u16string_view read(buffer, std::min<std::size_t>(size / 2, kBytes / 2));
    const std::u16string_view text = read.substr(0, read.find(u'\0'));
    // The longest text accepted is 1039 units; 1040 means the buffer was filled without a
    // terminator.
    if (text.size() >= 1040) return false;
    out = std::u16string(text);
    return true;
}

// Required are a non-zero TaskType, a non-empty TaskTrigger and, for types other than 1 and 2,
// NextRun and DefaultFreq. A false result can leave some fields already filled, and absent
// optional values keep their former contents, so use a new object for each load.
bool CQvTask::Load() {
    HKEY key = nullptr;
    // Must come before the first read, since number() and text() pick their key by this flag. Any
    // failure to open the enabled key, not just its absence, turns to the disabled one.
    disabled_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, enabled_key_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    if (!number(u"TaskType", TaskType) || TaskType == 0) return false;
    // Optional: when it is missing the type stays 0, and TaskParams is then read below as for a
    // stored 0.
    number(u"TaskTrigType", TaskTrigType);
    if (!text(u"TaskTrigger", TaskTrigger) || TaskTrigger->empty()) return false;
    text(u"User", User);
    text(u"Domain", Domain);
    if (TaskTrigType == 0) text(u"TaskParams", TaskParams);
    // An empty event name is treated like a missing one, so a set optional holds a real name.
    if (text(u"TaskEventName", TaskEventName) && TaskEventName->empty()) TaskEventName.reset();
    const bool timed = TaskType != 1 && TaskType != 2;
    // The read stands before the type test so that types 1 and 2 still get the value if it exists;
    // they just don't fail without it.
    if (!number(u"NextRun", NextRun) && timed) return false;
    if (!number(u"DefaultFreq", DefaultFreq) && timed) return false;
    // These values are extras for three task types: none of the results fails the load, and a
    // missing one keeps its default.
    if (TaskType == 3 || TaskType == 5 || TaskType == 6) {
        for (auto [name, field] : {std::pair{u"TaskBatteryWise", &TaskBatteryWise},
                                   {u"TaskMeteredAccessWise", &TaskMeteredAccessWise},
                                   {u"DayOfWeekMask", &DayOfWeekMask}, {u"Interval", &Interval},
                                   {u"RunInUserContext", &RunInUserContext}, {u"Hour", &Hour}, {u"Minute", &Minute},
                                   {u"RepeatTask", &RepeatTask}, {u"RunWhenIdle", &RunWhenIdle}})
            number(name, *field);
        // Read through an unsigned local so that a missing value leaves Priority at -1; a stored
        // 0xFFFFFFFF also becomes -1.
        std::uint32_t priority = 0;
        if (number(u"Priority", priority)) Priority = static_cast<std::int32_t>(priority);
        text(u"PresetCategory", PresetCategory);
        number(u"PresetId", PresetId);
    }
    return true;
}

// Load() succeeds for a disabled record too, so success alone doesn't mean enabled: the enabled
// key itself has to open. A record that can't be loaded counts as not enabled.
bool ProtectionProvider::isScheduledScanEnabled(bool& enabled) {
    enabled = false;
    CQvTask task(u"orq_odsscheduledtask");
    if (task.Load()) {
        HKEY key = nullptr;
        enabled = RegOpenKeyExW(HKEY_LOCAL_MACHINE, task.enabledKey().c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (key) RegCloseKey(key);
    }
    return true;
}

namespace {

// The date's fold for whole-day arithmetic: a negative date d becomes c - (d - c), c being
// d rounded up.
double fold(double d) {
    // In a negative OLE date the fraction still counts forward from the start of the day. For
    // -1.25, c is -1 and the result is -0.75, which is day -1 plus a quarter of a day, so plain
    // subtraction works.
    if (d >= 0) return d;
    const double c = std::ceil(d);
    return c - (d - c);
}

}  // namespace

// Truncates toward zero after half a second of tolerance. From 45000.5 to 45030.25 is 29.75, so 29
// days; from 45000.5 to 45029.499999 is 28.999999, which the added 0.0000058 lifts over 29. The
// result is negative when `later` lies a day or more before `earlier`.
std::int64_t ProtectionProvider::wholeDays(double earlier, double later) {
    constexpr double kHalfSecond = 0.5 / 86400;
    double diff = fold(later - kHalfSecond) - fold(earlier - kHalfSecond);
    diff += diff > 0 ? kHalfSecond : diff < 0 ? -kHalfSecond : 0;
    // Casting a NaN, an infinity or a value beyond the 64-bit range would be undefined, so such
    // differences count as 0 days. This also covers stored dates that were never checked for being
    // finite.
    if (!std::isfinite(diff) || std::fabs(diff) > 1e15) return 0;
    return static_cast<std::int64_t>(diff);
}

// Built from local time because the stored dates it is compared with are local as well; UTC here
// would shift the day counts by the zone's offset.
double ProtectionProvider::now() {
    const time_t t = ::time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    SYSTEMTIME st{};
    // struct tm counts years from 1900 and months from 0, SYSTEMTIME uses the calendar numbers;
    // toUnixSeconds() undoes the same offsets.
    st.wYear = static_cast<WORD>(local.tm_year + 1900);
    st.wMonth = static_cast<WORD>(local.tm_mon + 1);
    st.wDay = static_cast<WORD>(local.tm_mday);
    st.wHour = static_cast<WORD>(local.tm_hour);
    st.wMinute = static_cast<WORD>(local.tm_min);
    st.wSecond = static_cast<WORD>(local.tm_sec);
    DATE date = 0;
    SystemTimeToVariantTime(&st, &date);
    return date;
}

std::int64_t ProtectionProvider::toUnixSeconds(double date) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return 0;
    struct tm local {};
    local.tm_year = st.wYear - 1900;
    local.tm_mon = st.wMonth - 1;
    local.tm_mday = st.wDay;
    local.tm_hour = st.wHour;
    local.tm_min = st.wMinute;
    local.tm_sec = st.wSecond;
    // Lets mktime work out whether daylight saving time applied on that date; a fixed 0 would put
    // summer times off where it is observed.
    local.tm_isdst = -1;
    const time_t t = mktime(&local);
    // Covers both mktime's failure value of -1 and real times before 1970.
    return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// Takes the newest date over the five sections, so one recent scan of any kind is enough. On
// failure `date` is left untouched.
bool ProtectionProvider::getLastScanDateTime(double& date) {
    // The calling user's SID (outside a COM call: this process's user), then the system's.
    const std::u16string sid = host::process::user_sid_w(::geteuid());
    static constexpr const char16_t* kSections[] = {u"Orq\\ODS\\FULLSCAN", u"Orq\\ODS\\QUICKSCAN",
                                                    u"Orq\\ODS\\CUSTOMSCAN", u"Orq\\ODS\\SCHEDULEDSCAN",
                                                    u"Orq\\ODS\\RIGHTCLICKSCAN"};
    double latest = 0;
    for (const char16_t* section : kSections) {
        VARIANT value;
        VariantInit(&value);
        bool read = false;
        // The system account is asked only when the user's own value can't be read; the two dates
        // aren't compared. A user value of the wrong type still ends the search for that section.
        for (const std::u16string& user : {sid, std::u16string(u"S-1-5-18")}) {
            halvo::settings_object object;
            // Releases whatever a failed first attempt may have left before the variant is filled
            // again.
            VariantClear(&value);
            if (object.Open(section, user.empty() ? nullptr : user.c_str()) >= 0 &&
                object.GetValue(u"Previous_scan_date", &value) >= 0) {
                read = true;
                break;
            }
        }
        // Starting from 0, this comparison also drops negative dates and NaN.
        if (read && value.vt == VT_DATE && value.date >= latest) latest = value.date;
        VariantClear(&value);
    }
    if (!(latest > 0)) {
        HALVO_LOG(kInformation, u"Failed to obtain previous scan time of all scan types");
        return false;
    }
    date = latest;
    HALVO_LOG(kNormal, u"Previous scan time is '%s'", std::to_string(toUnixSeconds(latest)));
    return true;
}

bool ProtectionProvider::getLastScanTime(std::int64_t& seconds) {
    double date = 0;
    if (!getLastScanDateTime(date)) {
        HALVO_LOG(kInformation, u"Failed to get last scan date time");
        return false;
    }
    seconds = toUnixSeconds(date);
    return true;
}

// The eight bytes are copied straight into a double, hence the strict check of type and size.
// `date` is written only on success.
bool ProtectionProvider::getInstallDateTime(double& date) {
    static constexpr const char16_t* kKey = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute";
    double value = 0;
    DWORD type = 0, size = sizeof value;
    const LSTATUS rc = halvo::detail::read_protected_registry_value(kKey, u"InstallTime", &type, &value, &size, 0);
    if (rc != ERROR_SUCCESS) {
        HALVO_LOG(kError, u"QvRegReadValue( %s, %s ) returned %ld", kKey, u"InstallTime", static_cast<long>(rc));
        return false;
    }
    if (type != REG_BINARY || size != sizeof value) {
        HALVO_LOG(kError, u"QvRegReadValue( %s, %s ), Type = %ld", kKey, u"InstallTime", static_cast<long>(type));
        return false;
    }
    date = value;
    return true;
}

// The install date is consulted only when no scan date exists. With neither date the answer rests
// on the scan check alone. At 29.75 days the count is 29 and the scan is still current; at 30 it
// no longer is.
bool ProtectionProvider::isScanOutOfDate() {
    double date = 0;
    const double today = now();
    if (getLastScanDateTime(date)) {
        const std::int64_t days = wholeDays(date, today);
        HALVO_LOG(kNormal, u"LastScanDate: %s - %lld days ago", std::to_string(toUnixSeconds(date)),
                  static_cast<long long>(days));
        if (days < 30) return false;
    } else if (getInstallDateTime(date)) {
        const std::int64_t days = wholeDays(date, today);
        HALVO_LOG(kNormal, u"InstallationDate: %s - %lld days ago", std::to_string(toUnixSeconds(date)),
                  static_cast<long long>(days));
        if (days < 30) return false;
    }
    // Asked last because it needs the service manager and a COM call. Any failure in there reads
    // as no scan running, so the result is then true.
    if (isODSSystemScanRunning()) {
        HALVO_LOG(kNormal, u"Active ODS scanning session is detected");
        return false;
    }
    return true;
}

// A version part that is missing or not a REG_DWORD leaves the caller's variable as it was, so set
// both before the call.
bool ProtectionProvider::getDATsStatus(std::uint32_t& major, std::uint32_t& minor, std::int64_t& install_seconds,
                                       bool& out_of_date) {
    static constexpr const char16_t* kKey = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute";
    for (auto [name, out] : {std::pair{u"ContentMajorVersion", &major}, std::pair{u"ContentMinorVersion", &minor}}) {
        DWORD type = 0, value = 0, size = sizeof value;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_ANY, &type, &value, &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value)
            *out = value;
    }
    // Eight bytes whatever the type the updater gave them.
    double installed = 0;
    // RegGetValueW overwrites the size with the bytes it found, so a shorter value shows up in the
    // check below and is dropped.
    DWORD size = sizeof installed;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"ContentInstallDate", RRF_RT_ANY, nullptr, &installed, &size) !=
            ERROR_SUCCESS ||
        size != sizeof installed || !std::isfinite(installed))
        installed = 0;
    // An unknown install date is 0, the end of 1899, which lies far more than seven days back:
    // out_of_date then depends on the automatic update check alone, while install_seconds is 0.
    const std::int64_t days = wholeDays(installed, now());
    HALVO_LOG(kNormal, u"DATs installed date: %s - %lld days", std::to_string(toUnixSeconds(installed)),
              static_cast<long long>(days));
    install_seconds = toUnixSeconds(installed);
    out_of_date = false;
    if (days >= 7 && !halvo::is_auto_check_update_on()) {
        out_of_date = true;
        HALVO_LOG(kInformation, u"Alert: DATOutOfDate, AutoUpdateDisabled");
    }
    return true;
}

// Only the state SERVICE_RUNNING counts, so a service still starting or stopping gives false, as
// does any failure to open or query it.
bool ProtectionProvider::isODSServiceRunning() {
    // The on-demand scan server lives in the protection service here.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, GENERIC_READ);
    if (!scm) {
        HALVO_LOG(kError, u"Failed to open Service Control Manager for Query - %lx", GetLastError());
        return false;
    }
    bool running = false;
    SC_HANDLE service = OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_STATUS);
    if (!service) {
        HALVO_LOG(kError, u"Failed to open QvODS Service for Query - %lx", GetLastError());
    } else {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) running = status.dwCurrentState == SERVICE_RUNNING;
        else HALVO_LOG(kError, u"Failed to Query QvODS Service - %lx", GetLastError());
        CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
    return running;
}

// Checks the service first, which spares the COM creation when it is down. Each failed step gives
// false, the same answer as when no such scan runs.
bool ProtectionProvider::isODSSystemScanRunning() {
    if (!isODSServiceRunning()) {
        HALVO_LOG(kInformation, u"ODS Service is not running");
        return false;
    }
    auto ods = create<IQvObODS>(CLSID_CoQvObODS);
    if (!ods.object) {
        HALVO_LOG(kError, u"Call failed: QvCreateInstance2( CLSID_CoQvObODS, ... )");
        return false;
    }
    // Must come before the call below, as the blanket governs later calls on this proxy. The
    // impersonation level lets the server act as the caller when it looks for the session.
    if (CoSetProxyBlanket(ods.object.get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, nullptr,
                          RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE) < 0) {
        HALVO_LOG(kError, u"Call failed: CoSetProxyBlanket()");
        return false;
    }
    VARIANT session, created, type;
    // The variants are cleared below even when the call fails, so they need a valid empty state
    // first.
    VariantInit(&session);
    VariantInit(&created);
    VariantInit(&type);
    LONG result = -1;
    // Flags 3: the caller's existing session only.
    const HRESULT hr = ods.object->GetScanSession(3, 4, &session, &created, &type, &result);
    // Here the result word must be exactly 0, which is stricter than succeeded(). The type is
    // tested before lVal is read, because that member is meaningful only for VT_I4.
    const bool system = hr >= 0 && result == 0 && type.vt == VT_I4 &&
                        (type.lVal == 4 || type.lVal == 16 || type.lVal == 32);
    VariantClear(&session);
    VariantClear(&created);
    VariantClear(&type);
    return system;
}

// True means the state could be read, not that scanning is on; `enabled` is false on every
// failure.
bool ProtectionProvider::isOASAppEnabled(bool& enabled) {
    enabled = false;
    auto state = create_status_object();
    if (!state.object) {
        const HRESULT hr = hresult_of(state.error);
        // An unregistered class is what a stopped service looks like from here, so it is logged as
        // information and not as an error.
        if (hr == REGDB_E_CLASSNOTREG)
            HALVO_LOG(kInformation, u"Failed to create instance for VyrObAnnState. Service is probably NOT running");
        else
            HALVO_LOG(kError, u"Failed to create instance for VyrObAnnState: hr=0x%lx", static_cast<ULONG>(hr));
        return false;
    }
    ULONG value = 0;
    LONG result = 0;
    const HRESULT hr = state.object->GetState(&value, &result);
    // A result word of 0x20000 still passes, since its low 17 bits are clear, while 0x1 fails even
    // with a good HRESULT.
    if (!succeeded(hr, result)) {
        HALVO_LOG(kError, u"Failed GetState; hr=%lx, lRetVal=%lx", static_cast<ULONG>(hr), static_cast<ULONG>(result));
        return false;
    }
    enabled = (value & 1u) != 0;
    if (!enabled) HALVO_LOG(kInformation, u"OAS Disabled: %lx", value);
    return true;
}

// Explains a disabled state as well as finding it. If the first query fails, `starting` and
// `attention` aren't written, so callers should initialise them; if the second fails, both are
// false.
bool ProtectionProvider::isRealTimeScanningEnabled(bool& enabled, bool& starting, bool& attention) {
    enabled = false;
    if (!isOASAppEnabled(enabled)) {
        HALVO_LOG(kInformation, u"Failed isOASAppEnabled. Service is probably NOT running.");
        return false;
    }
    HALVO_LOG(kNormal, u"isOASAppEnabled: %d", enabled ? 1 : 0);
    starting = attention = false;
    if (enabled) return true;
    // Being disabled costs a second status object, as isOASAppEnabled() has already released its
    // own.
    auto state = create_status_object();
    if (!state.object) {
        HALVO_LOG(kError, u"Failed to create announcer object, hr=x%lx", static_cast<ULONG>(hresult_of(state.error)));
        return false;
    }
    ULONG extended = 0;
    LONG result = 0;
    const HRESULT hr = state.object->GetExtendedState(&extended, &result);
    if (!succeeded(hr, result)) {
        HALVO_LOG(kError, u"IQvObAnn::GetExtendedState failed, hr=x%lx, lResult=%ld", static_cast<ULONG>(hr), result);
        return false;
    }
    HALVO_LOG(kNormal, u"OAS dump: %s", extended_oas_state_text(extended));
    // The first matching bit decides, so the order is a ranking: 0xC asks for attention though 0x8
    // alone would mean starting, and 0x12 reports the user's choice before the pending reload. The
    // 0x200 and 0x10 cases leave both flags false.
    if (extended & 0x4u) {
        attention = true;
        HALVO_LOG(kNormal, u"Reboot required, status=>RED");
    } else if (extended & 0x8u) {
        starting = true;
        HALVO_LOG(kNormal, u"Async start in progress, status=>GRAY");
    } else if (extended & 0x200u) {
        HALVO_LOG(kNormal, u"OAS init period expired, status=>RED");
    } else if (extended & 0x10u) {
        HALVO_LOG(kNormal, u"OAS is disabled by the user, status=>RED");
    } else if (extended & 0x2u) {
        starting = true;
        HALVO_LOG(kNormal, u"DAT reload pending, status=>GRAY");
    } else if ((extended & 0x1C0u) == 0) {
        // Reached only when none of the bits above is set: 0x0 counts as starting, while 0x40
        // leaves both flags false.
        starting = true;
        HALVO_LOG(kNormal, u"No callbacks received by the announcer yet, status=>GRAY");
    }
    return true;
}

bool ProtectionProvider::enableOASApp(bool enable) {
    auto admin = create<IVyrObAnnAdmin>(CLSID_VyrObAnnAdmin);
    if (!admin.object) {
        HALVO_LOG(kError, u"Failed QvCreateInstance2( CLSID_VyrObAnnAdmin, ... )");
        return false;
    }
    LONG result = 0;
    // The service's call is the inverse of the parameter: enabling passes 0 and disabling passes
    // 1.
    const HRESULT hr = admin.object->Suspend(enable ? 0 : 1, &result);
    if (!succeeded(hr, result)) {
        HALVO_LOG(kError, u"Failed Enable(%d), hr=0x%lx, err=0x%lx", enable ? 1 : 0, static_cast<ULONG>(hr),
                  static_cast<ULONG>(result));
        return false;
    }
    return true;
}

// Reads the state first and sends nothing when it already matches. An unreadable state is a
// failure, so no change is attempted blindly. Success means the service accepted the request; the
// state isn't read again.
bool ProtectionProvider::enableRealTimeScanning(bool enable) {
    bool enabled = false, starting = false, attention = false;
    if (!isRealTimeScanningEnabled(enabled, starting, attention)) return false;
    if (enabled == enable) return true;
    if (!enableOASApp(enable)) {
        HALVO_LOG(kError, u"Failed enableOASApp");
        return false;
    }
    return true;
}

bool ProtectionProvider::email_scan_enable(bool enable) {
    auto admin = create<IVyrObAnnAdmin>(CLSID_VyrObAnnAdmin);
    if (!admin.object) {
        HALVO_LOG(kError, u"Failed on calling QvCreateInstance2 with IID_IVyrObAnnAdmin, hr = %lx",
                  static_cast<ULONG>(hresult_of(admin.error)));
        return false;
    }
    LONG result = 0;
    // VARIANT_TRUE is -1, not 1, so the bool is converted explicitly.
    const HRESULT hr = admin.object->email_scan_enable(enable ? VARIANT_TRUE : VARIANT_FALSE, &result);
    if (!succeeded(hr, result)) {
        HALVO_LOG(kError, u"Failed email_scan_enable(%d), hr=0x%lx, err=0x%lx", enable ? 1 : 0,
                  static_cast<ULONG>(hr), static_cast<ULONG>(result));
        return false;
    }
    return true;
}

bool ProtectionProvider::is_email_scan_enabled(bool& enabled) {
    enabled = false;
    auto state = create_status_object();
    if (!state.object) {
        HALVO_LOG(kError, u"Failed on calling QvCreateInstance2 with IID_IVyrObAnnState, hr = %lx",
                  static_cast<ULONG>(hresult_of(state.error)));
        return false;
    }
    VARIANT_BOOL value = VARIANT_FALSE;
    LONG result = 0;
    const HRESULT hr = state.object->is_email_scan_enabled(&value, &result);
    if (!succeeded(hr, result)) {
        HALVO_LOG(kError, u"Failed GetState; hr=%lx, lRetVal=%lx", static_cast<ULONG>(hr), static_cast<ULONG>(result));
        return false;
    }
    // Any non-zero value counts as on, not just VARIANT_TRUE.
    enabled = value != 0;
    HALVO_LOG(kNormal, u"is_email_scan_state succeeded, state = '%s'", enabled ? u"on" : u"off");
    return true;
}

}  // namespace Orvik
