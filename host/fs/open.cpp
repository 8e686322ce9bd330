/*
 * Opens, reads, creates and replaces files through descriptors, and reports failure through `ec`
 * together with an empty result or false. Link-refusing opens go to openat2 with resolve flags;
 * once the kernel answers ENOSYS, a shared flag sends later calls to a walk that opens one
 * component at a time. The open_user_ functions build on this: they follow ordinary links only
 * when the thread's file system uid is not root, and they turn down pseudo file systems. Replacing
 * a file needs calls in order: begin makes a temporary beside the target, the caller writes to its
 * descriptor, and commit syncs and renames it. Dropping the object without a commit removes the
 * temporary.
 */
#include "host/fs/open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "host/fs/dir.h"
#include "host/win/errors.h"

namespace host::fs {
namespace {

// Both flags are process-wide and steer open_beneath and open_user_path. g_no_openat2 is only ever
// set, after an ENOSYS, so threads racing on it lose at most one extra failed system call each.
std::atomic<bool> g_force_fallback{false};
std::atomic<bool> g_no_openat2{false};

// Called once a file is known not to be regular. FIFOs, sockets and devices fall through to
// ERROR_NOT_SUPPORTED.
std::error_code not_regular_error(std::uint32_t mode) {
    if (S_ISDIR(mode)) return win32_error(ERROR_ACCESS_DENIED);
    if (S_ISLNK(mode)) return win32_error(ERROR_CANT_RESOLVE_FILENAME);
    return win32_error(ERROR_NOT_SUPPORTED);
}

// Components of a relative path; nullopt when it would leave its folder.
std::optional<std::vector<std::string_view>> beneath_components(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return std::nullopt;
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t e = rel.find('/', i);
        if (e == std::string_view::npos) e = rel.size();
        std::string_view c = rel.substr(i, e - i);
        i = e + 1;
        if (c.empty() || c == ".") continue;
        // Refused wherever it stands, so "a/../b" fails too although it would stay inside. The
        // walk then only ever moves downwards and needs no check on where a step up leads.
        if (c == "..") return std::nullopt;
        out.push_back(c);
    }
    // A path such as "./" or "." leaves no component, and the walk needs a last name to open.
    if (out.empty()) return std::nullopt;
    return out;
}

// For "a/b/c" the loop opens a and then b as bare O_PATH handles, and c is opened at the end with
// the caller's flags. Each name is looked up in the folder already held, so renaming a parent
// meanwhile cannot redirect the rest of the walk. `dirfd` stays the caller's and is not closed
// here.
UniqueFd open_beneath_walk(int dirfd, std::string_view rel, int flags, mode_t mode, std::error_code& ec) {
    auto parts = beneath_components(rel);
    if (!parts) {
        ec = win32_error(ERROR_ACCESS_DENIED);
        return {};
    }
    UniqueFd cur;
    int at = dirfd;
    for (std::size_t k = 0; k + 1 < parts->size(); ++k) {
        std::string name((*parts)[k]);
        // O_PATH with O_NOFOLLOW succeeds on a symbolic link and yields the link itself, which is
        // why the type has to be read with fstat before going on.
        UniqueFd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            ec = errno_error(errno);
            return {};
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) {
            ec = errno_error(errno);
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            ec = win32_error(ERROR_CANT_RESOLVE_FILENAME);
            return {};
        }
        if (!S_ISDIR(st.st_mode)) {
            ec = win32_error(ERROR_PATH_NOT_FOUND);
            return {};
        }
        // `next` was opened through the previous folder, so that one can be let go only now. `at`
        // merely borrows the number `cur` owns and must be refreshed with it.
        cur = std::move(next);
        at = cur.get();
    }
    std::string last(parts->back());
    // Only the last component gets the caller's flags and mode, so O_CREAT can make the final file
    // but not a folder on the way to it.
    UniqueFd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        ec = errno_error(errno);
        return {};
    }
    ec.clear();
    return fd;
}

}  // namespace

namespace detail {
// Lets the walk run on a kernel that does have openat2. It also turns open_user_path to
// open_no_links.
void force_open_beneath_fallback(bool on) { g_force_fallback = on; }
}  // namespace detail

// O_NOFOLLOW covers the last component only; links among the parent folders are still followed.
// Use open_no_links where those must be refused as well.
UniqueFd open_nofollow(const LinuxPath& p, int flags, mode_t mode, std::error_code& ec) {
    UniqueFd fd(::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        ec = errno_error(errno);
        return {};
    }
    ec.clear();
    return fd;
}

UniqueFd open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode, std::error_code& ec) {
    if (!g_force_fallback && !g_no_openat2) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        // open ignores a mode it has no use for, but openat2 answers EINVAL, so a plain O_RDONLY
        // call passes 0 here whatever the caller gave.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        std::string path(rel);
        // The kernel would report ENOENT for an empty path; answering here gives the same error as
        // the walk does.
        if (path.empty()) {
            ec = win32_error(ERROR_ACCESS_DENIED);
            return {};
        }
        long r = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
        if (r >= 0) {
            ec.clear();
            return UniqueFd(static_cast<int>(r));
        }
        int err = errno;
        if (err != ENOSYS) {
            // EXDEV is how RESOLVE_BENEATH reports a path that would leave the folder, by ".." or
            // by a leading slash. It becomes the access-denied error that the walk gives for such
            // paths.
            ec = err == EXDEV ? win32_error(ERROR_ACCESS_DENIED) : errno_error(err);
            return {};
        }
        g_no_openat2 = true;
    }
    return open_beneath_walk(dirfd, rel, flags, mode, ec);
}

// Resolves the path beneath a descriptor of "/", which turns the rule for relative paths into one
// for absolute paths: a link in any component makes the open fail.
UniqueFd open_no_links(const LinuxPath& p, int flags, mode_t mode, std::error_code& ec) {
    if (!p.is_absolute()) {
        ec = win32_error(ERROR_INVALID_PARAMETER);
        return {};
    }
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        ec = errno_error(errno);
        return {};
    }
    // Leading slashes are cut because open_beneath refuses absolute paths: "//etc/x" gives 2 and
    // leaves "etc/x". For "/" the search returns npos, which min turns into the size, 1, and so
    // selects the root case below.
    const std::size_t start = std::min(p.view().find_first_not_of('/'), p.view().size());
    if (start == p.view().size()) {
        // The root itself: nothing beneath it to resolve, and it is no link.
        UniqueFd fd(::openat(root.get(), ".", flags | O_CLOEXEC, mode));
        if (!fd) {
            ec = errno_error(errno);
            return {};
        }
        ec.clear();
        return fd;
    }
    return open_beneath(root.get(), p.view().substr(start), flags, mode, ec);
}

// -1 is no valid uid, so setfsuid changes nothing and just returns the current value. The file
// system uid belongs to the thread and is the one the kernel uses for file access, so a thread
// impersonating a user answers false even in a root process.
bool thread_acts_as_root() { return ::syscall(SYS_setfsuid, static_cast<uid_t>(-1)) == 0; }

UniqueFd open_user_path(const LinuxPath& p, int flags, mode_t mode, std::error_code& ec) {
    if (!p.is_absolute()) {
        ec = win32_error(ERROR_INVALID_PARAMETER);
        return {};
    }
    UniqueFd fd;
    if (thread_acts_as_root() || g_force_fallback || g_no_openat2) {
        // The walk refuses every link, magic or not: stricter than a user needs.
        fd = open_no_links(p, flags, mode, ec);
    } else {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        // Ordinary links are followed here, with the user's own rights deciding what they reach.
        // Only magic links, such as those in /proc/<pid>/fd, are refused, since they jump to an
        // object without a path lookup.
        how.resolve = RESOLVE_NO_MAGICLINKS;
        long r = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
        if (r >= 0) {
            fd = UniqueFd(static_cast<int>(r));
        } else if (errno == ENOSYS) {
            g_no_openat2 = true;
            fd = open_no_links(p, flags, mode, ec);
        } else {
            ec = errno_error(errno);
        }
    }
    if (!fd) return {};
    // Asked of the opened descriptor rather than the path, so links and bind mounts on the way
    // make no difference to the answer.
    if (on_pseudo_filesystem(fd.get())) {
        ec = win32_error(ERROR_ACCESS_DENIED);
        return {};
    }
    ec.clear();
    return fd;
}

UniqueFd open_user_regular(const LinuxPath& p, int flags, std::error_code& ec) {
    if (p.empty()) {
        ec = win32_error(ERROR_PATH_NOT_FOUND);
        return {};
    }
    // Looked at through an O_PATH descriptor first, so a FIFO or device is never opened.
    UniqueFd look = open_user_path(p, O_PATH, 0, ec);
    if (!look) return {};
    Stat st;
    if (!stat_fd(look.get(), st, ec)) return {};
    if (!st.is_regular()) {
        ec = not_regular_error(st.mode);
        return {};
    }
    // Flags that create a file or demand a folder are dropped, since the file exists and is
    // regular. O_PATH goes too, as it would give a descriptor that cannot read or write.
    const int open_flags =
        (flags & ~(O_CREAT | O_EXCL | O_TMPFILE | O_DIRECTORY | O_PATH)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    count_open_by_name();
    // Reopened through the checked descriptor: the same file, with the caller's rights
    // checked again by the kernel.
    char self[64];
    // With `look` at 7 this opens "/proc/self/fd/7", so `look` must stay open until the call
    // returns. It has to be a plain open: open_user_path refuses exactly this kind of link.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", look.get());
    UniqueFd fd(::open(self, open_flags));
    if (!fd) {
        ec = errno_error(errno);
        return {};
    }
    // O_NONBLOCK was added for the open alone, so it is taken off again unless the caller asked
    // for it.
    if (!(flags & O_NONBLOCK)) {
        int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    ec.clear();
    return fd;
}

// Splits "/a/b/c" into a descriptor of /a/b and the name "c" for the *at calls. The last component
// is not looked up, so it may be missing or a link. `name` is overwritten even when the call
// fails.
UniqueFd open_user_parent(const LinuxPath& p, std::string& name, std::error_code& ec) {
    name = std::string(p.file_name());
    if (!p.is_absolute() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        ec = win32_error(ERROR_INVALID_PARAMETER);
        return {};
    }
    UniqueFd dir = open_user_path(p.parent(), O_PATH | O_DIRECTORY, 0, ec);
    return dir;
}

bool unlink_if_same(const LinuxPath& p, dev_t dev, ino_t ino, std::error_code& ec) {
    std::string name;
    UniqueFd dir = open_user_parent(p, name, ec);
    if (!dir) return false;
    struct stat st {};
    // The link itself is looked at, so a link pointing to the expected file still fails the
    // S_ISREG test below.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = errno_error(errno);
        return false;
    }
    // Inode numbers are unique only within one file system, so the device has to match as well.
    if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) {
        ec = win32_error(ERROR_FILE_EXISTS);  // another file took the name
        return false;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        ec = errno_error(errno);
        return false;
    }
    ec.clear();
    return true;
}

namespace {
// Counts attempts, since it is raised before the open and failed opens are included; the O_PATH
// look in open_user_regular is not counted. Relaxed order is enough because no other data depends
// on the number.
std::atomic<std::uint64_t> g_opens_by_name{0};
}  // namespace

std::uint64_t opens_by_name() { return g_opens_by_name.load(std::memory_order_relaxed); }
void count_open_by_name() { g_opens_by_name.fetch_add(1, std::memory_order_relaxed); }

// The type is checked twice: by name, so that opening a FIFO or device is avoided, and then on the
// descriptor, which is the answer that counts. `follow` governs the last component only.
UniqueFd open_regular_at(int dirfd, const char* name, int flags, bool follow, std::error_code& ec) {
    Stat before;
    if (!stat_at(dirfd, name, (follow ? 0 : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT, before, ec)) return {};
    if (!before.is_regular()) {
        ec = not_regular_error(before.mode);
        return {};
    }
    // Should the name turn into a FIFO after the first look, O_NONBLOCK keeps a reading open from
    // waiting for a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int open_flags = (flags & ~(O_CREAT | O_EXCL | O_TMPFILE | O_DIRECTORY)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                     (follow ? 0 : O_NOFOLLOW);
    count_open_by_name();
    UniqueFd fd(::openat(dirfd, name, open_flags));
    if (!fd) {
        ec = errno_error(errno);
        return {};
    }
    // It may have been swapped between the look and the open.
    Stat after;
    if (!stat_fd(fd.get(), after, ec)) return {};
    if (!after.is_regular()) {
        ec = not_regular_error(after.mode);
        return {};
    }
    if (!(flags & O_NONBLOCK)) {
        int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    ec.clear();
    return fd;
}

UniqueFd open_regular(const LinuxPath& p, int flags, bool follow, std::error_code& ec) {
    if (p.empty()) {
        ec = win32_error(ERROR_PATH_NOT_FOUND);
        return {};
    }
    return open_regular_at(AT_FDCWD, p.c_str(), flags, follow, ec);
}

// tmpfs is not in the list, so files in /tmp or /dev/shm count as ordinary ones.
bool on_pseudo_filesystem(int fd) {
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return false;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case 0x19800202UL:  // mqueue
        case HUGETLBFS_MAGIC:
        case BINFMTFS_MAGIC:
        case NSFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case AUTOFS_SUPER_MAGIC:
        case 0x62656570UL:  // configfs
        case 0x65735543UL:  // fusectl
        case 0x67596969UL:  // rpc_pipefs
        case 0x6e667364UL:  // nfsd
            return true;
        default: return false;
    }
}

// write may take less than it is given: if 4 of 10 bytes go out, the next round starts at the
// fifth. Empty data succeeds without a write. After a failure, part of the data may already be in
// the file.
bool write_all(int fd, std::string_view data, std::error_code& ec) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // EINTR means no byte was transferred, so repeating the call duplicates nothing.
            if (errno == EINTR) continue;
            ec = errno_error(errno);
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    ec.clear();
    return true;
}

std::optional<std::string> read_file(const LinuxPath& p, std::size_t max_bytes, std::error_code& ec) {
    UniqueFd fd = open_regular(p, O_RDONLY, true, ec);
    if (!fd) return std::nullopt;
    Stat st;
    if (!stat_fd(fd.get(), st, ec)) return std::nullopt;
    // Turns away a file that is already too big before memory is taken for it. The size is only a
    // hint afterwards; the loop goes by what read returns.
    if (st.size > max_bytes) {
        ec = win32_error(ERROR_FILE_TOO_LARGE);
        return std::nullopt;
    }
    std::string out;
    // The spare byte lets the end be seen without growing the buffer: a 100-byte file gets 101,
    // the first read fills 100 and the second returns 0.
    out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.size), max_bytes) + 1);
    std::size_t have = 0;
    while (true) {
        if (have == out.size()) {
            if (out.size() > max_bytes) break;
            // Needed when the file holds more than its reported size, as /proc files that report 0
            // do. With a limit of 10 the buffer grows 1, 2, 4, 8, 11; filling the eleventh byte
            // proves the limit was passed.
            out.resize(std::min(out.size() * 2, max_bytes + 1));
        }
        ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = errno_error(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > max_bytes) {  // it grew while we read
        ec = win32_error(ERROR_FILE_TOO_LARGE);
        return std::nullopt;
    }
    out.resize(have);
    ec.clear();
    return out;
}

bool replace_file(const LinuxPath& target, std::string_view data, mode_t mode, std::error_code& ec) {
    return replace_file(
        target, [data](int fd, std::error_code& wec) { return write_all(fd, data, wec); }, mode, ec);
}

// `write` gets a descriptor it must leave open, because commit syncs and closes it. When it
// returns false, the target is untouched and `r` removes the temporary on the way out.
bool replace_file(const LinuxPath& target, const std::function<bool(int, std::error_code&)>& write, mode_t mode,
                  std::error_code& ec) {
    std::unique_ptr<FileReplacement> r = FileReplacement::begin(target, mode, ec);
    if (!r) return false;
    std::error_code wec;
    if (!write(r->fd(), wec)) {
        // A writer may fail without setting an error; the substitute keeps `ec` from reading as
        // success.
        ec = wec ? wec : win32_error(ERROR_WRITE_FAULT);
        return false;
    }
    return r->commit(ec);
}

namespace {
// A replacement's temporary is this and 8 hexadecimal digits.
std::string replacement_prefix(std::string_view name) {
    // Cutting the name at 200 bytes leaves room for the additions: 1 + 200 + 5 + 8 is 214, below
    // Linux's usual limit of 255 for one name.
    return "." + std::string(name.substr(0, 200)) + ".tmp-";
}
}  // namespace

// A temporary still being written looks the same as one left by a crash, so call this only while
// no replacement of that name is under way. Names are collected first and unlinked afterwards, so
// the folder does not change while it is being read.
std::size_t remove_replacement_leftovers(int dirfd, std::string_view name) {
    const std::string prefix = replacement_prefix(name);
    DirectoryReader reader;
    std::error_code ec;
    if (!reader.open_at(dirfd, ".", ec)) return 0;
    std::vector<std::string> stale;
    for (const DirEntry& e : reader) {
        const std::string_view n = e.name;
        // For "a.txt", ".a.txt.tmp-0012ab9f" passes both tests and ".a.txt.tmp-old" does not. Only
        // lower-case digits match, which is what begin's %08x writes.
        if (n.size() != prefix.size() + 8 || n.substr(0, prefix.size()) != prefix) continue;
        if (n.find_first_not_of("0123456789abcdef", prefix.size()) != std::string_view::npos) continue;
        if (e.has_stat && e.st.is_regular()) stale.push_back(e.name);
    }
    std::size_t removed = 0;
    for (const std::string& n : stale)
        if (::unlinkat(dirfd, n.c_str(), 0) == 0) ++removed;
    return removed;
}

// The folder's descriptor is kept for the object's life, so the temporary, the rename and any
// cleanup all happen in the same folder even if its path is renamed meanwhile.
std::unique_ptr<FileReplacement> FileReplacement::begin(const LinuxPath& target, mode_t mode, std::error_code& ec,
                                                        bool no_links) {
    std::string name(target.file_name());
    if (name.empty() || name == "." || name == "..") {
        ec = win32_error(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::unique_ptr<FileReplacement> r(new FileReplacement);
    LinuxPath dir = target.parent();
    if (no_links) {
        r->dirfd_ = open_no_links(dir, O_RDONLY | O_DIRECTORY, 0, ec);
        if (!r->dirfd_) return nullptr;
    } else {
        r->dirfd_.reset(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!r->dirfd_) {
            ec = errno_error(errno);
            return nullptr;
        }
    }
    const std::string base = replacement_prefix(name);
    // Only EEXIST leads to another name; other errors end the call at once.
    for (int attempt = 0; attempt < 16 && !r->fd_; ++attempt) {
        std::uint32_t rnd = 0;
        // Without random bytes, the process id and attempt number make the name. It need not be
        // unpredictable to be unique: O_EXCL refuses a name that exists, and the next attempt
        // yields a different one.
        if (::getrandom(&rnd, sizeof rnd, GRND_NONBLOCK) != sizeof rnd)
            rnd = static_cast<std::uint32_t>(::getpid()) * 2654435761u + static_cast<std::uint32_t>(attempt);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", rnd);
        r->tmp_ = base + hex;
        r->fd_.reset(::openat(r->dirfd_.get(), r->tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode & 07777));
        if (!r->fd_ && errno != EEXIST) {
            ec = errno_error(errno);
            return nullptr;
        }
    }
    if (!r->fd_) {
        ec = win32_error(ERROR_FILE_EXISTS);
        return nullptr;
    }
    r->done_ = false;  // from here on the temporary is ours to remove
    r->name_ = std::move(name);
    // The umask cuts the mode given to openat: 0666 under umask 022 creates 0644, and this
    // restores 0666. Masking with 07777 lets callers pass a whole st_mode, since 0100644 becomes
    // 0644.
    if (::fchmod(r->fd_.get(), mode & 07777) != 0) {
        ec = errno_error(errno);
        return nullptr;  // the destructor removes the temporary
    }
    ec.clear();
    return r;
}

FileReplacement::~FileReplacement() { abandon(); }

// Also runs from the destructor after a commit or an earlier abandon, and `done_` makes it do
// nothing then. After a successful rename the temporary's name is no longer this object's to
// unlink.
void FileReplacement::abandon() {
    if (done_) return;
    done_ = true;
    fd_.reset();
    ::unlinkat(dirfd_.get(), tmp_.c_str(), 0);
}

bool FileReplacement::commit(std::error_code& ec) {
    if (done_) {
        ec = win32_error(ERROR_INVALID_HANDLE);
        return false;
    }
    // The error is built from errno before this is entered, so the close and unlink in abandon
    // cannot overwrite it.
    auto fail = [&](std::error_code e) {
        abandon();
        ec = e;
        return false;
    };
    // The contents must reach the disk before the name points to them; otherwise a crash after the
    // rename could leave an empty or partial target.
    if (::fsync(fd_.get()) != 0) return fail(errno_error(errno));
    // release gives up ownership first, so the number is not closed a second time later. The
    // result matters because some file systems, NFS among them, report write errors only at close.
    if (::close(fd_.release()) != 0) return fail(errno_error(errno));
    // Readers see either the old file or the complete new one. Both names are in one folder, as a
    // rename cannot cross file systems.
    if (::renameat(dirfd_.get(), tmp_.c_str(), dirfd_.get(), name_.c_str()) != 0) return fail(errno_error(errno));
    done_ = true;
    // Syncing the folder makes the rename itself survive a crash. EINVAL and EROFS are let pass as
    // signs that the folder cannot be synced. For other errors the result is false although the
    // target has already been replaced.
    if (::fsync(dirfd_.get()) != 0 && errno != EINVAL && errno != EROFS) {
        ec = errno_error(errno);
        return false;
    }
    ec.clear();
    return true;
}

// Folders that already exist are accepted and keep their mode, and "/" succeeds with nothing to
// do. Each folder made here gets `mode`, parents included. Those made before a failure are left in
// place.
bool create_directories(const LinuxPath& p, mode_t mode, std::error_code& ec) {
    std::string_view v = p.view();
    if (v.empty()) {
        ec = win32_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < v.size();) {
        std::size_t e = v.find('/', i);
        if (e == std::string_view::npos) e = v.size();
        // "/a//./b/" gives a and b. ".." is kept and left to the kernel: mkdirat answers EEXIST
        // for it and the open below steps up.
        if (e > i && v.substr(i, e - i) != ".") parts.emplace_back(v.substr(i, e - i));
        i = e + 1;
    }
    UniqueFd cur(::open(p.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) {
        ec = errno_error(errno);
        return false;
    }
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string& c = parts[k];
        bool last = k + 1 == parts.size();
        if (::mkdirat(cur.get(), c.c_str(), mode & 07777) == 0) {
            if (::fchmodat(cur.get(), c.c_str(), mode & 07777, 0) != 0) {
                ec = errno_error(errno);
                return false;
            }
        } else if (errno != EEXIST) {
            ec = errno == ENOENT ? win32_error(ERROR_PATH_NOT_FOUND) : errno_error(errno);
            return false;
        }
        // EEXIST says only that the name is taken, so O_DIRECTORY settles whether it is a folder.
        // A link to a folder is accepted and followed.
        UniqueFd next(::openat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next) {
            int err = errno;
            // With a plain file at /a/f, creating "/a/f" gives ERROR_ALREADY_EXISTS, while
            // "/a/f/b" gives ERROR_PATH_NOT_FOUND because the file stands in the way.
            ec = err == ENOTDIR ? win32_error(last ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND) : errno_error(err);
            return false;
        }
        cur = std::move(next);
    }
    ec.clear();
    return true;
}

}  // namespace host::fs
