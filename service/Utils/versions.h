// The scan engine's content version and the build number of the product family, read
// from the registry when asked.
#pragma once

#include <string>

#include "host/win/types.h"

namespace halvo::shared {

// The content key's "dwContentMajorVersion" and "dwContentMinorVersion" (REG_DWORD
// each). True, both set, only when both were read.
bool GetContentVersion(DWORD& major, DWORD& minor);
// "major.minor" in decimal; empty when the version cannot be read.
std::u16string get_content_version_string();
// False only for content 0.5 (the reduced set) and when the version cannot be read.
bool IsFullContent();
// "build" of HKLM "SOFTWARE\Tarvex\Orbelt\InstallSettings\Substitute", at most 31
// characters; empty (the failure reported once) when it cannot be read.
std::u16string get_orq_build_number();

}  // namespace halvo::shared
