/*
 * Reads and replaces a list of paths kept as a text array in one configuration value. RtsExclusion
 * opens the section anew for each call, and SettingManagerFactory picks the route from the user
 * type found at its construction: in process, or through a setting manager made by the surrogate.
 * OrqSettingObject hides that route, so the code that reads and writes the array is the same for
 * both. Open has to succeed before a value is read or set, and a new list counts as stored only
 * once Apply has succeeded.
 */
#include "vscan_module/exclusion_store.h"

#include <unistd.h>

#include "service/ComponentManager/com_utils.h"
#include "vscan_module/log_levels.h"
#include "vscan_module/update_helper.h"

namespace Orvik {

namespace {

constexpr const char16_t* kSection = u"Orq\\OAS";
constexpr const char16_t* kExclusionFile = u"Exclusion_file";

}  // namespace

// If the user type cannot be determined both flags stay false, and RtsExclusion::open then refuses
// access.
SettingManagerFactory::SettingManagerFactory() {
    const auto type = halvo::get_user_type();
    elevated_ = type.ok() && type.value == halvo::user_type::administrator;
    limited_ = type.ok() && type.value == halvo::user_type::filtered_administrator;
}

// Without a manager an empty sid counts as none; with one, only a null sid does, and an empty text
// is passed on.
HRESULT OrqSettingObject::Open(const char16_t* key, const char16_t* sid, LONG flags) {
    if (!manager_) {
        const HRESULT hr = in_process_.Open(key, sid && *sid ? sid : nullptr);
        in_process_open_ = hr >= 0;
        return hr;
    }
    // Dropped first so that a failed reopening does not leave GetValue and SetValue working on the
    // previous section.
    section_.reset();
    return manager_->OpenSection(host::com::Bstr(key).get(), sid ? host::com::Bstr(sid).get() : nullptr, flags,
                                 section_.put());
}

// A section from the manager takes precedence; with neither route open the answer is E_FAIL.
HRESULT OrqSettingObject::GetValue(const char16_t* name, VARIANT* value) {
    if (section_) return section_->GetValue(host::com::Bstr(name).get(), value);
    return in_process_open_ ? in_process_.GetValue(name, value) : E_FAIL;
}

HRESULT OrqSettingObject::SetValue(const char16_t* name, const VARIANT& value) {
    if (section_) return section_->SetValue(host::com::Bstr(name).get(), value);
    return in_process_open_ ? in_process_.SetValue(name, value) : E_FAIL;
}

HRESULT OrqSettingObject::Apply() {
    if (in_process_open_) return in_process_.Save();
    return section_ ? section_->Apply() : E_FAIL;
}

IQvSettingManager* SettingManagerFactory::getOrqCfgSettingMgr() {
    if (manager_) return manager_.get();
    if (elevated_ || !limited_) return nullptr;
    // The surrogate is kept even if the manager cannot be made from it, so the next call repeats
    // only CreateObject.
    if (!surrogate_) surrogate_ = loadSurrogateObject();
    if (surrogate_) {
        const HRESULT hr = surrogate_->CreateObject(CLSID_QvOrqCfgSettingManager, IQvSettingManager::iid,
                                                   manager_.put_void());
        if (hr < 0) {
            HALVO_LOG(kError, u"Call failed: IQvSurrogate::CreateObject(IQvSettingManager)");
            // Emptied so that the test at the top does not take a failed result for a usable
            // manager.
            manager_.reset();
        }
    }
    return manager_.get();
}

// Works in three steps: a helper from the local server, a class factory for this process's id,
// then the surrogate from that factory. In the first two, anything but S_OK or an empty pointer
// ends the attempt.
host::com::ComPtr<IQvSurrogate> SettingManagerFactory::loadSurrogateObject() {
    host::com::ComPtr<IQvSurrogateHelper> helper;
    HRESULT hr = halvo::com_utils::detail::create(CLSID_QvSurrogateHost, CLSCTX_LOCAL_SERVER, IID_IQvSurrogateHelper,
                                                  helper.put_void(), true);
    if (hr != S_OK || !helper) {
        HALVO_LOG(kError, u"Call failed: QvCreateInstance2(IID_IQvSurrogateHelper), hr: 0x%lx", static_cast<ULONG>(hr));
        return nullptr;
    }
    host::com::ComPtr<IQvClassFactory> factory;
    hr = helper->CreateObject(static_cast<DWORD>(::getpid()), factory.put());
    if (hr != S_OK || !factory) {
        HALVO_LOG(kError, u"Call failed: IQvClassFactory::CreateObject(IID_IQvSurrogate), hr: 0x%lx",
                  static_cast<ULONG>(hr));
        return nullptr;
    }
    host::com::ComPtr<IQvSurrogate> surrogate;
    factory->CreateInstance(IQvSurrogate::iid, surrogate.put_void());
    return surrogate;
}

std::unique_ptr<OrqSettingObject> RtsExclusion::open() {
    // An elevated administrator (the module host as root) opens the section in process; a
    // non-elevated one goes through the platform's surrogate host; others may not.
    auto section = std::make_unique<OrqSettingObject>();
    if (!factory_.elevatedAdministrator()) {
        IQvSettingManager* manager = factory_.getOrqCfgSettingMgr();
        if (!manager) {
            HALVO_LOG(kError, u"Failed to get OrqCfgSettingMgr");
            return nullptr;
        }
        section = std::make_unique<OrqSettingObject>(manager);
    }
    if (HRESULT hr = section->Open(kSection, nullptr, 0); hr < 0) {
        HALVO_LOG(kError, u"Call failed: OrqSettingObject::Open(KEY_ORQ_OAS), hr: 0x%lx", static_cast<ULONG>(hr));
        return nullptr;
    }
    return section;
}

// A missing value, or one that is not an array of texts, still gives true with nothing appended;
// false means only that the section did not open.
bool RtsExclusion::getExclusionPaths(std::vector<std::u16string>& paths) {
    auto section = open();
    if (!section) return false;
    VARIANT value;
    VariantInit(&value);
    if (section->GetValue(kExclusionFile, &value) >= 0 && value.vt == (VT_ARRAY | VT_BSTR) && value.parray) {
        // These starting bounds make the loop run zero times if the real ones cannot be read.
        LONG low = 0, high = -1;
        SafeArrayGetLBound(value.parray, 1, &low);
        SafeArrayGetUBound(value.parray, 1, &high);
        for (LONG i = low; i <= high; ++i) {
            BSTR element = nullptr;
            if (SafeArrayGetElement(value.parray, &i, &element) < 0 || !element) continue;
            // The element is a copy that belongs to the caller, so it is freed once its text has
            // been taken over by length.
            std::u16string path(element, SysStringLen(element));
            SysFreeString(element);
            // For example, "3|3|/opt/a" becomes "/opt/a"; setExclusionPaths writes texts as given
            // and does not put the prefix back.
            if (path.starts_with(u"3|3|")) path.erase(0, 4);
            paths.push_back(std::move(path));
        }
    }
    VariantClear(&value);
    return true;
}

bool RtsExclusion::setExclusionPaths(const std::vector<std::u16string>& paths) {
    auto section = open();
    if (!section) return false;
    // Holds pointers into the caller's vector instead of copies, so paths must stay unchanged
    // until the array is filled.
    std::vector<const std::u16string*> kept;
    for (const auto& p : paths)
        if (!p.empty()) kept.push_back(&p);
    static const std::u16string empty;
    if (kept.empty()) kept.push_back(&empty);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(kept.size()));
    if (!array) return false;
    for (LONG i = 0; i < static_cast<LONG>(kept.size()); ++i) {
        BSTR element = SysAllocStringLen(kept[i]->data(), static_cast<UINT>(kept[i]->size()));
        SafeArrayPutElement(array, &i, element);
        // SafeArrayPutElement stores its own copy of the text, so the local one has to be freed on
        // each turn.
        SysFreeString(element);
    }
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_BSTR;
    // The variant now owns the array, and the VariantClear after SetValue destroys it with its
    // texts whether or not the call succeeded.
    value.parray = array;
    const HRESULT set = section->SetValue(kExclusionFile, value);
    VariantClear(&value);
    if (set < 0) {
        HALVO_LOG(kError, u"Call failed: OrqSettingObject::SetValue(ATTR_EXCLUSIONFILE), hr: 0x%lx",
                  static_cast<ULONG>(set));
        return false;
    }
    if (HRESULT hr = section->Apply(); hr < 0) {
        HALVO_LOG(kError, u"Call failed: OrqSettingObject::Apply(), hr: 0x%lx", static_cast<ULONG>(hr));
        return false;
    }
    return true;
}

}  // namespace Orvik
