// The file of a "Global\" event; its handle-table side is SharedEvent (objects.cpp).
#include "host/sync/shared_event.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <dirent.h>

#include "host/paths/paths.h"
#include "host/win/errors.h"

namespace host::sync {

struct SharedEventFile::Record {
    char magic[4];
    std::uint8_t state;
    std::uint8_t manual;
    std::uint8_t reserved[2];
    std::uint64_t pulses;   // pulses so far
    std::uint64_t claimed;  // the last pulse a waiter took (auto-reset) or let pass
};
static_assert(sizeof(SharedEventFile::Record) == 24);

namespace {

constexpr char kEventMagic[4] = {'H', 'E', 'V', '1'};
constexpr char kMutexMagic[4] = {'H', 'M', 'X', '1'};

bool known_magic(const char* m) { return std::memcmp(m, kEventMagic, 4) == 0 || std::memcmp(m, kMutexMagic, 4) == 0; }

bool starts_with(std::u16string_view s, std::u16string_view p) { return s.substr(0, p.size()) == p; }

bool owner_trusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// A file: owned by root or by us, nobody else may write to it, and it has no other name
// (a hard link to someone's file is not an object).
bool trusted_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && owner_trusted(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1;
}

// The folder: owned by root or by us; others may add to it only when it is sticky (they
// can then neither remove nor rename what is not theirs).
bool trusted_folder(const struct stat& st) {
    return owner_trusted(st) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

DWORD error_from_errno(int e) {
    return e == ELOOP || e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : host::win::win32_from_errno(e);
}

// The events folder, trusted and opened; `ours` when the caller owns it. -1 and `error`
// otherwise. Everyone may make objects in it, as a sticky folder (1777), like /tmp, so
// nothing here locks the folder: anyone could hold such a lock. A file appears whole
// under its name (made under a private name, then renamed), and an opener that finds it
// taken away or replaced meanwhile looks again.
int open_folder(const std::filesystem::path& dir, bool make, bool& ours, DWORD& error) {
    if (make) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !trusted_folder(st)) {
        ::close(fd);
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    ours = st.st_uid == ::geteuid();
    if (make && ours && (st.st_mode & 07777) != 01777) ::fchmod(fd, 01777);
    return fd;
}

// No object: a bad name, or the folder's own error already in `error`.
void fail_before_folder(bool named, DWORD& error) {
    if (!named) error = ERROR_INVALID_NAME;
}

// The open file is the one the name stands for now, under no other name.
bool still_named(int dir, const char* name, int fd) {
    struct stat open {}, named{};
    return ::fstat(fd, &open) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino && open.st_nlink == 1;
}

// A new object's file under a private name (object names never start with "."), with its
// record written and this process's holder lock on it; -1 and `error` on failure.
int make_fresh(int dir, std::string& temp, mode_t mode, const void* fresh, std::size_t size, DWORD& error) {
    static std::atomic<unsigned> made{0};
    temp = ".new." + std::to_string(::getpid()) + "." + std::to_string(++made);
    int fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = error_from_errno(errno);
        return -1;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::pwrite(fd, fresh, size, 0) != static_cast<ssize_t>(size) ||
        ::fchmod(fd, mode) != 0) {
        error = error_from_errno(errno);
        ::close(fd);
        ::unlinkat(dir, temp.c_str(), 0);
        return -1;
    }
    return fd;
}

// Objects named after their maker's process id (a connected-standby pair per server,
// say) are left behind by every holder that ends without closing them and would pile up
// run after run. The folder's owner takes them away the first time it makes an object in
// the folder: every file nobody holds, as the last holder takes its file away (openers
// that meet one taken away look again). Links, other users' files and makers' private
// names (a leading ".") stay.
void sweep_leftovers(int dir) {
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) return;
    static std::mutex swept_lock;
    static std::set<std::tuple<dev_t, ino_t, std::string>> swept;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", dir);
    std::error_code ec;
    const std::string where = std::filesystem::read_symlink(self, ec).string();
    {
        std::lock_guard lock(swept_lock);
        if (!swept.emplace(folder.st_dev, folder.st_ino, where).second) return;
    }
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) ::close(listing);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat named {};
        if (::fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !trusted_file(named)) continue;
        const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(dir, e->d_name, fd)) ::unlinkat(dir, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(d);
}

// How long an opener waits for a file held exclusively before it counts as gone. Its
// last holder takes it away under that lock in a moment; one held longer is a leftover
// nobody shares (anyone who can read it can lock it) and binds nobody.
constexpr auto kGoneAfter = std::chrono::seconds(1);

}  // namespace

bool is_global_name(std::u16string_view name) { return starts_with(name, u"Global\\"); }

std::optional<std::filesystem::path> shared_event_file(std::u16string_view name) {
    if (starts_with(name, u"Global\\"))
        name.remove_prefix(7);
    else if (starts_with(name, u"Local\\"))
        name.remove_prefix(6);
    if (name.empty() || name.size() > MAX_PATH) return std::nullopt;
    std::string file;
    for (char16_t c : name) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'{' ||
            c == u'}' || c == u'-' || c == u'_' || (c == u'.' && !file.empty())) {
            file += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%%%04X", static_cast<unsigned>(c));
            file += buf;
        }
    }
    return host::paths::run_dir() / "events" / file;
}

mode_t mode_of_descriptor(const void* descriptor) {
    auto* d = static_cast<const ModeSecurityDescriptor*>(descriptor);
    if (!d || d->magic != ModeSecurityDescriptor::kMagic) return 0600;
    return d->mode & 0644;
}

bool SharedFile::open_file(std::u16string_view name, bool create, mode_t mode, bool modify, const void* fresh,
                           void* record, std::size_t size, Opened& out, DWORD& error) {
    auto path = shared_event_file(name);
    bool folder_ours = false;
    int dir = path ? open_folder(path->parent_path(), create, folder_ours, error) : -1;
    if (dir < 0) {
        fail_before_folder(path.has_value(), error);
        return false;
    }
    const auto file = path->filename();
    if (create && folder_ours) sweep_leftovers(dir);
    auto fail = [&](DWORD code, int fd) {
        if (fd >= 0) ::close(fd);
        ::close(dir);
        error = code;
        return false;
    };
    auto done = [&](int fd, bool writable, bool existed) {
        out = Opened{fd, dir, std::move(*path), writable, existed};
        error = ERROR_SUCCESS;
        return true;
    };
    // A new object under the name: in place of none (`replace` false) or of a file that
    // binds nobody. 1 made, 0 lost to another maker (look again), -1 failed.
    auto make = [&](bool replace, int& made) {
        std::string temp;
        made = make_fresh(dir, temp, mode, fresh, size, error);
        if (made < 0) return -1;
        const int moved = replace ? ::renameat(dir, temp.c_str(), dir, file.c_str())
                                  : ::renameat2(dir, temp.c_str(), dir, file.c_str(), RENAME_NOREPLACE);
        if (moved == 0) {
            std::memcpy(record, fresh, size);
            return 1;
        }
        const int e = errno;
        ::close(made);
        ::unlinkat(dir, temp.c_str(), 0);
        if (e == EEXIST) return 0;
        error = error_from_errno(e);
        return -1;
    };
    const auto give_up = std::chrono::steady_clock::now() + kGoneAfter;
    for (int tries = 0;; ++tries) {
        // Each look again follows another process's change; endless ones are someone's doing.
        if (tries == 10000) return fail(ERROR_ACCESS_DENIED, -1);
        bool writable = true;
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        int fd = ::openat(dir, file.c_str(), flags);
        if (fd < 0 && errno == EACCES && !create && !modify) {
            writable = false;
            fd = ::openat(dir, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd < 0 && errno == ENOENT) {
            if (!create) return fail(ERROR_FILE_NOT_FOUND, -1);
            int made = -1;
            const int r = make(false, made);
            if (r < 0) return fail(error, -1);
            if (r > 0) return done(made, true, false);
            continue;  // another process made it first
        }
        struct stat st {};
        const bool usable = fd >= 0 && ::fstat(fd, &st) == 0 && trusted_file(st);
        if (!usable && create && folder_ours && (fd >= 0 || errno == ELOOP || errno == EISDIR)) {
            // What someone else put under the name binds nobody: the folder's owner makes the
            // object afresh in its place (an empty folder or a link goes; its target stays).
            if (fd >= 0) ::close(fd);
            if (::unlinkat(dir, file.c_str(), 0) != 0 && ::unlinkat(dir, file.c_str(), AT_REMOVEDIR) != 0)
                return fail(ERROR_ACCESS_DENIED, -1);
            continue;
        }
        if (fd < 0) return fail(error_from_errno(errno), -1);
        if (!usable) return fail(ERROR_ACCESS_DENIED, fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Nobody holds it: a crashed holder's leftover, which counts as none; a maker puts
            // a new object in its place (holding the leftover, so others wait for that).
            if (!still_named(dir, file.c_str(), fd)) {
                ::close(fd);
                continue;
            }
            if (!create) return fail(ERROR_FILE_NOT_FOUND, fd);
            if (!writable) return fail(ERROR_ACCESS_DENIED, fd);
            int made = -1;
            const int r = make(true, made);
            ::close(fd);
            if (r < 0) return fail(error, -1);
            return done(made, true, false);
        }
        if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            // Held exclusively: its last holder is taking it away, or someone holds a
            // leftover. Never waited for without end.
            ::close(fd);
            if (std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (!create) return fail(ERROR_FILE_NOT_FOUND, -1);
            int made = -1;
            const int r = make(true, made);
            if (r < 0) return fail(error, -1);
            return done(made, true, false);
        }
        if (!still_named(dir, file.c_str(), fd)) {
            ::close(fd);  // taken away or replaced since we opened it
            continue;
        }
        char magic[4] = {};
        if (::pread(fd, record, size, 0) != static_cast<ssize_t>(size)) {
            if (::pread(fd, magic, 4, 0) != 4 || !known_magic(magic)) return fail(ERROR_INVALID_DATA, fd);
            return fail(ERROR_INVALID_HANDLE, fd);  // another kind's (shorter) record
        }
        std::memcpy(magic, record, 4);
        if (std::memcmp(magic, fresh, 4) != 0)
            return fail(known_magic(magic) ? ERROR_INVALID_HANDLE : ERROR_INVALID_DATA, fd);
        return done(fd, writable, true);
    }
}

SharedFile::~SharedFile() {
    // The last holder anywhere takes the file away. An opener that got it meanwhile finds
    // it no longer named and looks again; one that waits for our exclusive lock sees the
    // name gone in a moment.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && still_named(dir_, path_.filename().c_str(), fd_))
        ::unlinkat(dir_, path_.filename().c_str(), 0);
    ::close(fd_);
    ::close(dir_);
}

// The liveness flock on the same file is another kind of lock and stays as it is.
bool SharedFile::lock_range(short type, off_t start, off_t length, bool wait) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = length;
    while (::fcntl(fd_, F_OFD_SETLK, &l) != 0) {
        if (errno == EINTR) continue;
        if (!wait || (errno != EAGAIN && errno != EACCES)) return false;
        // Only writers lock here, and only for a moment. A read lock in the way is
        // someone who may only read the file: it does not hold us up.
        struct flock in_way = l;
        if (::fcntl(fd_, F_OFD_GETLK, &in_way) == 0 && in_way.l_type == F_RDLCK) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::unique_ptr<SharedEventFile> SharedEventFile::create(std::u16string_view name, bool manual, bool initial,
                                                         mode_t mode, bool& existed, DWORD& error) {
    Record fresh{}, r{};
    std::memcpy(fresh.magic, kEventMagic, 4);
    fresh.state = initial ? 1 : 0;
    fresh.manual = manual ? 1 : 0;
    Opened o;
    existed = false;
    if (!open_file(name, true, mode, true, &fresh, &r, sizeof r, o, error)) return nullptr;
    existed = o.existed;
    return std::unique_ptr<SharedEventFile>(new SharedEventFile(std::move(o), r.manual != 0));
}

std::unique_ptr<SharedEventFile> SharedEventFile::open(std::u16string_view name, bool modify, DWORD& error) {
    Record fresh{}, r{};
    std::memcpy(fresh.magic, kEventMagic, 4);
    Opened o;
    if (!open_file(name, false, 0, modify, &fresh, &r, sizeof r, o, error)) return nullptr;
    return std::unique_ptr<SharedEventFile>(new SharedEventFile(std::move(o), r.manual != 0));
}

bool SharedEventFile::read(Record& r) {
    return ::pread(fd_, &r, sizeof r, 0) == sizeof r && std::memcmp(r.magic, kEventMagic, 4) == 0;
}

template <class F>
bool SharedEventFile::update(F&& change) {
    if (!writable_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!lock_range(F_WRLCK, 0, sizeof(Record))) return false;
    Record r{};
    bool ok = read(r);
    bool result = false;
    if (ok) {
        Record before = r;
        result = change(r);
        if (std::memcmp(&before, &r, sizeof r) != 0) ok = ::pwrite(fd_, &r, sizeof r, 0) == sizeof r;
    }
    lock_range(F_UNLCK, 0, sizeof(Record));
    return ok && result;
}

bool SharedEventFile::set() {
    return update([](Record& r) {
        r.state = 1;
        return true;
    });
}

bool SharedEventFile::reset() {
    return update([](Record& r) {
        r.state = 0;
        return true;
    });
}

bool SharedEventFile::pulse() {
    return update([](Record& r) {
        // A pulse of a set event releases waiters the set already released; it only resets.
        if (!r.state) {
            ++r.pulses;
            r.claimed = r.pulses - 1;
        }
        r.state = 0;
        return true;
    });
}

bool SharedEventFile::is_set() {
    Record r{};
    return read(r) && r.state;
}

bool SharedEventFile::take() {
    // A waiter that may not write sees the signal and leaves it to those who may.
    if (manual_ || !writable_) return is_set();
    if (!is_set()) return false;  // the common case costs no lock
    return update([](Record& r) {
        if (!r.state) return false;
        r.state = 0;
        return true;
    });
}

std::uint64_t SharedEventFile::pulses() {
    Record r{};
    return read(r) ? r.pulses : 0;
}

bool SharedEventFile::claim_pulse(std::uint64_t after) {
    return update([after](Record& r) {
        if (r.claimed >= r.pulses || after >= r.pulses) return false;
        r.claimed = r.pulses;
        return true;
    });
}

}  // namespace host::sync

namespace host::sync {

struct SharedMutexFile::Record {
    char magic[4];
    std::uint8_t held;       // a process owns it (or died owning it)
    std::uint8_t abandoned;  // the last owner thread ended without releasing it
    std::uint8_t reserved[2];
    std::uint32_t owner;  // the owning process while held
    std::uint32_t reserved2;
};
static_assert(sizeof(SharedMutexFile::Record) == 16);

namespace {
// The byte whose lock is ownership, past the record (locks may lie beyond the end).
constexpr off_t kOwnershipByte = 64;
}  // namespace

std::unique_ptr<SharedMutexFile> SharedMutexFile::create(std::u16string_view name, bool owned, mode_t mode,
                                                         bool& existed, DWORD& error) {
    Record fresh{}, r{};
    std::memcpy(fresh.magic, kMutexMagic, 4);
    Opened o;
    existed = false;
    if (!open_file(name, true, mode, true, &fresh, &r, sizeof r, o, error)) return nullptr;
    existed = o.existed;
    std::unique_ptr<SharedMutexFile> m(new SharedMutexFile(std::move(o)));
    bool abandoned = false;
    if (owned && !existed && !m->try_take(abandoned)) {
        error = host::win::win32_from_errno(errno);
        return nullptr;
    }
    return m;
}

std::unique_ptr<SharedMutexFile> SharedMutexFile::open(std::u16string_view name, DWORD& error) {
    Record fresh{}, r{};
    std::memcpy(fresh.magic, kMutexMagic, 4);
    Opened o;
    if (!open_file(name, false, 0, true, &fresh, &r, sizeof r, o, error)) return nullptr;
    return std::unique_ptr<SharedMutexFile>(new SharedMutexFile(std::move(o)));
}

bool SharedMutexFile::write_record(bool held, bool abandoned) {
    Record r{};
    std::memcpy(r.magic, kMutexMagic, 4);
    r.held = held ? 1 : 0;
    r.abandoned = abandoned ? 1 : 0;
    r.owner = held ? static_cast<std::uint32_t>(::getpid()) : 0;
    return ::pwrite(fd_, &r, sizeof r, 0) == sizeof r;
}

bool SharedMutexFile::try_take(bool& abandoned) {
    if (!lock_range(F_WRLCK, kOwnershipByte, 1, false)) return false;
    // A giver writes its release under the record lock before letting the record go, so
    // what we read here is final.
    lock_range(F_WRLCK, 0, sizeof(Record));
    Record r{};
    const bool read = ::pread(fd_, &r, sizeof r, 0) == sizeof r;
    abandoned = read && (r.held || r.abandoned);
    write_record(true, false);
    lock_range(F_UNLCK, 0, sizeof(Record));
    return true;
}

void SharedMutexFile::give_back(bool abandoned) {
    lock_range(F_WRLCK, 0, sizeof(Record));
    lock_range(F_UNLCK, kOwnershipByte, 1);
    // The write wakes waiters (inotify) after the ownership is free.
    write_record(false, abandoned);
    lock_range(F_UNLCK, 0, sizeof(Record));
}

pid_t SharedMutexFile::owner() {
    Record r{};
    if (::pread(fd_, &r, sizeof r, 0) != sizeof r || !r.held) return 0;
    return static_cast<pid_t>(r.owner);
}

}  // namespace host::sync
