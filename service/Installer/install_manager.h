// The component work of installation, uninstallation and COM registration: the file
// sensor's policy is installed and removed; the reputation module's state is prepared
// (its install step); the service's three COM servers are registered through their
// factories (service_com_components.h), and a server that cannot be made fails
// registration and unregistration (1627).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace halvo {

class IInstallable;

// The AMSI provider's class (AmsiLink's AMScannerAPI).
inline constexpr CLSID kAmsiLinkClsid = host::win::make_guid("E6CF50BC-485D-41DE-A703-14D3E95C0146");

class InstallManager {
public:
    virtual ~InstallManager();
    // 0, or the code of the first failing step before the content update.
    virtual DWORD InstallComponents();
    // Every step runs: a failing one (COM unregistration above all) is reported and the
    // others, and then the service's removal, still go on. The first failure's code.
    virtual DWORD UninstallComponents();
    virtual std::u16string StartTypeName();
    // 0 or 1627. First the AMSI provider: the install folder's libAmsiLink.so as the
    // in-process server of kAmsiLinkClsid (ThreadingModel "Both") and its DllRegisterServer
    // (a library not there is skipped; a failure removes the class key again and counts,
    // but the servers still run). Then on-demand scan server, announcer, repair server,
    // stopping at the first failure (the servers registered before it stay registered).
    virtual DWORD RegisterAllComServers();
    // The same order, stopping at the first failure as registration does. The
    // provider's DllUnregisterServer, then its class key goes; when the library refuses
    // (its guard) the key stays and the failure counts.
    virtual DWORD UnregisterAllComServers();
    virtual void SetAndConfigureRoZidizi();
    // The access sensor's policy: the program's XML resource 102, installed through the
    // sensor component; "Could not load xml.  err=%ld" when the program carries none.
    virtual DWORD InstallFileSensor();
    virtual DWORD UninstallFileSensor();
    // The engine content update installation needs: 0.5 in mode 0 while the installed
    // content is not the full content, else 0.0 in mode 1. False when it failed (the
    // installation goes on with the content it has).
    virtual bool UpdateContentDuringInstall();
    // One update through the engine content updater ("Content update failed!" when it
    // fails). A program without the updater component is skipped (true).
    virtual bool update_rediredaz(std::uint32_t major, std::uint32_t minor, std::uint32_t mode);
    // The behaviour engine comes with the engine content: "kestrin_scanner_path" names the
    // library the install tree's engine content holds and the product key's "KestrinInstall"
    // the engine's folder (nothing is written without the library).
    virtual void WriteBehaviourEnginePath();
    // The reputation module's install step; its installer is kept after a failure only.
    virtual DWORD InstallZtk();
    virtual DWORD UninstallZtk();

    InstallManager();
    InstallManager(const InstallManager&) = delete;
    InstallManager& operator=(const InstallManager&) = delete;

private:
    std::unique_ptr<IInstallable> ztk_installer_;
};

}  // namespace halvo
