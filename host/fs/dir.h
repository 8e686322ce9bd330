// Reading folders, and what a Linux file looks like to the system: Windows attributes,
// find data, and the translation of Windows paths that needs the mount table.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <system_error>

#include "host/fs/fd.h"
#include "host/fs/stat.h"
#include "host/path/path.h"
#include "host/win/time.h"
#include "host/win/types.h"

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x00040000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x00400000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003u;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, ftCreationTime) == 4);
static_assert(offsetof(WIN32_FIND_DATAW, ftLastAccessTime) == 12);
static_assert(offsetof(WIN32_FIND_DATAW, ftLastWriteTime) == 20);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeHigh) == 28);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeLow) == 32);
static_assert(offsetof(WIN32_FIND_DATAW, dwReserved0) == 36);
static_assert(offsetof(WIN32_FIND_DATAW, dwReserved1) == 40);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

namespace host::fs {

// ---- Windows paths that need the mount table --------------------------------------
// Windows → Linux for every form the system uses: drive paths through the drive map
// (host/path/drives.h), UNC paths through the mounted remote file systems
// ("\\server\share\x", "\\?\UNC\server\share\x"; ERROR_BAD_NETPATH when none is
// mounted), and volume paths ("\\?\Volume{GUID}\x").
LinuxPath to_linux(const WinPath& p, std::error_code& ec);

// ---- What a file looks like to the system -----------------------------------------
// Attributes: DIRECTORY for folders; REPARSE_POINT for a link (never DIRECTORY, whatever
// it points at, so nothing walks or deletes through it) and, with DIRECTORY, for the root
// of a mount (as a volume mount point is on Windows); ARCHIVE for regular files; SYSTEM
// for FIFOs, sockets and devices (never opened); READONLY when the owner may not write
// (files only). Names starting with a dot are not HIDDEN.
DWORD file_attributes(const Stat& st);
// The reparse tag for FILE_ATTRIBUTE_REPARSE_POINT, 0 otherwise.
DWORD reparse_tag(const Stat& st);
// Creation time: the birth time where the file system keeps one, else the earlier of
// the change and modification times.
FILETIME creation_time(const Stat& st);
// Fills find data for a Linux name; false when the name does not fit cFileName.
bool fill_find_data(std::string_view linux_name, const Stat& st, WIN32_FIND_DATAW& out);

// ---- Folders ------------------------------------------------------------------------
struct DirEntry {
    std::string name;  // Linux bytes
    Stat st;           // the entry itself: links are not followed
    bool has_stat = false;  // false when the entry went away before it could be looked at
};

// Lists a folder without opening any entry and without following links: each entry is
// looked at with statx(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT), so a FIFO, socket,
// device or link loop never blocks and a link never leads elsewhere. "." and ".." are
// skipped.
class DirectoryReader {
public:
    DirectoryReader() = default;
    // Opens a folder. A link at `folder` is followed only when `follow` is set.
    bool open(const LinuxPath& folder, bool follow, std::error_code& ec);
    // Opens the folder `name` below the folder `dirfd`; never follows a link.
    bool open_at(int dirfd, const char* name, std::error_code& ec);
    // The next entry; false at the end (ec clear) or on an error (ec set).
    bool next(DirEntry& out, std::error_code& ec);
    int fd() const;
    bool is_open() const { return dir_ != nullptr; }

    // for (const DirEntry& e : reader) …; an error ends the loop and stays in error().
    class iterator {
    public:
        using value_type = DirEntry;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(DirectoryReader* r) : r_(r) { ++*this; }
        const DirEntry& operator*() const { return e_; }
        const DirEntry* operator->() const { return &e_; }
        iterator& operator++() {
            if (r_ && !r_->next(e_, r_->error_)) r_ = nullptr;
            return *this;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.r_ == b.r_; }

    private:
        DirectoryReader* r_ = nullptr;
        DirEntry e_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }
    const std::error_code& error() const { return error_; }

private:
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> dir_;
    std::error_code error_;
};

}  // namespace host::fs
