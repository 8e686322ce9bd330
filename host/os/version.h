// The Windows version the system sees, and the real system underneath.
//
// The system runs as if on Windows 10, version 10.0.19045 (build 19045, workstation, no
// service pack), unless the setting below says otherwise. GetVersionExW (as for a
// program whose manifest names Windows 10), RtlGetVersion and VerifyVersionInfoW answer
// that version. The stand-in kernel32.dll in the System folder (install folder) carries
// the same version in its version resource.
//
// The setting: HKEY_LOCAL_MACHINE\SYSTEM\Halvo\OSVersion
//   "Version"      REG_SZ    "major.minor.build" or "major.minor" (decimal), e.g. "6.1.7601"
//   "ServicePack"  REG_DWORD service-pack major number (0..65535); szCSDVersion becomes
//                            "Service Pack N" when it is not 0
//   "ProductType"  REG_DWORD 1 workstation, 2 domain controller, 3 server
// A value that is missing, of another type or malformed keeps the default (malformed
// ones with a warning). The setting is read once per process, on first use.
//
// The real kernel and distribution (uname, /etc/os-release) are for log lines.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/win/types.h"

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);
static_assert(offsetof(OSVERSIONINFOW, dwPlatformId) == 16);
static_assert(offsetof(OSVERSIONINFOW, szCSDVersion) == 20);

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);
static_assert(offsetof(OSVERSIONINFOEXW, szCSDVersion) == 20);
static_assert(offsetof(OSVERSIONINFOEXW, wServicePackMajor) == 276);
static_assert(offsetof(OSVERSIONINFOEXW, wServicePackMinor) == 278);
static_assert(offsetof(OSVERSIONINFOEXW, wSuiteMask) == 280);
static_assert(offsetof(OSVERSIONINFOEXW, wProductType) == 282);
static_assert(offsetof(OSVERSIONINFOEXW, wReserved) == 283);

using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;
using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

inline constexpr WORD VER_SUITE_SMALLBUSINESS = 0x0001;
inline constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
inline constexpr WORD VER_SUITE_BACKOFFICE = 0x0004;
inline constexpr WORD VER_SUITE_TERMINAL = 0x0010;
inline constexpr WORD VER_SUITE_DATACENTER = 0x0080;
inline constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
inline constexpr WORD VER_SUITE_PERSONAL = 0x0200;

// VerifyVersionInfoW type bits.
inline constexpr DWORD VER_MINORVERSION = 0x0000001;
inline constexpr DWORD VER_MAJORVERSION = 0x0000002;
inline constexpr DWORD VER_BUILDNUMBER = 0x0000004;
inline constexpr DWORD VER_PLATFORMID = 0x0000008;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
inline constexpr DWORD VER_SUITENAME = 0x0000040;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

// Conditions (three bits per type bit in the condition mask).
inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;
inline constexpr BYTE VER_AND = 6;  // suite name only: every bit asked for
inline constexpr BYTE VER_OR = 7;   // suite name only: any bit asked for

// OSVERSIONINFOW or OSVERSIONINFOEXW, by its size field; another size fails with
// ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExW(LPOSVERSIONINFOW info);
// The same; STATUS_INVALID_PARAMETER for another size.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info);
// Records `condition` for the one (highest) type bit of `type_bit`; a zero type bit or
// condition leaves the mask as it was.
ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_bit, BYTE condition);
// Compares the version with `info` field by field as the type mask asks. Major, minor,
// service-pack major and minor compare as one number in that order: a field decides
// unless it is equal, in which case the next one asked for decides. FALSE with
// ERROR_OLD_WIN_VERSION when the version does not satisfy the conditions;
// ERROR_BAD_ARGUMENTS for a zero type mask, a zero condition mask, or a type bit
// without a condition.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD type_mask, ULONGLONG condition_mask);

namespace host::os {

// Where the setting lives (under HKEY_LOCAL_MACHINE).
inline constexpr std::u16string_view kVersionKey = u"SYSTEM\\Halvo\\OSVersion";

struct WindowsVersion {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    WORD service_pack_major = 0;
    WORD service_pack_minor = 0;
    WORD suite_mask = VER_SUITE_SINGLEUSERTS;
    BYTE product_type = VER_NT_WORKSTATION;
    std::u16string csd_version;  // "Service Pack N", or empty

    friend bool operator==(const WindowsVersion&, const WindowsVersion&) = default;
};

// What the setting's values make of the default version. Empty optionals keep the
// default; malformed values are skipped with a warning through host/log.
struct VersionValues {
    std::optional<std::u16string> version;
    std::optional<DWORD> service_pack;
    std::optional<DWORD> product_type;
};
WindowsVersion windows_version_from_values(const VersionValues& values);

// The version this process answers: loaded on first use from the source (nullopt from
// the source means the default), then kept.
using VersionSource = std::function<std::optional<WindowsVersion>()>;
const WindowsVersion& windows_version();
// Replaces the source; the next use loads again. An empty source restores the default
// one (the registry where its store exists, else the default version).
void set_windows_version_source(VersionSource source);
// Sets the version itself (tests, tools); it stays until the next set or source change.
void set_windows_version(WindowsVersion version);

// The real system, for log lines.
struct RealSystem {
    std::string kernel_name;     // uname: "Linux"
    std::string kernel_release;  // "6.1.0-18-amd64"
    std::string kernel_version;  // "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
    std::string machine;         // "x86_64"
    std::string distribution;    // PRETTY_NAME of /etc/os-release, empty when unknown
};
RealSystem real_system();
// "Linux 6.1.0-18-amd64 x86_64 (Debian GNU/Linux 12 (bookworm))".
std::string describe_real_system();
// PRETTY_NAME (else NAME) of an os-release text: shell-style quoting undone; nullopt
// when neither is there.
std::optional<std::string> os_release_pretty_name(std::string_view text);

}  // namespace host::os
