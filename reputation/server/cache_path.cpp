#include "reputation/server/cache_path.h"

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/paths/shell.h"
#include "host/win/errors.h"

namespace rvn_server {
namespace {

// Makes one folder: only the service may list or enter it. One that was there already
// must be the service's too: a folder another user made (or may write) would let that
// user plant the cache file the service trusts.
bool make_folder(const std::u16string& path) {
    std::error_code ec;
    const host::LinuxPath lp = host::fs::to_linux(host::WinPath(path), ec);
    if (ec) return false;
    if (!host::fs::create_directories(lp, 0700, ec) && ec.value() != static_cast<int>(ERROR_ALREADY_EXISTS))
        return false;
    host::fs::Stat st;
    return host::fs::stat_path(lp, false, st, ec) && st.owned_privately();
}

}  // namespace

bool get_cache_file_path(std::u16string& path) {
    char16_t folder[260] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) return false;
    path = folder;
    path += u"\\Tarvex\\";
    if (!make_folder(path)) return false;
    path += u"Rvn\\";
    if (!make_folder(path)) return false;
    path += kCacheFileName;
    return true;
}

}  // namespace rvn_server
