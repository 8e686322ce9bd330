/*
 * Checks that only root can change a file, then runs the very file that was checked. The walk goes
 * from / downwards, each open relative to the folder just checked, and ends in an O_PATH
 * descriptor kept in the result. The first check that fails ends the walk with an empty descriptor
 * and a reason. A result must hold a descriptor before it goes to exec_held, which starts the held
 * file and turns to the recorded path only on ENOENT.
 */
#include "host/fs/root_kept.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::fs {

namespace {

// Only root can change it: root's, and neither its group nor others may write it.
bool of_root_alone(const Stat& st) { return st.uid == 0 && (st.mode & (S_IWGRP | S_IWOTH)) == 0; }
// Open to others, but only as /tmp is: sticky and root's (only root may change its mode).
bool sticky_of_root(const Stat& st) { return st.is_directory() && st.uid == 0 && (st.mode & S_ISVTX) != 0; }

}  // namespace

RootKeptFile open_root_kept(const std::filesystem::path& path) {
    RootKeptFile out;
    auto refuse = [&](std::string why) {
        out.fd.reset();
        out.why = std::move(why);
        return std::move(out);
    };
    if (!path.is_absolute() || !path.has_filename()) return refuse(path.string() + " is not an absolute path of a file");
    UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::error_code ec;
    Stat st;
    if (!dir || !stat_fd(dir.get(), st, ec)) return refuse("the folder / cannot be looked at");
    // Every entry passed is root's, so one in a sticky folder is one others cannot move.
    if (!of_root_alone(st) && !sticky_of_root(st)) return refuse("the folder / may be changed by others than root");
    std::filesystem::path walked = "/";
    const auto folder = path.parent_path().relative_path();
    for (const auto& part : folder) {
        if (part.empty()) continue;
        walked /= part;
        // O_NOFOLLOW does not stop "..", which is no link, so both names are refused here to keep
        // each step going downwards.
        if (part == "." || part == "..") return refuse("the path " + path.string() + " is not plain");
        UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Saved first, because building the message below may change errno.
            const int e = errno;
            out.missing = e == ENOENT;
            return refuse("the folder " + walked.string() + " cannot be opened" +
                          (e == ENOTDIR ? std::string(" (a link or not a folder)") : ": " + std::string(std::strerror(e))));
        }
        if (!stat_fd(next.get(), st, ec)) return refuse("the folder " + walked.string() + " cannot be looked at");
        // A folder of root's with mode 0775 fails: 0775 & 022 leaves 020, and it has no sticky
        // bit. Mode 01777 fails the first test but passes the second.
        if (!of_root_alone(st) && !sticky_of_root(st))
            return refuse("the folder " + walked.string() + " may be changed by others than root");
        dir = std::move(next);
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the type checks below have
    // to catch it.
    UniqueFd file(::openat(dir.get(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        out.missing = errno == ENOENT;
        return refuse("the file " + path.string() + " cannot be opened: " + std::strerror(errno));
    }
    if (!stat_fd(file.get(), st, ec)) return refuse("the file " + path.string() + " cannot be looked at");
    if (st.is_symlink()) return refuse("the file " + path.string() + " is a link");
    if (!st.is_regular()) return refuse("the file " + path.string() + " is not a regular file");
    if (!of_root_alone(st)) return refuse("the file " + path.string() + " may be changed by others than root");
    out.fd = std::move(file);
    out.path = path.string();
    out.st = st;
    out.why.clear();
    return out;
}

int exec_held(const RootKeptFile& file, char* const argv[], char* const envp[]) noexcept {
    ::syscall(SYS_execveat, file.fd.get(), "", argv, envp, AT_EMPTY_PATH);
    // A successful exec never returns, so errno here is execveat's.
    if (errno != ENOENT) return errno;
    ::execve(file.path.c_str(), argv, envp);
    return errno;
}

}  // namespace host::fs
