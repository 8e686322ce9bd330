// Where the hash-path reputation cache file lives: "RvnVePaths.tmp" in "\Tarvex\Rvn\"
// under the machine's common application-data folder. The protection service resets the
// cache by deleting the file at this same place.
#pragma once

#include <string>

namespace rvn_server {

inline constexpr char16_t kCacheFileName[] = u"RvnVePaths.tmp";

// The file's full Windows path; creates the two folders (mode 0700) when missing. False
// when the application-data folder is unknown or a folder cannot be made: `path` then
// holds what was built so far. An existing entry of a folder's name, a file included,
// counts as present when root or the service owns it and nobody else may write it; any
// other owner, a looser mode or a link fails. The file itself is neither made nor opened.
bool get_cache_file_path(std::u16string& path);

}  // namespace rvn_server
