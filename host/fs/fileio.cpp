/*
 * Implements Windows file handles on top of Linux descriptors. CreateFileW translates the name,
 * looks at the target, opens it and checks the descriptor again before wrapping it in a FileObject
 * with the mapped access rights; names of volumes branch off to open_volume. The other calls fetch
 * that object through file_of, check rights and kind, and work on its descriptor, going through
 * /proc/self/fd where an O_PATH descriptor cannot be used directly. Deletion is by name, so the
 * object also carries its path and identity, and the two are compared before the name is removed.
 * Failures leave their code in the thread's last error.
 */
#include "host/fs/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "host/fs/file_object.h"
#include "host/fs/mounts.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/path/names.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

using sv = std::u16string_view;
namespace hf = host::fs;
namespace hp = host::path;

// Returns false so that a BOOL function can set the error and leave in one statement; fail0 does
// the same for calls whose failure value is 0.
bool fail(DWORD code) {
    SetLastError(code);
    return false;
}
// Reads errno, so it has to come directly after the failing system call.
bool fail_errno() {
    host::win::set_last_error_from_errno();
    return false;
}
DWORD fail0(DWORD code) {
    SetLastError(code);
    return 0;
}

using hf::detail::FileObject;
using hf::detail::file_of;

// Replaces the generic bits with the specific rights they stand for, so later tests need to look
// only at specific bits. GENERIC_READ | DELETE becomes FILE_GENERIC_READ | DELETE; MAXIMUM_ALLOWED
// is treated like GENERIC_ALL.
ACCESS_MASK map_generic(ACCESS_MASK a) {
    ACCESS_MASK r = a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (a & GENERIC_READ) r |= FILE_GENERIC_READ;
    if (a & GENERIC_WRITE) r |= FILE_GENERIC_WRITE;
    if (a & GENERIC_EXECUTE) r |= FILE_GENERIC_EXECUTE;
    if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) r |= FILE_ALL_ACCESS;
    return r;
}

// "/proc/self/fd/N", through which calls that need a path reach an O_PATH descriptor.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// True for the three ways of saying "leave this time alone": a null pointer, all zeros, or all
// ones.
bool same_time_none(const FILETIME* t) {
    return !t || (t->dwLowDateTime == 0 && t->dwHighDateTime == 0) ||
           (t->dwLowDateTime == 0xFFFFFFFFu && t->dwHighDateTime == 0xFFFFFFFFu);
}

// The transfer has already finished when this runs. Status and count are filled in before the
// event is set, because a waiter may read them as soon as it wakes.
void finish_overlapped(LPOVERLAPPED ov, std::size_t done) {
    if (!ov) return;
    ov->Internal = 0;
    ov->InternalHigh = done;
    if (ov->hEvent) SetEvent(ov->hEvent);
}

// A name of a volume itself, without a trailing separator: "\\.\C:", "\\?\C:",
// "\\.\Volume{GUID}", "\\?\Volume{GUID}". The folder at the volume's root, or nullopt
// when the name is not one of these.
std::optional<std::string> volume_name_root(sv name, DWORD& error) {
    // There are three outcomes: nullopt for an ordinary path, a folder with error clear, or an
    // empty string with error set for a volume name that leads nowhere. Callers must test error
    // before using the string.
    error = ERROR_SUCCESS;
    // Six characters is the shortest form, "\\.\C:".
    if (name.size() < 6 || name[0] != u'\\' || name[1] != u'\\' || (name[2] != u'.' && name[2] != u'?') ||
        name[3] != u'\\')
        return std::nullopt;
    sv rest = name.substr(4);
    // Exactly two characters must be left, so "\\.\C:\" with its trailing backslash does not count
    // and is handled as a path.
    if (rest.size() == 2 && hp::is_drive_letter(rest[0]) && rest[1] == u':') {
        auto root = hp::drive_map().root_of(rest[0]);
        if (!root) error = ERROR_FILE_NOT_FOUND;
        return root ? std::string(*root) : std::string();
    }
    constexpr sv kVolume = u"Volume{";
    // The 37 characters after "Volume{" are the 36 of the GUID text and the closing brace.
    if (rest.size() != kVolume.size() + 37 || rest.back() != u'}' ||
        !host::text::equals_nocase(rest.substr(0, kVolume.size()), kVolume))
        return std::nullopt;
    // Starts one character early to keep the opening brace, giving parse_guid the form "{...}".
    auto g = host::win::parse_guid(rest.substr(kVolume.size() - 1));
    const hf::Volume* v = g ? hf::MountTable::current()->volume_by_guid(*g) : nullptr;
    if (!v || v->mount_points.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return std::string();
    }
    return v->mount_points.front();
}

// The handle of a volume: its root folder, read-only, with no data to read.
HANDLE open_volume(const std::string& root, ACCESS_MASK rights, DWORD disposition) {
    // A volume can only be opened, so dispositions that would create or truncate are refused.
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // GENERIC_ALL and GENERIC_WRITE have been mapped by now and contain FILE_WRITE_DATA, so they
    // are refused here as well.
    if (rights & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = rights & FILE_READ_DATA;
    // Without the right to read, O_PATH is enough and does not need read permission on the folder.
    hf::UniqueFd fd(::open(root.c_str(), O_CLOEXEC | O_DIRECTORY | (read ? O_RDONLY : O_PATH)));
    if (!fd) {
        host::win::set_last_error_from_errno();
        return INVALID_HANDLE_VALUE;
    }
    hf::Stat st;
    std::error_code ec;
    if (!hf::stat_fd(fd.get(), st, ec) || hf::on_pseudo_filesystem(fd.get())) {
        // A set ec means the stat failed; otherwise the folder lies on a pseudo file system.
        SetLastError(ec ? static_cast<DWORD>(ec.value()) : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto obj = std::make_shared<FileObject>(std::move(fd), !read);
    obj->is_dir = true;
    // This mark keeps the root from being deleted: the disposition calls, reopen and
    // on_last_handle_closed all test it.
    obj->volume = true;
    obj->path = host::LinuxPath(root);
    obj->identity = st.identity();
    HANDLE h = host::sync::make_handle(obj, rights);
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace

// Opens or creates a file or folder. The share mode, security attributes and template handle are
// ignored. The target is examined by name first and again through the descriptor, since the name
// can change hands between the two.
HANDLE CreateFileW(LPCWSTR name, ACCESS_MASK access, DWORD, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE) {
    if (!name || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!*name) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const ACCESS_MASK rights = map_generic(access);
    DWORD volume_error = ERROR_SUCCESS;
    if (auto root = volume_name_root(sv(name, host::text::wcslen16(name)), volume_error)) {
        if (volume_error) {
            SetLastError(volume_error);
            return INVALID_HANDLE_VALUE;
        }
        return open_volume(*root, rights, disposition);
    }
    std::error_code ec;
    host::LinuxPath lp = hf::to_linux(host::WinPath(name), ec);
    if (ec) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return INVALID_HANDLE_VALUE;
    }
    // FILE_EXECUTE counts as reading because the descriptor has to be readable for either.
    const bool want_read = rights & (FILE_READ_DATA | FILE_EXECUTE);
    const bool want_write = rights & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    const bool follow = !(flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT);
    const bool backup = flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS;
    if (disposition == TRUNCATE_EXISTING && !want_write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // Look before opening, so that nothing but a regular file or an allowed folder is opened.
    hf::Stat before;
    bool exists = hf::stat_at(AT_FDCWD, lp.c_str(), (follow ? 0 : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT, before, ec);
    // errno is saved at once, before another call can overwrite it.
    int err = exists ? 0 : errno;
    // A missing name is the one failure that may still lead to creating the file; others, such as
    // a denied access, end here.
    if (!exists && err != ENOENT) {
        SetLastError(host::win::win32_from_errno(err));
        return INVALID_HANDLE_VALUE;
    }
    // A request for neither data right, for example only to read attributes, gets an O_PATH
    // descriptor, which needs no permission on the file itself.
    bool path_only = !want_read && !want_write;
    if (exists) {
        if (disposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (before.is_directory() && !backup) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (before.is_directory() && want_write) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        bool link_itself = !follow && before.is_symlink();
        // Devices, sockets and FIFOs are refused before the open, because merely opening one can
        // block or have effects. A link can be held as itself only without data rights.
        if (!before.is_regular() && !before.is_directory() && !(link_itself && path_only)) {
            SetLastError(link_itself ? ERROR_CANT_RESOLVE_FILENAME : ERROR_NOT_SUPPORTED);
            return INVALID_HANDLE_VALUE;
        }
    } else if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
        struct stat pst {};
        host::LinuxPath parent = lp.parent();
        // Windows tells a missing file from a missing folder: for "C:\a\b.txt" the answer is
        // ERROR_PATH_NOT_FOUND if folder a is missing and ERROR_FILE_NOT_FOUND if only b.txt is.
        SetLastError(!parent.empty() && ::stat(parent.c_str(), &pst) != 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the look above; it
    // is removed again once the type is confirmed. O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    bool creating = !exists && disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;
    if (creating) {
        // O_EXCL makes the open fail if the name has appeared meanwhile, instead of opening
        // something that was never examined.
        flags |= O_CREAT | O_EXCL;
        if (path_only) path_only = false;  // creating needs a real descriptor
    }
    // Folders with write rights have been refused above, so reading or O_PATH are the cases left.
    if (exists && before.is_directory()) {
        flags |= path_only ? O_PATH : (O_RDONLY | O_DIRECTORY);
    } else if (path_only) {
        flags |= O_PATH;
    } else {
        flags |= want_read && want_write ? O_RDWR : want_write ? O_WRONLY : O_RDONLY;
        // With the append right alone, O_APPEND makes the kernel place each write at the end of
        // the file.
        if ((rights & FILE_APPEND_DATA) && !(rights & FILE_WRITE_DATA)) flags |= O_APPEND;
        if (flags_and_attributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
        // Truncating in the open itself keeps the file's inode and permissions, unlike deleting
        // and creating it.
        if (exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) flags |= O_TRUNC;
    }
    // Matters only when the file is created, and the umask still applies. Mode 0444 does not
    // hinder this handle from writing, since the mode is checked on later opens.
    mode_t mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (!(flags & O_PATH)) hf::count_open_by_name();
    hf::UniqueFd fd;
    DWORD open_error = 0;
    if (::geteuid() == 0 && !hf::thread_acts_as_root()) {
        // A thread acting as a user (in a root process) gets no more than the user has: a
        // /proc magic link (/proc/self/fd/N) would hand it files of the process that the
        // user cannot reach by name. Ordinary links are the user's own to follow.
        std::error_code oe;
        fd = hf::open_user_path(lp, flags, mode, oe);
        if (!fd) open_error = static_cast<DWORD>(oe.value());
    } else {
        fd = hf::UniqueFd(::open(lp.c_str(), flags, mode));
        // With O_NOFOLLOW a link as the last component gives ELOOP, as does a chain of too many
        // links.
        if (!fd) open_error = errno == ELOOP ? ERROR_CANT_RESOLVE_FILENAME : host::win::win32_from_errno(errno);
    }
    // CreateFileW reports a taken name as ERROR_FILE_EXISTS; ERROR_ALREADY_EXISTS is kept for the
    // successful opens at the end.
    if (open_error == ERROR_ALREADY_EXISTS) open_error = ERROR_FILE_EXISTS;
    // The nested call uses OPEN_EXISTING, which never sets creating, so it cannot recurse again.
    if (!fd && open_error == ERROR_FILE_EXISTS && creating && disposition != CREATE_NEW) {
        // Created by someone else meanwhile: open it as an existing file.
        return CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, flags_and_attributes, nullptr);
    }
    if (!fd) {
        SetLastError(open_error);
        return INVALID_HANDLE_VALUE;
    }
    hf::Stat after;
    if (!hf::stat_fd(fd.get(), after, ec)) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return INVALID_HANDLE_VALUE;
    }
    // The same type rules as before the open, now applied to the descriptor, which can no longer
    // change its target.
    bool ok_type = after.is_regular() || (after.is_directory() && backup) || (after.is_symlink() && path_only);
    if (!ok_type || hf::on_pseudo_filesystem(fd.get())) {
        // A file this call has just made must not stay behind when the call fails.
        if (creating) ::unlink(lp.c_str());
        SetLastError(!ok_type && !after.is_directory() ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!(flags & O_PATH)) {
        int fl = ::fcntl(fd.get(), F_GETFL);
        // Later reads and writes expect ordinary blocking behaviour.
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
        if (flags_and_attributes & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        if (flags_and_attributes & FILE_FLAG_RANDOM_ACCESS) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_RANDOM);
    }
    auto obj = std::make_shared<FileObject>(std::move(fd), (flags & O_PATH) != 0);
    obj->is_dir = after.is_directory();
    obj->delete_on_close = flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE;
    // The path and identity are kept for deletion, which needs the name and proof that it still
    // means this file.
    obj->path = lp;
    obj->identity = after.identity();
    HANDLE h = host::sync::make_handle(obj, rights);
    if (!h) return INVALID_HANDLE_VALUE;
    // ERROR_ALREADY_EXISTS accompanies a valid handle here: it tells the caller that the file was
    // there before and was opened or truncated, not created.
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
    return h;
}

// Folds the three separate fields back into the single flags word CreateFileW takes; they can be
// combined because they use different bits. Without params the flags are 0.
HANDLE CreateFile2(LPCWSTR name, ACCESS_MASK access, DWORD share, DWORD disposition,
                   CREATEFILE2_EXTENDED_PARAMETERS* params) {
    if (params && params->dwSize < sizeof(CREATEFILE2_EXTENDED_PARAMETERS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD flags = params ? (params->dwFileAttributes | params->dwFileFlags | params->dwSecurityQosFlags) : 0;
    return CreateFileW(name, access, share, params ? params->lpSecurityAttributes : nullptr, disposition, flags,
                       params ? params->hTemplateFile : nullptr);
}

// Reads until the request is filled or the file ends, so a short count means end of file. Reading
// at the end succeeds with 0 bytes. The work is done synchronously even with an OVERLAPPED, which
// then only supplies the offset and receives the result.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED ov) {
    if (read) *read = 0;
    auto f = file_of(file, FILE_READ_DATA);
    if (!f) return FALSE;
    if (f->is_dir || f->path_only()) return fail(ERROR_INVALID_FUNCTION);
    if (!buffer && to_read) return fail(ERROR_INVALID_PARAMETER);
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    // The two halves form one 64-bit offset: OffsetHigh 1 and Offset 0x10 give 0x100000010.
    off_t offset = ov ? static_cast<off_t>((static_cast<std::uint64_t>(ov->OffsetHigh) << 32) | ov->Offset) : 0;
    while (done < to_read) {
        // Linux moves a little under 2 GiB per call at most, so large requests are split into
        // pieces of up to 1 GiB.
        std::size_t chunk = std::min<std::size_t>(to_read - done, 1u << 30);
        // pread leaves the file pointer where it is, while read advances it.
        ssize_t n = ov ? ::pread(f->fd(), p + done, chunk, offset + static_cast<off_t>(done))
                       : ::read(f->fd(), p + done, chunk);
        if (n < 0) {
            // A signal that arrived before any byte was moved is no failure; the same piece is
            // tried again.
            if (errno == EINTR) continue;
            return fail_errno();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (read) *read = static_cast<DWORD>(done);
    finish_overlapped(ov, done);
    return TRUE;
}

// Writes the whole buffer in a loop, like ReadFile. If a later piece fails, the count of bytes
// already in the file is still reported along with the error.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED ov) {
    if (written) *written = 0;
    auto f = file_of(file);
    if (!f) return FALSE;
    ACCESS_MASK granted = 0;
    host::sync::handle_access(file, granted);
    // Either right is enough, so the granted mask is fetched and tested here instead of being
    // passed to file_of.
    if (!(granted & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return fail(ERROR_ACCESS_DENIED);
    if (f->is_dir || f->path_only()) return fail(ERROR_INVALID_FUNCTION);
    if (!buffer && to_write) return fail(ERROR_INVALID_PARAMETER);
    const auto* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    off_t offset = ov ? static_cast<off_t>((static_cast<std::uint64_t>(ov->OffsetHigh) << 32) | ov->Offset) : 0;
    while (done < to_write) {
        std::size_t chunk = std::min<std::size_t>(to_write - done, 1u << 30);
        // On a descriptor opened with O_APPEND, Linux appends even with pwrite, whatever offset is
        // given.
        ssize_t n = ov ? ::pwrite(f->fd(), p + done, chunk, offset + static_cast<off_t>(done))
                       : ::write(f->fd(), p + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = static_cast<DWORD>(done);
            return fail_errno();
        }
        done += static_cast<std::size_t>(n);
    }
    if (written) *written = static_cast<DWORD>(done);
    finish_overlapped(ov, done);
    return TRUE;
}

// Works out the absolute target first and then seeks to it, which lets a negative result be
// reported as ERROR_NEGATIVE_SEEK. With a 100-byte file, FILE_END and -10 lead to position 90,
// while -150 would be -50 and fails. Positions beyond the end are allowed.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
    auto f = file_of(file);
    if (!f) return FALSE;
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) return fail(ERROR_INVALID_PARAMETER);
    // lseek does not work on an O_PATH descriptor.
    if (f->path_only()) return fail(ERROR_INVALID_HANDLE);
    off_t base = whence == SEEK_SET ? 0 : ::lseek(f->fd(), 0, whence);
    if (base < 0) return fail_errno();
    if ((distance.QuadPart < 0 && base + distance.QuadPart < 0)) return fail(ERROR_NEGATIVE_SEEK);
    off_t pos = ::lseek(f->fd(), base + distance.QuadPart, SEEK_SET);
    if (pos < 0) return fail_errno();
    if (new_position) new_position->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance_low, LONG* distance_high, DWORD method) {
    LARGE_INTEGER d, out{};
    // With a high part, both halves are joined as raw bits: high -1 and low -10 give
    // 0xFFFFFFFFFFFFFFF6, which is -10. Without one, the low part is sign-extended, so it can go
    // backwards too.
    d.QuadPart = distance_high ? static_cast<LONGLONG>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distance_high)) << 32) |
                                                       static_cast<std::uint32_t>(distance_low))
                               : static_cast<LONGLONG>(distance_low);
    if (!SetFilePointerEx(file, d, &out, method)) return INVALID_SET_FILE_POINTER;
    // Without a place for the high part, the largest position that can be answered is 0xFFFFFFFE,
    // because 0xFFFFFFFF is INVALID_SET_FILE_POINTER.
    if (!distance_high && out.QuadPart > 0xFFFFFFFELL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high) *distance_high = out.u.HighPart;
    // With a high part, a valid low half may equal INVALID_SET_FILE_POINTER, so callers tell
    // success by the cleared last error.
    SetLastError(ERROR_SUCCESS);
    return out.u.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    auto f = file_of(file);
    if (!f) return FALSE;
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    hf::Stat st;
    std::error_code ec;
    if (!hf::stat_fd(f->fd(), st, ec)) return fail(static_cast<DWORD>(ec.value()));
    // Linux gives folders a size of their own; a Windows caller gets 0.
    size->QuadPart = f->is_dir ? 0 : static_cast<LONGLONG>(st.size);
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
    LARGE_INTEGER s{};
    if (!GetFileSizeEx(file, &s)) return INVALID_FILE_SIZE;
    if (size_high) *size_high = static_cast<DWORD>(s.u.HighPart);
    // A low half of 0xFFFFFFFF looks like INVALID_FILE_SIZE, so the last error is cleared to mark
    // success.
    SetLastError(ERROR_SUCCESS);
    return s.u.LowPart;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
    auto f = file_of(file);
    if (!f) return FALSE;
    hf::Stat st;
    std::error_code ec;
    if (!hf::stat_fd(f->fd(), st, ec)) return fail(static_cast<DWORD>(ec.value()));
    if (creation) *creation = hf::creation_time(st);
    if (last_access) *last_access = host::win::filetime_from_timespec(st.atime);
    if (last_write) *last_write = host::win::filetime_from_timespec(st.mtime);
    return TRUE;
}

// The creation time is ignored, as Linux has no call to set it. A time that is not given becomes
// UTIME_OMIT, which leaves that stamp unchanged while the other is set.
BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* last_access, const FILETIME* last_write) {
    auto f = file_of(file, FILE_WRITE_ATTRIBUTES);
    if (!f) return FALSE;
    struct timespec t[2];
    t[0] = same_time_none(last_access) ? timespec{0, UTIME_OMIT} : host::win::timespec_from_filetime(*last_access);
    t[1] = same_time_none(last_write) ? timespec{0, UTIME_OMIT} : host::win::timespec_from_filetime(*last_write);
    // futimens refuses an O_PATH descriptor, so those go through the /proc name, which leads to
    // the same file.
    int r = f->path_only() ? ::utimensat(AT_FDCWD, fd_path(f->fd()).c_str(), t, 0) : ::futimens(f->fd(), t);
    if (r != 0) return fail_errno();
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = file_of(file);
    if (!f) return FALSE;
    ACCESS_MASK granted = 0;
    host::sync::handle_access(file, granted);
    // Flushing asks for a right to write or append, so a handle with only read rights is refused.
    if (!(granted & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return fail(ERROR_ACCESS_DENIED);
    if (::fsync(f->fd()) != 0) return fail_errno();
    return TRUE;
}

// Makes the current file pointer the new end: the file is cut there, or extended with zeros if the
// pointer lies beyond the end.
BOOL SetEndOfFile(HANDLE file) {
    auto f = file_of(file, FILE_WRITE_DATA);
    if (!f) return FALSE;
    if (f->is_dir || f->path_only()) return fail(ERROR_INVALID_FUNCTION);
    off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fd(), pos) != 0) return fail_errno();
    return TRUE;
}

// Answers from the descriptor, so it holds even after the file was renamed or deleted. The inode
// goes out as the file index, the number OpenFileById accepts as a FileIdType id.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    auto f = file_of(file);
    if (!f) return FALSE;
    if (!info) return fail(ERROR_INVALID_PARAMETER);
    hf::Stat st;
    std::error_code ec;
    if (!hf::stat_fd(f->fd(), st, ec)) return fail(static_cast<DWORD>(ec.value()));
    auto t = hf::MountTable::current();
    // The mount id names the exact mount; the device number is the fallback when the id is not
    // available or not in the table.
    const hf::Volume* vol = st.has_mount_id ? t->volume_by_mount_id(static_cast<std::uint32_t>(st.mount_id)) : nullptr;
    if (!vol) vol = t->volume_by_device(::major(st.dev), ::minor(st.dev));
    std::memset(info, 0, sizeof *info);
    info->dwFileAttributes = hf::file_attributes(st);
    info->ftCreationTime = hf::creation_time(st);
    info->ftLastAccessTime = host::win::filetime_from_timespec(st.atime);
    info->ftLastWriteTime = host::win::filetime_from_timespec(st.mtime);
    // Off any known volume the device number is folded to 32 bits, which still gives files of one
    // device the same serial.
    info->dwVolumeSerialNumber = vol ? vol->serial : static_cast<DWORD>(st.dev ^ (st.dev >> 32));
    std::uint64_t size = st.is_regular() ? st.size : 0;
    info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info->nFileSizeLow = static_cast<DWORD>(size);
    // Capped instead of cut, so a huge link count cannot appear as a small one.
    info->nNumberOfLinks = static_cast<DWORD>(std::min<std::uint64_t>(st.nlink, 0xFFFFFFFFu));
    info->nFileIndexHigh = static_cast<DWORD>(st.ino >> 32);
    info->nFileIndexLow = static_cast<DWORD>(st.ino);
    return TRUE;
}

DWORD GetFileType(HANDLE file) {
    auto f = file_of(file);
    if (!f) return FILE_TYPE_UNKNOWN;
    // FILE_TYPE_UNKNOWN is also the failure value, so success is marked by a cleared last error.
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_DISK;
}

// Asks the kernel for the descriptor's current name, so a rename since the open is reflected, and
// then writes it in the form chosen by flags: a drive path, a volume GUID path or a path without
// its volume.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD buffer_length, DWORD flags) {
    auto f = file_of(file);
    if (!f) return 0;
    // The low three bits choose the volume form. Bit 0x8 is accepted without effect, and higher
    // bits are refused.
    DWORD volume = flags & 0x7;
    if (volume == VOLUME_NAME_NT || (flags & ~0xFu)) return fail0(ERROR_INVALID_PARAMETER);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(fd_path(f->fd()).c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return fail0(host::win::win32_from_errno(errno));
    target.resize(static_cast<std::size_t>(n));
    hf::Stat st;
    std::error_code ec;
    // The kernel adds " (deleted)" to the name of a file without links. The link count is tested
    // first because a living file may really have a name ending that way.
    if (hf::stat_fd(f->fd(), st, ec) && st.nlink == 0) {
        constexpr std::string_view kDeleted = " (deleted)";
        if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            target.resize(target.size() - kDeleted.size());
    }
    // Objects outside the file tree have names that are not paths, such as "pipe:[123]".
    if (target.empty() || target[0] != '/') return fail0(ERROR_PATH_NOT_FOUND);
    std::u16string out;
    if (volume == VOLUME_NAME_GUID) {
        auto t = hf::MountTable::current();
        const hf::MountEntry* m = t->mount_of(target);
        const hf::Volume* v = m ? t->volume_of(target) : nullptr;
        if (!v) return fail0(ERROR_PATH_NOT_FOUND);
        out = v->name();
        // Removes the mount point: with a mount at "/mnt/data", "/mnt/data/a/b" leaves "/a/b". The
        // loop below skips empty components, so a leading slash does no harm.
        std::string rest = target.substr(m->mount_point == "/" ? 1 : m->mount_point.size());
        bool first = true;
        for (std::size_t i = 0; i < rest.size();) {
            std::size_t e = rest.find('/', i);
            if (e == std::string::npos) e = rest.size();
            if (e > i) {
                // No separator goes before the first component, since the volume name is taken to
                // end with its own.
                if (!first) out += u'\\';
                first = false;
                hp::name_to_windows(std::string_view(rest).substr(i, e - i), out);
            }
            i = e + 1;
        }
    } else {
        host::WinPath w = hp::to_windows(host::LinuxPath(target), ec);
        if (ec) return fail0(static_cast<DWORD>(ec.value()));
        // VOLUME_NAME_NONE drops the two characters of the drive, turning "C:\a" into "\a".
        out = volume == VOLUME_NAME_NONE ? w.str().substr(2) : u"\\\\?\\" + w.str();
    }
    // The two results count differently: a path of 10 characters answers 11 when the buffer is
    // missing or too small, and 10 without the NUL when it was copied.
    if (!buffer || out.size() + 1 > buffer_length) return static_cast<DWORD>(out.size() + 1);
    std::memcpy(buffer, out.data(), out.size() * sizeof(WCHAR));
    buffer[out.size()] = 0;
    return static_cast<DWORD>(out.size());
}

namespace {
LARGE_INTEGER large_time(const struct timespec& ts) {
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(host::win::to_u64(host::win::filetime_from_timespec(ts)));
    return v;
}
// 0 and -1 ask for no change, the same values same_time_none recognises in a FILETIME.
bool time_given(const LARGE_INTEGER& t) { return t.QuadPart != 0 && t.QuadPart != -1; }
}  // namespace

// One stat of the descriptor feeds all classes. Each case checks the buffer size before writing,
// so a call that fails for its size leaves the buffer untouched.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size) {
    auto f = file_of(file);
    if (!f) return FALSE;
    if (!info) return fail(ERROR_INVALID_PARAMETER);
    hf::Stat st;
    std::error_code ec;
    if (!hf::stat_fd(f->fd(), st, ec)) return fail(static_cast<DWORD>(ec.value()));
    switch (cls) {
        case FileBasicInfo: {
            if (size < sizeof(FILE_BASIC_INFO)) return fail(ERROR_BAD_LENGTH);
            auto* b = static_cast<FILE_BASIC_INFO*>(info);
            b->CreationTime.QuadPart = static_cast<LONGLONG>(host::win::to_u64(hf::creation_time(st)));
            b->LastAccessTime = large_time(st.atime);
            b->LastWriteTime = large_time(st.mtime);
            b->ChangeTime = large_time(st.ctime);
            b->FileAttributes = hf::file_attributes(st);
            return TRUE;
        }
        case FileStandardInfo: {
            if (size < sizeof(FILE_STANDARD_INFO)) return fail(ERROR_BAD_LENGTH);
            auto* s = static_cast<FILE_STANDARD_INFO*>(info);
            // Block counts are in units of 512 bytes whatever the file system's block size: 8
            // blocks are 4096 bytes. A sparse file can therefore show less here than in EndOfFile.
            s->AllocationSize.QuadPart = static_cast<LONGLONG>(st.blocks * 512);
            s->EndOfFile.QuadPart = st.is_regular() ? static_cast<LONGLONG>(st.size) : 0;
            s->NumberOfLinks = static_cast<DWORD>(std::min<std::uint64_t>(st.nlink, 0xFFFFFFFFu));
            // Shows the mark on this handle's object; a deletion requested through another open of
            // the same file does not appear.
            s->DeletePending = f->delete_on_close ? 1 : 0;
            s->Directory = st.is_directory() ? 1 : 0;
            return TRUE;
        }
        case FileAttributeTagInfo: {
            if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return fail(ERROR_BAD_LENGTH);
            auto* a = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(info);
            a->FileAttributes = hf::file_attributes(st);
            a->ReparseTag = hf::reparse_tag(st);
            return TRUE;
        }
        case FileIdInfo: {
            if (size < sizeof(FILE_ID_INFO)) return fail(ERROR_BAD_LENGTH);
            BY_HANDLE_FILE_INFORMATION bh;
            // Reused for its choice of volume serial, so both calls identify the volume alike.
            if (!GetFileInformationByHandle(file, &bh)) return FALSE;
            auto* id = static_cast<FILE_ID_INFO*>(info);
            id->VolumeSerialNumber = bh.dwVolumeSerialNumber;
            // The inode fills the first 8 bytes and the rest must be zero, because OpenFileById
            // rejects an id whose upper half is not.
            std::memset(id->FileId.Identifier, 0, sizeof id->FileId.Identifier);
            std::memcpy(id->FileId.Identifier, &st.ino, sizeof st.ino);
            return TRUE;
        }
        case FileStreamInfo: {
            // Linux files have one stream, the data; folders none.
            if (st.is_directory()) return fail(ERROR_HANDLE_EOF);
            constexpr std::u16string_view kName = u"::$DATA";
            // The name is 7 characters, so 14 bytes follow the fixed part. It is not NUL-ended;
            // StreamNameLength gives its size in bytes.
            std::size_t need = offsetof(FILE_STREAM_INFO, StreamName) + kName.size() * sizeof(WCHAR);
            if (size < need) return fail(ERROR_MORE_DATA);
            auto* s = static_cast<FILE_STREAM_INFO*>(info);
            s->NextEntryOffset = 0;
            s->StreamNameLength = static_cast<DWORD>(kName.size() * sizeof(WCHAR));
            s->StreamSize.QuadPart = static_cast<LONGLONG>(st.size);
            s->StreamAllocationSize.QuadPart = static_cast<LONGLONG>(st.blocks * 512);
            std::memcpy(s->StreamName, kName.data(), kName.size() * sizeof(WCHAR));
            return TRUE;
        }
        default: return fail(ERROR_INVALID_PARAMETER);
    }
}

// Each class asks file_of for the right it needs: DELETE for disposition, FILE_WRITE_DATA for the
// size, FILE_WRITE_ATTRIBUTES for times and attributes.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size) {
    if (!info) return fail(ERROR_INVALID_PARAMETER);
    switch (cls) {
        case FileDispositionInfo:
        case FileDispositionInfoEx: {
            auto f = file_of(file, DELETE);
            if (!f) return FALSE;
            if (f->volume) return fail(ERROR_ACCESS_DENIED);
            DWORD flags;
            if (cls == FileDispositionInfo) {
                if (size < sizeof(FILE_DISPOSITION_INFO)) return fail(ERROR_BAD_LENGTH);
                flags = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile ? FILE_DISPOSITION_FLAG_DELETE : 0;
            } else {
                if (size < sizeof(FILE_DISPOSITION_INFO_EX)) return fail(ERROR_BAD_LENGTH);
                flags = static_cast<FILE_DISPOSITION_INFO_EX*>(info)->Flags;
            }
            if ((flags & FILE_DISPOSITION_FLAG_DELETE) && (flags & FILE_DISPOSITION_FLAG_POSIX_SEMANTICS)) {
                // The name goes now, if it still names this file; open handles keep the data.
                hf::FileIdentity now;
                std::error_code ec;
                // The name may have passed to another file since the open; the identity check
                // keeps that one from being removed.
                if (!hf::identity_of(f->path, false, now, ec) || !now.same_file(f->identity))
                    return fail(ERROR_FILE_NOT_FOUND);
                if ((f->is_dir ? ::rmdir(f->path.c_str()) : ::unlink(f->path.c_str())) != 0) return fail_errno();
                // The name is gone, so closing the last handle must not try to delete it again.
                f->delete_on_close = false;
                return TRUE;
            }
            // Otherwise the request is only noted, and on_last_handle_closed carries it out.
            // Passing no delete flag withdraws an earlier request.
            f->delete_on_close = (flags & FILE_DISPOSITION_FLAG_DELETE) != 0;
            return TRUE;
        }
        case FileEndOfFileInfo: {
            auto f = file_of(file, FILE_WRITE_DATA);
            if (!f) return FALSE;
            if (size < sizeof(FILE_END_OF_FILE_INFO)) return fail(ERROR_BAD_LENGTH);
            // Sets the size directly, without moving the file pointer as SetFilePointerEx with
            // SetEndOfFile would.
            auto e = static_cast<FILE_END_OF_FILE_INFO*>(info)->EndOfFile.QuadPart;
            if (e < 0) return fail(ERROR_INVALID_PARAMETER);
            if (f->is_dir || f->path_only() || ::ftruncate(f->fd(), e) != 0) return f->is_dir ? fail(ERROR_INVALID_FUNCTION) : fail_errno();
            return TRUE;
        }
        case FileBasicInfo: {
            auto f = file_of(file, FILE_WRITE_ATTRIBUTES);
            if (!f) return FALSE;
            if (size < sizeof(FILE_BASIC_INFO)) return fail(ERROR_BAD_LENGTH);
            auto* b = static_cast<FILE_BASIC_INFO*>(info);
            FILETIME a = host::win::to_filetime(static_cast<std::uint64_t>(b->LastAccessTime.QuadPart));
            FILETIME w = host::win::to_filetime(static_cast<std::uint64_t>(b->LastWriteTime.QuadPart));
            // SetFileTime is called only if at least one time is given; a null for the other
            // leaves it unchanged.
            if ((time_given(b->LastAccessTime) || time_given(b->LastWriteTime)) &&
                !SetFileTime(file, nullptr, time_given(b->LastAccessTime) ? &a : nullptr,
                             time_given(b->LastWriteTime) ? &w : nullptr))
                return FALSE;
            // Attributes of 0 mean no change, and attributes for folders are ignored.
            if (b->FileAttributes && !f->is_dir) {
                hf::Stat st;
                std::error_code ec;
                if (!hf::stat_fd(f->fd(), st, ec)) return fail(static_cast<DWORD>(ec.value()));
                mode_t mode = st.mode & 07777;
                // Read-only clears all write bits, so 0644 becomes 0444; otherwise the owner's
                // write bit is added, so 0444 becomes 0644. Further attributes have no effect.
                mode_t want = (b->FileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
                // fchmod does not work on an O_PATH descriptor, hence the /proc name.
                if (want != mode && ::fchmodat(AT_FDCWD, fd_path(f->fd()).c_str(), want, 0) != 0) return fail_errno();
            }
            return TRUE;
        }
        default: return fail(ERROR_INVALID_PARAMETER);
    }
}

// Puts the replacement in the target's place with one rename, so the target's name refers to
// either the old or the new file at each moment. Both must be regular files; lstat makes a link
// fail that test.
BOOL ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID, LPVOID) {
    if (!replaced || !replacement) return fail(ERROR_INVALID_PARAMETER);
    std::error_code ec;
    host::LinuxPath target = hf::to_linux(host::WinPath(replaced), ec);
    if (ec) return fail(static_cast<DWORD>(ec.value()));
    host::LinuxPath source = hf::to_linux(host::WinPath(replacement), ec);
    if (ec) return fail(static_cast<DWORD>(ec.value()));
    struct stat tst {}, sst {};
    if (::lstat(target.c_str(), &tst) != 0 || ::lstat(source.c_str(), &sst) != 0) return fail(ERROR_FILE_NOT_FOUND);
    if (!S_ISREG(tst.st_mode) || !S_ISREG(sst.st_mode)) return fail(ERROR_ACCESS_DENIED);
    ::chmod(source.c_str(), tst.st_mode & 07777);  // the replaced file's permissions stay
    // The backup is a second hard link to the old file, so the target never disappears while it is
    // made. An older backup goes first because link does not overwrite. Hard links cannot cross
    // file systems, so the backup must be on the target's.
    if (backup) {
        host::LinuxPath b = hf::to_linux(host::WinPath(backup), ec);
        if (ec) return fail(static_cast<DWORD>(ec.value()));
        ::unlink(b.c_str());
        if (::link(target.c_str(), b.c_str()) != 0) return fail_errno();
    }
    if (::rename(source.c_str(), target.c_str()) != 0) return fail_errno();
    // The rename lives in the folder, so the folder is what must be flushed to make it last.
    // Trouble here is not reported, as the replacement has already taken place.
    if (flags & REPLACEFILE_WRITE_THROUGH) {
        hf::UniqueFd d(::open(target.parent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d) ::fsync(d.get());
    }
    return TRUE;
}

HANDLE ReOpenFile(HANDLE original, ACCESS_MASK access, DWORD, DWORD flags_and_attributes) {
    auto f = file_of(original);
    if (!f) return INVALID_HANDLE_VALUE;
    return hf::detail::reopen(*f, access, flags_and_attributes);
}

namespace host::fs::detail {

// Carries out the deletion noted by FILE_FLAG_DELETE_ON_CLOSE or a disposition call. There is no
// caller to tell, so failures are dropped: a folder that is not empty simply stays.
void FileObject::on_last_handle_closed() {
    if (!delete_on_close || volume) return;
    // Only the file this handle opened, if it is still there under its name.
    FileIdentity now;
    std::error_code ec;
    if (identity_of(path, false, now, ec) && now.same_file(identity)) {
        if (is_dir)
            ::rmdir(path.c_str());
        else
            ::unlink(path.c_str());
    }
}

// Other functions return at once on a null result without setting an error themselves, so they
// rely on this lookup for the last error.
std::shared_ptr<FileObject> file_of(HANDLE h, ACCESS_MASK required) {
    return host::sync::object_from_handle<FileObject>(h, required);
}

// The file an object names, opened again through /proc/self/fd with other rights: the
// same file whatever happened to its name since.
HANDLE reopen(const FileObject& src, ACCESS_MASK access, DWORD flags_and_attributes) {
    const ACCESS_MASK rights = map_generic(access);
    const bool want_read = rights & (FILE_READ_DATA | FILE_EXECUTE);
    const bool want_write = rights & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    // Folders follow the same rules as in CreateFileW: no data writes, and only with
    // FILE_FLAG_BACKUP_SEMANTICS.
    if (src.is_dir && (want_write || !(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (src.volume && (rights & DELETE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const bool path_only = !want_read && !want_write;
    // O_NOFOLLOW must stay out, because the /proc/self/fd name is itself a link. Nothing here
    // creates or truncates.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (path_only)
        flags |= O_PATH;
    else
        flags |= want_read && want_write ? O_RDWR : want_write ? O_WRONLY : O_RDONLY;
    if (src.is_dir) flags |= O_DIRECTORY;
    if (!path_only && (rights & FILE_APPEND_DATA) && !(rights & FILE_WRITE_DATA)) flags |= O_APPEND;
    // Opening through /proc checks the file's permissions again and gives a file pointer of its
    // own, unlike dup.
    UniqueFd fd(::open(fd_path(src.fd()).c_str(), flags));
    if (!fd) {
        host::win::set_last_error_from_errno();
        return INVALID_HANDLE_VALUE;
    }
    Stat st;
    std::error_code ec;
    if (!stat_fd(fd.get(), st, ec)) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return INVALID_HANDLE_VALUE;
    }
    // Confirms that the new descriptor is the file the source object recorded. For OpenFileById
    // that is the identity it has just verified.
    if (!st.identity().same_file(src.identity)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    if (!path_only) {
        int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    auto obj = std::make_shared<FileObject>(std::move(fd), path_only);
    obj->is_dir = src.is_dir;
    obj->volume = src.volume;
    obj->path = src.path;
    obj->identity = st.identity();
    // Taken from this call's flags alone; a deletion pending on the source object is not
    // inherited.
    obj->delete_on_close = (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    HANDLE h = host::sync::make_handle(obj, rights);
    if (!h) return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return h;
}

}  // namespace host::fs::detail

namespace host::fs {

// The descriptor still belongs to the handle's object: the caller must not close it, and may use
// it only while the handle stays open.
int fd_from_handle(HANDLE file) {
    auto f = file_of(file);
    return f ? f->fd() : -1;
}

// Takes over the descriptor, which is closed if the call fails early. Failure is a null handle,
// unlike CreateFileW's INVALID_HANDLE_VALUE.
HANDLE make_file_handle(UniqueFd fd, ACCESS_MASK access) {
    if (!fd) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Stat st;
    std::error_code ec;
    if (!stat_fd(fd.get(), st, ec)) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return nullptr;
    }
    int fl = ::fcntl(fd.get(), F_GETFL);
    bool path_only = fl >= 0 && (fl & O_PATH);
    // No name is known here, so path stays unset, and deletion by handle has no name to work on.
    auto obj = std::make_shared<FileObject>(std::move(fd), path_only);
    obj->is_dir = st.is_directory();
    obj->identity = st.identity();
    // The rights are recorded as the caller states them, not derived from the descriptor, so they
    // should match the mode it was opened with.
    return host::sync::make_handle(obj, map_generic(access));
}

}  // namespace host::fs
