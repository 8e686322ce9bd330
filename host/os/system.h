// The machine as the system asks about it: its name, whether a process runs under
// WOW64, the system's environment variables, and how version resources find files.
//
// Environment variables. The Windows names of the system's folders and of the machine
// are made here, as Windows paths through the drive map and the known folders
// (host/paths/shell.h); the Linux environment never supplies them, since its values
// are Linux paths:
//   SystemRoot, windir      the Windows folder (GetWindowsDirectoryW)
//   SystemDrive             its drive ("C:")
//   ProgramFiles, ProgramW6432, ProgramFiles(x86)                   FOLDERID_ProgramFiles
//   CommonProgramFiles, CommonProgramW6432, CommonProgramFiles(x86) FOLDERID_ProgramFilesCommon
//   ProgramData, ALLUSERSPROFILE                                    FOLDERID_ProgramData
//   TEMP, TMP               GetTempPathW without its trailing backslash
//   USERPROFILE, HOMEDRIVE, HOMEPATH, APPDATA, LOCALAPPDATA   the calling thread's user
//   COMPUTERNAME, USERNAME, OS ("Windows_NT"), PROCESSOR_ARCHITECTURE ("AMD64", "ARM64"),
//   NUMBER_OF_PROCESSORS
// Names compare without regard to case. Any other name comes from the process
// environment as it stands (the exact name first, then without regard to case).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/win/types.h"

using PBOOL = BOOL*;
using LPBOOL = BOOL*;

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// The first label of the host name, upper case, at most MAX_COMPUTERNAME_LENGTH
// characters (a NetBIOS name). `size`: the buffer's room in characters; on success the
// length without the NUL. A short buffer fails with ERROR_BUFFER_OVERFLOW and `size`
// set to the room needed.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// This build runs 64-bit programs natively: FALSE for the calling process; for another
// process handle, TRUE when its executable is a 32-bit ELF image (when that can be read).
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

// "%NAME%" replaced by the variable's value; an unknown name, an empty name ("%%") or a
// lone '%' stays as written, and the search goes on at the second '%'. The result is
// the size needed in characters with the NUL; the buffer is filled only when it is large
// enough (a short buffer is left alone). 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

namespace host::os {

// The value of one of the system's variables listed above; nullopt for other names or
// when the folder has no value (no home, say).
std::optional<std::u16string> system_variable(std::u16string_view name);
// A variable as ExpandEnvironmentStringsW sees it: a system variable, else the process
// environment.
std::optional<std::u16string> environment_variable(std::u16string_view name);
std::u16string expand_environment(std::u16string_view text);

// Version resources (GetFileVersionInfoW and friends) take the system's paths; this
// routes them through the drive map and host/fs's translation of UNC and volume paths.
// Once per process; a translator someone else installed first is kept.
void install_version_path_translator();

}  // namespace host::os
