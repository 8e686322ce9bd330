/*
 * Carries out Windows-style file calls on Linux descriptors and answers with Win32 codes.
 * StealthCreate turns a path into an open descriptor and files it in a table under a new number;
 * reading, writing, sizing and seeking look that number up and work through the entry's descriptor
 * and its own position. One mutex guards the table, the created paths and the revoked flag, and
 * stays held while the system calls on an open file run. Revocation closes nothing: entries stay
 * until StealthClose or the destructor takes them.
 */
#include "host/sensor/stealth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/text/case.h"
#include "host/win/errors.h"

namespace host::sensor {
namespace {

constexpr DWORD kReadBits = 0x1 | 0x80000000u | 0x10000000u;               // FILE_READ_DATA, GENERIC_READ, GENERIC_ALL
// GENERIC_ALL (0x10000000) stands in both masks, so asking for it alone gives a handle that is
// readable and writable, opened O_RDWR.
constexpr DWORD kWriteBits = 0x2 | 0x4 | 0x40000000u | 0x10000000u;        // WRITE_DATA, APPEND_DATA, GENERIC_WRITE/ALL
constexpr DWORD kDirectoryFile = 0x1;

// Hands the same code to the optional status pointer and to the return value, so the two cannot
// differ.
DWORD with_status(DWORD rc, DWORD* status) {
    if (status) *status = rc;
    return rc;
}

// Sets out only on success. The converter's error value is passed on as it is, while errno values
// elsewhere go through win32_from_errno.
DWORD linux_of(LPCWSTR path, std::string& out) {
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    std::error_code ec;
    host::LinuxPath p = host::path::to_linux(host::WinPath(path), ec);
    if (ec) return static_cast<DWORD>(ec.value());
    out = p.c_str();
    return 0;
}

}  // namespace

EventStealthIo::~EventStealthIo() {
    // Takes no lock, so no operation may still be running here. The table holds duplicates of the
    // event's descriptor, not event_fd_ itself, which stays open for its owner.
    for (auto& [h, f] : files_)
        if (f.fd >= 0) ::close(f.fd);
}

void EventStealthIo::revoke() {
    std::lock_guard lock(mutex_);
    revoked_ = true;
}

// The pointer leads into files_, so it holds only while the caller keeps mutex_ and the entry is
// not erased.
EventStealthIo::File* EventStealthIo::find_locked(ULONGLONG handle) {
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : &it->second;
}

DWORD EventStealthIo::StealthCreate(LPCWSTR path, DWORD access, DWORD, DWORD disposition, DWORD options,
                                    ULONGLONG* handle) {
    if (!handle || !path) return ERROR_INVALID_PARAMETER;
    if (options & kDirectoryFile) return ERROR_NOT_SUPPORTED;
    // Indexed by the NT create disposition, 0 to 5. Disposition 4 gives O_TRUNC alone, so a
    // missing file is an error; 5 adds O_CREAT and makes it.
    static constexpr int kDispositions[] = {O_CREAT | O_TRUNC, 0, O_CREAT | O_EXCL, O_CREAT, O_TRUNC, O_CREAT | O_TRUNC};
    if (disposition >= std::size(kDispositions)) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    if (revoked_) return ERROR_OPERATION_ABORTED;
    if (files_.size() >= 64) return ERROR_TOO_MANY_OPEN_FILES;
    const int create = kDispositions[disposition];
    File f;
    // Truncating needs write access, so disposition 4 with GENERIC_READ alone still opens O_RDWR.
    // An access with neither kind of bit falls back to reading.
    f.writable = (access & kWriteBits) || (create & O_TRUNC);
    f.readable = (access & kReadBits) || !f.writable;
    std::string linux_path;
    // Only a plain read of an existing file takes this way; the paths are compared without regard
    // to case. The duplicate shares its file offset with event_fd_, which is why reads use pread
    // with a position kept here.
    if (!f.writable && create == 0 && host::text::to_upper(std::u16string_view(path)) == host::text::to_upper(event_path_)) {
        // The event's own file: the descriptor the kernel opened for it, never a name
        // that may since name another file.
        f.fd = ::fcntl(event_fd_, F_DUPFD_CLOEXEC, 0);
        if (f.fd < 0) return host::win::win32_from_errno(errno);
    } else {
        if (DWORD rc = linux_of(path, linux_path)) return rc;
        // O_NONBLOCK keeps a FIFO from stalling the open while the mutex is held, which would
        // stall revoke as well.
        int flags = (f.readable && f.writable ? O_RDWR : f.writable ? O_WRONLY : O_RDONLY) | create | O_CLOEXEC |
                    O_NOFOLLOW | O_NONBLOCK;
        // A user's folder may hold a link in any component: root's rights never follow it.
        std::error_code ec;
        const host::LinuxPath p(linux_path);
        // Linux refuses O_NOATIME to a caller that neither owns the file nor has the capability
        // for it, so a denied open is tried once more without it.
        host::fs::UniqueFd fd = host::fs::open_user_path(p, flags | O_NOATIME, 0600, ec);
        if (!fd && ec.value() == ERROR_ACCESS_DENIED) fd = host::fs::open_user_path(p, flags, 0600, ec);
        if (!fd) return static_cast<DWORD>(ec.value());
        f.fd = fd.release();
        struct stat st {};
        // The type is checked on the open descriptor, not the name, so it is the opened file that
        // is judged. Folders, devices and FIFOs are refused.
        if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(f.fd);
            return ERROR_ACCESS_DENIED;
        }
        if (create & O_CREAT) created_.insert(linux_path);
    }
    *handle = next_handle_++;
    // Numbers count up from 1 and are not given again, so a closed handle is reported as invalid
    // instead of reaching a later file.
    files_.emplace(*handle, f);
    return 0;
}

DWORD EventStealthIo::StealthClose(ULONGLONG handle, DWORD* status) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(handle);
    if (it == files_.end()) return with_status(ERROR_INVALID_HANDLE, status);
    ::close(it->second.fd);
    files_.erase(it);
    return with_status(0, status);
}

DWORD EventStealthIo::StealthDelete(LPCWSTR path, DWORD* status) {
    std::string linux_path;
    if (DWORD rc = linux_of(path, linux_path)) return with_status(rc, status);
    std::lock_guard lock(mutex_);
    // Once answered, only what this control made (a copy that did not finish).
    if (revoked_ && !created_.count(linux_path)) return with_status(ERROR_OPERATION_ABORTED, status);
    // The name is removed from its folder as held, reached through no link.
    std::error_code ec;
    std::string name;
    const host::fs::UniqueFd folder = host::fs::open_user_parent(host::LinuxPath(linux_path), name, ec);
    if (!folder) return with_status(static_cast<DWORD>(ec.value()), status);
    struct stat st {};
    // A link as the last component is judged and removed as itself; its target is not touched.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return with_status(host::win::win32_from_errno(errno), status);
    if (S_ISDIR(st.st_mode)) return with_status(ERROR_ACCESS_DENIED, status);
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return with_status(host::win::win32_from_errno(errno), status);
    // Forgotten only after the removal worked: a failed delete can be repeated after revocation,
    // while a file put at that name later is out of reach then.
    created_.erase(linux_path);
    return with_status(0, status);
}

DWORD EventStealthIo::StealthRead(ULONGLONG handle, void* buffer, DWORD length, ULONGLONG* bytes_read) {
    if (bytes_read) *bytes_read = 0;
    std::lock_guard lock(mutex_);
    if (revoked_) return ERROR_OPERATION_ABORTED;
    File* f = find_locked(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    if (!f->readable) return ERROR_ACCESS_DENIED;
    std::uint64_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < length) {
        ssize_t n = ::pread(f->fd, out + done, length - done, static_cast<off_t>(f->position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return host::win::win32_from_errno(errno);
        // End of file ends the loop with what was read. With 10 bytes, position 8 and length 5,
        // this call gives 2 bytes and success, and the next gives ERROR_HANDLE_EOF.
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
        f->position += static_cast<std::uint64_t>(n);
    }
    if (bytes_read) *bytes_read = done;
    return done == 0 && length > 0 ? ERROR_HANDLE_EOF : 0;
}

DWORD EventStealthIo::StealthWrite(ULONGLONG handle, const void* buffer, DWORD length, ULONGLONG* bytes_written) {
    if (bytes_written) *bytes_written = 0;
    std::lock_guard lock(mutex_);
    if (revoked_) return ERROR_OPERATION_ABORTED;
    File* f = find_locked(handle);
    if (!f) return ERROR_INVALID_HANDLE;
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    if (!f->writable) return ERROR_ACCESS_DENIED;
    std::uint64_t done = 0;
    const auto* in = static_cast<const char*>(buffer);
    // pwrite may take fewer bytes than asked, so the loop goes on from the advanced position until
    // all are written.
    while (done < length) {
        ssize_t n = ::pwrite(f->fd, in + done, length - done, static_cast<off_t>(f->position));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return host::win::win32_from_errno(errno);
        done += static_cast<std::uint64_t>(n);
        f->position += static_cast<std::uint64_t>(n);
    }
    if (bytes_written) *bytes_written = done;
    return 0;
}

DWORD EventStealthIo::StealthGetSize(ULONGLONG handle, ULONGLONG* size, DWORD* status) {
    std::lock_guard lock(mutex_);
    if (revoked_) return with_status(ERROR_OPERATION_ABORTED, status);
    File* f = find_locked(handle);
    if (!f) return with_status(ERROR_INVALID_HANDLE, status);
    if (!size) return with_status(ERROR_INVALID_PARAMETER, status);
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return with_status(host::win::win32_from_errno(errno), status);
    *size = static_cast<ULONGLONG>(st.st_size);
    return with_status(0, status);
}

DWORD EventStealthIo::StealthSetOffset(ULONGLONG handle, ULONGLONG offset, DWORD* status) {
    std::lock_guard lock(mutex_);
    if (revoked_) return with_status(ERROR_OPERATION_ABORTED, status);
    File* f = find_locked(handle);
    if (!f) return with_status(ERROR_INVALID_HANDLE, status);
    // The position is later cast to the signed off_t, where a larger value would turn negative. An
    // offset past the end is accepted: a read there gives ERROR_HANDLE_EOF, a write extends the
    // file.
    if (offset > static_cast<ULONGLONG>(LLONG_MAX)) return with_status(ERROR_NEGATIVE_SEEK, status);
    f->position = offset;
    return with_status(0, status);
}

}  // namespace host::sensor
