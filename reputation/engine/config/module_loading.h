// Locating, verifying and loading the maker's libraries (vyravfa, vyrdwta, vyrhida) and
// asking them for interfaces, over platform/core's verified loader: the system core's
// install folder first, else the host program's folder; never the current folder; only
// with a valid signature of the maker. The provider's own libraries (rules content,
// communicator, enterprise client) load through Rvn::SharedLibrary, whose loader
// verifies them too.
#pragma once

#include <string>

#include "host/win/types.h"

namespace Rvn {

// The system core's install folder joined with the name; false when the folder's
// registry value cannot be read.
bool get_install_path(const char16_t* library, std::u16string& path);
// The trust check's answer for one file (0: signed and valid).
LONG verify_signature(const std::u16string& path);
// 0 and the interface, or the refusal (a trust result or a Win32 code).
DWORD GetNotComInterface(const char16_t* library, const char* interface_name, void** out);

}  // namespace Rvn
