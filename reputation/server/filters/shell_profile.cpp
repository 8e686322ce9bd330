#include "host/paths/shell.h"
#include "host/win/errors.h"
#include "reputation/server/filters/filters.h"

namespace Rvn {

std::u16string ShellDefaultUserProfile() {
    const HANDLE default_user = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
    PIDLIST_ABSOLUTE list = nullptr;
    if (FAILED(SHGetFolderLocation(nullptr, CSIDL_PROFILE, default_user, 0, &list))) return {};
    WCHAR path[MAX_PATH] = {};
    const BOOL found = SHGetPathFromIDListW(list, path);
    ILFree(list);
    return found ? std::u16string(path) : std::u16string();
}

}  // namespace Rvn
