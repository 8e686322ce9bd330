// The process status functions that list processes and their modules, from /proc.
// A module of a process is a file mapped at offset 0; its handle is the mapping's start
// address, which is what GetModuleFileNameExW (host/hida) takes. Each file is listed
// once, the executable first.
#pragma once

#include "host/win/types.h"

inline constexpr DWORD LIST_MODULES_DEFAULT = 0x0;
inline constexpr DWORD LIST_MODULES_32BIT = 0x01;
inline constexpr DWORD LIST_MODULES_64BIT = 0x02;
inline constexpr DWORD LIST_MODULES_ALL = 0x03;

// The ids of running processes (numeric entries of /proc) into `ids` (`size` bytes);
// `returned` gets the bytes written. A full buffer means: ask again with a larger one.
BOOL K32EnumProcesses(DWORD* ids, DWORD size, DWORD* returned);
BOOL EnumProcesses(DWORD* ids, DWORD size, DWORD* returned);
// The modules of a process opened with PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// `needed` gets the bytes the whole list takes (it may exceed `size`). A live process with
// no file mapped (a kernel thread, one in the middle of exec) gives ERROR_PARTIAL_COPY.
BOOL K32EnumProcessModulesEx(HANDLE process, HMODULE* modules, DWORD size, DWORD* needed, DWORD filter);
BOOL EnumProcessModulesEx(HANDLE process, HMODULE* modules, DWORD size, DWORD* needed, DWORD filter);
