// File access of the library: the system's paths to Linux files, the identity a name-cache
// path names, and stealth file handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/fs/fd.h"
#include "host/fs/stat.h"
#include "host/path/path.h"
#include "host/win/types.h"

namespace host::namecache {

// Uses the program's translation from now on (null: the library's own again).
void attach_translation(DWORD (*to_linux)(LPCWSTR, char*, DWORD));

// The Linux file of a system path ("\??\" taken as "\\?\"): 0 or a Win32 code.
DWORD to_linux_path(std::u16string_view path, host::LinuxPath& out);

// The identity of the regular file a path names, the last component not followed (a link
// gives ERROR_CANT_RESOLVE_FILENAME, a folder ERROR_ACCESS_DENIED, other kinds
// ERROR_NOT_SUPPORTED).
DWORD identity_of_path(std::u16string_view path, host::fs::FileIdentity& out);

// The MD5 of the file a path names, read without touching its access time; false when it
// cannot be read or is no longer the file `expected` describes.
bool md5_of_path(std::u16string_view path, const host::fs::FileIdentity& expected, std::uint8_t (&md5)[16]);

// Stealth handles, one table per process.
namespace stealth {

DWORD open(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD options,
           std::uint64_t& handle);
DWORD close(std::uint64_t handle);
// Reads up to `length` bytes at the handle's position and moves it on.
DWORD read(std::uint64_t handle, void* buffer, DWORD length, std::uint64_t& done);
DWORD write(std::uint64_t handle, const void* buffer, DWORD length, std::uint64_t& done);
DWORD size(std::uint64_t handle, std::uint64_t& size);
DWORD position(std::uint64_t handle, std::uint64_t& position);
DWORD set_position(std::uint64_t handle, std::uint64_t position);
DWORD remove(std::u16string_view path);

}  // namespace stealth

}  // namespace host::namecache
