// Points the module's loader at a folder as the system core's install folder (inside a
// private root's registry), where the maker's libraries are looked for.
#pragma once

#include <filesystem>
#include <string>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"

namespace rvn_test {

inline bool set_core_install_folder(const std::filesystem::path& folder) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr) != 0)
        return false;
    const std::u16string text = host::trust::system_path_from_linux(folder).value();
    const bool ok = RegSetValueExW(k, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * 2)) == 0;
    RegCloseKey(k);
    return ok;
}

}  // namespace rvn_test
