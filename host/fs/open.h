// Safe ways to open, create and replace files. Every descriptor is opened O_CLOEXEC.
// Errors are Win32 codes in a std::error_code (see stat.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/fs/fd.h"
#include "host/fs/stat.h"
#include "host/path/path.h"

namespace host::fs {

// open() that never follows a link in the last component (a link gives
// ERROR_CANT_RESOLVE_FILENAME).
UniqueFd open_nofollow(const LinuxPath& p, int flags, mode_t mode, std::error_code& ec);

// Opens `rel` below the folder `dirfd` without following any link and without leaving
// the folder ("..", absolute paths and links all fail): openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS where the kernel has it, else a walk of
// O_NOFOLLOW opens, one component at a time.
UniqueFd open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode, std::error_code& ec);

// Opens an absolute path without following a link in any of its components: open_beneath
// from "/". For root's own files in folders where someone else might have planted a link.
// A relative path fails with ERROR_INVALID_PARAMETER.
UniqueFd open_no_links(const LinuxPath& p, int flags, mode_t mode, std::error_code& ec);

// Paths that come from users or from folders users can write, for code that acts on them
// with the service's rights. Never through a magic link (/proc/<pid>/cwd, fd, root, exe…),
// never onto a pseudo file system, and, while the calling thread acts as root (its
// file-system uid is 0), never through a link in any component: a link planted in a
// folder must not lead root's rights to another file. A thread that impersonates a user
// follows that user's ordinary links, since its own rights bound what it reaches. A link
// in the way gives ERROR_CANT_RESOLVE_FILENAME, a pseudo file system ERROR_ACCESS_DENIED,
// a relative path ERROR_INVALID_PARAMETER.
UniqueFd open_user_path(const LinuxPath& p, int flags, mode_t mode, std::error_code& ec);
// open_user_path for a regular file only, with open_regular's checks (never a folder,
// FIFO, socket or device; the open never waits).
UniqueFd open_user_regular(const LinuxPath& p, int flags, std::error_code& ec);
// The folder holding `p`'s last component, opened under open_user_path's rules (O_PATH),
// and that component in `name` (never "", "." or "..").
UniqueFd open_user_parent(const LinuxPath& p, std::string& name, std::error_code& ec);
// Deletes the name `p` only while it stands for the file `dev`/`ino` (the one that was
// checked): the folder is opened under open_user_path's rules, the name is looked at
// without following it, and unlinkat removes it from that held folder. Another file at
// the name gives ERROR_FILE_EXISTS and stays.
bool unlink_if_same(const LinuxPath& p, dev_t dev, ino_t ino, std::error_code& ec);
// Whether the calling thread's file-system uid is root's.
bool thread_acts_as_root();

// Opens a regular file for reading (or with `flags`' access mode) and nothing else: a
// folder fails with ERROR_ACCESS_DENIED, a FIFO, socket or device with ERROR_NOT_SUPPORTED,
// before it is opened. The open itself is O_NONBLOCK|O_NOCTTY (cleared after the check),
// so it never waits; `follow` false refuses a link in the last component.
UniqueFd open_regular(const LinuxPath& p, int flags, bool follow, std::error_code& ec);
UniqueFd open_regular_at(int dirfd, const char* name, int flags, bool follow, std::error_code& ec);
// The files this process opened by name through CreateFileW and open_regular (since it
// started): on a watched file each is an access the on-access sensor has to answer, so
// the service's own reads of a file it was handed are counted here.
std::uint64_t opens_by_name();
void count_open_by_name();
// Whether an open descriptor is on a pseudo file system (proc, sysfs, cgroup, debugfs…),
// which is not a volume and is never scanned.
bool on_pseudo_filesystem(int fd);

// Reads a whole regular file of at most `max_bytes` (ERROR_FILE_TOO_LARGE beyond).
std::optional<std::string> read_file(const LinuxPath& p, std::size_t max_bytes, std::error_code& ec);

// Writes all of `data` (retrying short writes and EINTR).
bool write_all(int fd, std::string_view data, std::error_code& ec);

// Replaces `target` atomically: the content goes to a new file beside it, which is
// flushed and renamed over the target, and the folder is flushed. Readers see the old
// content or the new, never a part; when the writer fails or the process dies first, the
// old content stays (a left-over temporary named ".<name>.tmp-XXXXXXXX" may remain after
// a crash). A link at `target` is replaced, not followed. The new file gets `mode`
// exactly (no umask).
bool replace_file(const LinuxPath& target, std::string_view data, mode_t mode, std::error_code& ec);
// The same with the content written by `write` into the descriptor; false from `write`
// aborts (ERROR_WRITE_FAULT unless `write` set `ec`).
bool replace_file(const LinuxPath& target, const std::function<bool(int fd, std::error_code& ec)>& write,
                  mode_t mode, std::error_code& ec);

// replace_file in two steps, for writers that cannot put their whole content in one call:
// `begin` makes the temporary (with `mode` exactly) and gives its descriptor; `commit`
// flushes it, renames it over the target and flushes the folder; destruction without a
// commit (or a failed commit) removes the temporary and leaves the target as it was.
// `no_links`: the folder is opened without following a link in any component (an
// absolute target only), for files whose folder someone else might have replaced.
class FileReplacement {
public:
    static std::unique_ptr<FileReplacement> begin(const LinuxPath& target, mode_t mode, std::error_code& ec,
                                                  bool no_links = false);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    int fd() const { return fd_.get(); }
    bool commit(std::error_code& ec);
    void abandon();

private:
    FileReplacement() = default;
    UniqueFd dirfd_;
    UniqueFd fd_;
    std::string name_;
    std::string tmp_;
    bool done_ = true;  // no temporary to remove
};

// Removes the temporaries that replacements of `name` in the folder `dirfd` left when
// their process died before the commit (regular files named as `begin` names them; links
// and anything else stay). A replacement still running elsewhere loses its temporary and
// its commit fails, leaving the target as it was: call it where no other writer runs.
// Answers how many went.
std::size_t remove_replacement_leftovers(int dirfd, std::string_view name);

// Creates a folder and its missing parents, each new one with `mode` exactly (no umask).
// Existing folders are kept as they are; links among existing parents are followed (as
// mkdir -p does). A non-folder in the way fails: ERROR_ALREADY_EXISTS when it stands
// where the folder asked for should be, ERROR_PATH_NOT_FOUND when it is a parent.
bool create_directories(const LinuxPath& p, mode_t mode, std::error_code& ec);

namespace detail {
// Tests: make open_beneath take its fallback walk.
void force_open_beneath_fallback(bool on);
}  // namespace detail

}  // namespace host::fs
