// The install manager's engine content update: the engine client subsystem's updater,
// found by name, so that the program links no engine class here.
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Installer/install_manager.h"
#include "service/Installer/service_components.h"
#include "service/Utils/wrappers.h"

namespace halvo {

bool InstallManager::UpdateContentDuringInstall() {
    return UpdateHelper::RunContentUpdateDuringInstall() ? update_rediredaz(0, 5, 0) : update_rediredaz(0, 0, 1);
}

bool InstallManager::update_rediredaz(std::uint32_t major, std::uint32_t minor, std::uint32_t mode) {
    auto& factory = ComponentFactory::Instance();
    if (!factory.IsRegistered(kEngineContentUpdaterComponent)) {
        KOL_LOG(2, u"Component '%s' is not built yet; its install step is skipped.", u"engine content updater");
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

}  // namespace halvo
