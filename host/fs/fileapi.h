// Win32-shaped file-system calls over Linux: attributes, folders, moves and copies,
// enumeration (FindFirstFileW …), volumes and drives. Paths are Windows paths; each is
// translated at the call (host::fs::to_linux). Failures set the thread's last error as
// Windows does. Buffers are counted in characters; a result never is cut to fit: the
// call fails or answers the size it needs, as its Windows original does.
//
// Enumeration opens nothing but the folder: entries are looked at without following
// links; a link is reported with FILE_ATTRIBUTE_REPARSE_POINT (never as a folder).
// Folders on pseudo file systems (proc, sysfs, …) are not volumes and are never listed
// (ERROR_ACCESS_DENIED). File sharing modes do not exist on Linux and are not emulated.
#pragma once

#include "host/fs/dir.h"
#include "host/fs/mounts.h"
#include "host/win/types.h"

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel = 1 };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeHigh) == 28);

enum FINDEX_INFO_LEVELS { FindExInfoStandard = 0, FindExInfoBasic = 1, FindExInfoMaxInfoLevel = 2 };
enum FINDEX_SEARCH_OPS {
    FindExSearchNameMatch = 0,
    FindExSearchLimitToDirectories = 1,
    FindExSearchLimitToDevices = 2,
    FindExSearchMaxSearchOp = 3
};
inline constexpr DWORD FIND_FIRST_EX_CASE_SENSITIVE = 0x1;
inline constexpr DWORD FIND_FIRST_EX_LARGE_FETCH = 0x2;
inline constexpr DWORD FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY = 0x4;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
inline constexpr DWORD FILE_SUPPORTS_HARD_LINKS = 0x00400000;

// Attributes.
DWORD GetFileAttributesW(LPCWSTR path);
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
// FILE_ATTRIBUTE_READONLY clears every write bit; without it the owner may write. Other
// attributes have no Linux counterpart and are ignored. A link is left alone.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
// Whether a path exists (a link counts, dangling or not) / is a folder (answers
// FILE_ATTRIBUTE_DIRECTORY); a UNC path or a path on a remote volume is a network path.
BOOL PathFileExistsW(LPCWSTR path);
BOOL PathIsDirectoryW(LPCWSTR path);
BOOL PathIsNetworkPathW(LPCWSTR path);
// There are no short names: the path is checked to exist and copied.
DWORD GetLongPathNameW(LPCWSTR short_path, LPWSTR long_path, DWORD buffer_length);

// Folders and files.
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* sa);
BOOL RemoveDirectoryW(LPCWSTR path);
BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
// MOVEFILE_DELAY_UNTIL_REBOOT adds to the list applied at the next boot's first service
// start (pending_moves.h; root only, `to` null deletes).
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
// Copies the content, the permission bits and the last write time; the source must be a
// regular file.
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists);

// Enumeration. The pattern is the last component: "*", "*.*" (everything), "*.txt",
// "a?c" and so on, matched without regard to case by the DOS wildcard rules; without a
// wildcard, the one entry of that name. "." and ".." come first, except at a drive's
// root. A find handle is closed with FindClose, not CloseHandle.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS op, LPVOID filter,
                        DWORD flags);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// Volumes and drives. A drive is a letter of the drive map whose folder exists; a volume
// is a mounted file system that is not a pseudo file system (host/fs/mounts.h).
DWORD GetLogicalDrives();
DWORD GetLogicalDriveStringsW(DWORD buffer_length, LPWSTR buffer);
UINT GetDriveTypeW(LPCWSTR root);
// The mount point of the volume that holds a path (lexically, as Windows walks it), with
// a trailing backslash; a drive's root at the least. FALSE with ERROR_FILENAME_EXCED_RANGE
// when it does not fit.
BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR buffer, DWORD buffer_length);
// `root` must be a drive root, a volume mount point, a UNC share root or a volume name,
// with its trailing backslash. The label is empty; the serial comes from the file
// system's UUID (or its device); a too-small buffer fails with ERROR_INSUFFICIENT_BUFFER.
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_size, LPDWORD serial,
                           LPDWORD max_component_length, LPDWORD fs_flags, LPWSTR fs_name, DWORD fs_name_size);
BOOL GetDiskFreeSpaceExW(LPCWSTR path, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free);
HANDLE FindFirstVolumeW(LPWSTR volume_name, DWORD buffer_length);
BOOL FindNextVolumeW(HANDLE find, LPWSTR volume_name, DWORD buffer_length);
BOOL FindVolumeClose(HANDLE find);
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name, DWORD buffer_length);
// Drive roots first, then the volume's other mount points, each with a trailing
// backslash, as a list of NUL-ended strings closed by an empty one.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volume_name, LPWSTR names, DWORD buffer_length, LPDWORD return_length);

namespace host::fs {
// The DOS wildcard match FindFirstFileW uses ('*', '?', and "name.*" matching "name").
bool wildcard_match(std::u16string_view pattern, std::u16string_view name, bool case_sensitive = false);
}  // namespace host::fs
