// Programs root runs, and libraries a root process loads, from a path that a setting, a
// registry value or a registration names: only from where nobody but root can change them.
#pragma once

#include <filesystem>
#include <string>

#include "host/fs/fd.h"
#include "host/fs/stat.h"

namespace host::fs {

// The file, held as an O_PATH descriptor, once it passed the check; else an empty fd and
// why not (for a log line).
struct RootKeptFile {
    UniqueFd fd;
    std::string path;  // as checked
    Stat st;
    std::string why;
    bool missing = false;  // refused because no such file or folder is there
    explicit operator bool() const noexcept { return static_cast<bool>(fd); }
};

// Opens `path` (absolute) from "/" down, one component at a time with O_PATH|O_NOFOLLOW,
// and looks at what each open holds: every folder and the file are owned by root and
// writable neither by their group nor by others, no component
// is a link, and the file is a regular file. The one exception is a sticky folder of
// root's that others may write (/tmp): there others can neither rename nor remove an
// entry of root's, so it passes above an entry that root owns (a CI tree cloned under
// /tmp), never above one of anyone else's. Use the descriptor for the run or the load
// (exec_held, or compare it with the file opened for reading): the path is not looked up
// again.
RootKeptFile open_root_kept(const std::filesystem::path& path);

// execveat of the file the check held; only async-signal-safe calls (for a forked child).
// A script is run by its checked path instead (its interpreter would get /dev/fd/N as
// "$0", and execveat refuses a script behind a close-on-exec descriptor): every folder on
// that path and the script are root's alone, so nobody else can change what it names.
// Returns the errno.
int exec_held(const RootKeptFile& file, char* const argv[], char* const envp[]) noexcept;

}  // namespace host::fs
