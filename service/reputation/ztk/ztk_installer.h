// The reputation client's install step: removes the reputation module's path caches,
// resets the service's attribute in the sensor's name cache and, when the settings ask
// for it, runs the background scan component's pre-install scan. Nothing here can make
// the installation fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/onaccess/file_sensor.h"

namespace halvo {

class KernixNameCacheApi;
class ZtkSettings;

// What the install step uses of the background scan component (made directly, without a
// scan queue: it only logs the paths it finds).
class IZtkPreinstallScan {
public:
    virtual ~IZtkPreinstallScan() = default;
    virtual bool DoPreinstallScan(std::uint32_t timeout_ms) = 0;
};
// The background scan component's maker; the background scan's code installs it. Empty:
// no pre-install scan can run (the step fails and is logged). Returns the previous one.
using preinstall_scan_maker = std::function<std::unique_ptr<IZtkPreinstallScan>()>;
preinstall_scan_maker set_preinstall_scan_maker(preinstall_scan_maker maker);

// The two path cache files under the common application-data folder.
inline constexpr const char16_t* kRvnPathCacheFolders[] = {u"\\Tarvex\\Qrxm\\", u"\\Tarvex\\Rvn\\"};

class ZtkInstaller final : public IInstallable {
public:
    // The name cache to reset; null: the service's.
    explicit ZtkInstaller(std::unique_ptr<KernixNameCacheApi> name_cache = nullptr);
    ~ZtkInstaller() override;

    // Always 0.
    DWORD Install(const std::u16string& text) override;
    DWORD Uninstall(const std::u16string&) override { return 0; }
    DWORD Reinstall(const std::u16string&) override { return 0; }

    void ResetCache();
    void ResetNameCache();

private:
    bool RunPreinstallScan();
    // The reputation client's settings at their defaults in the settings store.
    void WriteDefaultSettings();

    std::unique_ptr<ZtkSettings> settings_;
    std::unique_ptr<IZtkPreinstallScan> scanner_;
    std::unique_ptr<KernixNameCacheApi> name_cache_;
};

// The install manager's maker of its reputation install step.
std::unique_ptr<IInstallable> make_ztk_installer();

}  // namespace halvo
