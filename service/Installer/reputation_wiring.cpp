#include "service/Installer/reputation_wiring.h"

#include <string>

#include "host/registry/registry.h"
#include "service/ComponentManager/kol_log.h"
#include "service/engine/content_update.h"
#include "service/onaccess/rvn_interface.h"
#include "service/reputation/reputation_observer.h"
#include "service/reputation/ztk_settings.h"

namespace halvo {

namespace {

constexpr const char16_t* kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// What Linux keeps where Windows keeps program files and shared program files.
constexpr std::pair<const char16_t*, const char16_t*> kProgramFolders[] = {
    {u"ProgramFilesDir", u"C:\\opt"}, {u"CommonFilesDir", u"C:\\usr\\local"}};

void bind_notifications(IScanQueue* queue) { ZtkNotificationHandler::set_scan_queue(queue); }

}  // namespace

void install_reputation_hooks() {
    set_rvn_settings_writer([](ISettingsManager* manager, const std::string& json) {
        return KtnClientSettings::SetKtnClientSettingsUsingJSON(manager, json);
    });
    set_rvn_notification_binder(&bind_notifications);
}

bool write_program_folder_values() {
    HKEY key = nullptr;
    if (const LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, nullptr, 0,
                                           KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
        rc != ERROR_SUCCESS) {
        KOL_LOG(4, u"Could not open '%s' err=%ld", kCurrentVersionKey, static_cast<std::int32_t>(rc));
        return false;
    }
    bool ok = true;
    for (const auto& [name, value] : kProgramFolders) {
        if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
        const std::u16string text(value);
        const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
        if (const LSTATUS rc =
                RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
            rc != ERROR_SUCCESS) {
            KOL_LOG(4, u"Could not write '%s' err=%ld", name, static_cast<std::int32_t>(rc));
            ok = false;
        }
    }
    RegCloseKey(key);
    return ok;
}

bool install_client_credentials(ISettingsManager* manager) {
    // The installation's content update follows: the credentials its content carries
    // replace the defaults through the writer.
    install_reputation_hooks();
    if (KtnClientSettings::WriteDefaultCredentials(manager)) return true;
    KOL_LOG(4, u"Could not write the reputation client's default credentials");
    return false;
}

}  // namespace halvo
