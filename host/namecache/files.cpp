// Paths, identities and stealth handles of the filter library.
#include "host/namecache/files.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/win/errors.h"

namespace host::namecache {

namespace {

// Turns system paths into Linux paths and builds file identities, MD5 digests and numbered file
// handles on them. Each operation that takes a path translates it with to_linux_path; md5_of_path
// and stealth::open then go through open_stealthily, which settles the kind of file before handing
// out a descriptor. stealth::open keeps the result as an OpenFile in one process-wide HandleTable,
// where the other handle calls look it up by number, and a mutex in each OpenFile guards its
// position. Failures are Win32 codes, except that md5_of_path just answers false.
DWORD from_errno(int err) {
    if (err == EEXIST) return ERROR_FILE_EXISTS;
    if (err == ELOOP) return ERROR_CANT_RESOLVE_FILENAME;
    return host::win::win32_from_errno(err);
}

// What a file of this kind answers to a caller that wants a regular file.
DWORD kind_status(const host::fs::Stat& st) {
    if (st.is_regular()) return 0;
    if (st.is_symlink()) return ERROR_CANT_RESOLVE_FILENAME;
    if (st.is_directory()) return ERROR_ACCESS_DENIED;
    return ERROR_NOT_SUPPORTED;
}

// Opens a regular file, never through a link: while this thread acts as root no link in
// any component (a folder of a user's path swapped for a link must not lead to another's
// files), otherwise none in the last. Never a FIFO, socket or device (looked at through an
// O_PATH descriptor first, checked again after), with O_NOATIME where the kernel lets us
// (only the owner or a process with CAP_FOWNER may) and without it otherwise.
host::fs::UniqueFd open_stealthily(const host::LinuxPath& p, int flags, mode_t mode, DWORD& status) {
    // O_NONBLOCK keeps the open from waiting if a FIFO takes the name in the meantime; it is
    // cleared again before the descriptor is returned.
    flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    std::error_code ec;
    host::fs::Stat st;
    // O_PATH yields a descriptor without opening the file for data, so a FIFO or device is not set
    // off by the look. A link is opened as itself and then refused by kind_status.
    host::fs::UniqueFd look = host::fs::open_user_path(p, O_PATH | O_NOFOLLOW, 0, ec);
    int fd = -1;
    if (look) {
        if (!host::fs::stat_fd(look.get(), st, ec)) {
            // The values in ec are passed on as Win32 codes unchanged; only raw errno values go
            // through from_errno.
            status = static_cast<DWORD>(ec.value());
            return {};
        }
        if ((status = kind_status(st)) != 0) return {};
        // Create-only must end here when the file exists: the reopen below strips O_EXCL and would
        // open it.
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            status = ERROR_FILE_EXISTS;
            return {};
        }
        // Reopened through the descriptor looked at: the same file.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", look.get());
        // O_NOFOLLOW has to go because the /proc/self/fd entry is itself a link. O_TRUNC and
        // O_APPEND stay, so an overwrite empties the file in this open.
        const int reopen = flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW);
        fd = ::open(self, reopen | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = ::open(self, reopen);
        if (fd < 0) {
            status = from_errno(errno);
            return {};
        }
    } else if (ec.value() == static_cast<int>(ERROR_FILE_NOT_FOUND) && (flags & O_CREAT)) {
        // Reached only when the name was missing and creation was asked for. A denied first try is
        // repeated without O_NOATIME, which may have been the cause.
        host::fs::UniqueFd made = host::fs::open_user_path(p, flags | O_NOATIME, mode, ec);
        if (!made && ec.value() == static_cast<int>(ERROR_ACCESS_DENIED))
            made = host::fs::open_user_path(p, flags, mode, ec);
        if (!made) {
            // A file that appears between the look and an exclusive create gets the same code as
            // one found by the look.
            status = ec.value() == static_cast<int>(ERROR_ALREADY_EXISTS) ? ERROR_FILE_EXISTS
                                                                           : static_cast<DWORD>(ec.value());
            return {};
        }
        fd = made.release();
    } else {
        status = static_cast<DWORD>(ec.value());
        return {};
    }
    host::fs::UniqueFd file(fd);
    // Without O_EXCL the create branch can open something that took the name after the look, so
    // the kind is checked again on the descriptor actually opened.
    if (!host::fs::stat_fd(fd, st, ec)) {
        status = static_cast<DWORD>(ec.value());
        return {};
    }
    if ((status = kind_status(st)) != 0) return {};
    if (host::fs::on_pseudo_filesystem(fd)) {
        status = ERROR_ACCESS_DENIED;
        return {};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    status = 0;
    return file;
}

// Shared between the table and any call in progress; the descriptor closes when the last reference
// goes. The position is kept here and not in the kernel's file offset, so reads and plain writes
// pass it explicitly.
struct OpenFile {
    host::fs::UniqueFd fd;
    bool append = false;
    bool readable = false, writable = false;
    std::mutex mutex;  // the position
    std::uint64_t position = 0;
};

// find returns a shared reference, so a close during another thread's read removes only the
// number, and the descriptor stays open until that read ends. The table's lock is not held during
// file I/O.
class HandleTable {
public:
    std::uint64_t add(std::shared_ptr<OpenFile> file) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t h = next_;
        // Numbers run 0x1000, 0x1004, 0x1008 and are not reused after a close, so a stale handle
        // gives ERROR_INVALID_HANDLE and not somebody else's file.
        next_ += 4;
        files_.emplace(h, std::move(file));
        return h;
    }
    std::shared_ptr<OpenFile> find(std::uint64_t h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(h);
        return it == files_.end() ? nullptr : it->second;
    }
    bool remove(std::uint64_t h) {
        std::lock_guard<std::mutex> lock(mutex_);
        return files_.erase(h) != 0;
    }

private:
    std::mutex mutex_;
    std::uint64_t next_ = 0x1000;
    std::unordered_map<std::uint64_t, std::shared_ptr<OpenFile>> files_;
};

HandleTable& handles() {
    // Never deleted, so calls made while static objects are being destroyed at exit still find a
    // working table.
    static auto* table = new HandleTable;  // lives as long as the process
    return *table;
}

// Windows access bits.
constexpr DWORD kReadBits = 0x0001 | 0x80000000u | 0x10000000u | 0x02000000u;  // READ_DATA, GENERIC_READ/ALL, MAXIMUM_ALLOWED
// 0x10000000 is in both masks, so GENERIC_ALL alone opens for reading and writing. Append has its
// own constant so that open can tell append-only access apart.
constexpr DWORD kWriteBits = 0x0002 | 0x40000000u | 0x10000000u;               // WRITE_DATA, GENERIC_WRITE/ALL
constexpr DWORD kAppendData = 0x0004;
// A bit of the options argument, not of access, where the same value means READ_DATA.
constexpr DWORD kDirectoryFile = 0x0001;

}  // namespace

namespace {

// Loaded afresh on each translation, so an attach takes effect from the next path on, from
// whichever thread.
std::atomic<DWORD (*)(LPCWSTR, char*, DWORD)> attached{nullptr};

// This copy of the path code never reads the drive map from the registry (see
// VyravfaHostCalls): it starts with the default map.
void use_default_drive_map() {
    static std::once_flag once;
    std::call_once(once, [] { host::path::set_drive_map(host::path::DriveMap::defaults()); });
}

}  // namespace

void attach_translation(DWORD (*to_linux)(LPCWSTR, char*, DWORD)) { attached.store(to_linux); }

DWORD to_linux_path(std::u16string_view path, host::LinuxPath& out) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    // A private copy, because a view need not end in a NUL, which the program's function needs,
    // and the prefix is edited in place.
    std::u16string p(path);
    if (p.rfind(u"\\??\\", 0) == 0) p[1] = u'\\';
    if (auto program = attached.load()) {
        std::string buffer(host::path::kMaxLinuxPath, '\0');
        DWORD rc = program(p.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (rc) return rc;
        // Cuts the buffer at the NUL the translation wrote; otherwise the path would carry the
        // zero padding up to its full size.
        buffer.resize(std::strlen(buffer.c_str()));
        out = host::LinuxPath(std::move(buffer));
        return 0;
    }
    use_default_drive_map();
    std::error_code ec;
    out = host::fs::to_linux(host::WinPath(std::move(p)), ec);
    return ec ? static_cast<DWORD>(ec.value()) : 0;
}

DWORD identity_of_path(std::u16string_view path, host::fs::FileIdentity& out) {
    host::LinuxPath p;
    if (DWORD rc = to_linux_path(path, p)) return rc;
    host::fs::Stat st;
    std::error_code ec;
    if (!host::fs::stat_path(p, false, st, ec)) return static_cast<DWORD>(ec.value());
    if (DWORD rc = kind_status(st)) return rc;
    out = st.identity();
    return 0;
}

bool md5_of_path(std::u16string_view path, const host::fs::FileIdentity& expected, std::uint8_t (&md5)[16]) {
    host::LinuxPath p;
    if (to_linux_path(path, p)) return false;
    DWORD status = 0;
    host::fs::UniqueFd fd = open_stealthily(p, O_RDONLY, 0, status);
    host::fs::FileIdentity now;
    std::error_code ec;
    // The identity is taken from the open descriptor, not from the path, so the file compared is
    // the one whose bytes are hashed even if the name moves on.
    if (!fd || !host::fs::identity_of(fd.get(), now, ec) || !(now == expected)) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), md5, &len) == 1 && len == 16;
}

namespace stealth {

DWORD open(std::u16string_view path, DWORD access, DWORD, DWORD disposition, DWORD options, std::uint64_t& handle) {
    if (options & kDirectoryFile) return ERROR_NOT_SUPPORTED;
    // Indexed by the disposition number, so the order is fixed and 6 and up are refused. Supersede
    // acts like overwrite-if: an existing file is emptied, not replaced by a new one.
    static constexpr int kDispositions[] = {
        O_CREAT | O_TRUNC,  // supersede
        0,                  // open
        O_CREAT | O_EXCL,   // create
        O_CREAT,            // open if
        O_TRUNC,            // overwrite
        O_CREAT | O_TRUNC,  // overwrite if
    };
    if (disposition >= std::size(kDispositions)) return ERROR_INVALID_PARAMETER;
    host::LinuxPath p;
    if (DWORD rc = to_linux_path(path, p)) return rc;
    int create = kDispositions[disposition];
    // A truncating disposition needs write access even if the caller asked only to read: access
    // 0x0001 with disposition 5 opens O_RDWR. Access with no known bit falls back to reading.
    bool write = (access & (kWriteBits | kAppendData)) != 0 || (create & O_TRUNC);
    bool read = (access & kReadBits) != 0 || !write;
    int flags = (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY) | create;
    auto file = std::make_shared<OpenFile>();
    file->readable = read;
    file->writable = write;
    // 0x0004 alone appends; 0x0006 also holds WRITE_DATA and so writes at the position.
    file->append = (access & kAppendData) && !(access & kWriteBits);
    if (file->append) flags |= O_APPEND;
    DWORD status = 0;
    file->fd = open_stealthily(p, flags, 0600, status);
    if (!file->fd) return status;
    handle = handles().add(std::move(file));
    return 0;
}

DWORD close(std::uint64_t handle) { return handles().remove(handle) ? 0 : ERROR_INVALID_HANDLE; }

DWORD read(std::uint64_t handle, void* buffer, DWORD length, std::uint64_t& done) {
    done = 0;
    auto f = handles().find(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    if (!f->readable) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(f->mutex);
    auto* out = static_cast<char*>(buffer);
    // Runs until the length is met or the file ends. Asking for 100 bytes with 40 left gives 0 and
    // done = 40, so callers detect the end from done. After an error, done and the position still
    // count the bytes already read.
    while (done < length) {
        std::size_t want = std::min<std::uint64_t>(length - done, 1u << 30);
        ssize_t n = ::pread(f->fd.get(), out + done, want, static_cast<off_t>(f->position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno(errno);
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
        f->position += static_cast<std::uint64_t>(n);
    }
    return 0;
}

DWORD write(std::uint64_t handle, const void* buffer, DWORD length, std::uint64_t& done) {
    done = 0;
    auto f = handles().find(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    if (!f->writable) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(f->mutex);
    const auto* in = static_cast<const char*>(buffer);
    while (done < length) {
        // At most 1 GiB per call, since length can approach 4 GiB and Linux moves just under 2 GiB
        // at once. The loop also picks up after short writes.
        std::size_t want = std::min<std::uint64_t>(length - done, 1u << 30);
        ssize_t n = f->append ? ::write(f->fd.get(), in + done, want)
                              : ::pwrite(f->fd.get(), in + done, want, static_cast<off_t>(f->position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno(errno);
        done += static_cast<std::uint64_t>(n);
        f->position += static_cast<std::uint64_t>(n);
    }
    return 0;
}

DWORD size(std::uint64_t handle, std::uint64_t& out) {
    auto f = handles().find(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    struct stat st {};
    // Asked of the file on each call, so it includes growth through other handles. The position is
    // not involved, so no lock is taken.
    if (::fstat(f->fd.get(), &st) != 0) return from_errno(errno);
    out = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

DWORD position(std::uint64_t handle, std::uint64_t& out) {
    auto f = handles().find(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(f->mutex);
    out = f->position;
    return 0;
}

DWORD set_position(std::uint64_t handle, std::uint64_t to) {
    auto f = handles().find(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    // off_t is signed, so 2^63 and above would turn negative. A position past the end is accepted:
    // a read there gives 0 bytes and a plain write leaves a hole.
    if (to > static_cast<std::uint64_t>(LLONG_MAX)) return ERROR_NEGATIVE_SEEK;
    std::lock_guard<std::mutex> lock(f->mutex);
    f->position = to;
    return 0;
}

DWORD remove(std::u16string_view path) {
    host::LinuxPath p;
    if (DWORD rc = to_linux_path(path, p)) return rc;
    // The name goes from its folder as opened under the users' path rules: a folder swapped
    // for a link never leads to another folder's file.
    std::string name;
    std::error_code ec;
    host::fs::UniqueFd dir = host::fs::open_user_parent(p, name, ec);
    if (!dir) return static_cast<DWORD>(ec.value());
    struct stat st {};
    // The name is judged without following it, so a link to a folder is removed as a link, while a
    // real folder is refused. kind_status is not used here, so the links it refuses for opening
    // can still be deleted.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return from_errno(errno);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return from_errno(errno);  // a link goes, never what it names
    return 0;
}

}  // namespace stealth

}  // namespace host::namecache
