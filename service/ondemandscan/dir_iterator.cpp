#include "service/ondemandscan/dir_iterator.h"

#include <vector>

#include "host/fs/dir.h"
#include "host/fs/fileapi.h"
#include "host/path/pathapi.h"
#include "host/text/case.h"
#include "host/win/errors.h"

namespace halvo::rawfileiterate {
namespace dir_iterator_cpp {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }
char16_t at(std::u16string_view s, std::size_t k) { return k < s.size() ? s[k] : u'\0'; }
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace dir_iterator_cpp
using namespace dir_iterator_cpp;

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
    r.after_last_separator = root;
    for (std::size_t k = root; k < path.size(); ++k)
        if (is_sep(path[k])) r.after_last_separator = k + 1;
    return r;
}

bool canonicalize_path(std::u16string_view input, std::u16string& output, std::size_t limit) {
    if (input.size() >= limit) return false;
    const root_info r = parse_path_root(input);
    if (!r.ok) return false;
    std::u16string out(input.substr(0, r.root_length));
    for (auto& c : out)
        if (c == u'/') c = u'\\';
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

bool make_absolute_path(std::u16string_view path, std::u16string& output) {
    const root_info r = parse_path_root(path);
    if (!r.ok || r.root_length >= kPathLimit) return false;
    if (r.absolute && r.root_length > 0) return canonicalize_path(path, output, kPathLimit + 4);
    std::u16string current(32768, u'\0');
    DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data());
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
    std::u16string joined = base + u"\\" + std::u16string(path.substr(r.root_length));
    if (joined.size() >= kPathLimit - 1) return false;
    return canonicalize_path(joined, output, kPathLimit + 4);
}

bool wildcard_match(std::u16string_view a, std::u16string_view b) {
    struct alt {
        std::size_t i, j;
    };
    std::vector<alt> pending{{0, 0}};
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
                    if (is_sep(at(x, xi + 1)) && pending.size() < 40)
                        pending.push_back(on_a ? alt{xi + 2, yi} : alt{yi, xi + 2});
                }
                const char16_t cy = at(y, yi);
                if (cy != u'\0' && (!is_sep(cy) || run) && pending.size() < 40)
                    pending.push_back(on_a ? alt{xi, yi + 1} : alt{yi + 1, xi});
                ++xi;
                continue;
            }
            if (ca == cb || ca == u'?' || cb == u'?' || host::text::to_upper(ca) == host::text::to_upper(cb)) {
                if (ca == u'\0' && cb == u'\0') return true;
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

// One find-file search over a folder (or one name), through the long-path prefix.
class raw_search {
public:
    ~raw_search() { close(); }
    bool open(const std::u16string& path, const char16_t* pattern) {
        close();
        std::u16string normal;
        if (!rawfileiterate::make_absolute_path(path, normal)) normal = path;
        std::u16string search;
        if (normal.size() >= 2 && is_sep(normal[0]) && is_sep(normal[1]))
            search = u"\\\\?\\UNC\\" + normal.substr(2);
        else
            search = u"\\\\?\\" + normal;
        if (pattern) {
            if (search.empty() || search.back() != u'\\') search += u'\\';
            search += pattern;
        }
        handle_ = ::FindFirstFileExW(search.c_str(), FindExInfoBasic, &data_, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
        if (handle_ == INVALID_HANDLE_VALUE) {
            handle_ = nullptr;
            return false;
        }
        pending_ = true;
        return true;
    }
    void close() {
        if (handle_) ::FindClose(handle_);
        handle_ = nullptr;
        pending_ = false;
    }
    // The next entry other than "." and ".."; links are left out (they are never followed).
    bool next(rawfileiterate::pending_entry& out) {
        while (true) {
            if (!pending_) {
                if (!handle_ || !::FindNextFileW(handle_, &data_)) {
                    close();
                    return false;
                }
            }
            pending_ = false;
            std::u16string_view name(data_.cFileName);
            if (name == u"." || name == u"..") continue;
            if ((data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                data_.dwReserved0 != IO_REPARSE_TAG_MOUNT_POINT)
                continue;
            fill(out);
            return true;
        }
    }
    // The entry of the path itself: a file, or a folder (with an empty name).
    bool stat(const std::u16string& path, rawfileiterate::pending_entry& out) {
        if (open(path, nullptr)) {
            std::u16string_view name(data_.cFileName);
            const bool link = (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                              data_.dwReserved0 != IO_REPARSE_TAG_MOUNT_POINT;
            if (!link && name != u"." && name != u"..") {
                fill(out);
                close();
                return true;
            }
        }
        const bool listed = open(path, u"*");
        if (listed || ::GetLastError() == ERROR_NO_MORE_FILES) {
            close();
            out = {};
            out.is_directory = true;
            out.info.attributes = FILE_ATTRIBUTE_DIRECTORY;
            return true;
        }
        return false;
    }

private:
    void fill(rawfileiterate::pending_entry& out) {
        out.name = data_.cFileName;
        out.is_directory = (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        out.size = (std::uint64_t{data_.nFileSizeHigh} << 32) | data_.nFileSizeLow;
        out.last_write = data_.ftLastWriteTime;
        out.info.attributes = data_.dwFileAttributes;
        out.info.creation = data_.ftCreationTime;
        out.info.last_access = data_.ftLastAccessTime;
    }
    HANDLE handle_ = nullptr;
    WIN32_FIND_DATAW data_{};
    bool pending_ = false;
};

// A folder that is the mount point of a volume mounted elsewhere first, or a junction.
bool is_foreign_mount(const rawfileiterate::pending_entry& e, const std::u16string& path_with_separator) {
    if (!(e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    std::u16string mount(32768, u'\0');
    if (!::GetVolumePathNameW(path_with_separator.c_str(), mount.data(), static_cast<DWORD>(mount.size())))
        return false;
    mount.resize(std::char_traits<char16_t>::length(mount.c_str()));
    if (mount != path_with_separator) return true;
    char16_t volume[50] = {};
    if (!::GetVolumeNameForVolumeMountPointW(path_with_separator.c_str(), volume, 50)) return false;
    DWORD needed = 0;
    ::GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &needed);
    if (needed == 0) return false;
    std::u16string names(needed, u'\0');
    if (!::GetVolumePathNamesForVolumeNameW(volume, names.data(), needed, &needed)) return false;
    const std::u16string first(names.c_str());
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
    it->root_length_ = r.root_length + 1;
    const std::size_t wild = path.find_first_of(u"?*", it->root_length_ > path.size() ? path.size() : it->root_length_);
    if (wild != std::u16string::npos) {
        it->pattern_ = path;
        std::size_t sep = path.find_last_of(u"\\/", wild);
        std::size_t pending = sep == std::u16string::npos ? it->root_length_ : sep + 1;
        if (pending < it->root_length_) pending = it->root_length_;
        it->pending_length_ = pending;
        it->buffer_ = path.substr(0, pending);
        return it;
    }
    dir_iterator_walk::raw_search search;
    pending_entry self;
    if (!search.stat(path, self)) return nullptr;
    it->buffer_ = path;
    if (self.is_directory) {
        // A start folder that cannot be listed (no right to read it) is no walk at all; a
        // folder below it that cannot be listed only has no entries.
        dir_iterator_walk::raw_search listing;
        if (!listing.open(path, u"*")) {
            const DWORD e = ::GetLastError();
            if (e != ERROR_NO_MORE_FILES && e != ERROR_FILE_NOT_FOUND) return nullptr;
        }
        it->pending_length_ = path.size() > it->root_length_ ? path.size() + 1 : path.size();
        std::u16string dir = path;
        if (!dir.empty() && dir.back() == u'\\') dir.pop_back();
        it->pattern_ = dir + u"\\**";
    } else {
        it->pending_length_ = r.after_last_separator;
        it->single_file_ = true;
    }
    return it;
}

file_iterator::~file_iterator() = default;

void file_iterator::list_pending() {
    using namespace rawfileiterate;
    std::u16string dir = buffer_.substr(0, pending_length_ > root_length_ ? pending_length_ - 1 : pending_length_);
    dir_iterator_walk::raw_search search;
    pending_entry e;
    if (search.open(dir, u"*")) {
        while (search.next(e)) {
            std::u16string full = dir;
            if (full.empty() || full.back() != u'\\') full += u'\\';
            const std::size_t offset = full.size();
            full += e.name;
            bool keep = true;
            if (e.is_directory) {
                if (dir_iterator_walk::is_foreign_mount(e, full + u"\\")) keep = false;
                if (keep) keep = wildcard_match(full + u"\\**", pattern_);
            } else {
                keep = wildcard_match(full, pattern_);
            }
            if (!keep) continue;
            e.depth = depth_;
            e.name_offset = offset;
            e.path = std::move(full);
            queue_.insert(std::move(e));
            e = {};
        }
    }
    pending_length_ = 0;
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
        single_file_ = false;
        pending_length_ = 0;
        dir_iterator_walk::raw_search search;
        pending_entry e;
        if (!search.stat(buffer_, e) || e.is_directory) return nullptr;
        const std::size_t sep = buffer_.find_last_of(u'\\');
        buffer_ = buffer_.substr(0, sep == std::u16string::npos ? 0 : sep + 1) + e.name;
        fill(e);
        return buffer_.c_str();
    }
    if (pending_length_ != 0) list_pending();
    if (queue_.empty()) return nullptr;
    auto node = queue_.extract(queue_.begin());
    pending_entry& e = node.value();
    buffer_ = std::move(e.path);
    if (e.is_directory) {
        depth_ = e.depth + 1;
        pending_length_ = buffer_.size() + 1;
    }
    fill(e);
    return buffer_.c_str();
}

}  // namespace halvo
