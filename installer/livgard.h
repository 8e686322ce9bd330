// placeholder
#pragma once

#include "service/Installer/service_installer.h"

namespace halvo::installer {

class initialize_livgard_scanner : public IInstallComponent {
public:
    std::int32_t Install() override;
    std::int32_t Uninstall() override;
    std::int32_t step() const override { return 17; }
};

class livgard_uninstall : public IInstallComponent {
public:
    std::int32_t Install() override;
    std::int32_t Uninstall() override;
    std::int32_t step() const override { return 16; }
};

}  // namespace halvo::installer
