// The behaviour scanner's preparation: on install (CD installs with full content) its
// content paths, asked of the engine updater library egxupdate; on uninstall, its own
// uninstall from its install folder. Also the CD-install test and the content-path query
// the engine content preparation uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/win/time.h"
#include "host/win/types.h"
#include "service/Installer/service_installer.h"
#include "service/Utils/result.h"

namespace halvo {

class livgard_impl;
class KestrinSettings;

namespace installer {

// Points the behaviour scanner at its content; always 0. Uninstall: -11.
class initialize_livgard_scanner : public IInstallComponent {
public:
    std::int32_t Install() override;
    std::int32_t Uninstall() override { return -11; }
    std::int32_t step() const override { return 17; }
};

// Install: -11 (not supported). Uninstall: the behaviour scanner's own uninstall, 0 or -18.
class livgard_uninstall : public IInstallComponent {
public:
    std::int32_t Install() override;
    std::int32_t Uninstall() override;
    std::int32_t step() const override { return 16; }
    // The process-wide behaviour scanner (the service's engine object, made on first use).
    virtual std::shared_ptr<livgard_impl> GetScanner();
    virtual std::unique_ptr<KestrinSettings> MakeSettings();
};

}  // namespace installer

namespace detail {

// Content package ids of the behaviour scanner's content.
inline constexpr std::uint32_t kLivgardDynamicContent = 0xD001A;
inline constexpr std::uint32_t kLivgardStaticContent = 0xD801F;

// The updater library, released with the holder.
struct module_deleter {
    void operator()(HMODULE module) const;
};
using module_holder = std::unique_ptr<std::remove_pointer_t<HMODULE>, module_deleter>;

// "IsCDInstall" of the product key: an error when the key cannot be opened; a missing
// value is a web install.
result<bool> is_cd_install();
// Writes "kestrin_scanner_path" ("<dynamic>\rc.dat") and, when the static content is
// there, "livgard_static_scanner_path" ("<static>\sm.dat"), clearing
// "product_upgrade_require_dat_update". An error when the dynamic folder is not found.
result<bool> update_kestrin_path_settings();
// The folder of a content package, asked of the updater library.
result<std::u16string> get_content_path_for_id(std::uint32_t content_id);
// The updater library: the suite platform folder's "update\egxupdate.dll", else the
// newest under the engine content's "engrix\updater\"; loaded verified.
result<module_holder> get_egxupdate_module();
// "<szContentPath>\engrix\updater\<newest>\x86_64\egxupdate.dll".
result<std::u16string> get_egxupdate_path();
// `base` ends with a backslash. The entry whose "x86_64\egxupdate.dll" was written last
// (the first of equal ones); with none, the name directly under `base`.
result<std::u16string> find_version_path(const std::u16string& base);
// True (and `newest` takes the file's time) when the file was written after `newest`, or
// when nothing was seen yet (`newest` empty).
bool is_newer_path(const std::u16string& path, std::optional<FILETIME>& newest);

}  // namespace detail

// The suite platform folder, with a trailing backslash.
result<std::u16string> get_wisq_path();

}  // namespace halvo

class CQvUtil {
public:
    // The suite platform folder from the machine's settings only (its "Install Dir", else
    // the machine's class registration of the platform, else Program Files
    // "\Tarvex\Qsc"), with a trailing backslash; 0 or a Win32 code (232 when there is
    // none). `size` in characters, terminator included.
    static DWORD QvGetWisqPath(WCHAR* buffer, DWORD size);
};
