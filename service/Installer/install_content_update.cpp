// The install manager's engine content update: the engine client subsystem's updater,
// found by name, so that the program links no engine class here.
#include <filesystem>

#include "host/paths/paths.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/install_manager.h"
#include "service/Installer/service_components.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/wrappers.h"

namespace halvo {

bool InstallManager::UpdateContentDuringInstall() {
    return UpdateHelper::RunContentUpdateDuringInstall() ? update_rediredaz(0, 5, 0) : update_rediredaz(0, 0, 1);
}

bool InstallManager::update_rediredaz(std::uint32_t major, std::uint32_t minor, std::uint32_t mode) {
    auto& factory = ComponentFactory::Instance();
    if (!factory.IsRegistered(kEngineContentUpdaterComponent)) {
        KOL_LOG(2, u"Component '%s' is not linked into this program; its install step is skipped.",
                u"engine content updater");
        return true;
    }
    ComponentResult made = factory.Create(kEngineContentUpdaterComponent, {});
    auto* updater = dynamic_cast<IServiceContentUpdater*>(made.component.get());
    if (made.error || !updater || updater->update(major, minor, 0, mode)) {
        KOL_LOG(5, u"Content update failed!");
        return false;
    }
    return true;
}

void InstallManager::WriteBehaviourEnginePath() {
    // The content the signature engine loads too: the install tree's, whatever folder the
    // product records.
    const std::filesystem::path library = host::paths::install_dir() / "engine" / "content" / "libKstScanner.so";
    std::error_code ec;
    const auto path = host::trust::system_path_from_linux(library);
    if (!std::filesystem::is_regular_file(library, ec) || !path) {
        KOL_LOG(4, u"No behaviour engine in the engine content ('%hs'): Livgard stays disabled until a content update",
                library.string());
        return;
    }
    // Through the settings component, which stores the value with its type: the behaviour
    // scanner's typed read finds nothing else.
    auto settings = get_settings_manager();
    if (!settings || !settings->SetValue(u"kestrin_scanner_path", setting_value::of_text(*path))) {
        KOL_LOG(4, u"Failed to write setting: '%s'", u"kestrin_scanner_path");
        return;
    }
    // The engine's own folder, which its set-up makes: the behaviour scanner reads it first.
    const std::u16string folder =
        shared::get_default_vq_install_location(FOLDERID_ProgramFilesCommon, u"Tarvex\\KstScanner");
    const auto constants = shared::shared_constants();
    const std::u16string key = constants ? constants->product_key : std::u16string();
    if (folder.empty() || key.empty() ||
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"KestrinInstall", REG_SZ, folder.c_str(),
                        static_cast<DWORD>((folder.size() + 1) * sizeof(char16_t))) != ERROR_SUCCESS) {
        KOL_LOG(4, u"Failed to write '%s' under '%s'", u"KestrinInstall", key);
        return;
    }
    KOL_LOG(3, u"Behaviour engine from the engine content: '%s', its folder '%s'", *path, folder);
}

}  // namespace halvo
