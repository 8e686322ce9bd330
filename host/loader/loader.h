// Loading libraries. A library the system names "X.dll" is the file libX.so in the same
// folder. Every library goes through one load function: the file is opened without
// following a final symbolic link, its bytes are read once and checked against its
// detached signature (host/trust), the libraries it needs from its own folder are loaded
// the same way first, and then exactly the verified bytes are handed to the dynamic
// linker from a sealed memory file ("/proc/self/fd/N", kept open while the library is
// mapped). Module handles are the libraries' base addresses and map back to the real
// paths of the files they came from.
//
// A refused library leaves ERROR_INVALID_IMAGE_HASH (577) as the last error and a log
// line naming the file, the reason and the trust code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/win/types.h"

// Windows' FARPROC returns INT_PTR; here it is void (*)(), the one function-pointer type
// that casts to any other without -Wcast-function-type warnings at every caller.
using FARPROC = void (*)();

inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x1;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x2;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
inline constexpr DWORD LOAD_IGNORE_CODE_AUTHZ_LEVEL = 0x10;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x20;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x40;
inline constexpr DWORD LOAD_LIBRARY_REQUIRE_SIGNED_TARGET = 0x80;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x100;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x400;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x1000;
inline constexpr DWORD LOAD_LIBRARY_SAFE_CURRENT_DIRS = 0x2000;

inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

// The Win32 functions. Paths are the system's path text (host/trust/system_path.h).
// A bare name is looked for in the program's folder, then in the install folder, which
// holds our stand-ins for the system's libraries (LOAD_LIBRARY_SEARCH_* and
// SetDefaultDllDirectories choose among the two). hFile must be null.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
BOOL SetDefaultDllDirectories(DWORD DirectoryFlags);

namespace host::loader {

// The file a library name stands for: "X.dll" (any case of ".dll") is "libX.so"; a name
// without an extension gets ".dll" first, and a trailing dot means "no extension".
// Other names are kept as they are.
std::string library_file_name(std::string_view name);

struct LoadResult {
    HMODULE module = nullptr;
    DWORD error = 0;      // the Win32 code LoadLibraryExW leaves, when module is null
    HRESULT trust = 0;    // the trust result (host/trust) when the signature was refused
};

// The one load function, on a Linux path in the system's naming ("/opt/halvo/X.dll") or
// a bare name. Flags as LoadLibraryExW's.
LoadResult load_library(const std::filesystem::path& path, DWORD flags = 0);

// The real path of a module's file; for a null handle, the program's. Empty when the
// handle is not a loaded module (or is a data-file handle).
std::optional<std::filesystem::path> module_path(HMODULE module);
// The module whose image holds an address (null when none).
HMODULE module_from_address(const void* address);
// The file's bytes as they were loaded (and checked), for readers of an image's
// segments, for modules loaded here: a data file whole, a library from its start to the
// end of its loaded segments (not its section headers or debug information). Empty for
// others.
std::span<const std::uint8_t> module_image(HMODULE module);

struct ModuleInfo {
    HMODULE module = nullptr;      // base address
    std::size_t size = 0;          // extent of its loadable segments
    std::filesystem::path path;    // real path (the program's for the main program)
    bool verified = false;         // loaded and checked here
};
// Every image mapped in the process, the program first.
std::vector<ModuleInfo> loaded_modules();

}  // namespace host::loader
