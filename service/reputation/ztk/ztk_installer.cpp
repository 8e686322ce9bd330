#include "service/reputation/ztk/ztk_installer.h"

#include <mutex>

#include "host/fs/fileapi.h"
#include "host/paths/shell.h"
#include "reputation/server/cache_path.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/service_folders.h"
#include "service/onaccess/name_cache.h"
#include "service/reputation/ztk_settings.h"

namespace halvo {

namespace {

std::mutex g_maker_mutex;
preinstall_scan_maker& maker_slot() {
    static preinstall_scan_maker maker;
    return maker;
}

// No time limit for the pre-install scan.
constexpr std::uint32_t kNoTimeLimit = 4294967295u;

}  // namespace

preinstall_scan_maker set_preinstall_scan_maker(preinstall_scan_maker maker) {
    std::lock_guard lock(g_maker_mutex);
    std::swap(maker, maker_slot());
    return maker;
}

ZtkInstaller::ZtkInstaller(std::unique_ptr<KernixNameCacheApi> name_cache) : name_cache_(std::move(name_cache)) {}

ZtkInstaller::~ZtkInstaller() = default;

void ZtkInstaller::ResetCache() {
    KOL_LOG(3, u"Resetting Rvn cache");
    std::u16string folder;
    auto data = get_shell_folder(FOLDERID_ProgramData);
    if (data.code || data.value.empty()) {
        KOL_LOG(4, u"Couldn't get data folder to delete Rvn cache, using default 'C:\\ProgramData'");
        folder = u"C:\\ProgramData";
    } else {
        folder = data.value;
    }
    for (const char16_t* sub : kRvnPathCacheFolders) {
        const std::u16string file = folder + sub + rvn_server::kCacheFileName;
        if (DeleteFileW(file.c_str()))
            KOL_LOG(3, u"Deleting Rvn cache file '%s' succeeded", file.c_str());
        else
            KOL_LOG(3, u"Deleting Rvn cache file '%s' failed: %lu", file.c_str(), GetLastError());
    }
}

void ZtkInstaller::ResetNameCache() {
    if (!name_cache_) name_cache_ = std::make_unique<KernixNameCacheApi>();
    if (const DWORD r = name_cache_->reset_kol_attribute())
        KOL_LOG(4, u"Error resetting namecache, continuing anyways err=%d", static_cast<std::int32_t>(r));
}

bool ZtkInstaller::RunPreinstallScan() {
    auto manager = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    if (!manager) return false;
    if (!settings_) settings_ = std::make_unique<ZtkSettings>();
    if (!settings_->ShouldPerformPreinstallScan(manager.get())) return true;
    if (!scanner_) {
        std::lock_guard lock(g_maker_mutex);
        if (maker_slot()) scanner_ = maker_slot()();
    }
    return scanner_ && scanner_->DoPreinstallScan(kNoTimeLimit);
}

void ZtkInstaller::WriteDefaultSettings() {
    auto manager = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    if (!manager) return;
    if (!settings_) settings_ = std::make_unique<ZtkSettings>();
    settings_->SetDefaultsInDB(manager.get());  // logs the setting it could not write
}

DWORD ZtkInstaller::Install(const std::u16string&) {
    ResetCache();
    ResetNameCache();
    if (!RunPreinstallScan()) KOL_LOG(4, u"Error performing preinstall scan, not a fatal error.");
    // After the pre-install scan, which reads its switch as the suite left it: from here
    // on the reputation client's settings are in the store, read instead of defaulted.
    WriteDefaultSettings();
    return 0;
}

std::unique_ptr<IInstallable> make_ztk_installer() { return std::make_unique<ZtkInstaller>(); }

}  // namespace halvo
