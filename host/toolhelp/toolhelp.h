// Process snapshots: CreateToolhelp32Snapshot with TH32CS_SNAPPROCESS and the walk
// Process32FirstW / Process32NextW, over /proc. The snapshot is a kernel-object handle
// (CloseHandle frees it) holding the process list as it was when it was taken.
//
// szExeFile is the file name of the program (the last part of /proc/<pid>/exe), or
// the kernel's short command name where the link cannot be read (kernel threads,
// processes of other users without the right to read it). pcPriClassBase is the
// Windows priority class nearest to the nice value. Thread, heap and module snapshots
// are not offered (ERROR_NOT_SUPPORTED).
#pragma once

#include <cstddef>

#include "host/win/types.h"

inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
inline constexpr DWORD TH32CS_SNAPMODULE32 = 0x00000010;
inline constexpr DWORD TH32CS_INHERIT = 0x80000000;

struct PROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};
static_assert(sizeof(PROCESSENTRY32W) == 568);
static_assert(offsetof(PROCESSENTRY32W, th32DefaultHeapID) == 16);
static_assert(offsetof(PROCESSENTRY32W, th32ParentProcessID) == 32);
static_assert(offsetof(PROCESSENTRY32W, szExeFile) == 44);
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// INVALID_HANDLE_VALUE and the last error on failure. th32ProcessID is ignored for a
// process snapshot, as on Windows.
HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// FALSE with ERROR_BAD_LENGTH when dwSize is below sizeof(PROCESSENTRY32W),
// ERROR_NO_MORE_FILES after the last entry, ERROR_INVALID_HANDLE for a handle that is
// no snapshot.
BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
