// ReadDirectoryChangesW over inotify: one inotify instance per folder handle, made at the
// first call, so changes between calls are kept as Windows keeps them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "host/fs/file_object.h"
#include "host/fs/fileio.h"
#include "host/path/names.h"
#include "host/win/errors.h"

namespace host::fs::detail {

// At most this many changes wait for a caller; past it they are lost and the next call
// says so (ERROR_NOTIFY_ENUM_DIR), as a kernel queue overflow does.
constexpr std::size_t kMaxPending = 16384;

struct ChangeWatch {
    UniqueFd inotify;
    std::string base;  // "/proc/self/fd/<folder>": the folder the handle holds, whatever its name
    bool subtree = false;
    DWORD filter = 0;
    std::map<int, std::string> folders;  // watch → path relative to the folder ("" for itself)
    std::deque<std::pair<DWORD, std::u16string>> pending;
    bool lost = false;  // changes were dropped since the last call
    bool gone = false;  // the kernel ended the folder's own watch (its filesystem went)

    std::uint32_t mask() const {
        std::uint32_t m = IN_ONLYDIR | IN_EXCL_UNLINK;
        // Folders are always followed when the tree is: new ones need watches of their own.
        if ((filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME)) || subtree)
            m |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) m |= IN_MODIFY | IN_CLOSE_WRITE;
        if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY | FILE_NOTIFY_CHANGE_CREATION))
            m |= IN_ATTRIB;
        if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) m |= IN_ACCESS;
        return m;
    }

    // Watches the folder at `rel` and, for a tree, the folders below it (no links followed).
    void watch(const std::string& rel) {
        const std::string path = rel.empty() ? base : base + "/" + rel;
        // The folder itself through its descriptor's link; a link below it is never followed.
        const int wd = ::inotify_add_watch(inotify.get(), path.c_str(), mask() | (rel.empty() ? 0 : IN_DONT_FOLLOW));
        if (wd < 0) return;  // gone already, or not a folder
        folders[wd] = rel;
        if (!subtree) return;
        UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return;
        DIR* d = ::fdopendir(dir.get());
        if (!d) return;
        dir.release();
        while (dirent* e = ::readdir(d)) {
            if (e->d_type != DT_DIR || !std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            watch(rel.empty() ? e->d_name : rel + "/" + e->d_name);
        }
        ::closedir(d);
    }

    static std::u16string windows_name(const std::string& rel) {
        std::u16string out;
        std::size_t start = 0;
        while (start <= rel.size()) {
            const std::size_t slash = std::min(rel.find('/', start), rel.size());
            if (!out.empty()) out += u'\\';
            out += host::path::name_to_windows(std::string_view(rel).substr(start, slash - start));
            start = slash + 1;
        }
        return out;
    }

    void add(DWORD action, const std::string& rel, bool folder) {
        const DWORD kind = folder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
        // Names come and go under the name filters; content and attribute changes under theirs.
        const bool naming = action != FILE_ACTION_MODIFIED;
        if (naming && !(filter & kind)) return;
        if (pending.size() >= kMaxPending) {
            lost = true;
            return;
        }
        pending.emplace_back(action, windows_name(rel));
    }

    // Reads what the kernel has; waits for it when `wait` and nothing is pending, or until
    // `cancel` (an eventfd, -1 for none) is signalled.
    bool collect(bool wait, int cancel = -1) {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd p[2] = {{inotify.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
        if (::poll(p, cancel >= 0 ? 2 : 1, wait ? -1 : 0) < 0) return errno == EINTR;
        if (!(p[0].revents & POLLIN)) return true;
        const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        const inotify_event* moved_from = nullptr;
        std::string moved_from_rel;
        const auto flush_move = [&] {
            if (moved_from) add(FILE_ACTION_REMOVED, moved_from_rel, moved_from->mask & IN_ISDIR);
            moved_from = nullptr;
        };
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                lost = true;
                continue;
            }
            auto it = folders.find(e->wd);
            if (it == folders.end()) continue;
            const std::string folder_rel = it->second;
            if (e->mask & IN_IGNORED) {
                if (folder_rel.empty()) gone = true;
                folders.erase(it);
                continue;
            }
            if (!e->len) continue;
            const std::string name(e->name);
            const std::string rel = folder_rel.empty() ? name : folder_rel + "/" + name;
            const bool is_dir = e->mask & IN_ISDIR;
            if (e->mask & IN_MOVED_TO) {
                if (moved_from && moved_from->cookie == e->cookie) {
                    add(FILE_ACTION_RENAMED_OLD_NAME, moved_from_rel, is_dir);
                    add(FILE_ACTION_RENAMED_NEW_NAME, rel, is_dir);
                    moved_from = nullptr;
                } else {
                    flush_move();
                    add(FILE_ACTION_ADDED, rel, is_dir);
                }
                if (is_dir && subtree) watch(rel);
                continue;
            }
            flush_move();
            if (e->mask & IN_MOVED_FROM) {
                moved_from = e;
                moved_from_rel = rel;
            } else if (e->mask & IN_CREATE) {
                add(FILE_ACTION_ADDED, rel, is_dir);
                if (is_dir && subtree) watch(rel);
            } else if (e->mask & IN_DELETE) {
                add(FILE_ACTION_REMOVED, rel, is_dir);
            } else if (e->mask & (IN_MODIFY | IN_ATTRIB | IN_ACCESS)) {
                if (!is_dir || e->mask & IN_ATTRIB) add(FILE_ACTION_MODIFIED, rel, is_dir);
            }
            // IN_CLOSE_WRITE only wakes a waiter: the writes were reported as they came.
        }
        flush_move();
        return true;
    }
};

// Whether the eventfd has a count waiting (it is read away under the handle's cancel lock).
bool cancelled(int event) {
    pollfd p{event, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace host::fs::detail

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    auto f = host::fs::detail::file_of(file);
    if (!f) return FALSE;
    // Only synchronous requests exist here: one named by its OVERLAPPED is never pending.
    std::lock_guard c(f->cancel_mutex);
    if (overlapped || !f->waiting) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    const std::uint64_t one = 1;
    if (::write(f->cancel_event.get(), &one, sizeof one) != sizeof one) {
        host::win::set_last_error_from_errno();
        return FALSE;
    }
    return TRUE;
}

BOOL ReadDirectoryChangesW(HANDLE folder, LPVOID buffer, DWORD length, BOOL subtree, DWORD filter, LPDWORD returned,
                           LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    using host::fs::detail::ChangeWatch;
    using host::fs::detail::cancelled;
    if (overlapped || routine) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    constexpr DWORD kFilters = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                               FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;
    if (!buffer || !returned || !filter || (filter & ~kFilters)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto f = host::fs::detail::file_of(folder, FILE_LIST_DIRECTORY);
    if (!f) return FALSE;
    if (!f->is_dir) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    // One caller at a time per handle, as Windows completes one request at a time.
    std::lock_guard lock(f->changes_mutex);
    if (!f->changes) {
        auto w = std::make_shared<ChangeWatch>();
        w->inotify = host::fs::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!w->inotify) {
            host::win::set_last_error_from_errno();
            return FALSE;
        }
        w->base = "/proc/self/fd/" + std::to_string(f->fd());
        w->subtree = subtree;
        w->filter = filter;
        w->watch("");
        if (w->folders.empty()) {
            host::win::set_last_error_from_errno();
            return FALSE;
        }
        f->changes = std::move(w);
    }
    ChangeWatch& w = *f->changes;
    if (w.pending.empty() && !w.lost && !w.gone) {
        int cancel = -1;
        {
            std::lock_guard c(f->cancel_mutex);
            if (!f->cancel_event) f->cancel_event = host::fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!f->cancel_event) {
                host::win::set_last_error_from_errno();
                return FALSE;
            }
            cancel = f->cancel_event.get();
            ++f->waiting;
        }
        bool ok = true;
        while (ok && w.pending.empty() && !w.lost && !w.gone && !cancelled(cancel)) ok = w.collect(true, cancel);
        const int error = errno;
        bool aborted = false;
        {
            // A cancel that came while the call ended still ends it: CancelIoEx said TRUE.
            std::lock_guard c(f->cancel_mutex);
            --f->waiting;
            std::uint64_t count = 0;
            aborted = ::read(cancel, &count, sizeof count) == sizeof count;
        }
        if (aborted) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        if (!ok) {
            errno = error;
            host::win::set_last_error_from_errno();
            return FALSE;
        }
    }
    if (!w.collect(false)) {
        host::win::set_last_error_from_errno();
        return FALSE;
    }
    if (w.lost) {
        w.lost = false;
        w.pending.clear();
        SetLastError(ERROR_NOTIFY_ENUM_DIR);
        return TRUE;
    }
    if (w.pending.empty() && w.gone) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    DWORD used = 0;
    FILE_NOTIFY_INFORMATION* last = nullptr;
    while (!w.pending.empty()) {
        const auto& [action, name] = w.pending.front();
        const std::size_t bytes = name.size() * sizeof(WCHAR);
        const std::size_t entry = (offsetof(FILE_NOTIFY_INFORMATION, FileName) + bytes + 3) & ~std::size_t{3};
        if (used + entry > length) break;
        auto* r = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(out + used);
        r->NextEntryOffset = 0;
        r->Action = action;
        r->FileNameLength = static_cast<DWORD>(bytes);
        std::memcpy(r->FileName, name.data(), bytes);
        if (last) last->NextEntryOffset = static_cast<DWORD>(reinterpret_cast<unsigned char*>(r) -
                                                             reinterpret_cast<unsigned char*>(last));
        last = r;
        used += static_cast<DWORD>(entry);
        w.pending.pop_front();
    }
    if (!last) {
        // Not even one fits: the changes are lost, as on Windows.
        w.pending.clear();
        SetLastError(ERROR_NOTIFY_ENUM_DIR);
        return TRUE;
    }
    *returned = used;
    return TRUE;
}
