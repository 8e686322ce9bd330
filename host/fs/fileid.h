// OpenFileById and the index that makes it possible.
//
// Linux cannot open a file by its inode. The stand-in keeps an index, (volume GUID,
// inode) → the Linux path the file had when it was last remembered, in one LMDB
// environment in `<data>/fileid` (folder 0700, files 0600: root's alone on a machine;
// others get ERROR_ACCESS_DENIED). A caller remembers the files it will want to open by id
// (remember_file_id_path); nothing is written on a lookup. OpenFileById opens the path
// without following a link in any component and checks that it is still that inode on
// that volume; anything else (never remembered, renamed, deleted, a link planted in the
// path) is ERROR_INVALID_PARAMETER, what Windows answers for an id without a file.
// Entries are replaced, never removed: the index holds at most one path per inode ever
// remembered on a volume; a full map (256 MiB) empties it and the write runs again.
// Commits are flushed to disk at most once a second (a scan stores thousands of
// verdicts): a system crash can lose the last second of it, and an index that cannot be
// read is started anew; every path it gives is checked before it is opened anyway.
#pragma once

#include <cstdint>
#include <system_error>

#include "host/fs/fileio.h"
#include "host/path/path.h"

enum FILE_ID_TYPE { FileIdType = 0, ObjectIdType = 1, ExtendedFileIdType = 2, MaximumFileIdType = 3 };

struct FILE_ID_DESCRIPTOR {
    DWORD dwSize;  // sizeof(FILE_ID_DESCRIPTOR)
    FILE_ID_TYPE Type;
    union {
        LARGE_INTEGER FileId;
        GUID ObjectId;
        FILE_ID_128 ExtendedFileId;
    };
};
static_assert(sizeof(FILE_ID_DESCRIPTOR) == 24);
static_assert(offsetof(FILE_ID_DESCRIPTOR, FileId) == 8);
using LPFILE_ID_DESCRIPTOR = FILE_ID_DESCRIPTOR*;

// `volume_hint` is any handle on the volume (a volume handle, its root, a file on it).
// Types FileIdType and ExtendedFileIdType (upper 64 bits 0); ObjectIdType and a short
// dwSize: ERROR_INVALID_PARAMETER. Folders need FILE_FLAG_BACKUP_SEMANTICS. The rights
// are those of CreateFileW; sharing is not emulated.
HANDLE OpenFileById(HANDLE volume_hint, LPFILE_ID_DESCRIPTOR id, ACCESS_MASK access, DWORD share,
                    SECURITY_ATTRIBUTES* sa, DWORD flags_and_attributes);

namespace host::fs {

// Records where the open file `file` (a regular file or a folder on a volume) is now, for
// OpenFileById: written only when the index has no path for it or another one. Win32
// codes: ERROR_FILE_NOT_FOUND for a file without a name left, ERROR_NOT_SUPPORTED for
// other kinds of files or a file off any volume, ERROR_ACCESS_DENIED without rights to
// the index.
bool remember_file_id_path(HANDLE file, std::error_code& ec);
// The same for the file a Linux path names now, found by its name without opening it (an
// open of a watched file is one more access for the on-access sensor to answer), and only
// while it is the file with that inode (else ERROR_FILE_NOT_FOUND). Links in the path are
// resolved, as a descriptor's name has them.
bool remember_file_id_path_of(const LinuxPath& path, std::uint64_t inode, std::error_code& ec);

// Tests: how many writes this process made to the index.
std::uint64_t file_id_index_writes();

}  // namespace host::fs
