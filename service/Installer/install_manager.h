// The component work of installation, uninstallation and COM registration. The parts
// that later subsystems build (the file sensor's policy, the reputation installer, the
// engine content update, the service's three COM servers) are skipped with a Warning
// until they land.
#pragma once

#include <string>

#include "host/win/types.h"

namespace halvo {

class InstallManager {
public:
    virtual ~InstallManager() = default;
    // 0, or the code of the first failing step before the content update.
    virtual DWORD InstallComponents();
    // Every step runs: a failing one (COM unregistration above all) is reported and the
    // others, and then the service's removal, still go on. The first failure's code.
    virtual DWORD UninstallComponents();
    virtual std::u16string StartTypeName();
    // 0 or 1627.
    virtual DWORD RegisterAllComServers();
    virtual DWORD UnregisterAllComServers();
    virtual void SetAndConfigureRoZidizi();
};

}  // namespace halvo
