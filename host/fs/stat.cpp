/*
 * Turns statx results into Stat records and reduces them to identities that show whether a file
 * changed. Lookups by path and by descriptor both end in stat_at, which makes the statx call and
 * fills the record. A failed lookup returns false, and its output is written only after statx
 * succeeded.
 */
#include "host/fs/stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "host/win/errors.h"

namespace host::fs {

std::error_code errno_error(int err) { return host::win::make_win32_error(host::win::win32_from_errno(err)); }
std::error_code win32_error(std::uint32_t code) { return host::win::make_win32_error(code); }

// Mixes the same four fields that equality compares, so equal identities hash alike. The
// arithmetic is unsigned, so overflow simply wraps.
std::size_t FileIdentityHash::operator()(const FileIdentity& f) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t v : {f.dev, f.ino, static_cast<std::uint64_t>(f.ctime_ns), f.size}) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
}

bool Stat::is_regular() const { return S_ISREG(mode); }
bool Stat::is_directory() const { return S_ISDIR(mode); }
bool Stat::is_symlink() const { return S_ISLNK(mode); }
bool Stat::owned_privately() const {
    // Mode 0644 passes (0644 & 022 is 0); 0664 does not (020 remains). The effective uid is read
    // at each call.
    return (uid == 0 || uid == ::geteuid()) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

FileIdentity Stat::identity() const {
    // Seconds are widened to 64 bits before multiplying; 5 s and 7 ns give 5000000007.
    return FileIdentity{dev, ino, static_cast<std::int64_t>(ctime.tv_sec) * 1000000000 + ctime.tv_nsec, size};
}

namespace {
struct timespec ts(const struct statx_timestamp& t) {
    struct timespec r {};
    r.tv_sec = t.tv_sec;
    r.tv_nsec = t.tv_nsec;
    return r;
}
}  // namespace

bool stat_at(int dirfd, const char* path, int flags, Stat& out, std::error_code& ec) {
    struct statx sx {};
    unsigned mask = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;
    if (::statx(dirfd, path, flags, mask, &sx) != 0) {
        ec = errno_error(errno);
        return false;
    }
    ec.clear();
    // Clears what a reused Stat held, so the has_ flags stay false unless this call sets them.
    out = Stat{};
    out.mode = sx.stx_mode;
    out.uid = sx.stx_uid;
    out.gid = sx.stx_gid;
    out.nlink = sx.stx_nlink;
    out.size = sx.stx_size;
    out.blocks = sx.stx_blocks;
    out.ino = sx.stx_ino;
    out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    out.atime = ts(sx.stx_atime);
    out.mtime = ts(sx.stx_mtime);
    out.ctime = ts(sx.stx_ctime);
    if (sx.stx_mask & STATX_BTIME) {
        out.btime = ts(sx.stx_btime);
        out.has_btime = true;
    }
    if (sx.stx_mask & STATX_MNT_ID) {
        out.mount_id = sx.stx_mnt_id;
        out.has_mount_id = true;
    }
    // A clear attribute bit means "no" only if the kernel reports that it supports the bit;
    // otherwise the answer stays unknown.
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        out.mount_root_known = true;
        out.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    return true;
}

// An empty path with AT_EMPTY_PATH names the descriptor's own file, O_PATH descriptors included.
bool stat_fd(int fd, Stat& out, std::error_code& ec) { return stat_at(fd, "", AT_EMPTY_PATH, out, ec); }

bool owned_privately(int fd) {
    Stat st;
    std::error_code ec;
    return stat_fd(fd, st, ec) && st.owned_privately();
}

bool stat_path(const LinuxPath& p, bool follow, Stat& out, std::error_code& ec) {
    if (p.empty()) {
        ec = win32_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return stat_at(AT_FDCWD, p.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, out, ec);
}

bool FileIdentity::settled() const {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    // Strictly less: a change time equal to the clock may share its tick with a later write.
    return ctime_ns < static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool identity_of(int fd, FileIdentity& out, std::error_code& ec) {
    Stat st;
    if (!stat_fd(fd, st, ec)) return false;
    out = st.identity();
    return true;
}

bool identity_of(const LinuxPath& p, bool follow, FileIdentity& out, std::error_code& ec) {
    Stat st;
    if (!stat_path(p, follow, st, ec)) return false;
    out = st.identity();
    return true;
}

}  // namespace host::fs
