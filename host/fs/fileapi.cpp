/*
 * Answers Windows file, folder, search and volume calls with Linux system calls. Most path calls
 * take the same route: linux_of turns the argument into a Linux path, look reads its status
 * without following a final link, and the result or errno is then turned into the Windows answer
 * and last error. Searches and volume enumerations keep their progress in heap objects whose
 * addresses serve as handles, registered in process-wide sets until they are closed. Calls about a
 * volume's root classify their argument through resolve_root, whose volume pointer belongs to the
 * mount table it was given.
 */
#include "host/fs/fileapi.h"
#include "host/fs/pending_moves.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/path/names.h"
#include "host/path/path.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

using sv = std::u16string_view;
using host::LinuxPath;
using host::WinPath;
namespace hp = host::path;
namespace hf = host::fs;

// Null and an empty string both give an empty view, so callers that must tell them apart test the
// pointer first.
sv view_of(LPCWSTR p) { return p ? sv(p, host::text::wcslen16(p)) : sv{}; }

// Returns false so that a caller can set the last error and leave in one statement; in a BOOL
// function it becomes FALSE.
bool fail(DWORD code) {
    SetLastError(code);
    return false;
}

// The Linux path of a Windows path argument, or the last error set.
bool linux_of(LPCWSTR path, LinuxPath& out) {
    if (!path) return fail(ERROR_INVALID_PARAMETER);
    if (!*path) return fail(ERROR_PATH_NOT_FOUND);
    std::error_code ec;
    out = hf::to_linux(WinPath(view_of(path)), ec);
    // to_linux already reports Windows codes, so the value is passed on without the errno
    // translation.
    if (ec) return fail(static_cast<DWORD>(ec.value()));
    return true;
}

// errno as the last error; a missing file whose folder is missing too is
// ERROR_PATH_NOT_FOUND, as Windows tells them apart.
bool fail_errno(int err, const LinuxPath& p) {
    // err is a copy of errno taken by the caller, which matters because the stat below may
    // overwrite errno.
    DWORD code = host::win::win32_from_errno(err);
    if (err == ENOENT) {
        LinuxPath parent = p.parent();
        struct stat st {};
        // For ENOENT on /a/b/c, a missing /a/b, or one that is no folder, turns the code into
        // ERROR_PATH_NOT_FOUND. stat follows links here, so a parent that is a link to a folder
        // counts as present.
        if (!parent.empty() && (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) code = ERROR_PATH_NOT_FOUND;
    }
    return fail(code);
}

// lstat for the system: the mount-root flag is filled from the mount table where the
// kernel does not say.
bool look(const LinuxPath& p, hf::Stat& st) {
    std::error_code ec;
    // The error is read from errno, not from ec, because fail_errno needs the errno value to tell
    // a missing file from a missing folder.
    if (!hf::stat_at(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, st, ec)) return fail_errno(errno, p);
    if (S_ISDIR(st.mode) && !st.mount_root_known) st.mount_root = hf::MountTable::current()->is_mount_point(p.view());
    return true;
}

// The Get*-style answer: the length without the NUL when it fits, else the size needed.
DWORD answer(LPWSTR buffer, DWORD length, sv text) {
    // For "C:\" the buffer must hold 4 units: with 4 the answer is 3, with 3 it is 4 and nothing
    // is written. A result not below the given length therefore means the buffer was too small.
    if (!buffer || text.size() + 1 > length) return static_cast<DWORD>(text.size() + 1);
    // memmove, because GetLongPathNameW answers with a view of its own input, and the caller may
    // pass the same memory as the buffer.
    std::memmove(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// All or nothing: when the text and its NUL do not fit, the buffer stays untouched and the caller
// chooses the error code.
bool put(LPWSTR buffer, DWORD length, sv text) {
    if (!buffer || text.size() + 1 > length) return false;
    std::memmove(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    return true;
}

// An empty string becomes a single backslash; text that already ends in one is returned as it is.
std::u16string with_backslash(std::u16string s) {
    if (s.empty() || s.back() != u'\\') s += u'\\';
    return s;
}

// Handles that are not kernel objects (find and find-volume handles): plain heap
// objects, checked against a set so that a stale handle fails cleanly.
template <typename T>
class HandleSet {
public:
    // Takes ownership of the object; its address becomes the handle and stays valid until close.
    HANDLE add(std::unique_ptr<T> obj) {
        std::lock_guard lock(mu_);
        T* raw = obj.release();
        live_.insert(raw);
        return static_cast<HANDLE>(raw);
    }
    // The address is looked up before it is ever dereferenced, so a closed handle gives null. The
    // lock covers just the lookup: a handle must not be closed while another call still works on
    // its object.
    T* get(HANDLE h) {
        std::lock_guard lock(mu_);
        auto it = live_.find(static_cast<T*>(h));
        return it == live_.end() ? nullptr : *it;
    }
    bool close(HANDLE h) {
        T* raw = nullptr;
        {
            std::lock_guard lock(mu_);
            auto it = live_.find(static_cast<T*>(h));
            if (it == live_.end()) return false;
            raw = *it;
            live_.erase(it);
        }
        // The erase under the lock made this call the sole owner, so a second close of the same
        // handle finds nothing and returns false, and the destructor runs without holding up other
        // handles.
        delete raw;
        return true;
    }

private:
    std::mutex mu_;
    std::unordered_set<T*> live_;
};

}  // namespace

// ---- Attributes -----------------------------------------------------------------------

DWORD GetFileAttributesW(LPCWSTR path) {
    LinuxPath lp;
    hf::Stat st;
    // A final link is reported as itself, so a link whose target is missing still has attributes.
    if (!linux_of(path, lp) || !look(lp, st)) return INVALID_FILE_ATTRIBUTES;
    return hf::file_attributes(st);
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (level != GetFileExInfoStandard || !info) return fail(ERROR_INVALID_PARAMETER);
    LinuxPath lp;
    hf::Stat st;
    if (!linux_of(path, lp) || !look(lp, st)) return FALSE;
    auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    d->dwFileAttributes = hf::file_attributes(st);
    d->ftCreationTime = hf::creation_time(st);
    d->ftLastAccessTime = host::win::filetime_from_timespec(st.atime);
    d->ftLastWriteTime = host::win::filetime_from_timespec(st.mtime);
    // A size is given for regular files; folders, links and devices report 0 whatever Linux says.
    std::uint64_t size = S_ISREG(st.mode) ? st.size : 0;
    // A file of 5 GiB, 0x140000000 bytes, gives high 1 and low 0x40000000.
    d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

// READONLY is the one attribute with an effect, through the permission bits; the others are
// accepted and ignored.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    LinuxPath lp;
    hf::Stat st;
    if (!linux_of(path, lp) || !look(lp, st)) return FALSE;
    // fchmodat with flags 0 would follow the link and change its target, so a link is left alone
    // and the call succeeds.
    if (S_ISLNK(st.mode)) return TRUE;
    mode_t mode = st.mode & 07777;
    // Setting READONLY turns 0644 into 0444. Clearing it gives back the owner's write bit alone,
    // so 0444 becomes 0644, and a mode the owner can already write stays as it is.
    mode_t want = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode & S_IWUSR ? mode : mode | S_IWUSR);
    // Skipping an unchanged mode also lets the call succeed for a user who does not own the file
    // and could not chmod it.
    if (S_ISDIR(st.mode) || want == mode) return TRUE;  // READONLY means nothing for a folder
    if (::fchmodat(AT_FDCWD, lp.c_str(), want, 0) != 0) return fail_errno(errno, lp);
    return TRUE;
}

// Existence follows GetFileAttributesW, so a link counts by itself, even when its target is gone.
BOOL PathFileExistsW(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

BOOL PathIsDirectoryW(LPCWSTR path) {
    DWORD a = GetFileAttributesW(path);
    // Success is the attribute's value, 0x10, and not TRUE, so callers must test for nonzero.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? FILE_ATTRIBUTE_DIRECTORY : FALSE;
}

BOOL PathIsNetworkPathW(LPCWSTR path) {
    if (!path) return FALSE;
    sv v = view_of(path);
    // A UNC path is judged by its form alone, before any lookup, so a share that is not mounted
    // still answers TRUE.
    if (hp::is_unc(v)) return TRUE;
    std::error_code ec;
    LinuxPath lp = hf::to_linux(WinPath(v), ec);
    if (ec) return FALSE;
    const hf::Volume* vol = hf::MountTable::current()->volume_of(lp.view());
    return vol && vol->kind == hf::VolumeKind::Remote ? TRUE : FALSE;
}

// Checks that the path exists and then returns the caller's own text; short names are not expanded
// and the case is not corrected.
DWORD GetLongPathNameW(LPCWSTR short_path, LPWSTR long_path, DWORD buffer_length) {
    LinuxPath lp;
    hf::Stat st;
    if (!linux_of(short_path, lp) || !look(lp, st)) return 0;
    return answer(long_path, buffer_length, view_of(short_path));
}

// ---- Folders and files --------------------------------------------------------------

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
    LinuxPath lp;
    if (!linux_of(path, lp)) return FALSE;
    // The process umask narrows 0777 to the folder's real permissions.
    if (::mkdir(lp.c_str(), 0777) != 0) return fail_errno(errno, lp);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    LinuxPath lp;
    hf::Stat st;
    if (!linux_of(path, lp) || !look(lp, st)) return FALSE;
    // look does not follow links, so a link to a folder ends here with ERROR_DIRECTORY and neither
    // the link nor its target is removed.
    if (!S_ISDIR(st.mode)) return fail(ERROR_DIRECTORY);
    if (::rmdir(lp.c_str()) != 0) return fail_errno(errno, lp);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    LinuxPath lp;
    if (!linux_of(path, lp)) return FALSE;
    // The name is removed from its folder as that folder was opened under the rules for
    // users' paths: a thread acting as root never deletes through a link planted in a
    // folder of the path, and nobody through a /proc magic link.
    std::error_code ec;
    std::string name;
    hf::UniqueFd dir = hf::open_user_parent(lp, name, ec);
    if (!dir) {
        // Both codes go back through fail_errno, which looks at the parent folder again to decide
        // between a missing file and a missing path.
        if (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND) return fail_errno(ENOENT, lp);
        return fail(static_cast<DWORD>(ec.value()));
    }
    struct stat st {};
    // The check and the unlinkat below use the same open folder, so renaming a folder of the path
    // in between cannot lead them to different places.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) return fail_errno(errno, lp);
    // A link to a folder is no folder here, so it goes on to unlinkat, which removes the link
    // itself.
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return fail_errno(errno, lp);
    return TRUE;
}

namespace {

// Copies a regular file's content, permission bits and modification time.
bool copy_file(const LinuxPath& from, const LinuxPath& to, bool fail_if_exists) {
    std::error_code ec;
    hf::UniqueFd src = hf::open_regular(from, O_RDONLY, true, ec);
    if (!src) {
        if (ec.value() == static_cast<int>(ERROR_FILE_NOT_FOUND)) return fail_errno(ENOENT, from);
        return fail(static_cast<DWORD>(ec.value()));
    }
    hf::Stat sst;
    if (!hf::stat_fd(src.get(), sst, ec)) return fail(static_cast<DWORD>(ec.value()));
    hf::Stat dst_before;
    // Flags of 0 follow links, so a link at the destination is judged by its target, the file that
    // a plain open would write to.
    bool existed = hf::stat_at(AT_FDCWD, to.c_str(), 0, dst_before, ec);
    if (existed) {
        if (fail_if_exists) return fail(ERROR_FILE_EXISTS);
        if (!dst_before.is_regular()) return fail(ERROR_ACCESS_DENIED);
        // Comparing device and inode also catches hard links and links to the source. Without this
        // check O_TRUNC would empty the source before a byte was copied.
        if (dst_before.dev == sst.dev && dst_before.ino == sst.ino) return fail(ERROR_SHARING_VIOLATION);
    }
    // O_EXCL makes the kernel refuse a destination that appears after the check above; otherwise
    // the old content is dropped on opening.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (fail_if_exists ? O_EXCL : O_TRUNC);
    hf::UniqueFd dst(::open(to.c_str(), flags, sst.mode & 0777));
    if (!dst) {
        if (errno == EEXIST) return fail(ERROR_FILE_EXISTS);
        return fail_errno(errno, to);
    }
    // Takes the error by value, because closing and unlinking may change errno. The file is
    // removed if this copy created it; one that existed before keeps its name.
    auto undo = [&](int err) {
        dst.reset();
        if (!existed) ::unlink(to.c_str());
        return fail_errno(err, to);
    };
    // Becomes true once copy_file_range turns out not to serve this pair of files; from then on
    // the loop uses read and write.
    bool plain = false;
    while (true) {
        // With null offsets the call moves both descriptors' own positions, so a switch to read
        // and write carries on exactly where the kernel copy stopped. One call copies at most 1
        // GiB, and 0 means the end of the source.
        ssize_t n = plain ? -1 : ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, 1 << 30, 0);
        if (n == 0) break;
        if (n > 0) continue;
        // These errors say that the kernel or the file systems cannot copy this way, not that the
        // data failed, so the plain loop takes over in the same pass.
        if (!plain && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            plain = true;
        } else if (!plain) {
            if (errno == EINTR) continue;
            return undo(errno);
        }
        if (plain) {
            char buf[65536];
            ssize_t r = ::read(src.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return undo(errno);
            if (r == 0) break;
            if (!hf::write_all(dst.get(), std::string_view(buf, static_cast<std::size_t>(r)), ec)) return undo(EIO);
        }
    }
    ::fchmod(dst.get(), sst.mode & 0777);
    // The time is set after the last write, because writing would move it on again. UTIME_OMIT
    // leaves the access time alone, and a failure to set times or mode does not fail the copy.
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[0].tv_sec = 0;
    times[1] = sst.mtime;
    ::futimens(dst.get(), times);
    return true;
}

// Syncs the folder that holds the name, so that the new entry itself reaches the disk; a folder
// that cannot be opened is passed over silently.
void flush_folder_of(const LinuxPath& p) {
    hf::UniqueFd d(::open(p.parent().empty() ? "." : p.parent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
}

}  // namespace

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    // Handled before the null check on `to`, so add_pending_move receives a null target as it
    // stands. It returns 0 for success or a Windows error code.
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        DWORD rc = host::fs::add_pending_move(from, to, flags);
        return rc ? fail(rc) : TRUE;
    }
    if (!to) return fail(ERROR_INVALID_PARAMETER);
    LinuxPath lf, lt;
    hf::Stat sf;
    // The source's status is kept for the cross-device case below, where its type decides whether
    // it may be copied.
    if (!linux_of(from, lf) || !linux_of(to, lt) || !look(lf, sf)) return FALSE;
    int r;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        struct stat dt {};
        // lstat keeps a link to a folder replaceable as a link, while a real folder at the target
        // is refused.
        if (::lstat(lt.c_str(), &dt) == 0 && S_ISDIR(dt.st_mode)) return fail(ERROR_ACCESS_DENIED);
        r = ::rename(lf.c_str(), lt.c_str());
    } else {
        // RENAME_NOREPLACE makes the kernel do the existence check and the rename as one step.
        r = ::renameat2(AT_FDCWD, lf.c_str(), AT_FDCWD, lt.c_str(), RENAME_NOREPLACE);
        // Either error can mean that the flag is not supported, so the target is checked by hand.
        // EINVAL also comes from moving a folder into itself, such as /a to /a/b; the plain rename
        // then fails with EINVAL again and that error is reported.
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            struct stat dt {};
            if (::lstat(lt.c_str(), &dt) == 0) return fail(ERROR_ALREADY_EXISTS);
            r = ::rename(lf.c_str(), lt.c_str());
        }
    }
    if (r != 0) {
        // Saved at once, since the calls below may overwrite errno.
        int err = errno;
        if (err == EEXIST) return fail(ERROR_ALREADY_EXISTS);
        if (err == EXDEV) {
            if (!(flags & MOVEFILE_COPY_ALLOWED)) return fail(ERROR_NOT_SAME_DEVICE);
            // copy_file handles regular files, so folders and links cannot be moved to another
            // file system.
            if (!S_ISREG(sf.mode)) return fail(ERROR_ACCESS_DENIED);
            if (!copy_file(lf, lt, !(flags & MOVEFILE_REPLACE_EXISTING))) {
                // A copy reports an existing target as ERROR_FILE_EXISTS, but the rename branch
                // says ERROR_ALREADY_EXISTS; this makes both kinds of move agree.
                if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
                return FALSE;
            }
            // The source goes last, after a complete copy. If removing it fails, both files remain
            // and the call reports failure.
            if (::unlink(lf.c_str()) != 0) return fail_errno(errno, lf);
        } else {
            // look has already found the source, so ENOENT is blamed on the target, and fail_errno
            // then checks whether the target's folder exists.
            return fail_errno(err, err == ENOENT ? lt : lf);
        }
    }
    if (flags & MOVEFILE_WRITE_THROUGH) flush_folder_of(lt);
    return TRUE;
}

// May copy to another file system, but without MOVEFILE_REPLACE_EXISTING an existing target fails
// the move.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
    LinuxPath lf, lt;
    if (!linux_of(from, lf) || !linux_of(to, lt)) return FALSE;
    return copy_file(lf, lt, fail_if_exists != FALSE) ? TRUE : FALSE;
}

// ---- Enumeration ----------------------------------------------------------------------

namespace host::fs {

bool wildcard_match(std::u16string_view pat, std::u16string_view name, bool case_sensitive) {
    // Both patterns match every name, including names without a dot.
    if (pat == u"*" || pat == u"*.*") return true;
    const std::size_t m = pat.size(), n = name.size();
    std::size_t last_dot = name.rfind(u'.');
    auto eq = [&](char16_t a, char16_t b) {
        return a == b || (!case_sensitive && host::text::to_upper(a) == host::text::to_upper(b));
    };
    // dp[i][j]: pat[i..] matches name[j..]; filled from the end.
    std::vector<char> dp((m + 1) * (n + 1), 0);
    // The elements are char because vector<bool> could not hand out a plain reference.
    auto at = [&](std::size_t i, std::size_t j) -> char& { return dp[i * (n + 1) + j]; };
    // An empty pattern matches just an empty rest; the remaining cells of this row stay 0.
    at(m, n) = 1;
    // i and j both run downwards, so the cells a step reads, in row i + 1 or at j + 1, are already
    // final. The work is bounded by the two lengths, however many stars the pattern has.
    for (std::size_t i = m; i-- > 0;) {
        char16_t c = pat[i];
        // "*." matches "ab" but not "a.b": the star may take just the "a", and the pattern's dot
        // then leaves "b" over. Without the limit the star would swallow "a.b" whole and the dot
        // would match nothing at the end.
        bool dos_star = c == u'*' && i + 1 < m && pat[i + 1] == u'.';
        // This lets "a.*" match "a": the dot matches nothing at the end of the name, and so does
        // the star.
        bool dos_dot = c == u'.' && (i + 1 == m || pat[i + 1] == u'*' || pat[i + 1] == u'?');
        for (std::size_t j = n + 1; j-- > 0;) {
            bool r;
            if (c == u'*') {
                // Before a dot, '*' stops at the name's last dot.
                bool can_take = j < n && (!dos_star || last_dot == std::u16string_view::npos || j < last_dot);
                r = at(i + 1, j) || (can_take && at(i, j + 1));
            } else if (c == u'?') {
                // One character, or nothing at a dot or at the end.
                r = (j < n && name[j] != u'.' && at(i + 1, j + 1)) || ((j == n || name[j] == u'.') && at(i + 1, j));
            } else if (dos_dot) {
                // A dot, or nothing past the end of the name.
                r = (j < n && name[j] == u'.' && at(i + 1, j + 1)) || (j == n && at(i + 1, j));
            } else {
                r = j < n && eq(c, name[j]) && at(i + 1, j + 1);
            }
            at(i, j) = r ? 1 : 0;
        }
    }
    return at(0, 0) != 0;
}

}  // namespace host::fs

namespace {

// One running search. Without wildcards `single` holds the sole result; otherwise the open reader,
// the pattern and the dot entries drive it.
struct FindState {
    hf::DirectoryReader reader;
    std::u16string pattern;
    bool case_sensitive = false;
    int dots = 0;  // "." and ".." still to report
    // Index 0 is the folder itself and index 1 its parent, both read when the search starts.
    hf::Stat dot_st[2];
    std::optional<WIN32_FIND_DATAW> single;  // a search without wildcards
};

// The set is never destroyed, so handles still work while static objects are torn down at exit.
HandleSet<FindState>& finds() {
    static auto* s = new HandleSet<FindState>();
    return *s;
}

// The next matching entry; false with ERROR_NO_MORE_FILES at the end.
bool next_entry(FindState& f, WIN32_FIND_DATAW& out) {
    if (f.single) {
        out = *f.single;
        // Cleared so that the result comes out once.
        f.single.reset();
        return true;
    }
    while (f.dots > 0) {
        // With dots at 2 this gives k = 0 for "." and leaves 1; the next pass gives k = 1 for
        // "..".
        int k = 2 - f.dots--;
        const char* name = k == 0 ? "." : "..";
        // The dot entries must match like other names: "*" reports them, "*.txt" does not.
        if (hf::wildcard_match(f.pattern, k == 0 ? u"." : u"..", f.case_sensitive)) {
            hf::fill_find_data(name, f.dot_st[k], out);
            return true;
        }
    }
    hf::DirEntry e;
    std::error_code ec;
    while (f.reader.next(e, ec)) {
        if (!e.has_stat) continue;  // went away meanwhile
        // The pattern is in Windows form, so it is compared with the translated name, while
        // fill_find_data takes the Linux one.
        std::u16string w = hp::name_to_windows(e.name);
        if (!hf::wildcard_match(f.pattern, w, f.case_sensitive)) continue;
        // A name that does not fit cFileName is passed over and the search goes on.
        if (hf::fill_find_data(e.name, e.st, out)) return true;
    }
    return fail(ec ? static_cast<DWORD>(ec.value()) : ERROR_NO_MORE_FILES);
}

}  // namespace

HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS, LPVOID,
                        DWORD flags) {
    if (!pattern || !data || (level != FindExInfoStandard && level != FindExInfoBasic)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* out = static_cast<WIN32_FIND_DATAW*>(data);
    sv p = view_of(pattern);
    hp::PathInfo info = hp::analyze(p);
    // After a "\\?\" prefix just the backslash separates, and a slash belongs to the name.
    bool bs_only = info.form == hp::PathForm::RootLocalDevice;
    // Moves back to just after the last separator, but not into the root: "C:\dir\*.txt" has 12
    // units and cut ends at 7, giving "C:\dir\" and "*.txt".
    std::size_t cut = p.size();
    while (cut > info.root_length && !(p[cut - 1] == u'\\' || (!bs_only && p[cut - 1] == u'/'))) --cut;
    sv name = p.substr(cut);
    sv folder = p.substr(0, cut);
    // A pattern that ends in a separator or is a bare root names nothing to search for.
    if (name.empty()) {
        SetLastError(p.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto state = std::make_unique<FindState>();
    state->case_sensitive = flags & FIND_FIRST_EX_CASE_SENSITIVE;
    bool wildcard = name.find_first_of(u"*?") != sv::npos;
    // An exact name is looked up directly, without opening or reading its folder.
    if (!wildcard) {
        LinuxPath lp;
        hf::Stat st;
        if (!linux_of(pattern, lp) || !look(lp, st)) return INVALID_HANDLE_VALUE;
        WIN32_FIND_DATAW d;
        if (!hf::fill_find_data(lp.file_name(), st, d)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        state->single = d;
    } else {
        // linux_of needs NUL-terminated text, and `folder` is a view into the middle of the
        // pattern, so it is copied.
        std::u16string folder_text = folder.empty() ? hp::current_folder().str() : std::u16string(folder);
        LinuxPath lf;
        if (!linux_of(folder_text.c_str(), lf)) return INVALID_HANDLE_VALUE;
        std::error_code ec;
        if (!state->reader.open(lf, true, ec)) {
            DWORD code = static_cast<DWORD>(ec.value());
            // A search folder that is missing or is no folder is a path error;
            // ERROR_FILE_NOT_FOUND is kept for a folder where nothing matches.
            SetLastError(code == ERROR_FILE_NOT_FOUND || code == ERROR_DIRECTORY ? ERROR_PATH_NOT_FOUND : code);
            return INVALID_HANDLE_VALUE;
        }
        // Asked of the open descriptor, so the answer is about the very folder that would be read.
        if (hf::on_pseudo_filesystem(state->reader.fd())) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        state->pattern = std::u16string(name);
        // A root reports no "." or "..". Elsewhere both statuses must be read, or neither entry is
        // reported.
        if (!hp::is_root(hp::without_trailing_separator(folder_text)) &&
            hf::stat_at(state->reader.fd(), "", AT_EMPTY_PATH, state->dot_st[0], ec) &&
            hf::stat_at(state->reader.fd(), "..", AT_NO_AUTOMOUNT, state->dot_st[1], ec))
            state->dots = 2;
    }
    if (!next_entry(*state, *out)) {
        // A first call without a match is "file not found"; ERROR_NO_MORE_FILES is left to the
        // calls that continue a search.
        if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (level == FindExInfoBasic) out->cAlternateFileName[0] = 0;
    return finds().add(std::move(state));
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    return FindFirstFileExW(pattern, FindExInfoStandard, data, FindExSearchNameMatch, nullptr, 0);
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
    FindState* f = finds().get(find);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    if (!data) return fail(ERROR_INVALID_PARAMETER);
    return next_entry(*f, *data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) { return finds().close(find) ? TRUE : fail(ERROR_INVALID_HANDLE); }

// ---- Volumes and drives -----------------------------------------------------------------

namespace {

bool folder_exists(std::string_view linux_path) {
    struct stat st {};
    // stat follows links, so a drive root that is a link to a folder counts as existing.
    return ::stat(std::string(linux_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Windows mount paths of a volume: drive roots first, then the other mount points.
std::vector<std::u16string> mount_paths(const hf::Volume& v) {
    // Kept apart so that drive roots come first whatever the order of the mount points.
    std::vector<std::u16string> roots, others;
    const auto& map = hp::drive_map();
    for (const auto& [letter, root] : map.entries())
        if (std::find(v.mount_points.begin(), v.mount_points.end(), root) != v.mount_points.end())
            roots.push_back(std::u16string{letter, u':', u'\\'});
    for (const auto& mp : v.mount_points) {
        std::error_code ec;
        WinPath w = hp::to_windows(LinuxPath(mp), map, ec);
        // A mount point with no Windows path is left out. One that translates to a drive root
        // already listed is dropped by the search below.
        if (ec) continue;
        std::u16string s = with_backslash(w.str());
        if (std::find(roots.begin(), roots.end(), s) == roots.end() &&
            std::find(others.begin(), others.end(), s) == others.end())
            others.push_back(s);
    }
    roots.insert(roots.end(), others.begin(), others.end());
    return roots;
}

// Volume is the one result for which callers may use `vol`. Pseudo is an existing root that the
// mount table gives no volume for, NotRoot a place below a root, and BadName includes text without
// a trailing backslash.
enum class RootKind { Volume, Pseudo, NotRoot, Missing, BadName };

// What a root argument names: a drive root, a mount point, a UNC share root or a volume name.
RootKind resolve_root(sv root, const hf::MountTable& t, const hf::Volume*& vol) {
    // The pointer will refer into `t`, so the caller must keep that table for as long as it uses
    // the volume.
    vol = nullptr;
    if (root.empty() || root.back() != u'\\') return RootKind::BadName;
    hp::PathInfo info = hp::analyze(root);
    if (info.form == hp::PathForm::RootLocalDevice && info.long_form == hp::LongForm::Volume) {
        // Cuts off "\\?\" and the last backslash: a root of 49 units leaves 44, "Volume" and a
        // GUID of 38 with its braces. The next line drops the 6 letters.
        sv name = root.substr(4, info.root_length - 5);
        auto g = host::win::parse_guid(name.size() > 6 ? name.substr(6) : sv{});
        vol = g ? t.volume_by_guid(*g) : nullptr;
        if (!vol) return RootKind::Missing;
        return info.root_length == root.size() ? RootKind::Volume : RootKind::NotRoot;
    }
    std::error_code ec;
    LinuxPath lp = hf::to_linux(WinPath(root), ec);
    if (ec) return ec.value() == static_cast<int>(ERROR_INVALID_NAME) ? RootKind::BadName : RootKind::Missing;
    bool unc = info.form == hp::PathForm::Unc || info.long_form == hp::LongForm::Unc;
    // Drive and share roots count as roots by their form, even when the Linux folder behind them
    // is no mount point; the volume is then the one containing that folder. Other paths must be
    // mount points themselves.
    bool drive_root = hp::is_root(root) && !unc;
    bool share_root = unc && info.root_length == root.size();
    if (drive_root || share_root) {
        if (!folder_exists(lp.view())) return RootKind::Missing;
    } else if (!t.is_mount_point(lp.view())) {
        return folder_exists(lp.view()) ? RootKind::NotRoot : RootKind::Missing;
    }
    vol = t.volume_of(lp.view());
    return vol ? RootKind::Volume : RootKind::Pseudo;
}

// The names are copied at the start, so mounts that come or go later do not disturb a running
// enumeration.
struct VolumeFind {
    std::vector<std::u16string> names;
    std::size_t next = 0;
};
HandleSet<VolumeFind>& volume_finds() {
    static auto* s = new HandleSet<VolumeFind>();
    return *s;
}

}  // namespace

DWORD GetLogicalDrives() {
    // Bit 0 stands for A:, so C: sets 1 << 2 = 4. A mapped letter whose folder is missing is left
    // out.
    DWORD mask = 0;
    for (const auto& [letter, root] : hp::drive_map().entries())
        if (folder_exists(root)) mask |= 1u << (letter - u'A');
    // Lets the caller read a mask of 0 as "no drives" and not as a failure.
    SetLastError(ERROR_SUCCESS);
    return mask;
}

DWORD GetLogicalDriveStringsW(DWORD buffer_length, LPWSTR buffer) {
    std::u16string all;
    DWORD mask = GetLogicalDrives();
    // Each drive takes 4 units with its NUL, so C: and D: make 8: the buffer must hold 9, and the
    // call returns 8.
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i)) {
            all += static_cast<char16_t>(u'A' + i);
            all += u":\\";
            all += u'\0';
        }
    // The strings, each with its NUL, then one more NUL; the answer leaves out the last.
    if (!buffer || all.size() + 1 > buffer_length) return static_cast<DWORD>(all.size() + 1);
    std::memcpy(buffer, all.data(), all.size() * sizeof(WCHAR));
    buffer[all.size()] = 0;
    return static_cast<DWORD>(all.size());
}

UINT GetDriveTypeW(LPCWSTR root) {
    std::u16string r;
    if (!root) {
        r = std::u16string(hp::root(hp::current_folder().view()));
    } else {
        r = std::u16string(view_of(root));
        // resolve_root insists on a trailing backslash, so "C:" is completed to "C:\" first.
        if (r.size() == 2 && r[1] == u':') r += u'\\';
    }
    auto t = hf::MountTable::current();
    const hf::Volume* vol = nullptr;
    switch (resolve_root(r, *t, vol)) {
        case RootKind::Volume: return hf::drive_type(vol->kind);
        case RootKind::Pseudo: return DRIVE_UNKNOWN;
        // A place below a root, a missing folder and a malformed name all get the same answer.
        default: return DRIVE_NO_ROOT_DIR;
    }
}

BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR buffer, DWORD buffer_length) {
    if (!path || !*path || !buffer) return fail(ERROR_INVALID_PARAMETER);
    sv in = view_of(path);
    std::u16string cur;
    // The current folder is needed just to complete a relative path.
    if (!hp::is_absolute(in)) cur = hp::current_folder().str();
    std::error_code ec;
    std::u16string full = hp::full_path(in, cur.empty() ? std::nullopt : std::optional<sv>(cur), ec);
    if (ec) return fail(static_cast<DWORD>(ec.value()));
    hp::PathInfo info = hp::analyze(full);
    std::u16string result;
    // UNC and volume paths answer with their own root; mounts further down are not searched for.
    if (info.form == hp::PathForm::Unc || info.long_form == hp::LongForm::Unc ||
        info.long_form == hp::LongForm::Volume) {
        result = with_backslash(full.substr(0, info.root_length));
    } else {
        // A device prefix, four units in both forms, is set aside so that the rest can be read as
        // a plain drive path; it goes back in front of the result.
        std::u16string prefix;
        std::u16string work = full;
        if (info.form == hp::PathForm::RootLocalDevice) {
            if (info.long_form != hp::LongForm::Drive) return fail(ERROR_INVALID_PARAMETER);
            prefix = u"\\\\?\\";
            work = full.substr(4);
        } else if (info.form == hp::PathForm::LocalDevice && info.drive) {
            prefix = u"\\\\.\\";
            work = full.substr(4);
        }
        hp::PathInfo wi = hp::analyze(work);
        if (wi.form != hp::PathForm::DriveAbsolute) return fail(ERROR_INVALID_PARAMETER);
        const auto& map = hp::drive_map();
        auto root = map.root_of(wi.drive);
        if (!root) return fail(ERROR_PATH_NOT_FOUND);
        // Windows components after the root, one for each Linux component.
        std::vector<sv> comps;
        sv rest = sv(work).substr(wi.root_length);
        for (std::size_t i = 0; i < rest.size();) {
            std::size_t e = rest.find_first_of(u"\\/", i);
            if (e == sv::npos) e = rest.size();
            // Doubled separators make empty pieces, which would upset the count against the Linux
            // components.
            if (e > i) comps.push_back(rest.substr(i, e - i));
            i = e + 1;
        }
        // The number of components to keep after the drive root. It stays 0, answering with the
        // drive root, when the path does not translate or no deeper mount lies on it.
        std::size_t keep = 0;
        LinuxPath lp = hp::to_linux(WinPath(work), map, std::nullopt, ec);
        if (!ec) {
            auto t = hf::MountTable::current();
            std::string_view r = *root;
            // "/" counts as length 0, so that the next character compared is a slash for it as for
            // other roots.
            std::size_t root_len = r == "/" ? 0 : r.size();
            for (const auto& v : t->volumes())
                for (const auto& mp : v.mount_points) {
                    std::string_view m = mp;
                    std::size_t ml = m == "/" ? 0 : m.size();
                    if (ml <= root_len || lp.view().compare(0, ml, m) != 0) continue;
                    // Stops a mount at /mnt/data from matching the path /mnt/database.
                    if (lp.view().size() > ml && lp.view()[ml] != '/') continue;
                    if (m.substr(0, root_len) != r.substr(0, root_len) || (root_len && m[root_len] != '/')) continue;
                    // With C: at /srv/c and a mount at /srv/c/data/x, "/data/x" holds two slashes,
                    // so k is 2 and C:\data\x\f.txt gives "C:\data\x\". The maximum picks the
                    // deepest mount.
                    std::size_t k = static_cast<std::size_t>(std::count(m.begin() + root_len, m.end(), '/'));
                    keep = std::max(keep, k);
                }
        }
        result = prefix + std::u16string(work.substr(0, wi.root_length));
        for (std::size_t k = 0; k < keep && k < comps.size(); ++k) {
            result += comps[k];
            result += u'\\';
        }
    }
    if (!put(buffer, buffer_length, result)) return fail(ERROR_FILENAME_EXCED_RANGE);
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size, LPDWORD serial,
                           LPDWORD max_component_length, LPDWORD fs_flags, LPWSTR fs_name, DWORD fs_name_size) {
    std::u16string r = root ? std::u16string(view_of(root)) : std::u16string(hp::root(hp::current_folder().view()));
    auto t = hf::MountTable::current();
    const hf::Volume* vol = nullptr;
    switch (resolve_root(r, *t, vol)) {
        case RootKind::Volume: break;
        case RootKind::BadName: return fail(ERROR_INVALID_NAME);
        case RootKind::NotRoot: return fail(ERROR_DIR_NOT_ROOT);
        case RootKind::Pseudo: return fail(ERROR_NOT_READY);
        default: return fail(ERROR_PATH_NOT_FOUND);
    }
    std::u16string fs = vol->filesystem_name();
    // Both buffers are optional, but one that is given and too small fails the call before any of
    // the numbers are written.
    if (volume_name && !put(volume_name, volume_name_size, u"")) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (fs_name && !put(fs_name, fs_name_size, fs)) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (serial) *serial = vol->serial;
    if (max_component_length) *max_component_length = 255;
    // Just the read-only bit depends on the volume; the other flags are the same for all file
    // systems.
    if (fs_flags)
        *fs_flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                    FILE_SUPPORTS_HARD_LINKS | (vol->read_only ? FILE_READ_ONLY_VOLUME : 0);
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free) {
    std::u16string p = path ? std::u16string(view_of(path)) : hp::current_folder().str();
    LinuxPath lp;
    if (!linux_of(p.c_str(), lp)) return FALSE;
    struct statvfs sv {};
    if (::statvfs(lp.c_str(), &sv) != 0) return fail_errno(errno, lp);
    // f_bavail leaves out the blocks reserved for root, which f_bfree counts. The cast comes
    // before the multiplication to keep 64 bits: 2,000,000 blocks of 4096 bytes are 8,192,000,000.
    if (free_to_caller) free_to_caller->QuadPart = static_cast<ULONGLONG>(sv.f_bavail) * sv.f_frsize;
    if (total) total->QuadPart = static_cast<ULONGLONG>(sv.f_blocks) * sv.f_frsize;
    if (total_free) total_free->QuadPart = static_cast<ULONGLONG>(sv.f_bfree) * sv.f_frsize;
    return TRUE;
}

HANDLE FindFirstVolumeW(LPWSTR volume_name, DWORD buffer_length) {
    auto f = std::make_unique<VolumeFind>();
    for (const auto& v : hf::MountTable::current()->volumes())
        if (!mount_paths(v).empty()) f->names.push_back(v.name());
    if (f->names.empty()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    if (!put(volume_name, buffer_length, f->names[0])) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    // Name 0 has already been handed out, so the next call starts at 1.
    f->next = 1;
    return volume_finds().add(std::move(f));
}

BOOL FindNextVolumeW(HANDLE find, LPWSTR volume_name, DWORD buffer_length) {
    VolumeFind* f = volume_finds().get(find);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    if (f->next >= f->names.size()) return fail(ERROR_NO_MORE_FILES);
    if (!put(volume_name, buffer_length, f->names[f->next])) return fail(ERROR_FILENAME_EXCED_RANGE);
    // Moves on after the name was delivered, so a call that failed for lack of room can be
    // repeated with a larger buffer.
    ++f->next;
    return TRUE;
}

BOOL FindVolumeClose(HANDLE find) { return volume_finds().close(find) ? TRUE : fail(ERROR_INVALID_HANDLE); }

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name, DWORD buffer_length) {
    if (!mount_point || !volume_name) return fail(ERROR_INVALID_PARAMETER);
    auto t = hf::MountTable::current();
    const hf::Volume* vol = nullptr;
    switch (resolve_root(view_of(mount_point), *t, vol)) {
        case RootKind::Volume: break;
        case RootKind::BadName: return fail(ERROR_INVALID_NAME);
        case RootKind::Missing: return fail(ERROR_FILE_NOT_FOUND);
        // An existing folder that is no mount point, or a root without a volume, is an invalid
        // argument here.
        default: return fail(ERROR_INVALID_PARAMETER);
    }
    if (!put(volume_name, buffer_length, vol->name())) return fail(ERROR_FILENAME_EXCED_RANGE);
    return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume_name, LPWSTR names, DWORD buffer_length, LPDWORD return_length) {
    if (!volume_name) return fail(ERROR_INVALID_PARAMETER);
    sv v = view_of(volume_name);
    hp::PathInfo info = hp::analyze(v);
    // The argument must be the volume's root alone, with no path after it.
    if (info.long_form != hp::LongForm::Volume || info.root_length != v.size()) return fail(ERROR_INVALID_NAME);
    sv name = v.substr(4, info.root_length - 5);
    auto g = host::win::parse_guid(name.size() > 6 ? name.substr(6) : sv{});
    auto t = hf::MountTable::current();
    const hf::Volume* vol = g ? t->volume_by_guid(*g) : nullptr;
    if (!vol) return fail(ERROR_FILE_NOT_FOUND);
    std::u16string all;
    for (const auto& p : mount_paths(*vol)) {
        all += p;
        all += u'\0';
    }
    // Ends the list with a second NUL: "C:\" and "C:\data\" take 4 + 9 + 1 = 14 units, and a
    // volume without paths takes 1.
    all += u'\0';
    // Set before the size check, so a call with no buffer or a small one fails with
    // ERROR_MORE_DATA but still learns the size it needs.
    if (return_length) *return_length = static_cast<DWORD>(all.size());
    if (!names || all.size() > buffer_length) return fail(ERROR_MORE_DATA);
    std::memcpy(names, all.data(), all.size() * sizeof(WCHAR));
    return TRUE;
}
