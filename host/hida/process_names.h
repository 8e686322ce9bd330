// The file names of processes, their modules and their mapped files, as the Win32 process
// status functions give them, from /proc. Paths come in the system's form
// ("C:\opt\halvo\libX.so") through the drive map. There are no device paths here:
// GetMappedFileNameW, GetProcessImageFileNameW and PROCESS_NAME_NATIVE answer the same
// drive form as the others.
//
// A module of another process is the file mapped at offset 0 at the module's base
// address in /proc/<pid>/maps. Libraries that our loader mapped from a sealed memory
// file show there as that memory file; for the current process the loader's own record
// of the real path is used instead (Services below).
//
// Results and errors follow the Win32 functions: lengths without the terminator,
// ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED (another user's
// process), ERROR_INVALID_PARAMETER (a process that has ended, an address with no file).
#pragma once

#include <string>
#include <vector>

#include "host/win/types.h"

inline constexpr DWORD PROCESS_NAME_WIN32 = 0;
inline constexpr DWORD PROCESS_NAME_NATIVE = 1;

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR filename, DWORD size);
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR filename, DWORD size);
// The file name of GetModuleFileNameExW's path, without its folders.
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR base_name, DWORD size);
DWORD K32GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR base_name, DWORD size);
DWORD GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR filename, DWORD size);
DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR filename, DWORD size);
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size);

namespace host::process_names {

// What the functions above need of the program they run in: process handles
// (host/sync's table) and the names of modules its loader mapped. A library that carries
// its own copy of these functions (vyrhida) is given the program's through its attach
// export; by default they are this image's own.
struct Services {
    DWORD (*process_id)(HANDLE process);
    DWORD (*module_file_name)(HMODULE module, LPWSTR filename, DWORD size);
    HMODULE (*module_from_address)(const void* address);
};
// This image's services.
Services default_services();
void set_services(const Services& services);

// GetModuleFileNameExW's name of each of `modules` (empty where it has none), all from one
// read of the process's maps: a module listing's names, without a read of the whole maps
// per module.
std::vector<std::u16string> module_file_names(HANDLE process, const std::vector<HMODULE>& modules);

}  // namespace host::process_names
