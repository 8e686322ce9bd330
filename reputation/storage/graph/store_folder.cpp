/*
 * Finds, creates, identifies and deletes the chain of folders that holds the store. The chain is
 * walked one name at a time, each opened relative to the descriptor of the level above, so a level
 * swapped for a link makes the open fail instead of leading elsewhere. Callers get the base
 * descriptor from open_data_folder and pass it to the other functions, which leave it open.
 */
#include "reputation/storage/graph/store_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/paths/shell.h"

namespace NSystemGraph::store_folder {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees than the store ever holds are left alone rather than walked without end.
constexpr int kMaxDepth = 32;

host::fs::UniqueFd open_level(int parent, const char* name) { return host::fs::UniqueFd(::openat(parent, name, kFolderFlags)); }

// Tries a plain rmdir first, which settles an empty or missing folder; otherwise it empties the
// folder through its descriptor and tries again. An entry already gone counts as removed.
bool remove_tree(int parent, const char* name, int depth) {
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    host::fs::UniqueFd folder = open_level(parent, name);
    if (!folder) {
        // A link or a file where a folder was: the entry itself goes.
        if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
        return errno == ENOENT;
    }
    if (depth >= kMaxDepth) return false;
    host::fs::DirectoryReader reader;
    std::error_code ec;
    if (!reader.open_at(parent, name, ec)) return false;
    // Listed in full before anything is deleted, because removing entries during a directory read
    // may upset the listing.
    std::vector<host::fs::DirEntry> entries;
    for (const host::fs::DirEntry& e : reader) entries.push_back(e);
    bool all = true;
    for (const host::fs::DirEntry& e : entries) {
        bool folder_entry = e.has_stat && e.st.is_directory();
        // The recursive call stands left of &&, so the remaining folders are still emptied after
        // an earlier failure; the other way round they would be skipped.
        if (folder_entry)
            all = remove_tree(folder.get(), e.name.c_str(), depth + 1) && all;
        else if (::unlinkat(folder.get(), e.name.c_str(), 0) != 0 && errno != ENOENT)
            all = false;
    }
    return (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && all;
}

}  // namespace

bool remove_tree_at(int parent, const char* name) { return remove_tree(parent, name, 0); }

host::fs::UniqueFd open_data_folder() {
    char16_t path[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path) != 0) return {};
    std::error_code ec;
    host::LinuxPath linux = host::fs::to_linux(host::WinPath(path), ec);
    if (ec) return {};
    return host::fs::open_no_links(linux, O_RDONLY | O_DIRECTORY, 0, ec);
}

// The two outer levels stay. If either is missing or is a link, there is nothing to delete and the
// call returns quietly.
void delete_store(int data_folder) {
    host::fs::UniqueFd tarvex = open_level(data_folder, kLevels[0]);
    if (!tarvex) return;
    host::fs::UniqueFd rvn = open_level(tarvex.get(), kLevels[1]);
    if (!rvn) return;
    if (host::fs::UniqueFd db = open_level(rvn.get(), kLevels[2])) {
        if (host::fs::UniqueFd sg = open_level(db.get(), kLevels[3])) {
            ::unlinkat(sg.get(), "data.mdb", 0);
            ::unlinkat(sg.get(), "lock.mdb", 0);
        }
        remove_tree(db.get(), kLevels[3], 0);
    }
    remove_tree(rvn.get(), kLevels[2], 0);
}

bool is_current_store(int data_folder, int store) {
    host::fs::UniqueFd current;
    int parent = data_folder;
    for (const char* level : kLevels) {
        host::fs::UniqueFd next = open_level(parent, level);
        if (!next) return false;
        current = std::move(next);
        parent = current.get();
    }
    // Device and inode together identify a folder, so one deleted and made again under the same
    // names does not match while `store` is still open.
    struct stat a {}, b {};
    return ::fstat(current.get(), &a) == 0 && ::fstat(store, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

host::fs::UniqueFd create_store(int data_folder) {
    host::fs::UniqueFd current;
    int parent = data_folder;
    for (const char* level : kLevels) {
        bool made = ::mkdirat(parent, level, 0700) == 0;
        if (!made && errno != EEXIST) return {};
        host::fs::UniqueFd next = open_level(parent, level);
        if (!next) return {};
        // mkdir's mode passes the umask: a new level gets exactly 0700.
        if (made && ::fchmod(next.get(), 0700) != 0) return {};
        // A level someone else made or may write would let them swap the store under us.
        if (!host::fs::owned_privately(next.get())) return {};
        // The level above is let go only now, after its child has been opened and checked through
        // it.
        current = std::move(next);
        parent = current.get();
    }
    return current;
}

}  // namespace NSystemGraph::store_folder
