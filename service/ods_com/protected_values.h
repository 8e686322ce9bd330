// Values under HKEY_LOCAL_MACHINE read plain or in the suite's protected form (REG_BINARY:
// the "QVRG" header of host/crypto's scrambled value block, then the scrambled payload).
// Text comes out as UTF-16. Results are Win32 codes: 13 for a block that fails its
// checks, 234 when the caller's buffer is too small (the size then holds the need), 87
// for missing arguments.
#pragma once

#include <string>
#include <string_view>

#include "host/registry/registry.h"

namespace halvo::detail {

inline constexpr DWORD kProtectedValue = 0x1;  // read the value in protected form
inline constexpr DWORD kRegistry32 = 0x8;      // the 32-bit view
inline constexpr DWORD kRegistry64 = 0x10;     // the 64-bit view

// The key of protected values: the setting "protected_value_key" (section "KOL"), whose
// default is the platform's value key (host/crypto/value_key.h, shared with every writer).
// A value under another key fails its check (13).
std::string protected_value_key();

LSTATUS read_protected_registry_value(const WCHAR* key_path, const WCHAR* value_name, DWORD* type, void* data,
                                      DWORD* size, DWORD flags);
// The inner type, and the payload when a buffer is given (size in bytes, in/out), with
// the key of protected values or the one given.
LSTATUS unprotect_registry_value(const BYTE* stored, DWORD stored_size, DWORD* inner_type, void* payload,
                                 DWORD* payload_size);
LSTATUS unprotect_registry_value(std::string_view key, const BYTE* stored, DWORD stored_size, DWORD* inner_type,
                                 void* payload, DWORD* payload_size);
// A zero-separated list of narrow texts (ending with an empty one, or at `length`) as
// UTF-16 texts each with its terminator, then a final zero. Size in/out in bytes; a null
// buffer asks for the size; a short one is zero-filled and answers 234.
LSTATUS multi_ansi_to_utf16(const char* multi, std::size_t length, WCHAR* buffer, DWORD* size);
// A REG_SZ under "SOFTWARE\Tarvex\Platform".
LSTATUS write_platform_string_value(const WCHAR* name, const WCHAR* text);

}  // namespace halvo::detail
