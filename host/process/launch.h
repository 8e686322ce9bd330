// Starting a program as a user: CreateProcessAsUserW.
//
// The child takes the token's uid, gid and groups (root may give any; others only their
// own), starts a new process session (setsid), and runs the program the application
// name (or else the command line's first word) names, as a system path translated
// through the drive map. Its arguments are the command line split by Windows' rules
// (CommandLineToArgvW). The environment is the caller's unless a block is given
// (CREATE_UNICODE_ENVIRONMENT for UTF-16); the current folder the caller's unless one
// is given. Desktops, start-up window settings and handle inheritance have nothing to
// act on: standard input, output and error are /dev/null, and no other descriptor is
// passed. The kernel's login session of the child stays the caller's (only a new
// login can make one); the session travels in the token.
//
// The process handle is host/sync's (signalled when the program ends, exit code
// readable); the thread handle names the same process (its main thread).
#pragma once

#include <string>
#include <vector>

#include "host/win/types.h"

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(offsetof(STARTUPINFOW, hStdInput) == 80);
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 24);
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED / ERROR_BAD_EXE_FORMAT
// from the exec, ERROR_PRIVILEGE_NOT_HELD when the token is another user's and we are not
// root, ERROR_INVALID_HANDLE for a handle that is not a token.
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application_name, LPWSTR command_line,
                          LPSECURITY_ATTRIBUTES process_attributes, LPSECURITY_ATTRIBUTES thread_attributes,
                          BOOL inherit_handles, DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                          LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information);

// Starting a program as the caller: CreateProcessAsUserW with the process's own token.
// Windows programs and libraries are named as they are here: a program "X.exe" is the
// file X; the last part of the path is matched without regard to case when no file has
// exactly that name (a Windows path names the file whatever its case).
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION process_information);

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr WORD SW_HIDE = 0;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;

namespace host::process {
// The file a Windows program or library name stands for: "X.exe" is X, "X.dll" libX.so
// (the ending matched without case); any other name is kept.
std::u16string image_file_name(std::u16string_view windows_name);
// The file a Windows program path names: its last part through image_file_name, matched
// without case when no file has exactly that name (the path is kept as it was given
// otherwise).
std::u16string program_file(std::u16string windows_path);

// A command line split as CommandLineToArgvW splits it: the first word ends at the next
// quote when it begins with one, else at white space, and takes no escapes; later words
// follow the backslash and quote rules (2n backslashes and a quote: n backslashes and a
// quote that opens or closes; 2n+1: n and a literal quote; "" inside quotes: a quote).
std::vector<std::u16string> split_command_line(std::u16string_view line);
}  // namespace host::process
