// Loading libraries by full path only, the base of objects that own one loaded
// library, the exit list of the core library's process-wide objects, and the time
// stamp of bus messages.
//
// A library is loaded either by a full path the caller names or from the System folder
// (here the install folder, which holds our stand-ins for the system's libraries); the
// process may restrict the loader's own search to that folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/loader/loader.h"
#include "host/win/types.h"

namespace Keelbase {

// True when the path has a root name ("C:", or "\\server" of a path that starts with two
// separators and a name), something after the root, a file name and an extension.
// "C:file.dll" passes; "file.dll", "C:\dir\file" and "C:\dir\" do not.
bool is_full_file_path(LPCWSTR path);

// LoadLibraryExW on a full path; null for a null path, and null without calling the
// loader (and without touching the last error) when is_full_file_path refuses it.
HMODULE load_library_full_path(LPCWSTR path, HANDLE reserved, DWORD flags);
HMODULE load_library_by_path(LPCWSTR path);
// "<System folder>\<name>", loaded without LOAD_WITH_ALTERED_SEARCH_PATH; null for a
// null name or when the folder cannot be had.
HMODULE load_library_from_system_folder(LPCWSTR file_name, HANDLE reserved, DWORD flags);
HMODULE load_library_by_name(LPCWSTR file_name);
// Restricts the loader's own search to the System folder; true when that took.
bool set_default_dll_directories();

// The file a library path names on disk: "X.dll" is "libX.so" in the same folder (the
// loader's rule, host::loader::library_file_name); other names stay as they are. Trust
// checks and existence tests of a library use this path, so they look at the file the
// loader will load.
std::u16string module_file_path(std::u16string_view path);

// Owns one loaded library. The library's optional "DllAddRef" export is called after
// it loads and "DllRelease" before it is freed.
class CDllWrapperBase {
public:
    CDllWrapperBase() = default;
    CDllWrapperBase(const CDllWrapperBase&) = delete;
    CDllWrapperBase& operator=(const CDllWrapperBase&) = delete;
    virtual ~CDllWrapperBase();

    // A Win32 code; 0 lets the load go on.
    virtual DWORD PreLoadCheck() { return 0; }

    // 0, the pre-load check's code, or the last error of a failed load. A library
    // already held stays and gives 0.
    DWORD LoadDll(LPCWSTR full_path);
    HMODULE module() const { return module_; }

protected:
    HMODULE module_ = nullptr;
};

// The tear-down list of the core library's process-wide objects: each pushes its
// callback right after it is made; one handler registered with atexit runs them,
// newest first.
class singleton_exit_list {
public:
    static void push(std::function<void()> callback);
    // Runs and forgets every callback pushed so far (the atexit handler; tests).
    static void run();
};

// Milliseconds since 1970-01-01 00:00 UTC, for time stamps in bus messages.
std::uint64_t tick_count_ms();

}  // namespace Keelbase
