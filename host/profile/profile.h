// The private-profile (ini file) functions with Windows' rules.
//
// Reading: sections and keys are found without regard to case (the first section and
// the first key of a name win); lines are trimmed of blanks; a line whose first
// character is ";" is a comment; a value enclosed in a matching pair of double or single
// quotation marks loses them. Files may be UTF-16 (with a byte-order mark, either byte
// order), UTF-8 with a byte-order mark, or "ANSI" (UTF-8 here, any bytes kept exactly).
// Buffer sizes are in characters; results that do not fit are cut and terminated
// (nSize - 1, or nSize - 2 for lists of strings, which end with two zero characters).
//
// Writing rewrites the whole file atomically (a new file renamed over the old), in the
// file's own encoding; a new file is ANSI (UTF-8, no byte-order mark), lines end with
// CR LF. Writers in this and other processes are serialised by a lock on the folder.
//
// File names are the system's paths; set_path_translator() says how they become Linux
// paths (host/profile/README.md).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/win/types.h"

// lpAppName null: the section names; lpKeyName null: the key names of the section.
// The default (null: empty) loses its trailing blanks. Last error: 0, ERROR_MORE_DATA
// when cut, ERROR_FILE_NOT_FOUND when the file, section or key is missing.
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName);
// The value as a number: an optional sign, then decimal digits or "0x" and hexadecimal
// digits, up to the first other character (text without digits is 0; a negative
// number comes back in two's complement). A missing key or an empty value gives nDefault.
UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName);
// "key=value" strings of the section (comments left out), ending with two zeros.
DWORD GetPrivateProfileSectionW(LPCWSTR lpAppName, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);
DWORD GetPrivateProfileSectionNamesW(LPWSTR lpszReturnBuffer, DWORD nSize, LPCWSTR lpFileName);

// lpKeyName null deletes the section (every section of that name), lpString null the key.
// Names and values may not hold line breaks, a key may not hold "=" or begin with ";" or
// "[", a section name may not hold "]" (ERROR_INVALID_PARAMETER): they would read back
// as other lines. The folder must exist.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);

// A byte structure as upper-case hexadecimal digits followed by a checksum byte (the sum
// of the bytes, modulo 256). lpStruct null deletes the key.
BOOL WritePrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey, LPCVOID lpStruct, UINT uSizeStruct,
                                LPCWSTR szFile);
// Reads it back: ERROR_BAD_LENGTH unless the value has exactly 2 x size + 2 digits,
// ERROR_INVALID_DATA for a bad digit or checksum; lpStruct is written only on success.
BOOL GetPrivateProfileStructW(LPCWSTR lpszSection, LPCWSTR lpszKey, LPVOID lpStruct, UINT uSizeStruct,
                              LPCWSTR szFile);

namespace host::profile {

// Files larger than this are refused (ERROR_FILE_TOO_LARGE).
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

// Turns a profile file name into a Linux path, or nullopt (ERROR_PATH_NOT_FOUND).
using PathTranslator = std::function<std::optional<std::string>(std::u16string_view)>;
// Replaces the translator; an empty one restores the default.
void set_path_translator(PathTranslator translator);
// The Linux path of a profile file name, through the current translator. The default
// translates the system's path as every file call does (host/fs, the drive map).
std::optional<std::string> to_linux_path(std::u16string_view file_name);

}  // namespace host::profile
