// The scan server's binding of the suite's utility library "QvUtil.dll": found beside
// the program, in "qvutil64_install_dir", or in the highest version folder under the
// platform folder's "qvutil", checked, loaded, attached to this program's host layer and
// bound by name. The monitors and the scan settings object each hold their own.
#pragma once

#include <array>
#include <string>

#include "host/qvutil/qvutil.h"
#include "host/loader/loader.h"
#include "host/win/types.h"

class QvUtilLibrary {
public:
    QvUtilLibrary() = default;
    ~QvUtilLibrary();
    QvUtilLibrary(const QvUtilLibrary&) = delete;
    QvUtilLibrary& operator=(const QvUtilLibrary&) = delete;

    // 0, or 126 when no candidate folder gives a loadable library.
    DWORD Initialize();
    // The library of that folder (null or empty: the program's); 2 when there is none
    // there, the trust check's answer, or the loader's error.
    DWORD Load(const WCHAR* folder);
    // Binds every export of the table by name (a missing one stays null).
    bool BindExports();

    // The exports the system calls; null when the library lacks them.
    QvModulePathFromCLSIDWFn QvModulePathFromCLSIDW() const { return bound<QvModulePathFromCLSIDWFn>(0); }
    QvIsNTAdminFn QvIsNTAdmin() const { return bound<QvIsNTAdminFn>(8); }
    QvCreateTaskFn QvCreateTask() const { return bound<QvCreateTaskFn>(29); }
    QvDeleteTaskFn QvDeleteTask() const { return bound<QvDeleteTaskFn>(30); }
    QvIsFullScreenFn QvIsFullScreen() const { return bound<QvIsFullScreenFn>(33); }
    QvBeginFSMonitorFn QvBeginFSMonitor() const { return bound<QvBeginFSMonitorFn>(35); }
    QvEndFSMonitorFn QvEndFSMonitor() const { return bound<QvEndFSMonitorFn>(36); }
    QvBeginCSMonitorFn QvBeginCSMonitor() const { return bound<QvBeginCSMonitorFn>(48); }
    QvEndCSMonitorFn QvEndCSMonitor() const { return bound<QvEndCSMonitorFn>(49); }
    IsCSModeOnFn IsCSModeOn() const { return bound<IsCSModeOnFn>(50); }

    static constexpr std::size_t kExports = 54;

private:
    template <typename F>
    F bound(std::size_t slot) const {
        return reinterpret_cast<F>(exports_[slot]);
    }
    HMODULE module_ = nullptr;
    std::array<FARPROC, kExports> exports_{};
};

namespace halvo::detail {

// The suite's platform folder with a trailing backslash ("CommonFiles Dir" of
// "SOFTWARE\Tarvex\Qsc", else the common program files' "Tarvex\Platform"); 232 when
// there is none, 87 for a missing buffer. The buffer holds 260 characters.
DWORD get_platform_folder(WCHAR* buffer);
// The subfolder named "a,b,c,d" (four numbers) with the highest numbers, compared from
// the first; false when there is none.
bool find_highest_version_folder(const std::u16string& folder, std::u16string& result);
// Whether a token holds the Administrators group (`present`) and holds it enabled
// (`enabled`: root's elevated token); false when the token cannot be read.
bool token_administrators(HANDLE token, bool* present, bool* enabled);
// The process token holds the Administrators group enabled (root).
bool is_elevated_admin();

}  // namespace halvo::detail
