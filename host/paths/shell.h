// Known folders as the system asks for them: SHGetKnownFolderPath, SHGetFolderPathW,
// GetSystemDirectoryW, GetWindowsDirectoryW. The folders come from
// host/paths/known_folders.h in Linux terms and are given as Windows paths through the
// drive map. (Library host_knownfolders, apart from host_paths so that the registry,
// which host/path reads, can use host_paths.)
//
// A user's folder is checked to exist unless KF_FLAG_DONT_VERIFY (or
// CSIDL_FLAG_DONT_VERIFY) is given or KF_FLAG_CREATE creates it; a missing one fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (SHGetFolderPathW: E_FAIL). Machine folders
// always exist on Windows and are not checked. A folder Linux does not have (Public*)
// fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "host/paths/known_folders.h"
#include "host/win/guid.h"
#include "host/win/types.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = host::win::make_guid("62AB5D82-FDC1-4DC3-A9DD-070D1D495D97");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles = host::win::make_guid("905E63B6-C1BF-494E-B29C-65B732D3D21A");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX64 = host::win::make_guid("6D809377-6AF0-444B-8957-A3773F02200E");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX86 = host::win::make_guid("7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommon =
    host::win::make_guid("F7F1ED05-9F6D-47A2-AAAE-29D317C6F066");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX64 =
    host::win::make_guid("6365D5A7-0F0D-45E5-87F6-0DA56B6A4F7D");
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86 =
    host::win::make_guid("DE974D24-D9C6-4D3E-BF91-F4455120B917");
inline constexpr KNOWNFOLDERID FOLDERID_System = host::win::make_guid("1AC14E77-02E7-4E5D-B744-2EB1AE5198B7");
inline constexpr KNOWNFOLDERID FOLDERID_SystemX86 = host::win::make_guid("D65231B0-B2F1-4857-A4CE-A8E7C6EA7D27");
inline constexpr KNOWNFOLDERID FOLDERID_Windows = host::win::make_guid("F38BF404-1D43-42F2-9305-67DE0B28FC23");
inline constexpr KNOWNFOLDERID FOLDERID_Public = host::win::make_guid("DFDF76A2-C82A-4D63-906A-5644AC457385");
inline constexpr KNOWNFOLDERID FOLDERID_PublicDesktop = host::win::make_guid("C4AA340D-F20F-4863-AFEF-F87EF2E6BA25");
inline constexpr KNOWNFOLDERID FOLDERID_PublicDocuments = host::win::make_guid("ED4824AF-DCE4-45A8-81E2-FC7965083634");
inline constexpr KNOWNFOLDERID FOLDERID_CommonStartup = host::win::make_guid("82A5EA35-D9CD-47C5-9629-E15D2F714E6E");
inline constexpr KNOWNFOLDERID FOLDERID_UserProfiles = host::win::make_guid("0762D272-C50A-4BB0-A382-697DCD729B80");
inline constexpr KNOWNFOLDERID FOLDERID_Profile = host::win::make_guid("5E6C858F-0E22-4760-9AFE-EA3317B67173");
inline constexpr KNOWNFOLDERID FOLDERID_Desktop = host::win::make_guid("B4BFCC3A-DB2C-424C-B029-7FE99A87C641");
inline constexpr KNOWNFOLDERID FOLDERID_Documents = host::win::make_guid("FDD39AD0-238F-46AF-ADB4-6C85480369C7");
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = host::win::make_guid("3EB685DB-65F9-4CF6-A03A-E3EF65729F3D");
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = host::win::make_guid("F1B32785-6FBA-4FCF-9D55-7B8E7F157091");
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppDataLow = host::win::make_guid("A520A1A4-1780-4FF6-BD18-167343C5AF16");
inline constexpr KNOWNFOLDERID FOLDERID_Startup = host::win::make_guid("B97D20BB-F46A-4C97-BA10-5E3608430854");

// SHGetKnownFolderPath flags.
inline constexpr DWORD KF_FLAG_DEFAULT = 0x00000000;
inline constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000;
inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;

// CSIDL numbers and flags.
inline constexpr int CSIDL_DESKTOP = 0x0000;
inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr int CSIDL_MYDOCUMENTS = CSIDL_PERSONAL;
inline constexpr int CSIDL_STARTUP = 0x0007;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_COMMON_STARTUP = 0x0018;
inline constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_SYSTEMX86 = 0x0029;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
inline constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002C;
inline constexpr int CSIDL_COMMON_DOCUMENTS = 0x002E;
inline constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// The path comes in memory of the C allocator, to be freed with CoTaskMemFree (whose
// memory is the C allocator's). The token: null for the calling thread's user, -1 for
// the Default User (its profile only: <UserProfiles>\Default, never checked nor made),
// any other token through the token resolver.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
// `path` holds MAX_PATH characters.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// Item lists, for file-system folders only: one item that holds the folder's Windows
// path, ended by an empty item; made with the C allocator, released with ILFree.
struct ITEMIDLIST;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using PIDLIST_RELATIVE = ITEMIDLIST*;
// The folder as SHGetFolderPathW finds it (the same tokens and flags; a missing folder
// fails with 0x80070002); `list` is null on failure.
HRESULT SHGetFolderLocation(HWND hwnd, int csidl, HANDLE token, DWORD reserved, PIDLIST_ABSOLUTE* list);
// Writes the list's path into `path` (MAX_PATH characters); FALSE (and an empty text)
// for a null or empty list or one whose path does not fit.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path);
void ILFree(PIDLIST_RELATIVE list);
// The System and Windows folders; the length without the NUL, or the size needed.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

namespace host::paths {
// The known folder an id names (the X64/X86 variants name the same folder).
std::optional<KnownFolder> known_folder_of(const KNOWNFOLDERID& id);
std::optional<KnownFolder> known_folder_of_csidl(int csidl);
// Tells the user a token stands for (host/process installs it); without one, only the
// null and -1 tokens are understood (others: E_INVALIDARG).
void set_token_user_resolver(std::function<std::optional<uid_t>(HANDLE token)> resolver);
}  // namespace host::paths
