// Which machine this is. Windows keeps its identity in HKLM
// "Software\Microsoft\Cryptography" "MachineGuid"; Linux keeps it in /etc/machine-id
// (32 hex digits). The registry value holds the machine id in the GUID form Windows
// uses (lower case, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"): publish_machine_guid
// writes it (the service does so when it starts), and GetMachineGuid reads it, taking
// the machine id itself while the value has not been written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "host/win/types.h"

namespace halvo::shared {

inline constexpr const WCHAR* kCryptographyKey = u"Software\\Microsoft\\Cryptography";

// The machine's identifier, empty on failure (one log line).
std::u16string GetMachineGuid();

// The GUID form of a machine-id file's text (32 hex digits, an optional line feed);
// empty for anything else (an all-zero id too: it means "not yet set").
std::u16string machine_guid_from_machine_id(std::string_view text);
// From the file; the default reads /etc/machine-id, then /var/lib/dbus/machine-id.
std::u16string read_machine_guid(const std::filesystem::path& file = {});

// Writes "MachineGuid" (64-bit view) from the machine id when it is missing or differs:
// Linux's machine id is the truth (a cloned machine gets a new one). ERROR_SUCCESS, the
// registry's Win32 error, or ERROR_FILE_NOT_FOUND without a usable machine id.
LONG publish_machine_guid(const std::filesystem::path& file = {});

}  // namespace halvo::shared
