/*
 * Serves the component status table to COM clients and manages the server's registration. start()
 * builds one shared object and a class object around it and registers that suspended; Shutdown()
 * takes the same things down in reverse. The register and unregister calls work on the registry
 * and the type library and do not need a started server. Client calls end in
 * ComponentStatusTable::instance(), so the object itself holds no status.
 */
#include "service/suite_com/kol_repair.h"

#include "platform/core/registry_key.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo {
namespace kol_repair_cpp {

// The HRESULT's bits are kept as they are, so E_FAIL is carried as 0x80004005.
std::error_code hresult_error(HRESULT hr) { return make_windows_error_code(static_cast<DWORD>(hr)); }

}  // namespace kol_repair_cpp

using namespace kol_repair_cpp;

// ---- the object ----

HRESULT CQvKolRepair::GetStatus(LPCOLESTR componentName, ULONG* pdwState) {
    if (!pdwState) return E_POINTER;
    // A null name is turned into an empty one, since a string must not be built from a null
    // pointer.
    const std::u16string name = componentName ? componentName : u"";
    // The answer for a name nobody has reported: get() leaves this preset alone, and the client
    // receives -1 as 0xFFFFFFFF.
    std::int32_t status = kComponentStopped;
    ComponentStatusTable::instance().get(name, status);
    *pdwState = static_cast<ULONG>(status);
    KOL_LOG(3, u"YSS KOL Repair retrieved status for '%s' as %ld", name, static_cast<long>(status));
    return S_OK;
}

HRESULT CQvKolRepair::SetStatus(LPCOLESTR componentName, ULONG state) {
    // Checked before anything is read or changed, so a refused call leaves the table as it was.
    if (!suite::caller_is_admin()) return E_ACCESSDENIED;
    const std::u16string name = componentName ? componentName : u"";
    // Goes straight to the table and so past the rules of notify_status: RUNNING set here does
    // replace a stored error. ERROR_OCCURRED set here can send the notice, with error value 0, if
    // the throttle allows. The cast turns 0xFFFFFFFF back into -1, STOPPED.
    ComponentStatusTable::instance().set(name, static_cast<std::int32_t>(state), {});
    KOL_LOG(3, u"YSS KOL Repair updated status for '%s' to %ld", name, static_cast<long>(static_cast<std::int32_t>(state)));
    return S_OK;
}

// ---- the server ----

namespace kol_repair_cpp {
constexpr std::int32_t kNoEffect = 0x1000;
// The application id stands in the class's "AppID" value, in the AppID key and again in the path
// used by register_server; the three have to stay the same. The row flagged regtable_end closes
// the table.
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
// Works whether or not start() ran or succeeded, because Shutdown() checks each member before
// undoing it.
YssKolRepair::~YssKolRepair() { Shutdown(); }

// On failure, whatever was already created stays in the members for Shutdown() to release. Call it
// once per Shutdown(): a second start would overwrite the pointers and the cookie of the first.
std::error_code YssKolRepair::start() {
    KOL_LOG(3, u"+YssKolRepair::start");
    std::error_code result;
    object_ = new (std::nothrow) CQvKolRepair;
    if (!object_) {
        result = KOL_REPORT(std::error_code(12, std::generic_category()), u"CoQvObRepair::CreateObject failed");
    } else {
        // This reference belongs to object_; the factory takes its own in its constructor, and
        // each is released separately.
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
            // The caller rule is set first, so it is in place when the class becomes known.
            // REGCLS_SUSPENDED holds activation back until the process resumes its class objects,
            // and REGCLS_MULTIPLEUSE lets this one registration serve many clients.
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
    // The steps run in this order and stop at the first failure. The table has to come first,
    // because set_authentication_level only opens the AppID key and does not create it.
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
    // A failure here leaves the type library registered, since the second step is then skipped.
    if (HRESULT hr = reg_table_.RegistryTableUpdateRegistry(nullptr, kTable, false, false, nullptr, nullptr); FAILED(hr))
        result = KOL_REPORT(hresult_error(hr), u"RegistryTableUpdateRegistry failed for YssKolRepair");
    else if (HRESULT hr2 = suite::register_program_type_library(3, false); FAILED(hr2))
        result = hresult_error(hr2);
    KOL_LOG(3, u"-YssKolRepair::unregister_server");
    return result;
}

void YssKolRepair::Shutdown() {
    // Revoked before the releases, so that COM stops handing out the factory before this server
    // lets go of it.
    if (registered_) {
        if (FAILED(CoRevokeClassObject(cookie_))) KOL_REPORT(hresult_error(E_FAIL), u"::CoRevokeClassObject(m_register_cookie)");
        // Cleared even when the revoke failed; it is reported once and not tried again.
        registered_ = false;
    }
    // The exchange empties the member before the release, which makes a second Shutdown(), such as
    // the destructor's, do nothing.
    if (factory_) std::exchange(factory_, nullptr)->Release();
    if (object_) std::exchange(object_, nullptr)->Release();
}

}  // namespace halvo
