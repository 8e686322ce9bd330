// The mapped-file helper library vyrhida ("vyrhida.dll", the file libvyrhida.so), a
// library of the maker's platform. Its exports answer the file names of modules,
// processes and mapped files with the arguments and results of their Win32
// counterparts (process_names.h). Each is exported under both spellings callers use
// ("QptGetModuleFileName" and "QPTGetModuleFileName", ...).
//
// Process handles and the loader's module names belong to the program that loads the
// library: a binder that has them passes them in once with the attach export before
// initialising; without it the library answers with its own (the current-process
// pseudo handle, and /proc's view of modules).
#pragma once

#include "host/hida/process_names.h"
#include "host/win/types.h"

using QptMappedFileHelperInitializeFn = DWORD (*)();
using QptMappedFileHelperTerminateFn = DWORD (*)();
using QptGetModuleFileNameFn = DWORD (*)(HMODULE module, LPWSTR filename, DWORD size);
using QptGetModuleFileNameExFn = DWORD (*)(HANDLE process, HMODULE module, LPWSTR filename, DWORD size);
using QptGetMappedFileNameFn = DWORD (*)(HANDLE process, LPVOID address, LPWSTR filename, DWORD size);
using QptGetProcessImageFileNameFn = DWORD (*)(HANDLE process, LPWSTR filename, DWORD size);
using QptQueryFullProcessImageNameFn = BOOL (*)(HANDLE process, DWORD flags, LPWSTR name, DWORD* size);

// "QptMappedFileHelperAttach": the program's services; 0, or ERROR_INVALID_PARAMETER for
// a null table or one with an empty entry.
using QptMappedFileHelperAttachFn = DWORD (*)(const host::process_names::Services* services);
