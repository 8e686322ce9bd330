// The directory iterator of on-demand scans: every entry below a start path (a folder,
// one file, or a path with wildcards, "**" included), one per call, depth first: inside
// each folder its files by name, then each subfolder followed at once by its content.
// Links are never followed (nor handed on); a volume mounted in a folder is entered
// only through its first mount path. Only the start is resolved by its path (under
// open_user_path's rules); every folder below it is opened in the folder descriptor that
// listed it, and so is every file handed out, so a folder swapped for a link during the
// walk leads nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "host/fs/fd.h"
#include "host/win/time.h"
#include "host/win/types.h"

namespace halvo::rawfileiterate {

inline constexpr std::size_t kPathLimit = 296;

struct root_info {
    bool ok = false;
    std::size_t root_length = 0;
    bool absolute = false;
    std::size_t after_last_separator = 0;
};
root_info parse_path_root(std::u16string_view path);
// Only absolute paths come here. False when the input is not shorter than the limit.
bool canonicalize_path(std::u16string_view input, std::u16string& output, std::size_t limit = 300);
bool make_absolute_path(std::u16string_view path, std::u16string& output);
// Whether two paths match, either or both holding "?", "*" or "**"; without regard to case.
bool wildcard_match(std::u16string_view a, std::u16string_view b);

struct entry_info {
    DWORD attributes = 0;
    FILETIME creation{};
    FILETIME last_access{};
};

struct pending_entry {
    std::size_t depth = 0;
    std::size_t name_offset = 0;
    std::u16string name;
    std::u16string path;  // the full path: the name at name_offset
    bool is_directory = false;
    std::uint64_t size = 0;
    FILETIME last_write{};
    entry_info info;
    // The folder that listed the entry, held open, and the entry's Linux name in it.
    std::shared_ptr<const host::fs::UniqueFd> folder;
    std::string native_name;
};
// The queue's order: deeper first; files before folders; names by upper-cased units.
bool compare_entries(const pending_entry& x, const pending_entry& y);

}  // namespace halvo::rawfileiterate

namespace halvo {

class file_iterator {
public:
    // None (with the last error set) when the start path is empty, cannot be parsed, is
    // not absolute after normalising, does not exist, or is a folder that cannot be listed.
    static std::unique_ptr<file_iterator> create(std::u16string_view start_path);
    ~file_iterator();
    file_iterator(const file_iterator&) = delete;
    file_iterator& operator=(const file_iterator&) = delete;

    // The next entry's full path (valid until the next call), or null when done.
    const char16_t* next(bool* is_directory = nullptr, std::uint64_t* size = nullptr, FILETIME* last_write = nullptr,
                         rawfileiterate::entry_info* info = nullptr);

    // The file `next` handed out last, opened in the folder that listed it (open_regular_at:
    // a link or anything but a regular file there fails), never through its path.
    host::fs::UniqueFd open_current(int flags, std::error_code& ec) const;
    // open_current of the walk that runs on the calling thread, when the file it handed out
    // last is `path`: for consumers that get the walk's files by path (ERROR_NOT_FOUND
    // when no walk on this thread handed it out).
    static host::fs::UniqueFd open_handed_out(std::u16string_view path, int flags, std::error_code& ec);

private:
    file_iterator() = default;
    struct less {
        bool operator()(const rawfileiterate::pending_entry& x, const rawfileiterate::pending_entry& y) const {
            return rawfileiterate::compare_entries(x, y);
        }
    };
    void list_pending();
    // The folder list_pending lists: the one the walk holds, else the subfolder named
    // in the folder that listed it, else (the start of a pattern) the path.
    std::shared_ptr<const host::fs::UniqueFd> open_pending(const std::u16string& dir);

    std::u16string buffer_;
    std::u16string pattern_;
    std::size_t root_length_ = 0;
    std::size_t pending_length_ = 0;
    std::size_t depth_ = 0;
    bool single_file_ = false;
    std::multiset<rawfileiterate::pending_entry, less> queue_;
    std::shared_ptr<const host::fs::UniqueFd> pending_folder_;  // opened already
    std::shared_ptr<const host::fs::UniqueFd> pending_parent_;  // holds pending_name_
    std::string pending_name_;
    std::shared_ptr<const host::fs::UniqueFd> current_folder_;  // holds current_name_
    std::string current_name_;  // the last file handed out
};

}  // namespace halvo
