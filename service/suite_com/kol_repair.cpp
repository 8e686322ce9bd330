#include "service/suite_com/kol_repair.h"

#include <time.h>

#include "host/text/utf.h"
#include "platform/core/registry_key.h"
#include "platform/messaging/json_formatter.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"

namespace halvo {
namespace kol_repair_cpp {

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t read_throttle_ns() {
    return static_cast<std::int64_t>(get_setting_value(int_setting{u"repair_throttle_timeout_ms", 120000})) * 1000000;
}

std::u16string product_build() {
    Keelbase::CRegKey key;
    std::u16string build;
    if (key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute", KEY_QUERY_VALUE) ==
        ERROR_SUCCESS)
        key.QueryStringValue(u"build", build);
    return build;
}

std::error_code hresult_error(HRESULT hr) { return make_windows_error_code(static_cast<DWORD>(hr)); }

}  // namespace kol_repair_cpp

using namespace kol_repair_cpp;

const char16_t* component_status_name(std::int32_t status) {
    switch (status) {
        case kComponentRunning: return u"RUNNING";
        case kComponentErrorOccurred: return u"ERROR_OCCURRED";
        case kComponentStopped: return u"STOPPED";
    }
    KOL_LOG(4, u"Unknown status type.");
    return u"{unknown}";
}

// ---- the table ----

ComponentStatusTable& ComponentStatusTable::instance() {
    static auto* table = new ComponentStatusTable;  // reports may come from exit handlers
    return *table;
}

ComponentStatusTable::ComponentStatusTable() : throttle_ns_(read_throttle_ns()) {}

void ComponentStatusTable::reset_for_tests(clock_fn clock, notice_fn notice) {
    {
        std::lock_guard lock(mutex_);
        statuses_.clear();
    }
    std::lock_guard lock(notice_mutex_);
    clock_ = std::move(clock);
    notice_ = std::move(notice);
    last_notice_ns_ = 0;
    throttle_ns_ = read_throttle_ns();
}

void ComponentStatusTable::set(const std::u16string& name, std::int32_t status, std::error_code error) {
    {
        std::lock_guard lock(mutex_);
        statuses_[name] = status;
    }
    if (status != kComponentErrorOccurred) return;
    notice_fn notice;
    {
        // The throttle check and taking the time are one step; the notice goes outside.
        std::lock_guard lock(notice_mutex_);
        const std::int64_t now = clock_ ? clock_() : monotonic_ns();
        if (now - last_notice_ns_ < throttle_ns_) {
            KOL_LOG(3, u"Not sending repair notification for '%s' -- last message was sent too recently.", name);
            return;
        }
        last_notice_ns_ = now;
        notice = notice_;
    }
    if (notice)
        notice(name, error);
    else
        notify_sustainability(name, error);
}

bool ComponentStatusTable::get(const std::u16string& name, std::int32_t& status) {
    std::lock_guard lock(mutex_);
    auto it = statuses_.find(name);
    if (it == statuses_.end()) return false;
    status = it->second;
    return true;
}

void notify_component_status(const std::u16string& name, std::int32_t status, const std::error_code* error) {
    KOL_LOG(1, u"Notifying YssKolRepair about component '%s' set to '%s'", name, component_status_name(status));
    auto& table = ComponentStatusTable::instance();
    if (status == kComponentRunning || status == kComponentStopped) {
        std::int32_t current = 0;
        if (table.get(name, current) && current == kComponentErrorOccurred) return;
        table.set(name, status, {});
        return;
    }
    if (status != kComponentErrorOccurred) {
        KOL_LOG(4, u"Unknown status type.");
        return;
    }
    if (get_setting_value(bool_setting{u"av_engine_require_dat_update", false})) {
        KOL_LOG(3, u"av_engine_require_dat_update is set -- suppressing repair for '%s'", name);
        return;
    }
    const std::error_code e = error ? *error : std::error_code();
    TelemetryHelper::send_kol_state_error_named(name.c_str(), telemetry_reason::rts_repair,
                                                static_cast<std::uint32_t>(e.value()));
    if (auto* telemetry = TelemetryHelper::get_telemetry()) telemetry->flush_cache();
    table.set(name, kComponentErrorOccurred, e);
}

std::u16string sustainability_payload(const std::u16string& name, std::error_code error) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "[0x%.08x] ", static_cast<unsigned>(error.value()));
    Orvik::JSONFormatter inner;
    inner.setString(u"error_code", u"[" + product_build() + u"] " + name);
    inner.setString(u"sub_error_code", host::text::to_utf16(std::string(hex) + error.message()));
    Orvik::JSONFormatter outer;
    outer.setString(u"Problem", u"kol_rts_bad_status");
    outer.setString(u"MetafileParams", inner.toString());
    return outer.toString();
}

void notify_sustainability(const std::u16string& name, std::error_code error) {
    KOL_LOG(3, u"Engine '%s' is failing with error 0x%x: %hs. Notifying sustainability", name,
            static_cast<unsigned>(error.value()), error.message());
    auto publisher = get_typed_component<IMessageBusPublisher>(kPublisherComponent);
    if (!publisher) {
        KOL_LOG(4, u"Can't init message bus publisher. Is the component running in vyravsvc?");
        return;
    }
    if (!publisher->Publish(u"Sustainability", sustainability_payload(name, error)))
        KOL_LOG(4, u"Couldn't publish sustainability message");
}

// ---- the object ----

HRESULT CQvKolRepair::GetStatus(LPCOLESTR componentName, ULONG* pdwState) {
    if (!pdwState) return E_POINTER;
    const std::u16string name = componentName ? componentName : u"";
    std::int32_t status = kComponentStopped;
    ComponentStatusTable::instance().get(name, status);
    *pdwState = static_cast<ULONG>(status);
    KOL_LOG(3, u"YSS KOL Repair retrieved status for '%s' as %ld", name, static_cast<long>(status));
    return S_OK;
}

HRESULT CQvKolRepair::SetStatus(LPCOLESTR componentName, ULONG state) {
    if (!suite::caller_is_admin()) return E_ACCESSDENIED;
    const std::u16string name = componentName ? componentName : u"";
    ComponentStatusTable::instance().set(name, static_cast<std::int32_t>(state), {});
    KOL_LOG(3, u"YSS KOL Repair updated status for '%s' to %ld", name, static_cast<long>(static_cast<std::int32_t>(state)));
    return S_OK;
}

// ---- the server ----

namespace kol_repair_cpp {
constexpr std::int32_t kNoEffect = 0x1000;
const shared::registry_table_row kTable[] = {
    {HKEY_CLASSES_ROOT, "CLSID\\{405ddd4a-082d-4c5c-9c64-34e073489cdd}", nullptr, "Tarvex KOL Repair Class", 4},
    {HKEY_CLASSES_ROOT, "CLSID\\{405ddd4a-082d-4c5c-9c64-34e073489cdd}", "AppID",
     "{6be14203-35ad-4380-a10e-e7cb19471e44}", kNoEffect},
    {nullptr, "LocalServer32", nullptr, shared::regtable_module_path, kNoEffect | 2},
    {nullptr, "QvLocalServer32", nullptr, shared::regtable_module_path, kNoEffect},
    {HKEY_CLASSES_ROOT, "AppID\\{6be14203-35ad-4380-a10e-e7cb19471e44}", nullptr, "Tarvex KOL Repair Class", 4},
    {HKEY_CLASSES_ROOT, "AppID\\{6be14203-35ad-4380-a10e-e7cb19471e44}", "RunAs", "NT Authority\\System", kNoEffect},
    {nullptr, nullptr, nullptr, nullptr, shared::regtable_end},
};
}  // namespace kol_repair_cpp

const shared::registry_table_row* repair_registry_table() { return kTable; }

YssKolRepair::YssKolRepair() = default;
YssKolRepair::~YssKolRepair() { Shutdown(); }

std::error_code YssKolRepair::start() {
    KOL_LOG(3, u"+YssKolRepair::start");
    std::error_code result;
    object_ = new (std::nothrow) CQvKolRepair;
    if (!object_) {
        result = KOL_REPORT(std::error_code(12, std::generic_category()), u"CoQvObRepair::CreateObject failed");
    } else {
        object_->AddRef();
        auto* factory = new (std::nothrow) suite::shared_object_factory(object_, u"m_pCachedObject->QueryInterface(riid, ppv)");
        if (!factory) {
            result = KOL_REPORT(std::error_code(12, std::generic_category()),
                                u"CoQvKolRepairClassFactory::create_object failed");
        } else {
            factory->AddRef();
            factory_ = factory;
            // Everyone may read a status; SetStatus asks who called.
            host::com::set_class_caller_rule(CLSID_CoQvKolRepair, host::com::CallerRule::any_user());
            HRESULT hr = CoRegisterClassObject(CLSID_CoQvKolRepair, static_cast<IQvClassFactory*>(factory),
                                               CLSCTX_LOCAL_SERVER, REGCLS_SUSPENDED | REGCLS_MULTIPLEUSE, &cookie_);
            if (FAILED(hr))
                result = KOL_REPORT(hresult_error(hr),
                                    u"::CoRegisterClassObject( CLSID_CoQvKolRepair , head , CLSCTX_LOCAL_SERVER , "
                                    u"REGCLS_SUSPENDED | REGCLS_MULTIPLEUSE , &m_register_cookie)");
            else
                registered_ = true;
        }
    }
    KOL_LOG(3, u"-YssKolRepair::start");
    return result;
}

std::error_code YssKolRepair::register_server() {
    KOL_LOG(3, u"+YssKolRepair::register_server");
    std::error_code result;
    if (HRESULT hr = reg_table_.RegistryTableUpdateRegistry(nullptr, kTable, false, true, nullptr, nullptr); FAILED(hr)) {
        result = KOL_REPORT(hresult_error(hr), u"RegistryTableUpdateRegistry failed for YssKolRepair");
    } else if (HRESULT hr2 = suite::register_program_type_library(3, true); FAILED(hr2)) {
        result = hresult_error(hr2);
    } else if (LSTATUS rc = suite::set_authentication_level(u"AppId\\{6be14203-35ad-4380-a10e-e7cb19471e44}");
               rc != ERROR_SUCCESS) {
        // Opening and setting fail alike here: one text for both.
        result = KOL_REPORT(make_windows_error_code(rc), u"Failed to set the 'AuthenticationLevel' for YssKolRepair");
    }
    KOL_LOG(3, u"-YssKolRepair::register_server");
    return result;
}

std::error_code YssKolRepair::unregister_server() {
    KOL_LOG(3, u"+YssKolRepair::unregister_server");
    std::error_code result;
    if (HRESULT hr = reg_table_.RegistryTableUpdateRegistry(nullptr, kTable, false, false, nullptr, nullptr); FAILED(hr))
        result = KOL_REPORT(hresult_error(hr), u"RegistryTableUpdateRegistry failed for YssKolRepair");
    else if (HRESULT hr2 = suite::register_program_type_library(3, false); FAILED(hr2))
        result = hresult_error(hr2);
    KOL_LOG(3, u"-YssKolRepair::unregister_server");
    return result;
}

void YssKolRepair::Shutdown() {
    if (registered_) {
        if (FAILED(CoRevokeClassObject(cookie_))) KOL_REPORT(hresult_error(E_FAIL), u"::CoRevokeClassObject(m_register_cookie)");
        registered_ = false;
    }
    if (factory_) std::exchange(factory_, nullptr)->Release();
    if (object_) std::exchange(object_, nullptr)->Release();
}

}  // namespace halvo
