/*
 * Brings the signature engine and its settings into a state that fits the content on disk.
 * ensure_compatible_content raises the update flag first, asks the engine about its content, and
 * leaves stopping the service, removing old files and lowering the flag to a guard object that
 * runs on the way out. set_policy_mode wraps a single policy change in a begin and end pair.
 * Separately, enable_vq_static_dat_content passes a chain of install checks before it requests an
 * update, and then has the registry policy checked for the log only. The two flows share the
 * engine client and the settings writer but keep no state between calls.
 */
#include "installer/content_prep.h"

#include <string>
#include <string_view>

#include "host/engine/rozidizi.h"
#include "host/fs/fileapi.h"
#include "host/registry/registry.h"
#include "installer/livgard.h"
#include "platform/core/library_wrappers.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/rozidizi_client.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/versions.h"

namespace halvo::detail {
namespace {

constexpr const WCHAR* kEngineRequiresUpdate = u"av_engine_require_dat_update";
constexpr const WCHAR* kUpgradeRequiresUpdate = u"product_upgrade_require_dat_update";
constexpr const WCHAR* kStaticPolicyKey = u"SOFTWARE\\Tarvex\\Corvexa\\DEDIDAZIRERURU\\GLOBAL";

// Each name starts with a backslash because it is appended directly to the install folder.
constexpr const WCHAR* kObsoleteFiles[] = {
    u"\\RvnBO.dll",       u"\\tavmesh.dll",           u"\\tavmeshrt.dll",        u"\\tavmeshu.dll",
    u"\\QendraApiLib.dll", u"\\LogLib.dll",            u"\\QvVariantExport.dll",  u"\\msvcp100.dll",
    u"\\msvcr100.dll",    u"\\RvnBOProxy.dll",        u"\\RvnCommunicatorStub.dll", u"\\RepairModule.dll",
    u"\\LivgardAMScanIf.dll", u"\\rc.dat",            u"\\sm.dll"};
static_assert(std::size(kObsoleteFiles) == 15);

// A missing fetcher becomes E_FAIL, so it is reported like a failed write. Only negative results
// count as failures, and callers are not told.
void write_bool_setting(const WCHAR* name, bool value) {
    auto fetcher = make_kol_settings_fetcher();
    const HRESULT hr = fetcher ? fetcher->set_bool(name, value) : E_FAIL;
    if (hr < 0) {
        const std::u16string text = u"Failed to write setting: '" + std::u16string(name) + u"'";
        KOL_REPORT(make_windows_error_code(hr), text.c_str());
    }
}

// What runs when the content check ends, also by an exception.
class end_actions {
public:
    end_actions() = default;
    // A copy would run the end actions a second time.
    end_actions(const end_actions&) = delete;
    end_actions& operator=(const end_actions&) = delete;
    ~end_actions() {
        // The destructor may run while another exception unwinds, and one escaping from here would
        // end the process, so everything is caught. A throw also skips the remaining steps: if the
        // file removal throws, the flag stays true.
        try {
            // A failed stop is only logged; the file removal and the flag still follow.
            if (AV_Error rc = rozidizi_client().AVRoZidiziStopService())
                KOL_LOG(4, u"AVRoZidiziStopService failed with 0x%x", rc);
            delete_obsolete_files();
            if (clear_flag_) {
                KOL_LOG(3, u"Set av_engine_require_dat_update to 'false'");
                write_bool_setting(kEngineRequiresUpdate, false);
            }
        } catch (...) {
            KOL_LOG(4, u"The engine content check's end actions failed");
        }
    }
    void keep_flag() { clear_flag_ = false; }

private:
    bool clear_flag_ = true;
};

}  // namespace

void ensure_compatible_content() {
    KOL_LOG(3, u"Set av_engine_require_dat_update to 'true'");
    // Written before the engine is touched, so the flag stays true if the process dies before the
    // end actions run.
    write_bool_setting(kEngineRequiresUpdate, true);
    // Declared before release_context and so destroyed after it: the engine context is released
    // first, then the service is stopped.
    end_actions at_end;

    const auto& engine = rozidizi_client();
    AV_HCONTEXT context = nullptr;
    const AV_Error initialized = engine.AVInitialize(&context, 0x10000);
    KOL_LOG(3, u"AVInitialize returned 0x%x", initialized);
    // Holds a null context when initialization failed, so AVUnInitialize runs only for a context
    // that was really obtained.
    struct release {
        const rozidizi_client_calls& engine;
        AV_HCONTEXT context;
        ~release() {
            if (context) engine.AVUnInitialize(context);
        }
    } release_context{engine, initialized == AVE_SUCCESS ? context : nullptr};
    if (initialized == AVE_SUCCESS) {
        KOL_LOG(3, u"AVInitialize was successful; switching to normal scan mode.");
        set_policy_mode(0);
    }

    std::uint32_t unused = 0, state = 0;
    // Asked even when AVInitialize failed. An error here does not call keep_flag, so the end
    // actions lower the flag just as they do for compatible content.
    if (const AV_Error rc = engine.AVGetSystemState(&unused, &state)) {
        KOL_LOG(4, u"Failed AVGetSystemState with error 0x%x", rc);
    } else if (state == AVS_MISSING_CONTENT || state == AVS_CORRUPT_CONTENT) {
        KOL_LOG(3, u"AVGetSystemState indicated missing or corrupt content (%d) switching to graphene mode",
                static_cast<std::int32_t>(state));
        // Comes before the mode switch, so the flag is kept even if that switch fails or throws.
        at_end.keep_flag();
        set_policy_mode(2);
    } else {
        KOL_LOG(3, u"Content is compatible, no action needed. state is %d", static_cast<std::int32_t>(state));
    }
}

bool set_policy_mode(std::uint32_t mode) {
    const auto& engine = rozidizi_client();
    AV_HPOLICY policy = nullptr;
    if (const AV_Error rc = engine.AVPolicyBeginUpdate(&policy)) {
        KOL_LOG(4, u"AVPolicyBeginUpdate failed with 0x%x", rc);
        return false;
    }
    // The update begun is ended exactly once, however this is left.
    struct end_update {
        const rozidizi_client_calls& engine;
        AV_HPOLICY policy;
        bool ended = false;
        bool end() {
            // Set before the call, so an AVPolicyEndUpdate that fails is not tried again by the
            // destructor.
            ended = true;
            if (const AV_Error rc = engine.AVPolicyEndUpdate(policy)) {
                KOL_LOG(4, u"AVPolicyEndUpdate failed with 0x%x", rc);
                return false;
            }
            return true;
        }
        ~end_update() {
            // Reached with the update still open only when an exception leaves set_policy_mode,
            // since both normal paths call end() themselves.
            if (!ended) end();
        }
    } update{engine, policy};
    std::uint32_t value = mode;
    const AV_PolicyAttribute attribute{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_SCAN_MODE, &value};
    if (const AV_Error rc = engine.AVPolicySetAttribute(policy, u"GLOBAL", &attribute)) {
        KOL_LOG(4, u"AVPolicySetAttribute failed with 0x%x", rc);
        update.end();
        return false;
    }
    KOL_LOG(3, u"Switching scan mode to 0x%x", mode);
    // The mode counts as taken only if closing the update succeeds too.
    return update.end();
}

void delete_obsolete_files() {
    std::u16string folder;
    if (!shared::GetInstallDirectory(folder)) {
        KOL_LOG(4, u"Unable to get the Install directory. Can't cleanup obsolete files.");
        return;
    }
    for (const WCHAR* name : kObsoleteFiles) {
        const std::u16string path = folder + name;
        // "X.dll" is the file libX.so.
        const std::u16string file = Keelbase::module_file_path(path);
        if (DeleteFileW(file.c_str())) continue;
        const DWORD error = GetLastError();
        // An absent file is the normal case on a repeated run and is passed over silently; any
        // other error leads to the delayed removal.
        if (error == ERROR_FILE_NOT_FOUND) continue;
        KOL_LOG(3, u"Cannot delete '%s', error code %lu", path, error);
        // A null target together with this flag asks for deletion at the next restart instead of a
        // move.
        if (MoveFileExW(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
            KOL_LOG(3, u"'%s' has been marked deleted after reboot", path);
        else
            KOL_LOG(3, u"MoveFileEx failed for '%s', error code %lu", path, GetLastError());
    }
}

void enable_vq_static_dat_content() {
    KOL_LOG(1, u"Checking if Livgard Static content available...");
    const auto cd = is_cd_install();
    // An unknown install type is handled like a CD install: no update is requested.
    if (!cd) {
        KOL_LOG(4, u"Unable to determine if this is a CD install however assuming it is, do not issue a DAT content update.");
        return;
    }
    if (cd.value) {
        KOL_LOG(3, u"This is a CD install, do not issue a content update for Vq Static.");
        return;
    }
    if (!shared::IsFullContent()) {
        KOL_LOG(3, u"Product is on OEM content, do not issue a content update for Vq Static.");
        return;
    }
    KOL_LOG(1, u"Checking if we have content for Vq Static.");
    // With the content present, neither the setting nor the policy check below is touched.
    if (get_content_path_for_id(kLivgardStaticContent)) return;
    KOL_LOG(4, u"Unable to get the Livgard static content. Vq Static will not be enabled until the next DAT update happens.");
    write_bool_setting(kUpgradeRequiresUpdate, true);
    verify_static_policy_enabled();
}

void verify_static_policy_enabled() {
    KOL_LOG(1, u"Verifying if the Livgard Static policy is set...");
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStaticPolicyKey, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Failed to open: '%s' due to error: '%lu'.", kStaticPolicyKey, static_cast<std::uint32_t>(rc));
        return;
    }
    constexpr std::size_t kChars = 50;
    WCHAR buffer[kChars] = {};
    // The size is in bytes, 100 for the 50 characters. A longer value makes the query fail with
    // ERROR_MORE_DATA and ends in the error log below.
    DWORD type = 0, size = sizeof buffer;
    rc = RegQueryValueExW(key, u"enabledscanneroverride", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // A value of another type is turned into an error so that both cases share one log path.
    if (rc == ERROR_SUCCESS && type != REG_MULTI_SZ) rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Failed to open: '%s' due to error: '%lu'.", u"enabledscanneroverride",
                static_cast<std::uint32_t>(rc));
        return;
    }
    constexpr std::u16string_view kExpected = u"88476|true";
    // The view spans all 50 characters because a REG_MULTI_SZ value holds several zero-terminated
    // strings; one built from the pointer alone would end at the first. With "a|b" followed by
    // "88476|true", the match is found at index 4.
    if (std::u16string_view(buffer, kChars).find(kExpected) != std::u16string_view::npos)
        KOL_LOG(1, u"Found Vq Static policy value: '%s'.", kExpected);
    else
        KOL_LOG(4, u"Expected Vq Static policy value not found in the registry.");
}

}  // namespace halvo::detail
