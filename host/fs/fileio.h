// Win32 file handles: CreateFileW and the calls on the handle it gives. A file handle
// names a host::sync::KernelObject ("File") in the process-wide handle table, so
// CloseHandle and DuplicateHandle of host/sync work on it.
//
// CreateFileW opens regular files only, and folders with FILE_FLAG_BACKUP_SEMANTICS, and
// volumes by their names without a trailing separator ("\\.\C:", "\\?\Volume{GUID}"):
// a volume handle is its root folder, read-only and without data, for DeviceIoControl
// (host/fs/ioctl.h) and OpenFileById (host/fs/fileid.h). A
// FIFO, socket or device fails with ERROR_NOT_SUPPORTED before it is opened, and the open
// itself never waits (O_NONBLOCK, cleared afterwards). Files on pseudo file systems
// (proc, sysfs, …) are refused with ERROR_ACCESS_DENIED. A handle without read or write
// rights is an O_PATH descriptor. Sharing modes are not emulated. I/O is synchronous: an
// OVERLAPPED gives the offset, gets the byte count in InternalHigh and has its event set.
#pragma once

#include <cstddef>

#include "host/fs/fd.h"
#include "host/fs/fileapi.h"
#include "host/path/path.h"
#include "host/win/time.h"
#include "host/win/types.h"

inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000u;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
inline constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000u;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;

// GetFinalPathNameByHandleW flags.
inline constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
inline constexpr DWORD FILE_NAME_OPENED = 0x8;
inline constexpr DWORD VOLUME_NAME_DOS = 0x0;
inline constexpr DWORD VOLUME_NAME_GUID = 0x1;
inline constexpr DWORD VOLUME_NAME_NT = 0x2;
inline constexpr DWORD VOLUME_NAME_NONE = 0x4;

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(offsetof(OVERLAPPED, hEvent) == 24);
using LPOVERLAPPED = OVERLAPPED*;

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) == 28);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow) == 48);
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

struct CREATEFILE2_EXTENDED_PARAMETERS {
    DWORD dwSize;
    DWORD dwFileAttributes;
    DWORD dwFileFlags;
    DWORD dwSecurityQosFlags;
    SECURITY_ATTRIBUTES* lpSecurityAttributes;
    HANDLE hTemplateFile;
};
static_assert(sizeof(CREATEFILE2_EXTENDED_PARAMETERS) == 32);

enum FILE_INFO_BY_HANDLE_CLASS {
    FileBasicInfo = 0,
    FileStandardInfo = 1,
    FileNameInfo = 2,
    FileRenameInfo = 3,
    FileDispositionInfo = 4,
    FileAllocationInfo = 5,
    FileEndOfFileInfo = 6,
    FileStreamInfo = 7,
    FileAttributeTagInfo = 9,
    FileIdInfo = 18,
    FileDispositionInfoEx = 21,
};

struct FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFO) == 40);

struct FILE_STANDARD_INFO {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    DWORD NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFO) == 24);

struct FILE_ID_128 {
    BYTE Identifier[16];
};
struct FILE_ID_INFO {
    ULONGLONG VolumeSerialNumber;
    FILE_ID_128 FileId;
};
static_assert(sizeof(FILE_ID_INFO) == 24);

struct FILE_STREAM_INFO {
    DWORD NextEntryOffset;
    DWORD StreamNameLength;  // bytes
    LARGE_INTEGER StreamSize;
    LARGE_INTEGER StreamAllocationSize;
    WCHAR StreamName[1];
};
static_assert(offsetof(FILE_STREAM_INFO, StreamName) == 24);

struct FILE_ATTRIBUTE_TAG_INFO {
    DWORD FileAttributes;
    DWORD ReparseTag;
};

struct FILE_END_OF_FILE_INFO {
    LARGE_INTEGER EndOfFile;
};

struct FILE_DISPOSITION_INFO {
    BOOLEAN DeleteFile;
};

inline constexpr DWORD FILE_DISPOSITION_FLAG_DO_NOT_DELETE = 0x0;
inline constexpr DWORD FILE_DISPOSITION_FLAG_DELETE = 0x1;
inline constexpr DWORD FILE_DISPOSITION_FLAG_POSIX_SEMANTICS = 0x2;
inline constexpr DWORD FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE = 0x10;
struct FILE_DISPOSITION_INFO_EX {
    DWORD Flags;
};

inline constexpr DWORD REPLACEFILE_WRITE_THROUGH = 0x1;
inline constexpr DWORD REPLACEFILE_IGNORE_MERGE_ERRORS = 0x2;
inline constexpr DWORD REPLACEFILE_IGNORE_ACL_ERRORS = 0x4;

HANDLE CreateFileW(LPCWSTR name, ACCESS_MASK access, DWORD share, SECURITY_ATTRIBUTES* sa, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
// CreateFileW with the extended parameters (attributes, flags and QoS flags merged).
HANDLE CreateFile2(LPCWSTR name, ACCESS_MASK access, DWORD share, DWORD disposition,
                   CREATEFILE2_EXTENDED_PARAMETERS* params);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);

// Folder change notification (inotify). One record per change, DWORD-aligned, names
// relative to the folder in Windows form (through the drive map's name translation).
struct FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;  // bytes, no terminator
    WCHAR FileName[1];
};
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12);
inline constexpr DWORD FILE_ACTION_ADDED = 1;
inline constexpr DWORD FILE_ACTION_REMOVED = 2;
inline constexpr DWORD FILE_ACTION_MODIFIED = 3;
inline constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;
inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
inline constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x8;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x20;
inline constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x40;
inline constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
// Synchronous only (an OVERLAPPED or a routine: ERROR_NOT_SUPPORTED) on a folder handle
// (FILE_FLAG_BACKUP_SEMANTICS, FILE_LIST_DIRECTORY or read access). As on Windows, changes
// are collected from the first call on, between calls too, and a call waits for the
// first one. Changes that do not fit the buffer wait for the next call, unless not even
// one fits: then TRUE, 0 bytes and ERROR_NOTIFY_ENUM_DIR (the changes are lost; read the
// folder again), as after a kernel queue overflow. A move inside the watched tree is a
// rename (old, then new name); a move in from outside is an addition, out a removal. The
// handle holds the folder: removed or moved, it is still the one watched (a removed one
// reports nothing more); a watch the kernel ends (the filesystem goes) answers
// ERROR_ACCESS_DENIED.
BOOL ReadDirectoryChangesW(HANDLE folder, LPVOID buffer, DWORD length, BOOL subtree, DWORD filter,
                           LPDWORD returned, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine);
// Ends a ReadDirectoryChangesW call waiting on the handle in another thread: it returns
// FALSE with ERROR_OPERATION_ABORTED (changes seen meanwhile wait for the next call).
// Nothing waiting, or an OVERLAPPED named (no request here has one): ERROR_NOT_FOUND.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
DWORD SetFilePointer(HANDLE file, LONG distance_low, LONG* distance_high, DWORD method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
// A null time, or one of 0xFFFFFFFF:0xFFFFFFFF, leaves that time alone; creation time
// cannot be set on Linux and is ignored.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write);
BOOL FlushFileBuffers(HANDLE file);
BOOL SetEndOfFile(HANDLE file);
// The volume serial of GetVolumeInformationW and the inode as the file index.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
DWORD GetFileType(HANDLE file);
// VOLUME_NAME_DOS gives "\\?\C:\…", VOLUME_NAME_GUID "\\?\Volume{…}\…", VOLUME_NAME_NONE
// the path without its drive; VOLUME_NAME_NT is not supported.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD buffer_length, DWORD flags);
// FileBasicInfo, FileStandardInfo, FileAttributeTagInfo, FileIdInfo (the inode in the
// low 8 bytes) and FileStreamInfo (one stream, "::$DATA", for a file; none for a folder:
// ERROR_HANDLE_EOF; a short buffer: ERROR_MORE_DATA). Other classes:
// ERROR_INVALID_PARAMETER.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size);
// FileDispositionInfo (delete on last close), FileDispositionInfoEx (with
// FILE_DISPOSITION_FLAG_POSIX_SEMANTICS the name goes at once; both need DELETE access),
// FileEndOfFileInfo, FileBasicInfo (access and write times; READONLY).
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size);
// A new handle on the file an open handle names, with other rights: opened again through
// /proc/self/fd, so it is the same file even after a rename or an unlink. A folder needs
// FILE_FLAG_BACKUP_SEMANTICS and no write rights (ERROR_ACCESS_DENIED). Sharing is not
// emulated. INVALID_HANDLE_VALUE and the last error on failure.
HANDLE ReOpenFile(HANDLE original, ACCESS_MASK access, DWORD share, DWORD flags_and_attributes);
// Renames `replacement` over `replaced` in one step (after moving `replaced` to `backup`
// when one is named). `replaced` must exist (ERROR_FILE_NOT_FOUND).
BOOL ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude, LPVOID reserved);

namespace host::fs {
// The descriptor behind a file handle, still owned by the handle's object (-1 and
// ERROR_INVALID_HANDLE when the handle is not a file).
int fd_from_handle(HANDLE file);
// A file handle over a descriptor (passed to the handle's object) for stand-ins that open
// files themselves. nullptr and the last error on failure.
HANDLE make_file_handle(UniqueFd fd, ACCESS_MASK access);
}  // namespace host::fs
