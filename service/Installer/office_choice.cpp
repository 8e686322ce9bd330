/*
 * Adds or removes the Office antivirus category on one COM class, depending on a setting and on
 * whether another class is to serve Office instead. choose_ioffice makes that choice and applies
 * it twice, through the COM category manager and directly under WOW6432Node. After adding, it has
 * clear_amsi_cache walk the user hives from enumerate_sids and drop Explorer's cached category
 * lists with purge_key. A failing registration call does not stop the steps after it, but without
 * the category manager nothing is changed at all.
 */
#include "service/Installer/office_choice.h"

#include <exception>

#include "host/com/com.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "service/ComponentManager/com_utils.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/error_categories.h"

namespace halvo {
namespace office_choice_cpp {

constexpr CATID kOfficeCategory = host::win::make_guid("56FFCC30-D398-11D0-B2AE-00A0C908FA49");
constexpr CLSID kOurClass = host::win::make_guid("E6CF50BC-485D-41DE-A703-14D3E95C0146");
constexpr CLSID kOtherClass = host::win::make_guid("117151A5-951B-477E-91A4-699C7D9D66A2");
// The same class and category as kOurClass and kOfficeCategory, written out as text, so a changed
// GUID must be changed here too, and a changed category also in kCacheKeys.
const char16_t* const kWowKey =
    u"WOW6432Node\\CLSID\\{E6CF50BC-485D-41DE-A703-14D3E95C0146}\\Implemented Categories\\"
    u"{56FFCC30-D398-11D0-B2AE-00A0C908FA49}";
// Relative to one user's hive; clear_amsi_cache puts the SID and a backslash in front.
const char16_t* const kCacheKeys[] = {
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Discardable\\PostSetup\\Component Categories\\"
    u"{56FFCC30-D398-11D0-B2AE-00A0C908FA49}",
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Discardable\\PostSetup\\Component Categories64\\"
    u"{56FFCC30-D398-11D0-B2AE-00A0C908FA49}",
};
const bool_setting kOfficeScan{u"amsi_office_scan_enabled", true};

std::error_code win32(LSTATUS rc) { return make_windows_error_code(static_cast<std::uint32_t>(rc)); }

}  // namespace office_choice_cpp

using namespace office_choice_cpp;

namespace office_choice {

// HKEY_USERS holds only the hives loaded at the moment, so users whose profile is not loaded are
// not listed. A failed open gives an empty list, a failed enumeration the names read so far.
std::vector<std::u16string> enumerate_sids() {
    std::vector<std::u16string> sids;
    HKEY users = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS, &users);
    if (rc != ERROR_SUCCESS) {
        KOL_REPORT(win32(rc), u"RegOpenKeyExW(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS, &users)");
        return sids;
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Set again for each call, because RegEnumKeyExW overwrites it with the name's length; 256
        // fits the longest key name, 255 characters, and its terminator.
        DWORD len = 256;
        rc = RegEnumKeyExW(users, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            if (rc != ERROR_NO_MORE_ITEMS) KOL_REPORT(win32(rc), u"RegEnumKeyExW(users, i, name, &len, ...)");
            break;
        }
        sids.emplace_back(name, len);
    }
    RegCloseKey(users);
    return sids;
}

void purge_key(const std::u16string& path) {
    // Deletes the key with its whole subtree. A missing key or path is already the wanted state
    // and is not reported.
    LSTATUS rc = SHDeleteKeyW(HKEY_USERS, path.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
        KOL_REPORT(win32(rc), u"SHDeleteKeyW(HKEY_USERS, path)");
}

void clear_amsi_cache() {
    // Exceptions end here, so choose_ioffice still reaches its last step.
    try {
        for (const auto& sid : enumerate_sids()) {
            purge_key(sid + u"\\" + kCacheKeys[0]);
            purge_key(sid + u"\\" + kCacheKeys[1]);
            KOL_LOG(1, u"Cleared Explorer cache at %s\\%s", sid.c_str(), kCacheKeys[1]);
        }
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Failed to clear_amsi_cache(), threw std::exception '%hs'", e.what());
    } catch (...) {
        KOL_LOG(4, u"Failed to clear_amsi_cache(), threw unknown exception");
    }
}

}  // namespace office_choice

void choose_ioffice() {
    com_utils::com_initializer com;
    com.initialize(COINIT_MULTITHREADED);
    auto reg = com_utils::make_co_instance<ICatRegister>(CLSID_StdComponentCategoriesMgr, CLSCTX_INPROC_SERVER, false);
    if (!reg.object) return;
    bool enabled = read_service_bool_setting(kOfficeScan);
    // The other class is looked for only when the setting is on; finding it leads to the
    // unregistering branch below.
    bool other = enabled && com_utils::is_office_antivirus_class();
    CATID category = kOfficeCategory;
    if (enabled && !other) {
        HRESULT hr = reg.object->RegisterClassImplCategories(kOurClass, 1, &category);
        KOL_REPORT(make_windows_error_code(hr), u"cat_register->RegisterClassImplCategories(clsid, 1, &catid)");
        // The key itself marks the category, so its default value gets no data; SHSetValueW
        // creates the key when it is missing.
        LSTATUS rc = SHSetValueW(HKEY_CLASSES_ROOT, kWowKey, nullptr, REG_SZ, nullptr, 0);
        KOL_REPORT(win32(rc), u"SHSetValueW(HKEY_CLASSES_ROOT, key, nullptr, REG_SZ, nullptr, 0)");
        office_choice::clear_amsi_cache();
        KOL_LOG(1, u"Finished registering Kol's IOfficeAntivirus");
        return;
    }
    // Unregistering what is not registered is no error.
    suppress_errors_in_scope<silence> silent{win32(ERROR_FILE_NOT_FOUND), make_windows_error_code(0x80070002)};
    // Reached when the setting is off or the other class serves Office. "Not found" is silenced in
    // two forms: the registry call returns plain code 2, the COM call the same code as HRESULT
    // 0x80070002.
    HRESULT hr = reg.object->UnRegisterClassImplCategories(kOurClass, 1, &category);
    KOL_REPORT(make_windows_error_code(hr), u"cat_register->UnRegisterClassImplCategories(clsid, 1, &catid)");
    LSTATUS rc = SHDeleteKeyW(HKEY_CLASSES_ROOT, kWowKey);
    KOL_REPORT(win32(rc), u"SHDeleteKeyW(HKEY_CLASSES_ROOT, key)");
    KOL_LOG(1, u"Finished unregistering Kol's IOfficeAntivirus - %s",
            enabled ? u"SA registered for IOfficeAntivirus instead" : u"IOfficeAntivirus disabled by setting");
}

}  // namespace halvo
