// Win32-shaped path functions that work on text (and the process's current folder).
// Buffers are counted in characters. A result that does not fit its buffer is never
// truncated: the function fails (Path* functions with their MAX_PATH buffers return
// FALSE/NULL and set ERROR_INSUFFICIENT_BUFFER or ERROR_FILENAME_EXCED_RANGE), or, for
// the Get* functions, returns the size needed (with the NUL) and leaves the buffer
// alone, as Windows does. The functions that look at the file system
// (PathFileExistsW, PathIsDirectoryW, PathIsNetworkPathW, GetLongPathNameW, volumes)
// are in host/fs/fileapi.h.
#pragma once

#include "host/win/types.h"

// shlwapi, on paths of at most MAX_PATH characters.
LPWSTR PathFindFileNameW(LPCWSTR path);
LPWSTR PathFindExtensionW(LPCWSTR path);
LPWSTR PathSkipRootW(LPCWSTR path);
BOOL PathIsRelativeW(LPCWSTR path);
BOOL PathIsUNCW(LPCWSTR path);
BOOL PathIsRootW(LPCWSTR path);
// dest holds MAX_PATH characters.
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file);
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
BOOL PathCanonicalizeW(LPWSTR dest, LPCWSTR src);
BOOL PathRemoveFileSpecW(LPWSTR path);
LPWSTR PathAddBackslashW(LPWSTR path);
LPWSTR PathRemoveBackslashW(LPWSTR path);
BOOL PathStripToRootW(LPWSTR path);

// kernel32.
DWORD GetFullPathNameW(LPCWSTR file, DWORD buffer_length, LPWSTR buffer, LPWSTR* file_part);
DWORD GetCurrentDirectoryW(DWORD buffer_length, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);
// $TMPDIR (else /tmp) seen through the drive map, with a trailing backslash.
DWORD GetTempPathW(DWORD buffer_length, LPWSTR buffer);
