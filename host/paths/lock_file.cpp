#include "host/paths/lock_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host::paths {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether only this user can have opened it.
std::string unsafe_because(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != geteuid()) return "it belongs to uid " + std::to_string(st.st_uid);
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("its mode is ") + mode;
    }
    if (st.st_nlink != 1) return "it has " + std::to_string(st.st_nlink) + " links";
    return {};
}

int rename_exchange(int dir, const char* a, const char* b) {
    return static_cast<int>(::syscall(SYS_renameat2, dir, a, dir, b, RENAME_EXCHANGE));
}

enum class Swap { done, changed, failed };

// Puts a fresh private file, already locked, in place of the one judged `bad`, and only
// of that one: exchanged, then checked, and exchanged back when the path had meanwhile
// come to name another file (another instance replacing it at the same moment).
Swap replace(int dir, const std::string& name, const struct stat& bad, int& out, std::string& error) {
    static std::atomic<unsigned> counter{0};
    std::string tmp = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::openat(dir, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot make " + tmp + ": " + std::strerror(errno);
        return Swap::failed;
    }
    ::fchmod(fd, 0600);
    ::flock(fd, LOCK_EX | LOCK_NB);  // nobody else knows this file yet
    struct stat moved{};
    if (rename_exchange(dir, tmp.c_str(), name.c_str()) != 0) {
        int e = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        ::close(fd);
        if (e == ENOENT) return Swap::changed;  // gone meanwhile: start over
        error = "cannot replace " + name + ": " + std::strerror(e);
        return Swap::failed;
    }
    if (::fstatat(dir, tmp.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && same_file(moved, bad)) {
        ::unlinkat(dir, tmp.c_str(), S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0);  // a folder only when empty
        out = fd;
        return Swap::done;
    }
    rename_exchange(dir, tmp.c_str(), name.c_str());
    ::unlinkat(dir, tmp.c_str(), 0);
    ::close(fd);
    return Swap::changed;
}

}  // namespace

LockResult take_lock_file(const std::filesystem::path& path, int& fd, std::string& message) {
    fd = -1;
    message.clear();
    const std::string name = path.filename().string();
    std::filesystem::path parent = path.parent_path();
    int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        message = "cannot open " + parent.string() + ": " + std::strerror(errno);
        return LockResult::failed;
    }
    std::string replaced;
    LockResult result = LockResult::failed;
    for (int attempt = 0; attempt < 16; ++attempt) {
        int f = ::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (f < 0 && errno == ENOENT) {
            f = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (f < 0 && errno == EEXIST) continue;
            if (f >= 0) ::fchmod(f, 0600);
        }
        struct stat st{};
        std::string why;
        if (f >= 0) {
            ::fstat(f, &st);
            why = unsafe_because(st);
        } else if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            why = unsafe_because(st);
            if (why.empty()) why = std::string("it cannot be opened: ") + std::strerror(errno);
        } else {
            if (errno == ENOENT) continue;
            message = "cannot open " + path.string() + ": " + std::strerror(errno);
            break;
        }
        if (!why.empty()) {
            if (f >= 0) ::close(f);
            std::string error;
            Swap s = replace(dir, name, st, f, error);
            if (s == Swap::failed) {
                message = error;
                break;
            }
            if (s == Swap::changed) continue;
            replaced = "replaced " + path.string() + ", which others could have held: " + why;
        } else if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
            ::close(f);
            result = LockResult::busy;
            break;
        }
        // Held: it counts only while the path still names it.
        struct stat now{}, held{};
        ::fstat(f, &held);
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, held)) {
            ::close(f);
            continue;
        }
        fd = f;
        message = replaced;
        result = LockResult::taken;
        break;
    }
    if (result == LockResult::failed && message.empty()) message = "cannot take the lock " + path.string();
    ::close(dir);
    return result;
}

}  // namespace host::paths
