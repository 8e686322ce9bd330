// The Win32 resource calls, over resource data of PE files and of our ELF programs
// and libraries (see image.h for how those carry it).
//
// Modules (HMODULE/HINSTANCE) are found in this order:
//  - null: the main program, read from memory;
//  - a handle made by open_resource_module (low bit set, like Windows' data-file
//    handles): that file's resources;
//  - the address at which a loaded module's ELF header is mapped (the loader's module
//    handles, module_from_address): that module, read from memory;
//  - otherwise the resolver the loader installs says where the module's image is (its
//    file, or the file's bytes the loader keeps in memory, as for its data-file handles).
// Failures set the thread's last error (ERROR_RESOURCE_*_NOT_FOUND,
// ERROR_INVALID_HANDLE for an unknown module, the codes of image.h for bad images).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "host/resources/version.h"
#include "host/win/types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
struct HICON__;
using HICON = HICON__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using HGDIOBJ = void*;
using PUINT = UINT*;

inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0; }
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }

inline const LPCWSTR RT_CURSOR = MAKEINTRESOURCEW(1);
inline const LPCWSTR RT_BITMAP = MAKEINTRESOURCEW(2);
inline const LPCWSTR RT_ICON = MAKEINTRESOURCEW(3);
inline const LPCWSTR RT_MENU = MAKEINTRESOURCEW(4);
inline const LPCWSTR RT_DIALOG = MAKEINTRESOURCEW(5);
inline const LPCWSTR RT_STRING = MAKEINTRESOURCEW(6);
inline const LPCWSTR RT_RCDATA = MAKEINTRESOURCEW(10);
inline const LPCWSTR RT_MESSAGETABLE = MAKEINTRESOURCEW(11);
inline const LPCWSTR RT_GROUP_CURSOR = MAKEINTRESOURCEW(12);
inline const LPCWSTR RT_GROUP_ICON = MAKEINTRESOURCEW(14);
inline const LPCWSTR RT_VERSION = MAKEINTRESOURCEW(16);
inline const LPCWSTR RT_HTML = MAKEINTRESOURCEW(23);
inline const LPCWSTR RT_MANIFEST = MAKEINTRESOURCEW(24);

inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT IMAGE_CURSOR = 2;
inline constexpr UINT LR_DEFAULTCOLOR = 0x0000;
inline constexpr UINT LR_LOADFROMFILE = 0x0010;
inline constexpr UINT LR_DEFAULTSIZE = 0x0040;
inline constexpr UINT LR_SHARED = 0x8000;

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// A language of 0 makes the default choice (image.h); any other must be present.
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
// The resource's bytes, valid while its module stays open (for ever for the main program).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
BOOL FreeResource(HGLOBAL data);  // nothing to free: FALSE, as on Windows

// String `id` of block id / 16 + 1, entry id % 16. With buffer_max 0, `buffer` receives a
// read-only pointer to the (unterminated) text and the result is its length; otherwise
// at most buffer_max - 1 characters are copied and terminated. 0 when there is no
// such string.
INT LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, INT buffer_max);

// Version information of a file, PE or ELF. The path is the system's path, turned into
// a Linux path by the path translator below.
DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
// Copies the version block (truncated to `length` bytes, its own length lowered to
// match) and, when there is room, the signature "FE2X" behind it.
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD length, LPVOID data);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT length);
// Binary values as VerQueryValueW gives them. A text value comes as UTF-8, written into
// the scratch space behind a block that GetFileVersionInfoW filled (it needs the
// "FE2X" signature and at most the room its UTF-16 form takes); otherwise FALSE.
BOOL VerQueryValueA(LPCVOID block, LPCSTR sub_block, LPVOID* value, PUINT length);

// Images are the resource's bytes (RT_BITMAP, or RT_GROUP_ICON / RT_GROUP_CURSOR);
// nothing draws them here. A null instance names the system's predefined images,
// which do not exist here (ERROR_RESOURCE_NAME_NOT_FOUND). Handles are shared and
// live as long as their module; destroying one is allowed and does nothing.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);
BOOL DeleteObject(HGDIOBJ object);

namespace host::resources {

// Where the image of a loader's module handle is: the file's bytes in memory (used when
// not empty; they must stay mapped while the handle is open) or else the file.
struct ModuleLocation {
    std::filesystem::path file;
    std::span<const std::byte> bytes;
    bool operator==(const ModuleLocation& o) const {
        return file == o.file && bytes.data() == o.bytes.data() && bytes.size() == o.bytes.size();
    }
};
// The loader installs it; the previous resolver is returned. It is asked on every
// lookup; what it names is parsed once and kept while it names the same location.
using ModuleResolver = std::function<std::optional<ModuleLocation>(HMODULE)>;
ModuleResolver set_module_resolver(ModuleResolver resolver);
// Drops what is kept for a module handle at once (the loader may call it when it frees one).
void forget_module(HMODULE module);

// Turns the system's paths into Linux paths for GetFileVersionInfo*. Until host/path
// installs its translator: a path starting with "/" is taken as it stands, "C:\..."
// (also "\\?\C:\...") is "/..." with backslashes as slashes; anything else fails.
using PathTranslator = std::function<std::optional<std::filesystem::path>(std::u16string_view)>;
PathTranslator set_path_translator(PathTranslator translator);
std::optional<std::filesystem::path> translate_path(std::u16string_view system_path);

// A resource-only module of a file, PE or ELF, opened here without the loader (the
// loader's LOAD_LIBRARY_AS_DATAFILE handles reach us through the resolver). Null, with
// the last error set, when the file is not an image. Its handle has the low bit set.
HMODULE open_resource_module(const std::filesystem::path& file);
// FALSE (ERROR_INVALID_HANDLE) for a handle open_resource_module did not make.
BOOL close_resource_module(HMODULE module);
bool is_resource_module(HMODULE module);

// The loaded module that holds an address: the address its ELF header is mapped at,
// null when no module holds it.
HMODULE module_from_address(const void* address);

// The bytes of an image LoadImageW, LoadIconW or LoadBitmapW returned.
std::optional<std::span<const std::byte>> image_bytes(HANDLE image);

}  // namespace host::resources
