/*
 * Turns a start path into a walk that hands out one entry per call. The free functions parse,
 * normalise and compare Windows-form paths; file_iterator builds on them. create settles the start
 * and leaves either a folder waiting to be listed or a single file; after that, next lists the
 * waiting folder into a sorted queue and takes the first entry off it. Entries carry a shared
 * descriptor of the folder that listed them, and subfolders and files are opened through it. A
 * per-thread pointer to the walk lets code that has just a path, on the same thread, reach that
 * descriptor.
 */
#include "service/ondemandscan/dir_iterator.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/fileapi.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/path/pathapi.h"
#include "host/text/case.h"
#include "host/win/errors.h"

namespace halvo::rawfileiterate {
namespace dir_iterator_cpp {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }
// Reading past the end gives NUL, so callers can look ahead without a length check and the matcher
// sees the end of a string as one more unit.
char16_t at(std::u16string_view s, std::size_t k) { return k < s.size() ? s[k] : u'\0'; }
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace dir_iterator_cpp
using namespace dir_iterator_cpp;

// Splits off the root without its trailing separator. "C:\a" gives length 2 and absolute, "C:a"
// gives 2 and relative, "\a" gives 0 and absolute, and "\\srv\share\a" gives 11, the index of the
// separator after the share. ok stays false for a malformed root, and the other fields then hold
// their defaults.
root_info parse_path_root(std::u16string_view path) {
    root_info r;
    std::size_t root = 0;
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        std::size_t k = 2;
        while (k < path.size() && !is_sep(path[k])) ++k;
        const std::size_t server_end = k;
        if (server_end == 2 || k >= path.size()) return r;  // no server, or no separator after it
        ++k;
        const std::size_t share_start = k;
        while (k < path.size() && !is_sep(path[k])) ++k;
        if (k == share_start) return r;
        root = k;
        r.absolute = true;
    } else if (!path.empty() && is_sep(path[0])) {
        root = 0;
        r.absolute = true;
    } else if (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') {
        // A second colon, as in "C::", is refused, and so below is a path that begins with a
        // colon.
        if (at(path, 2) == u':') return r;
        root = 2;
        r.absolute = is_sep(at(path, 2));
    } else {
        if (!path.empty() && path[0] == u':') return r;
        root = 0;
        r.absolute = false;
    }
    r.ok = true;
    r.root_length = root;
    // With no separator after the root this stays at the root's end, so a name can be cut from
    // here in either case.
    r.after_last_separator = root;
    for (std::size_t k = root; k < path.size(); ++k)
        if (is_sep(path[k])) r.after_last_separator = k + 1;
    return r;
}

// Rebuilds the path from its parts: separators become single backslashes, a trailing one goes, and
// dot parts are resolved. The output is assigned at the very end, so a refused input leaves it as
// it was.
bool canonicalize_path(std::u16string_view input, std::u16string& output, std::size_t limit) {
    if (input.size() >= limit) return false;
    const root_info r = parse_path_root(input);
    if (!r.ok) return false;
    std::u16string out(input.substr(0, r.root_length));
    for (auto& c : out)
        if (c == u'/') c = u'\\';
    // The root of an absolute path always ends in a separator, so "C:" with no parts left comes
    // out as "C:\" and not as the drive-relative "C:".
    if (r.absolute) out += u'\\';
    const std::size_t base = out.size();
    std::vector<std::u16string_view> parts;
    std::size_t k = r.root_length;
    while (k < input.size()) {
        while (k < input.size() && is_sep(input[k])) ++k;
        std::size_t start = k;
        while (k < input.size() && !is_sep(input[k])) ++k;
        if (k == start) break;
        std::u16string_view part = input.substr(start, k - start);
        if (part == u".") continue;
        if (part.find_first_not_of(u'.') == std::u16string_view::npos) {
            // A part made of dots climbs one level fewer than it has dots: ".." drops one part,
            // "..." drops two, so "C:\a\b\...\c" becomes "C:\c". Climbing stops at the root when
            // no parts are left.
            for (std::size_t n = part.size() - 1; n > 0 && !parts.empty(); --n) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 || (out.size() > base)) out += u'\\';
        out += parts[i];
    }
    output = std::move(out);
    return true;
}

// A path with a drive or share root that is already absolute is just canonicalised. Each other
// form gets a base first: the current drive for "\a", the current folder for "a", and the named
// drive's current folder for "C:a".
bool make_absolute_path(std::u16string_view path, std::u16string& output) {
    const root_info r = parse_path_root(path);
    if (!r.ok || r.root_length >= kPathLimit) return false;
    if (r.absolute && r.root_length > 0) return canonicalize_path(path, output, kPathLimit + 4);
    std::u16string current(32768, u'\0');
    DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data());
    // A result of zero or one that did not fit leaves the current folder empty, never a buffer
    // full of NULs.
    current.resize(n < current.size() ? n : 0);
    std::u16string base;
    if (r.absolute) {  // rooted on the current drive
        const root_info cr = parse_path_root(current);
        base = current.substr(0, cr.ok ? cr.root_length : 0);
    } else if (r.root_length == 0) {
        base = current;
    } else {
        const char16_t letter = host::text::ascii_upper(path[0]);
        if (!current.empty() && host::text::ascii_upper(current[0]) == letter && at(current, 1) == u':') {
            base = current;
        } else {
            // Another drive has its own current folder; resolving "C:." asks for it. If that
            // fails, the drive's root serves as the base.
            const char16_t here[4] = {path[0], u':', u'.', u'\0'};
            std::u16string full(32768, u'\0');
            DWORD m = ::GetFullPathNameW(here, static_cast<DWORD>(full.size()), full.data(), nullptr);
            if (m > 0 && m < full.size()) {
                full.resize(m);
                base = full;
            } else {
                base = std::u16string{path[0], u':'};
            }
        }
    }
    while (!base.empty() && is_sep(base.back())) base.pop_back();
    // For a path like "\a" this yields a doubled separator, "C:\\a", which canonicalize_path
    // collapses.
    std::u16string joined = base + u"\\" + std::u16string(path.substr(r.root_length));
    if (joined.size() >= kPathLimit - 1) return false;
    return canonicalize_path(joined, output, kPathLimit + 4);
}

// Backtracking match in which both sides may hold wildcards. "?" takes exactly one unit, a single
// "*" takes units up to a separator, and a run of asterisks crosses separators. For "a*c" against
// "abc" the asterisk first takes nothing and "c" fails on "b"; the saved alternative then lets it
// take "b", and both ends meet.
bool wildcard_match(std::u16string_view a, std::u16string_view b) {
    struct alt {
        std::size_t i, j;
    };
    std::vector<alt> pending{{0, 0}};
    // An alternative resumes on the last asterisk of a run, so the unit before it must be checked
    // as well, or a resumed "**" would shrink to a "*" that stops at separators.
    auto run_at = [](std::u16string_view s, std::size_t k) { return at(s, k + 1) == u'*' || (k > 0 && s[k - 1] == u'*'); };
    while (!pending.empty()) {
        auto [i, j] = pending.back();
        pending.pop_back();
        while (true) {
            const char16_t ca = at(a, i), cb = at(b, j);
            if (ca == u'*' || cb == u'*') {
                // Let the side with the asterisk be x.
                const bool on_a = ca == u'*';
                std::u16string_view x = on_a ? a : b, y = on_a ? b : a;
                std::size_t& xi = on_a ? i : j;
                std::size_t& yi = on_a ? j : i;
                bool run = run_at(x, xi);
                if (at(x, xi + 1) == u'*') {
                    while (at(x, xi + 1) == u'*') ++xi;
                    run = true;
                    // Lets "**\" stand for no folder at all by skipping the run and its separator,
                    // so "C:\**\x" also matches "C:\x".
                    if (is_sep(at(x, xi + 1)) && pending.size() < 40)
                        pending.push_back(on_a ? alt{xi + 2, yi} : alt{yi, xi + 2});
                }
                const char16_t cy = at(y, yi);
                // Saves the alternative in which the asterisk takes one more unit of the other
                // side and stays in place. The loop goes on with the shorter choice, and at most
                // 40 alternatives wait at a time.
                if (cy != u'\0' && (!is_sep(cy) || run) && pending.size() < 40)
                    pending.push_back(on_a ? alt{xi, yi + 1} : alt{yi + 1, xi});
                ++xi;
                continue;
            }
            if (ca == cb || ca == u'?' || cb == u'?' || host::text::to_upper(ca) == host::text::to_upper(cb)) {
                if (ca == u'\0' && cb == u'\0') return true;
                // One side has ended while the other still has a unit. This also stops a "?" from
                // matching the end.
                if (ca == u'\0' || cb == u'\0') break;
                ++i;
                ++j;
                continue;
            }
            break;
        }
    }
    return false;
}

// Sorting deeper entries first is what makes one queue walk depth first: a subfolder's content,
// queued one level down, comes out before its parent's remaining siblings. Names that differ just
// in case compare as equal, which is why the queue has to be a multiset.
bool compare_entries(const pending_entry& x, const pending_entry& y) {
    if (x.depth != y.depth) return x.depth > y.depth;
    if (x.is_directory != y.is_directory) return !x.is_directory;
    const std::size_t n = std::min(x.name.size(), y.name.size());
    for (std::size_t k = 0; k < n; ++k) {
        const char16_t a = host::text::to_upper(x.name[k]), b = host::text::to_upper(y.name[k]);
        if (a != b) return a < b;
    }
    return x.name.size() < y.name.size();
}

}  // namespace halvo::rawfileiterate

namespace halvo {
namespace dir_iterator_walk {

using rawfileiterate::dir_iterator_cpp::is_sep;
using held_folder = std::shared_ptr<const host::fs::UniqueFd>;

// The walk on each thread whose file was handed out last.
thread_local const file_iterator* t_handing_out = nullptr;

// O_NOFOLLOW and O_DIRECTORY make the open fail when the name has become a link or something other
// than a folder since it was listed. O_NONBLOCK keeps the open from waiting on a pipe put in its
// place.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A failure that left no code still gets a nonzero one, so the last error never reads as success
// after a refused start.
DWORD code_of(const std::error_code& ec) { return ec ? static_cast<DWORD>(ec.value()) : ERROR_GEN_FAILURE; }

// The Linux path of a walk's Windows path, with the last error set when there is none.
bool linux_of(const std::u16string& path, host::LinuxPath& out) {
    std::u16string normal;
    if (!rawfileiterate::make_absolute_path(path, normal)) normal = path;
    std::error_code ec;
    out = host::fs::to_linux(host::WinPath(normal), ec);
    if (ec) ::SetLastError(code_of(ec));
    return !ec;
}

// A folder that is no volume (proc, sysfs…) is never walked.
held_folder hold(host::fs::UniqueFd fd) {
    // Null stands for both a failed open and a refused file system. The descriptor is shared
    // because the queued entries of a folder keep it open until the last of them is gone.
    if (!fd || host::fs::on_pseudo_filesystem(fd.get())) return nullptr;
    return std::make_shared<const host::fs::UniqueFd>(std::move(fd));
}

// An entry as find data describes it; false when its name does not fit one.
bool describe(const std::string& name, const host::fs::Stat& st, rawfileiterate::pending_entry& out) {
    WIN32_FIND_DATAW data{};
    if (!host::fs::fill_find_data(name, st, data)) return false;
    out.name = data.cFileName;
    out.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Joins the two halves of the size: high 1 and low 5 give 4294967301.
    out.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    out.last_write = data.ftLastWriteTime;
    out.info.attributes = data.dwFileAttributes;
    out.info.creation = data.ftCreationTime;
    out.info.last_access = data.ftLastAccessTime;
    // Links are left out: they are never followed.
    return !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

// A folder that is the mount point of a volume mounted elsewhere first, or a junction.
bool is_foreign_mount(const rawfileiterate::pending_entry& e, const std::u16string& path_with_separator) {
    if (!(e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    std::u16string mount(32768, u'\0');
    if (!::GetVolumePathNameW(path_with_separator.c_str(), mount.data(), static_cast<DWORD>(mount.size())))
        return false;
    mount.resize(std::char_traits<char16_t>::length(mount.c_str()));
    // The volume's mount path is shorter than the folder's own path, so the folder is not a mount
    // point itself but a junction, and it is left out.
    if (mount != path_with_separator) return true;
    char16_t volume[50] = {};
    if (!::GetVolumeNameForVolumeMountPointW(path_with_separator.c_str(), volume, 50)) return false;
    DWORD needed = 0;
    ::GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &needed);
    // When the volume's mount paths cannot be read, the folder counts as not foreign and stays in
    // the walk.
    if (needed == 0) return false;
    std::u16string names(needed, u'\0');
    if (!::GetVolumePathNamesForVolumeNameW(volume, names.data(), needed, &needed)) return false;
    const std::u16string first(names.c_str());
    // Of several mount paths, the first listed is the one through which the volume is entered. A
    // volume at "D:\" and "C:\mnt\" is therefore skipped when the walk meets it at "C:\mnt\".
    return !first.empty() && first != path_with_separator;
}

}  // namespace dir_iterator_walk

std::unique_ptr<file_iterator> file_iterator::create(std::u16string_view start_path) {
    using namespace rawfileiterate;
    std::unique_ptr<file_iterator> it(new file_iterator());
    // An empty path names nothing (resolving it would walk the current folder).
    if (start_path.empty()) {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    std::u16string path;
    if (!make_absolute_path(start_path, path)) path = std::u16string(start_path);
    const root_info r = parse_path_root(path);
    if (!r.ok || !r.absolute) {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    // Counts the separator too: 3 for "C:\". This is the shortest length a folder prefix may have.
    it->root_length_ = r.root_length + 1;
    const std::size_t wild = path.find_first_of(u"?*", it->root_length_ > path.size() ? path.size() : it->root_length_);
    if (wild != std::u16string::npos) {
        it->pattern_ = path;
        // The walk starts at the deepest folder named before the first wildcard. For
        // "C:\a\b*\c.txt" the wildcard is at 6 and the separator at 4, so the prefix is "C:\a\"
        // with length 5. Nothing is opened yet, so a missing folder here gives an empty walk and
        // not a null iterator.
        std::size_t sep = path.find_last_of(u"\\/", wild);
        std::size_t pending = sep == std::u16string::npos ? it->root_length_ : sep + 1;
        if (pending < it->root_length_) pending = it->root_length_;
        it->pending_length_ = pending;
        it->buffer_ = path.substr(0, pending);
        return it;
    }
    // The start is the one place resolved by its path, under the rules for users' paths.
    host::LinuxPath start;
    if (!dir_iterator_walk::linux_of(path, start)) return nullptr;
    std::error_code ec;
    host::fs::UniqueFd look = host::fs::open_user_path(start, O_PATH, 0, ec);
    host::fs::Stat st;
    if (!look || !host::fs::stat_fd(look.get(), st, ec)) {
        // A missing start is a path that names nothing, as a search of it answers.
        const DWORD code = dir_iterator_walk::code_of(ec);
        ::SetLastError(code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code);
        return nullptr;
    }
    it->buffer_ = path;
    if (st.is_directory()) {
        // A start folder that cannot be listed (no right to read it) is no walk at all; a
        // folder below it that cannot be listed only has no entries.
        host::fs::UniqueFd folder(::openat(look.get(), ".", dir_iterator_walk::kFolderFlags));
        if (!folder) {
            ::SetLastError(host::win::win32_from_errno(errno));
            return nullptr;
        }
        it->pending_folder_ = dir_iterator_walk::hold(std::move(folder));
        if (!it->pending_folder_) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // A nonzero length marks a folder still to be listed and counts a separator that the
        // buffer may not hold yet: "C:\a" gives 5, while "C:\" already ends in one and gives 3.
        it->pending_length_ = path.size() > it->root_length_ ? path.size() + 1 : path.size();
        std::u16string dir = path;
        if (!dir.empty() && dir.back() == u'\\') dir.pop_back();
        it->pattern_ = dir + u"\\**";
    } else {
        std::string name;
        host::fs::UniqueFd parent = host::fs::open_user_parent(start, name, ec);
        if (!parent) {
            ::SetLastError(dir_iterator_walk::code_of(ec));
            return nullptr;
        }
        it->current_folder_ = std::make_shared<const host::fs::UniqueFd>(std::move(parent));
        it->current_name_ = std::move(name);
        it->pending_length_ = r.after_last_separator;
        it->single_file_ = true;
    }
    return it;
}

file_iterator::~file_iterator() {
    // The pointer would otherwise dangle. It is per thread, so a walk has to be destroyed on the
    // thread that last called next.
    if (dir_iterator_walk::t_handing_out == this) dir_iterator_walk::t_handing_out = nullptr;
}

std::shared_ptr<const host::fs::UniqueFd> file_iterator::open_pending(const std::u16string& dir) {
    // Each source is moved out as it is used, so a held folder serves one listing and its
    // descriptor closes once no entry needs it.
    if (pending_folder_) return std::move(pending_folder_);
    if (auto parent = std::move(pending_parent_))
        return dir_iterator_walk::hold(host::fs::UniqueFd(
            ::openat(parent->get(), pending_name_.c_str(), dir_iterator_walk::kFolderFlags)));
    host::LinuxPath folder;
    if (!dir_iterator_walk::linux_of(dir, folder)) return nullptr;
    std::error_code ec;
    return dir_iterator_walk::hold(host::fs::open_user_path(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, ec));
}

void file_iterator::list_pending() {
    using namespace rawfileiterate;
    // Takes the separator off again, except at the root, where "C:\" must keep it.
    std::u16string dir = buffer_.substr(0, pending_length_ > root_length_ ? pending_length_ - 1 : pending_length_);
    pending_length_ = 0;
    const auto folder = open_pending(dir);
    host::fs::DirectoryReader reader;
    std::error_code ec;
    if (!folder || !reader.open_at(folder->get(), ".", ec)) return;
    for (const host::fs::DirEntry& found : reader) {
        pending_entry e;
        if (!found.has_stat || !dir_iterator_walk::describe(found.name, found.st, e)) continue;
        std::u16string full = dir;
        if (full.empty() || full.back() != u'\\') full += u'\\';
        const std::size_t offset = full.size();
        full += e.name;
        bool keep = true;
        if (e.is_directory) {
            if (dir_iterator_walk::is_foreign_mount(e, full + u"\\")) keep = false;
            // A folder stays when something below it could match. With the pattern "C:\a\*.txt",
            // folder "C:\a\b" is tested as "C:\a\b\**" and dropped, because a single asterisk
            // cannot cross the separator; with "C:\a\**" it stays.
            if (keep) keep = wildcard_match(full + u"\\**", pattern_);
        } else {
            keep = wildcard_match(full, pattern_);
        }
        if (!keep) continue;
        e.depth = depth_;
        e.name_offset = offset;
        e.path = std::move(full);
        e.folder = folder;
        e.native_name = found.name;
        queue_.insert(std::move(e));
    }
}

const char16_t* file_iterator::next(bool* is_directory, std::uint64_t* size, FILETIME* last_write,
                                    rawfileiterate::entry_info* info) {
    using namespace rawfileiterate;
    auto fill = [&](const pending_entry& e) {
        if (is_directory) *is_directory = e.is_directory;
        if (size) *size = e.size;
        if (last_write) *last_write = e.last_write;
        if (info) *info = e.info;
    };
    if (single_file_) {
        // Cleared at once, so a second call falls through to the empty queue and ends the walk.
        single_file_ = false;
        pending_length_ = 0;
        pending_entry e;
        host::fs::Stat st;
        std::error_code ec;
        // The file is examined again here, since it may have vanished or been replaced after
        // create. Dropping the folder on failure makes open_current report that nothing was handed
        // out.
        if (!current_folder_ ||
            !host::fs::stat_at(current_folder_->get(), current_name_.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                               st, ec) ||
            !dir_iterator_walk::describe(current_name_, st, e) || e.is_directory) {
            current_folder_.reset();
            return nullptr;
        }
        const std::size_t sep = buffer_.find_last_of(u'\\');
        buffer_ = buffer_.substr(0, sep == std::u16string::npos ? 0 : sep + 1) + e.name;
        dir_iterator_walk::t_handing_out = this;
        fill(e);
        return buffer_.c_str();
    }
    // Lists the folder returned by the previous call, so a folder is handed out before its content
    // and its entries are read just when the caller comes back.
    if (pending_length_ != 0) list_pending();
    current_folder_.reset();
    if (queue_.empty()) return nullptr;
    // Elements inside the set are const; extracting the node allows the path and folder to be
    // moved out instead of copied.
    auto node = queue_.extract(queue_.begin());
    pending_entry& e = node.value();
    buffer_ = std::move(e.path);
    if (e.is_directory) {
        // The children rank one level deeper and so come out ahead of everything still queued from
        // this level.
        depth_ = e.depth + 1;
        pending_length_ = buffer_.size() + 1;
        pending_parent_ = std::move(e.folder);
        pending_name_ = std::move(e.native_name);
    } else {
        current_folder_ = std::move(e.folder);
        current_name_ = std::move(e.native_name);
        dir_iterator_walk::t_handing_out = this;
    }
    fill(e);
    return buffer_.c_str();
}

host::fs::UniqueFd file_iterator::open_current(int flags, std::error_code& ec) const {
    if (!current_folder_) {
        ec = host::fs::win32_error(ERROR_NOT_FOUND);
        return {};
    }
    return host::fs::open_regular_at(current_folder_->get(), current_name_.c_str(), flags, false, ec);
}

host::fs::UniqueFd file_iterator::open_handed_out(std::u16string_view path, int flags, std::error_code& ec) {
    const file_iterator* walk = dir_iterator_walk::t_handing_out;
    // The path must equal the walk's current one unit for unit. Once next has moved on, an earlier
    // path is no longer found.
    if (!walk || walk->buffer_ != path) {
        ec = host::fs::win32_error(ERROR_NOT_FOUND);
        return {};
    }
    return walk->open_current(flags, ec);
}

}  // namespace halvo
