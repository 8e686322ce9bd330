#include "vscan_module/exclusion_store.h"

#include "vscan_module/log_levels.h"
#include "vscan_module/update_helper.h"

namespace Orvik {

namespace {

constexpr const char16_t* kSection = u"Orq\\OAS";
constexpr const char16_t* kExclusionFile = u"Exclusion_file";

}  // namespace

SettingManagerFactory::SettingManagerFactory() {
    const auto type = halvo::get_user_type();
    elevated_ = type.ok() && type.value == halvo::user_type::administrator;
    limited_ = type.ok() && type.value == halvo::user_type::filtered_administrator;
}

bool RtsExclusion::open(OrqSettingObject& section) {
    // An elevated administrator opens the section in process. A non-elevated one would go
    // through the surrogate host, which this platform does not offer yet; others may not.
    if (!factory_.elevatedAdministrator()) {
        HALVO_LOG(kError, u"Failed to get OrqCfgSettingMgr");
        return false;
    }
    if (HRESULT hr = section.Open(kSection, nullptr, 0); hr < 0) {
        HALVO_LOG(kError, u"Call failed: OrqSettingObject::Open(KEY_ORQ_OAS), hr: 0x%lx", static_cast<ULONG>(hr));
        return false;
    }
    return true;
}

bool RtsExclusion::getExclusionPaths(std::vector<std::u16string>& paths) {
    OrqSettingObject section;
    if (!open(section)) return false;
    VARIANT value;
    VariantInit(&value);
    if (section.GetValue(kExclusionFile, &value) >= 0 && value.vt == (VT_ARRAY | VT_BSTR) && value.parray) {
        LONG low = 0, high = -1;
        SafeArrayGetLBound(value.parray, 1, &low);
        SafeArrayGetUBound(value.parray, 1, &high);
        for (LONG i = low; i <= high; ++i) {
            BSTR element = nullptr;
            if (SafeArrayGetElement(value.parray, &i, &element) < 0 || !element) continue;
            std::u16string path(element, SysStringLen(element));
            SysFreeString(element);
            if (path.starts_with(u"3|3|")) path.erase(0, 4);
            paths.push_back(std::move(path));
        }
    }
    VariantClear(&value);
    return true;
}

bool RtsExclusion::setExclusionPaths(const std::vector<std::u16string>& paths) {
    OrqSettingObject section;
    if (!open(section)) return false;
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
        SysFreeString(element);
    }
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_ARRAY | VT_BSTR;
    value.parray = array;
    const HRESULT set = section.SetValue(kExclusionFile, value);
    VariantClear(&value);
    if (set < 0) {
        HALVO_LOG(kError, u"Call failed: OrqSettingObject::SetValue(ATTR_EXCLUSIONFILE), hr: 0x%lx",
                  static_cast<ULONG>(set));
        return false;
    }
    if (HRESULT hr = section.Apply(); hr < 0) {
        HALVO_LOG(kError, u"Call failed: OrqSettingObject::Apply(), hr: 0x%lx", static_cast<ULONG>(hr));
        return false;
    }
    return true;
}

}  // namespace Orvik
