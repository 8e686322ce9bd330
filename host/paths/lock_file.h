// A lock file only its owner can hold: the one-instance lock of a service in its
// run-time folder. Any process that can open a file can flock it, whatever its open
// mode, so the file is one only this effective user may open (0600, made by it, one
// link). A file at the path that others could have opened (another owner, group or other
// permission bits, a second link, not a regular file, a symbolic link) is neither used
// nor followed: whoever opened it may hold it, so a fresh file takes its place, swapped
// in atomically only while the path still names the file that was judged.
#pragma once

#include <filesystem>
#include <string>

namespace host::paths {

enum class LockResult { taken, busy, failed };

// Takes the lock at `path` exclusively without waiting. taken: `fd` holds it (close-on-
// exec); `message` is empty or says what was replaced (worth a warning). busy: another
// process of this user holds it. failed: `message` says why.
LockResult take_lock_file(const std::filesystem::path& path, int& fd, std::string& message);

}  // namespace host::paths
