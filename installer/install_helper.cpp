/*
 * Builds a list of install components for the requested direction, runs them in that order and
 * folds their results into one code. Install and Uninstall each rebuild the list through
 * InitializeOrder, so nothing carries over from an earlier run. perform_command is the outer
 * entry, which gives every operation its own helper.
 */
#include "installer/install_helper.h"

#include "installer/livgard.h"
#include "installer/service_install.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::installer {

CInstallHelper::~CInstallHelper() { clear(); }

// Each pointer is reset by hand because vector::clear does not promise an order of destruction.
void CInstallHelper::clear() {
    // Components go in list order.
    for (auto& c : components_) c.reset();
    components_.clear();
}

bool CInstallHelper::InitializeOrder(int mode) {
    KOL_LOG(1, u"Component order initialization started.");
    clear();
    switch (mode) {
    case 0:
        components_.push_back(std::make_unique<ServiceInstall>());
        components_.push_back(std::make_unique<initialize_livgard_scanner>());
        return true;
    case 1:
        // The stopper is optional; a null one is left out because the loops call every entry
        // unchecked.
        if (auto stopper = ZhsServicesFactory::create()) components_.push_back(std::move(stopper));
        components_.push_back(std::make_unique<ServiceInstall>());
        components_.push_back(std::make_unique<livgard_uninstall>());
        return true;
    default:
        KOL_LOG(4, u"Failed because the command was not recognized, could not initialize component order for command: %d.",
                mode);
        return false;
    }
}

std::int32_t CInstallHelper::Install() {
    KOL_LOG(3, u"Install begun ...");
    if (!InitializeOrder(0)) {
        KOL_LOG(4, u"Failed to initialize the correct order for installation of the components.");
        return -2;
    }
    std::int32_t r = 0;
    for (auto& c : components_) {
        std::int32_t a = c->Install();
        // A later non-zero result replaces an earlier one: 3, 0, 5 gives 5, and 3, -1 gives -1 and
        // stops.
        if (a != 0) r = a;
        if (r < 0) {
            KOL_LOG(4, u"Failed to install a component. Aborting the install. Error code: %d", r);
            break;
        }
    }
    KOL_LOG(3, u"Kol System install completed with return code: %d.", r);
    return r;
}

std::int32_t CInstallHelper::Uninstall() {
    KOL_LOG(3, u"Uninstall begun...");
    if (!InitializeOrder(1)) {
        KOL_LOG(4, u"Failed to initialize the correct order for uninstallation of the components.");
        return -2;
    }
    std::int32_t r = 0;
    for (auto& c : components_) {
        std::int32_t a = c->Uninstall();
        // Once negative, the result is fixed while the loop goes on: 2, -5, -7 gives -5.
        if (r >= 0 && a != 0) r = a;
    }
    if (r < 0) KOL_LOG(4, u"Failed to uninstall a component. Aborting the uninstall. Error code: %d", r);
    else KOL_LOG(3, u"Kol System uninstall completed with return code: %d.", r);
    return r;
}

std::int32_t perform_command(const char16_t* command, std::int32_t (CInstallHelper::*operation)()) {
    KOL_LOG(3, u"Performing %s...", command);
    std::int32_t result;
    {
        // The inner block destroys the helper and its components before the result is logged or
        // returned.
        CInstallHelper helper;
        result = (helper.*operation)();
    }
    if (result < 0) {
        KOL_LOG(4, u"Failed to %s: %d.", command, result);
        return result;
    }
    // Positive codes are dropped here, so a result of 3 also returns 0.
    return 0;
}

}  // namespace halvo::installer
