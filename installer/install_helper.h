// The installer's ordered component lists and how their results combine.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "service/Installer/service_installer.h"

namespace halvo::installer {

enum installer_command : int { command_none = 0, command_install = 1, command_uninstall = 2 };

class CInstallHelper {
public:
    CInstallHelper() = default;
    CInstallHelper(const CInstallHelper&) = delete;
    CInstallHelper& operator=(const CInstallHelper&) = delete;
    virtual ~CInstallHelper();
    // Stops at the first negative result (the exit code); a positive one is kept.
    virtual std::int32_t Install();
    // Runs every component; the first negative result stays.
    virtual std::int32_t Uninstall();
    virtual std::int32_t query() const { return 3; }
    // Mode 0: install order, 1: uninstall order; false for any other mode.
    virtual bool InitializeOrder(int mode);

protected:
    void clear();
    std::vector<std::unique_ptr<IInstallComponent>> components_;
};

// Runs one operation on a new helper: its negative result, else 0.
std::int32_t perform_command(const char16_t* command, std::int32_t (CInstallHelper::*operation)());

}  // namespace halvo::installer
