// The suite's configuration library: the product family's install folder and the
// holder that loads QvOrqCfg.dll from it (through host/loader, so only after its
// signature verifies).
#pragma once

#include <string>

#include "host/win/types.h"

namespace QVL {

// One loaded library; frees it when it goes or when another is loaded in its place.
class CDllLibrary {
public:
    CDllLibrary() = default;
    virtual ~CDllLibrary();
    CDllLibrary(const CDllLibrary&) = delete;
    CDllLibrary& operator=(const CDllLibrary&) = delete;

    // Called with a newly loaded handle; a negative result refuses it.
    virtual HRESULT OnLoad(HMODULE module);

    // The folder joined with "QvOrqCfg.dll" (one backslash between).
    HRESULT LoadFromFolder(const WCHAR* folder);
    HRESULT Load(const WCHAR* path);

    HMODULE get() const { return module_; }
    // Gives up ownership without freeing.
    HMODULE detach();
    void reset();

private:
    HMODULE module_ = nullptr;
};

}  // namespace QVL

namespace halvo {
inline constexpr const char16_t* kOrbeltInstallSettingsKey = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings";
// "Install Dir" of HKLM "SOFTWARE\Tarvex\Orbelt\InstallSettings".
HRESULT read_orbelt_install_folder(std::u16string& folder);
// HRESULT of the thread's last error; E_UNEXPECTED when it is 0.
HRESULT hresult_from_last_error();
}  // namespace halvo
