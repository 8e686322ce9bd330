// statx in one shape, and a file's identity.
//
// Errors, here and in all of host/fs, are Win32 codes in a std::error_code
// (host::win::win32_category()), mapped from errno by host::win::win32_from_errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <system_error>

#include "host/path/path.h"

namespace host::fs {

// What stands in for a file id plus its update sequence number: the same identity means
// the same file, unchanged (a write, truncate, rename onto it, chmod or chown moves ctime).
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t size = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    // Same file, whether or not it changed.
    bool same_file(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
    // Whether any later change must show in the identity: a file's change time is taken
    // from a clock that may advance only every few milliseconds, and a same-size write
    // within the tick of the last change leaves the identity as it was. Settled once the
    // coarse clock has moved past the change time: what is kept by identity is safe to
    // keep only then.
    bool settled() const;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& f) const noexcept;
};

struct Stat {
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    std::uint64_t nlink = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;  // 512-byte blocks
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;   // makedev(major, minor) of the file system
    std::uint64_t rdev = 0;  // for devices
    struct timespec atime {}, mtime{}, ctime{}, btime{};
    bool has_btime = false;
    std::uint64_t mount_id = 0;
    bool has_mount_id = false;
    bool mount_root = false;  // the root of a mount (known when the kernel says)
    bool mount_root_known = false;

    bool is_regular() const;
    bool is_directory() const;
    bool is_symlink() const;
    FileIdentity identity() const;
    // Whether it may hold the service's own state: owned by root or by this process's user,
    // and neither its group nor others may write it (a link, 0777, never passes).
    bool owned_privately() const;
};

// statx relative to a folder descriptor (AT_FDCWD for the current folder). `flags` are
// AT_* flags (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH, AT_NO_AUTOMOUNT, AT_STATX_DONT_SYNC).
bool stat_at(int dirfd, const char* path, int flags, Stat& out, std::error_code& ec);
// The file behind a descriptor.
bool stat_fd(int fd, Stat& out, std::error_code& ec);
// A path; `follow` follows a link in the last component.
bool stat_path(const LinuxPath& p, bool follow, Stat& out, std::error_code& ec);

// The file behind a descriptor is owned privately (Stat::owned_privately); false when
// it cannot be looked at.
bool owned_privately(int fd);

// Identity of an open file / of a path (the last link followed when `follow`).
bool identity_of(int fd, FileIdentity& out, std::error_code& ec);
bool identity_of(const LinuxPath& p, bool follow, FileIdentity& out, std::error_code& ec);

// errno → Win32 code in a std::error_code.
std::error_code errno_error(int err);
std::error_code win32_error(std::uint32_t code);

}  // namespace host::fs
