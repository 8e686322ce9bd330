/*
 * Copies users' files into a private backup folder and tells when those copies take too much disk
 * space. make_xrg_disk_monitor takes or makes the folder, clears old backups and builds a
 * disk_monitor; its check() gets the volume's figures through a short-lived volume_cache, puts the
 * caller's usage in and returns a bit set of the limits reached. backup_file copies through a
 * stealth_io_t, comparing the source before and after, and file_io_win32 does such file calls with
 * the Win32 functions. The names from backup_name must pass is_backup_name, or clearing leaves the
 * files behind.
 */
#include "hexward/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "host/fs/dir.h"
#include "host/fs/fd.h"
#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "platform/core/logging.h"
#include "service/Utils/time_helpers.h"

namespace halvo {

namespace {

// Stands for a figure that could not be read; the default fetcher in make_xrg_disk_monitor fills
// its answer with it when the volume query fails.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Default clock of volume_cache. It is monotonic, so setting the wall clock neither ages nor
// renews a stored record.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Shared by both predicates: an empty or unreadable volume counts as exceeded.
bool volume_unusable(const disk_usage_info& info) {
    // Zero available space must be caught here, since the percentage check divides by it.
    if (info.available == 0 || info.capacity == 0) {
        HALVO_LOG(3, u"[XRG] No available space in volume - Treating as limit exceeded");
        return true;
    }
    // Without this test an all-ones available figure would be a huge divisor, the share would come
    // out near 0 %, and an unreadable volume would pass as having plenty of room.
    if (info.available == kAllOnes || info.capacity == kAllOnes || info.usage == kAllOnes) {
        HALVO_LOG(4, u"[XRG] Found invalid volume info - Treating as limit exceeded");
        return true;
    }
    return false;
}


// Removes the backups directly in an open folder; other names, links and folders stay.
// The first failed removal ends the clearing.
std::error_code clear_backups(int dirfd) {
    // closedir closes the descriptor given to fdopendir, so the listing runs on a duplicate and
    // the caller's dirfd stays open.
    const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return host::fs::errno_error(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        // errno is saved first because close may overwrite it. When fdopendir fails it has not
        // taken the descriptor, so it is closed by hand.
        const int e = errno;
        ::close(copy);
        return host::fs::errno_error(e);
    }
    // The names are gathered before anything is removed, so the listing is not read while the
    // folder changes under it.
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir.get())) {
        if (is_backup_name(d->d_name)) names.emplace_back(d->d_name);
    }
    for (const auto& name : names) {
        struct stat st {};
        // A link is looked at itself, not its target, so a link or folder with a backup's name is
        // passed over. An entry that cannot be looked at is passed over too.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // ENOENT means the file has gone since it was listed, which is the wanted outcome and not
        // a failure.
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return host::fs::errno_error(errno);
    }
    return {};
}

// Refuses a path with a link among its existing components before anything is made
// through it (making the folder would follow the link, as mkdir -p does).
std::error_code link_on_the_way(const std::string& p) {
    // The search starts at 1 to skip the root's slash: "/a/b" is tried as "/a", then as "/a/b",
    // where end is npos and substr takes the whole path.
    for (std::size_t end = p.find('/', 1);; end = p.find('/', end + 1)) {
        const std::string prefix = p.substr(0, end);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) return {};  // the rest is made fresh
        if (S_ISLNK(st.st_mode)) return host::fs::win32_error(ERROR_CANT_RESOLVE_FILENAME);
        if (end == std::string::npos) return {};
    }
}

// The folder opened through no link, or why it cannot be used.
host::fs::UniqueFd open_folder(const host::LinuxPath& p, std::error_code& ec) {
    return host::fs::open_no_links(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, ec);
}

// Written into a backup folder the library made: only such a folder is ever cleared or
// re-permissioned, so a setting cannot turn someone's existing folder into ours.
constexpr char kMarker[] = ".hexward-backups";

// Tells whether the folder holds nothing but "." and "..". A folder that cannot be listed counts
// as not empty, so own_folder refuses it. The duplicate shares its read position with dirfd: a
// later listing through the same descriptor goes on from where this one stopped.
bool is_empty(int dirfd) {
    const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        ::close(copy);
        return false;
    }
    while (const dirent* d = ::readdir(dir.get()))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return false;
    return true;
}

// O_EXCL makes this fail if anything already has the marker's name, so success means that the
// marker was made by this call.
std::error_code mark(int dirfd) {
    host::fs::UniqueFd m(::openat(dirfd, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return m ? std::error_code() : host::fs::errno_error(errno);
}

// The marker counts only as a regular file owned by the user we run as; a link or another user's
// file of that name does not make the folder ours.
bool marked(int dirfd) {
    struct stat st {};
    return ::fstatat(dirfd, kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The backup folder, made here when it does not exist (parents as mkdir -p makes them,
// through no link), or an existing one this library made. Someone else's folder, an
// existing folder of ours the library did not make, a link: refused, left as it is. An
// empty private folder of ours is taken (made before folders were marked).
host::fs::UniqueFd own_folder(const host::LinuxPath& p, std::error_code& ec) {
    // From here each step runs only while ec is clear, so the first failure is the one reported
    // and later steps make nothing.
    ec = link_on_the_way(p.str());
    const std::filesystem::path whole(p.str());
    // The last component is split off so that it can be made and opened relative to an open
    // parent. A path ending in a slash gives an empty name and is refused below.
    const std::string name = whole.filename().string();
    if (!ec && (name.empty() || name == "." || name == "..")) ec = host::fs::win32_error(ERROR_INVALID_NAME);
    const host::LinuxPath parent_path(whole.parent_path().string());
    if (!ec) host::fs::create_directories(parent_path, 0700, ec);
    host::fs::UniqueFd parent;
    if (!ec) parent = open_folder(parent_path, ec);
    if (ec) return {};
    // Whether the folder was made now or was already there decides below if it may be marked.
    // EEXIST is no failure yet: the existing entry still has to pass the checks on owner and
    // marker.
    const bool made = ::mkdirat(parent.get(), name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        ec = host::fs::errno_error(errno);
        return {};
    }
    // The name may be a link or a plain file that was already there; O_NOFOLLOW and O_DIRECTORY
    // make the open fail then, and ELOOP or ENOTDIR is reported as an unresolvable name.
    host::fs::UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        ec = errno == ELOOP || errno == ENOTDIR ? host::fs::win32_error(ERROR_CANT_RESOLVE_FILENAME)
                                                : host::fs::errno_error(errno);
        return {};
    }
    // The owner is read from the open descriptor, so the answer is about the very folder that is
    // returned.
    if (st.st_uid != ::geteuid()) {
        ec = host::fs::win32_error(ERROR_ACCESS_DENIED);
        return {};
    }
    // A marked folder is accepted whatever its permission bits are; make_xrg_disk_monitor sets
    // them back to 0700 afterwards.
    if (marked(fd.get())) return fd;
    // Fresh (or an empty 0700 folder of ours): nothing in it to lose.
    if ((made || (st.st_mode & 07777) == 0700) && is_empty(fd.get())) {
        // mkdirat's mode is cut down by the umask, so the full 0700 is set again on a folder just
        // made.
        if (made && ::fchmod(fd.get(), 0700) != 0) ec = host::fs::errno_error(errno);
        // Without the marker the next start would find a folder with backups in it, neither marked
        // nor empty, and refuse it. A folder that cannot be marked is therefore not used at all.
        if (!ec) ec = mark(fd.get());
        return ec ? host::fs::UniqueFd() : std::move(fd);
    }
    ec = host::fs::win32_error(ERROR_ACCESS_DENIED);
    return {};
}

}  // namespace

// Accepts a braced GUID, 38 characters with the braces at 0 and 37, followed by nothing or by an
// extension starting with a dot. So "{GUID}" and "{GUID}.txt" pass, while "{GUID}txt" does not.
// clear_backups deletes by this test: loosening it puts other files at risk.
bool is_backup_name(std::string_view name) {
    if (name.size() < 38 || name[0] != '{' || name[37] != '}') return false;
    if (!host::win::parse_guid(name.substr(0, 38))) return false;
    const std::string_view rest = name.substr(38);
    return rest.empty() || (rest[0] == '.' && rest.find('/') == std::string_view::npos);
}

// Compares usage with the space still available, not with the capacity: 50 GB used with 200 GB
// available is 25 %, which already exceeds a limit of 25 because reaching the limit counts. A
// limit of 0 turns the check off before the volume is judged, so even an unreadable volume gives
// false then.
bool is_percentage_of_free_space_exceeded(const disk_usage_info& info, std::uint64_t percent) {
    if (percent == 0) {
        HALVO_LOG(3, u"[XRG] Max percentage of free space check is disabled - returning false");
        return false;
    }
    if (volume_unusable(info)) return true;
    const double share = static_cast<double>(info.usage) / static_cast<double>(info.available) * 100;
    const bool exceeded = share >= static_cast<double>(percent);
    HALVO_LOG(3, u"[XRG] Recommended Usage: %llu %% of free space; Current Usage: %.2f %% of free space (%s)",
              static_cast<unsigned long long>(percent), share, exceeded ? u"EXCEEDED" : u"OK");
    return exceeded;
}

// Compares usage with a fixed number of bytes; reaching it counts as exceeded. As with the
// percentage, 0 turns the check off before the volume is looked at.
bool is_max_allowance_exceeded(const disk_usage_info& info, std::uint64_t bytes) {
    if (bytes == 0) {
        HALVO_LOG(3, u"[XRG] Max allowance check for XRG usage is disabled- returning false");
        return false;
    }
    if (volume_unusable(info)) return true;
    const bool exceeded = info.usage >= bytes;
    HALVO_LOG(3, u"[XRG] Max Allowance: %llu bytes; Current Usage: %llu bytes (%s)",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(info.usage),
              exceeded ? u"EXCEEDED" : u"OK");
    return exceeded;
}

// An empty clock is replaced by steady_ns. A clock passed in must count nanoseconds as well,
// because its differences are compared with max_age_ directly.
volume_cache::volume_cache(fetcher fetch, std::chrono::nanoseconds max_age, clock now)
    : fetch_(std::move(fetch)), max_age_(max_age.count()), now_(now ? std::move(now) : clock(steady_ns)) {}

// Gives the stored record if it is recent enough. It does not wait: when another thread holds the
// lock it returns an error at once, and the caller fetches for itself. out holds usable figures
// only when no error is returned.
std::error_code volume_cache::get(disk_usage_info& out) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        out = {};
        return std::make_error_code(std::errc::operation_would_block);
    }
    // A stored_at_ of 0 means that nothing has been stored yet. A record exactly max_age_ old
    // still counts as fresh.
    if (now_() - stored_at_ > max_age_ || stored_at_ == 0) return std::make_error_code(std::errc::timed_out);
    out = record_;
    return {};
}

// Fetches outside the lock, so a slow volume query does not hold up the other users of the cache.
// If the lock is taken at that moment the result is not stored, but the caller still gets it.
disk_usage_info volume_cache::refresh() {
    const disk_usage_info fresh = fetch_();
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        record_ = fresh;
        stored_at_ = now_();
    }
    return fresh;
}

disk_monitor::disk_monitor(std::u16string folder, std::vector<check_entry> checks, std::unique_ptr<volume_cache> cache)
    : folder_(std::move(folder)), checks_(std::move(checks)), cache_(std::move(cache)) {}

// The backups last no longer than the monitor. The folder is opened again from its path, and a
// failure is only logged, as a destructor has no way to return it.
disk_monitor::~disk_monitor() {
    std::error_code ec;
    const host::LinuxPath p = host::fs::to_linux(host::WinPath(folder_), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = open_folder(p, ec);
    if (!ec) ec = clear_backups(fd.get());
    if (ec) HALVO_LOG(4, u"Exception occurred clearing directory contents: %hs", ec.message().c_str());
}

disk_usage_info disk_monitor::volume() {
    disk_usage_info info;
    // An error from get, be it a stale record or a busy lock, leads to a fetch, which replaces
    // whatever get left in info.
    if (cache_->get(info)) info = cache_->refresh();
    return info;
}

// Returns the limits that are reached, each at its entry's own bit. The cached record knows only
// the volume, so the caller's usage is put into a local copy before the entries see it.
std::bitset<64> disk_monitor::check(std::uint64_t usage) {
    std::bitset<64> bits;
    disk_usage_info info = volume();
    info.usage = usage;
    HALVO_LOG(3, u"[XRG] Volume capacity {free:%llu, available:%llu, capacity:%llu} with current usage:%llu",
              static_cast<unsigned long long>(info.free), static_cast<unsigned long long>(info.available),
              static_cast<unsigned long long>(info.capacity), static_cast<unsigned long long>(info.usage));
    for (const auto& c : checks_) bits.set(static_cast<std::size_t>(c.bit), c.exceeded(info));  // throws past 63
    return bits;
}

// Returns null when the folder cannot be used, which means that backups are off; callers must test
// for it.
std::unique_ptr<disk_monitor> make_xrg_disk_monitor(const std::u16string& folder, std::uint32_t max_disk_usage_kb,
                                                    std::uint32_t max_disk_usage_percent, volume_cache::clock now,
                                                    volume_cache::fetcher fetch) {
    // An unexpanded placeholder would make a folder literally named "$(...)" somewhere.
    if (folder.empty() || folder.find(u"$(") != std::u16string::npos) {
        HALVO_LOG(4, u"[XRG] Backup folder '%s' is not usable: placeholders left unexpanded. Backups are off.",
                  folder.c_str());
        return nullptr;
    }
    std::error_code ec;
    const host::LinuxPath p = host::fs::to_linux(host::WinPath(folder), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = own_folder(p, ec);
    struct stat st {};
    // own_folder may hand back a marked folder whose mode was changed since, so the mode is read
    // again and corrected here, before any backup is written.
    if (!ec && ::fstat(fd.get(), &st) != 0) ec = host::fs::errno_error(errno);
    // Only the service reads its users' documents' copies.
    if (!ec && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) ec = host::fs::errno_error(errno);
    if (ec) {
        HALVO_LOG(4, u"[XRG] Backup folder '%s' is not usable (a link, another owner, a folder the service did not make or no access): %hs. Backups are off.",
                  folder.c_str(), ec.message().c_str());
        return nullptr;
    }
    // Leftovers of an earlier run go first. A failure here is logged and the monitor is still
    // built: old backups that stay do not prevent new ones.
    if (auto cleared = clear_backups(fd.get()))
        HALVO_LOG(4, u"[Kol][Assertion failed] %hs filesystem error : '%hs', path(1): '%s', path(2): '%s'",
                  cleared.category().name(), cleared.message().c_str(), folder.c_str(), u"");

    std::vector<disk_monitor::check_entry> checks;
    const std::uint64_t percent = max_disk_usage_percent;
    // Widened before multiplying: 4,194,304 KB is 4,294,967,296 bytes, one more than 32 bits can
    // hold.
    const std::uint64_t allowance = std::uint64_t{max_disk_usage_kb} * 1024;
    checks.push_back({kShareBit, [percent](const disk_usage_info& i) {
                          return is_percentage_of_free_space_exceeded(i, percent);
                      }});
    checks.push_back({kAllowanceBit, [allowance](const disk_usage_info& i) {
                          return is_max_allowance_exceeded(i, allowance);
                      }});
    // This limit does not depend on the settings: its bit is set once usage reaches the available
    // space, or when the volume is unusable, even with both configured limits at 0.
    checks.push_back({kCapacityBit, [](const disk_usage_info& i) {
                          return is_percentage_of_free_space_exceeded(i, 100);
                      }});
    const std::string linux_folder = p.str();
    // The lambda owns a copy of the path because it lives on in the cache after this function
    // returns.
    if (!fetch)
        fetch = [linux_folder]() {
            std::error_code e;
            const auto s = std::filesystem::space(linux_folder, e);
            // All-ones figures make volume_unusable report the limit as exceeded, so a volume that
            // cannot be queried stops backups instead of allowing them.
            if (e) return disk_usage_info{kAllOnes, kAllOnes, kAllOnes, 0};
            return disk_usage_info{s.capacity, s.free, s.available, 0};
        };
    // Volume figures are reused for up to 500 ms, so a burst of checks does not query the file
    // system each time.
    return std::make_unique<disk_monitor>(
        folder, std::move(checks),
        std::make_unique<volume_cache>(std::move(fetch), std::chrono::milliseconds(500), std::move(now)));
}

}  // namespace halvo

namespace hexward {

namespace {
constexpr std::uint32_t kReadAccess = 1, kShareAll = 7, kOpenExisting = 1, kOptions = 0x60;
// file_io_win32::create opens only an existing file for kOpenExisting; other values, kOpenAlways
// among them, also create a missing one.
constexpr std::uint32_t kAllAccess = 0x1F01FF, kOpenAlways = 3;
// Results of copy_once: kBadLength for a source of size zero, kEndOfMedia for one that ends before
// its size is reached. backup_file tries again after the second but not after the first.
constexpr std::uint32_t kBadLength = 24, kEndOfMedia = 1100;
constexpr std::uint32_t kBuffer = 64 * 1024;

// Both 0 and kNoHandle mean that there is no handle, so the clean-up in copy_once can test handles
// that were never opened.
bool valid(std::uint64_t h) { return h != 0 && h != kNoHandle; }

// The original's owner, group and permission bits, as its backup keeps them.
struct ownership {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

host::LinuxPath linux_path(const char16_t* path, std::error_code& ec) {
    return host::fs::to_linux(host::WinPath(std::u16string(path)), ec);
}

// The file a user's path names, looked at as the stealth open finds it: no link on the
// way while acting as root.
std::optional<struct stat> look_at(const char16_t* path) {
    std::error_code ec;
    const host::LinuxPath p = linux_path(path, ec);
    host::fs::UniqueFd fd;
    // O_PATH gives a descriptor good for fstat without opening the file's contents. A failure, or
    // anything but a regular file, yields nullopt, which copy_once treats as a changed source.
    if (!ec) fd = host::fs::open_user_path(p, O_PATH | O_NOFOLLOW, 0, ec);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st;
}

// The owner, group and permission bits of the original. Set-id bits are never taken: a
// restore must not make a program that runs with someone else's rights.
ownership ownership_of(const struct stat& st) {
    // The mask keeps the nine rwx bits: 04755 becomes 0755.
    return ownership{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 0777)};
}

// Whether two looks at a file see the same version of the same file.
bool same_version(const struct stat& a, const struct stat& b) {
    // Device and inode reveal a file replaced under the same name; size and times reveal one
    // rewritten in place. The change time also moves on a chmod or chown, so those count as a new
    // version too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Puts them on the backup (in the service's own folder, reached through no link), where
// the restore reads them. A backup that cannot take them keeps the service's own.
void keep_ownership(const char16_t* backup, const ownership& o) {
    std::error_code ec;
    const host::LinuxPath p = linux_path(backup, ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = host::fs::open_no_links(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, ec);
    if (!fd) {
        HALVO_LOG(4, u"[XRG] cannot open backup %ls to keep its original's owner: %hs", backup, ec.message().c_str());
        return;
    }
    // The owner goes first, and the mode is set only if that worked. Otherwise a backup still
    // owned by the service would get permission bits meant for another owner.
    if (::fchown(fd.get(), o.uid, o.gid) != 0 || ::fchmod(fd.get(), o.mode) != 0)
        HALVO_LOG(4, u"[XRG] backup %ls cannot keep its original's owner %u:%u and mode %o (errno %d)", backup,
                  static_cast<unsigned>(o.uid), static_cast<unsigned>(o.gid), static_cast<unsigned>(o.mode), errno);
}
}  // namespace

// Builds a new name in the folder with the Windows separator. The extension must be empty or start
// with a dot, or is_backup_name will not know the file again and it is never cleared.
std::u16string backup_name(std::u16string_view folder, std::u16string_view extension) {
    std::u16string name(folder);
    name += u'\\';
    name += host::win::format_guid(host::win::new_guid());
    name += extension;
    return name;
}

namespace {

// One copy of the source. The source is looked at before it is opened and again once
// copied: a file changed (or replaced) meanwhile would leave a backup mixing two versions,
// which a restore would put over the user's file, so the copy fails with ERROR_FILE_INVALID.
std::uint32_t copy_once(stealth_io_t& io, const char16_t* source, const io_context& source_context,
                        const char16_t* backup, const io_context& backup_context) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t in = kNoHandle, out = kNoHandle;
    std::uint64_t total_read = 0, total_written = 0;
    // Taken before the open, so a file swapped in between this look and the open shows up as a
    // different version at the end.
    const std::optional<struct stat> before = look_at(source);
    std::uint32_t result = io.create(source, kReadAccess, kShareAll, kOpenExisting, kOptions, &in, &source_context);
    if (result) {
        HALVO_LOG(4, u"[XRG] failed to open %ls for backup, error = %d", source, static_cast<int>(result));
        return result;
    }
    HALVO_LOG(3, u"[XRG] opened original file %s", source);
    std::uint64_t size = 0;
    // The result is not looked at: size starts at 0, so a call that fails without setting it ends
    // in the zero-byte branch and the backup fails.
    io.getsize(in, &size, &source_context);
    // Set only once io.create has given us the backup, so a failed create does not lead to
    // deleting a file at that path.
    bool created = false;
    if (size == 0) {
        HALVO_LOG(4, u"[XRG] file %ls has size of zero-byte, fail the backup", source);
        result = kBadLength;
    } else {
        HALVO_LOG(3, u"[XRG] original file %s has size of %llu", source, static_cast<unsigned long long>(size));
        result = io.create(backup, kAllAccess, 0, kOpenAlways, kOptions, &out, &backup_context);
        if (result) {
            HALVO_LOG(4, u"[XRG] failed to create %ls with error %d for backup %ls", backup, static_cast<int>(result),
                      source);
        } else {
            created = true;
            HALVO_LOG(3, u"[XRG] created %s for backup of %s", backup, source);
            auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBuffer);
            while (total_read < size) {
                std::uint64_t got = 0;
                // Asks for no more than is left of the size read at the start: 150,000 bytes are
                // read as 65,536, 65,536 and 18,928. A file that grows meanwhile is not followed;
                // the second look catches it.
                const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBuffer, size - total_read));
                result = io.read(in, buffer.get(), want, &got, &source_context);
                // A file that shrank since it was opened would leave a short copy that a
                // restore would take for the original: the backup fails instead.
                if (!result && got == 0) result = kEndOfMedia;
                if (result) {
                    HALVO_LOG(4, u"[XRG] failed to read from %ls, error = %d, bytes read/written: %llu/%llu", source,
                              static_cast<int>(result), static_cast<unsigned long long>(total_read),
                              static_cast<unsigned long long>(total_written));
                    break;
                }
                // Holds the count to what was asked for, so that neither the buffer nor total_read
                // can be overrun by a larger reported number.
                got = std::min<std::uint64_t>(got, want);
                total_read += got;
                std::uint64_t written = 0;
                // A write may take only part of the data, so the rest is offered again: if 40,000
                // of 65,536 bytes are taken, the next call starts at 40,000 with 25,536 left.
                while (written < got) {
                    std::uint64_t done = 0;
                    result = io.write(out, buffer.get() + written, static_cast<std::uint32_t>(got - written), &done,
                                      &backup_context);
                    // A write that succeeds without taking anything would keep this loop going
                    // forever, so it counts as a failure.
                    if (!result && done == 0) result = ERROR_WRITE_FAULT;
                    if (result) break;
                    written += std::min<std::uint64_t>(done, got - written);
                }
                total_written += written;
                if (result) {
                    HALVO_LOG(4, u"[XRG] failed to write to %ls with error %d for backing up %ls, bytes read/written: %llu/%llu",
                              backup, static_cast<int>(result), source, static_cast<unsigned long long>(total_read),
                              static_cast<unsigned long long>(total_written));
                    break;
                }
            }
        }
    }
    if (!result) {
        const std::optional<struct stat> after = look_at(source);
        // The size from the open handle must match the second look as well, which ties the bytes
        // copied to the file seen by path. A missing look on either side also fails the copy.
        if (!before || !after || !same_version(*before, *after) ||
            static_cast<std::uint64_t>(after->st_size) != size) {
            HALVO_LOG(4, u"[XRG] %ls changed while it was backed up; the copy is not kept", source);
            result = ERROR_FILE_INVALID;
        }
    }
    if (!result) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        HALVO_LOG(3, u"[XRG] created backup %ls for %ls of size %llu, bytes read/written: %llu/%llu, time taken: %s",
                  backup, source, static_cast<unsigned long long>(size), static_cast<unsigned long long>(total_read),
                  static_cast<unsigned long long>(total_written),
                  halvo::format_duration_short(ns.count()).c_str());
    }
    // The backup is closed before its path is used again, since it was opened with no sharing,
    // which could get in the way of reopening or deleting it.
    if (valid(out)) io.close(out, &backup_context);
    // before holds a value here: a result of 0 got past the comparison above, which fails without
    // it.
    if (!result) keep_ownership(backup, ownership_of(*before));
    // A failed copy is removed so that no restore can take it for the original. It also lets a
    // second try start clean: kOpenAlways does not empty an existing file, and a shorter copy
    // would keep the old one's tail.
    if (result && created) io.delete_file(backup, &backup_context);
    if (valid(in)) io.close(in, &source_context);
    return result;
}

}  // namespace

// Returns 0 or an error code. The backup path should be new, as from backup_name, since an
// existing file there is opened and, if the copy fails, deleted.
std::uint32_t backup_file(stealth_io_t& io, const char16_t* source, const io_context& source_context,
                          const char16_t* backup, const io_context& backup_context) {
    // A file changed once while copied is copied again from the start, once.
    std::uint32_t result = copy_once(io, source, source_context, backup, backup_context);
    // Both codes can come from a source that changed: kEndOfMedia when it shrank during the reads,
    // ERROR_FILE_INVALID when the two looks differ. Other errors are returned at once, and the
    // second try's result is final.
    if (result == ERROR_FILE_INVALID || result == kEndOfMedia)
        result = copy_once(io, source, source_context, backup, backup_context);
    return result;
}

namespace details {

namespace {
HANDLE to_handle(std::uint64_t h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }
// Callers take 0 as success, so a failed call that left no error code is reported as
// ERROR_GEN_FAILURE.
std::uint32_t last_error() {
    const std::uint32_t e = GetLastError();
    return e ? e : ERROR_GEN_FAILURE;
}
}  // namespace

// The options and the context are not used here. On failure the handle is left as it was, so a
// caller that starts with kNoHandle can still tell that nothing was opened.
std::uint32_t file_io_win32::create(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                    std::uint32_t disposition, std::uint32_t, std::uint64_t* handle,
                                    const io_context*) {
    HANDLE h = CreateFileW(path, access, share, nullptr, disposition == 1 ? OPEN_EXISTING : OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    *handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
    return 0;
}

std::uint32_t file_io_win32::close(std::uint64_t handle, const io_context*) {
    return CloseHandle(to_handle(handle)) ? 0 : last_error();
}

std::uint32_t file_io_win32::delete_file(const char16_t* path, const io_context*) {
    return DeleteFileW(path) ? 0 : last_error();
}

// At the end of the file ReadFile succeeds with 0 bytes, so this returns 0 with *done at 0; the
// caller has to check the count, as copy_once does. On failure *done is not written.
std::uint32_t file_io_win32::read(std::uint64_t handle, void* buffer, std::uint32_t length, std::uint64_t* done,
                                  const io_context*) {
    DWORD n = 0;
    if (!ReadFile(to_handle(handle), buffer, length, &n, nullptr)) return last_error();
    *done = n;
    return 0;
}

// Success does not promise that the full length was written: *done tells how much was, and
// copy_once goes on from there.
std::uint32_t file_io_win32::write(std::uint64_t handle, const void* buffer, std::uint32_t length, std::uint64_t* done,
                                   const io_context*) {
    DWORD n = 0;
    if (!WriteFile(to_handle(handle), buffer, length, &n, nullptr)) return last_error();
    *done = n;
    return 0;
}

// On failure the size is left untouched, so the caller should set it beforehand.
std::uint32_t file_io_win32::getsize(std::uint64_t handle, std::uint64_t* size, const io_context*) {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(to_handle(handle), &s)) return last_error();
    *size = static_cast<std::uint64_t>(s.QuadPart);
    return 0;
}

// Moves to an absolute position counted from the start of the file. The offset must fit a signed
// 64-bit number, as Win32 takes it as one.
std::uint32_t file_io_win32::seek(std::uint64_t handle, std::uint64_t offset, const io_context*) {
    LARGE_INTEGER d{};
    d.QuadPart = static_cast<std::int64_t>(offset);
    return SetFilePointerEx(to_handle(handle), d, nullptr, FILE_BEGIN) ? 0 : last_error();
}

// One instance for the whole program, made on first use; the language makes that first use
// thread-safe. The methods above work only on their arguments, so sharing it needs no lock here.
file_io_win32& own_file_io() {
    static file_io_win32 io;
    return io;
}

}  // namespace details
}  // namespace hexward
