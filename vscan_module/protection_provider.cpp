#include "vscan_module/protection_provider.h"

#include "host/text/case.h"
#include "platform/core/logging.h"
#include "service/ods_com/protected_values.h"
#include "service/ComponentManager/com_utils.h"
#include "service/suite_com/suite_interfaces.h"
#include "vscan_module/records.h"

namespace Orvik {

namespace {

constexpr ETWLogging::LogLevel kNormal = ETWLogging::LevelNormal;
constexpr ETWLogging::LogLevel kInformation = ETWLogging::LevelInformation;
constexpr ETWLogging::LogLevel kError = ETWLogging::LevelError;

// Always verified, any class context.
template <class Itf>
halvo::com_utils::creation_result<Itf> create(REFCLSID clsid) {
    return halvo::com_utils::make_co_instance<Itf>(clsid, CLSCTX_ALL, true);
}

HRESULT hresult_of(const std::error_code& e) { return static_cast<HRESULT>(e.value()); }

}  // namespace

CQvTask::CQvTask(const std::u16string& name) : name_(host::text::to_lower(name.substr(0, 127))) {
    enabled_key_ = u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\" + name_;
    disabled_key_ = u"SOFTWARE\\Tarvex\\Platform\\SchedulerDisabled\\" + name_;
}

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

bool CQvTask::text(const char16_t* value, std::optional<std::u16string>& out) const {
    const std::u16string& key = disabled_ ? disabled_key_ : enabled_key_;
    constexpr DWORD kBytes = 2080;
    char16_t buffer[kBytes / 2] = {};
    DWORD type = 0, size = kBytes;
    if (halvo::detail::read_protected_registry_value(key.c_str(), value, &type, buffer, &size,
                                                     halvo::detail::kProtectedValue) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    const std::u16string_view read(buffer, std::min<std::size_t>(size / 2, kBytes / 2));
    const std::u16string_view text = read.substr(0, read.find(u'\0'));
    if (text.size() >= 1040) return false;
    out = std::u16string(text);
    return true;
}

bool CQvTask::Load() {
    HKEY key = nullptr;
    disabled_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, enabled_key_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    if (!number(u"TaskType", TaskType) || TaskType == 0) return false;
    number(u"TaskTrigType", TaskTrigType);
    if (!text(u"TaskTrigger", TaskTrigger) || TaskTrigger->empty()) return false;
    text(u"User", User);
    text(u"Domain", Domain);
    if (TaskTrigType == 0) text(u"TaskParams", TaskParams);
    if (text(u"TaskEventName", TaskEventName) && TaskEventName->empty()) TaskEventName.reset();
    const bool timed = TaskType != 1 && TaskType != 2;
    if (!number(u"NextRun", NextRun) && timed) return false;
    if (!number(u"DefaultFreq", DefaultFreq) && timed) return false;
    if (TaskType == 3 || TaskType == 5 || TaskType == 6) {
        for (auto [name, field] : {std::pair{u"TaskBatteryWise", &TaskBatteryWise},
                                   {u"TaskMeteredAccessWise", &TaskMeteredAccessWise},
                                   {u"DayOfWeekMask", &DayOfWeekMask}, {u"Interval", &Interval},
                                   {u"RunInUserContext", &RunInUserContext}, {u"Hour", &Hour}, {u"Minute", &Minute},
                                   {u"RepeatTask", &RepeatTask}, {u"RunWhenIdle", &RunWhenIdle}})
            number(name, *field);
        std::uint32_t priority = 0;
        if (number(u"Priority", priority)) Priority = static_cast<std::int32_t>(priority);
        text(u"PresetCategory", PresetCategory);
        number(u"PresetId", PresetId);
    }
    return true;
}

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

bool ProtectionProvider::isOASAppEnabled(bool& enabled) {
    enabled = false;
    auto state = create<IVyrObAnnState>(CLSID_VyrObAnnState);
    if (!state.object) {
        const HRESULT hr = hresult_of(state.error);
        if (hr == REGDB_E_CLASSNOTREG)
            HALVO_LOG(kInformation, u"Failed to create instance for VyrObAnnState. Service is probably NOT running");
        else
            HALVO_LOG(kError, u"Failed to create instance for VyrObAnnState: hr=0x%lx", static_cast<ULONG>(hr));
        return false;
    }
    ULONG value = 0;
    LONG result = 0;
    const HRESULT hr = state.object->GetState(&value, &result);
    if (!succeeded(hr, result)) {
        HALVO_LOG(kError, u"Failed GetState; hr=%lx, lRetVal=%lx", static_cast<ULONG>(hr), static_cast<ULONG>(result));
        return false;
    }
    enabled = (value & 1u) != 0;
    if (!enabled) HALVO_LOG(kInformation, u"OAS Disabled: %lx", value);
    return true;
}

bool ProtectionProvider::isRealTimeScanningEnabled(bool& enabled, bool& starting, bool& attention) {
    enabled = false;
    if (!isOASAppEnabled(enabled)) {
        HALVO_LOG(kInformation, u"Failed isOASAppEnabled. Service is probably NOT running.");
        return false;
    }
    HALVO_LOG(kNormal, u"isOASAppEnabled: %d", enabled ? 1 : 0);
    starting = attention = false;
    if (enabled) return true;
    auto state = create<IVyrObAnnState>(CLSID_VyrObAnnState);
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
    const HRESULT hr = admin.object->Suspend(enable ? 0 : 1, &result);
    if (!succeeded(hr, result)) {
        HALVO_LOG(kError, u"Failed Enable(%d), hr=0x%lx, err=0x%lx", enable ? 1 : 0, static_cast<ULONG>(hr),
                  static_cast<ULONG>(result));
        return false;
    }
    return true;
}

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
    auto state = create<IVyrObAnnState>(CLSID_VyrObAnnState);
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
    enabled = value != 0;
    HALVO_LOG(kNormal, u"is_email_scan_state succeeded, state = '%s'", enabled ? u"on" : u"off");
    return true;
}

}  // namespace Orvik
