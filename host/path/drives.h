// The drive map and the translation between Windows and Linux paths.
//
// A drive letter names a Linux folder: by default "C:" is "/"; more letters may name
// other folders (a mounted Windows disk as "D:", say). A Linux path takes the letter of
// the longest matching root (ties go to the earlier letter). The map lives in the
// registry, under HKEY_LOCAL_MACHINE\SYSTEM\Halvo\DriveMap, one REG_SZ value per letter:
// name "D:", data the Linux folder ("/mnt/win"). Values there add to the default map or
// replace its letters; an invalid value is skipped with a warning. The map is read once
// per process, on first use, from the installed source.
//
// Names are translated one by one as host/path/names.h describes. Windows paths are
// made full (GetFullPathNameW rules) before they become Linux paths, so "C:\a\..\b" is
// "/b"; "\\?\" paths are taken literally and may not hold "." or ".." components. UNC
// and volume paths need the mount table: host/fs translates those (host::fs::to_linux).
//
// Errors are Win32 codes in a std::error_code (host::win::win32_category()).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "host/path/path.h"

namespace host::path {

// Where the map is kept (under HKEY_LOCAL_MACHINE).
inline constexpr std::u16string_view kDriveMapKey = u"SYSTEM\\Halvo\\DriveMap";

// Longest Linux path we build, in bytes with the NUL (PATH_MAX).
inline constexpr std::size_t kMaxLinuxPath = 4096;

class DriveMap {
public:
    DriveMap() = default;  // no letters
    static DriveMap defaults();  // "C:" is "/"

    // Names a letter's folder: an absolute Linux path without "." or ".." components
    // (repeated and trailing slashes are dropped). False when the letter or root is invalid.
    bool set(char16_t letter, std::string_view root);
    void erase(char16_t letter);
    // The folder of a letter (either case); nullopt when the letter is not mapped.
    std::optional<std::string_view> root_of(char16_t letter) const;

    struct Match {
        char16_t letter;          // upper case
        std::size_t root_length;  // bytes of the Linux path the root covers (0 for "/")
    };
    // The letter whose root is the longest prefix of an absolute Linux path, on a
    // component boundary.
    std::optional<Match> match(std::string_view linux_path) const;

    // GetLogicalDrives' mask: bit 0 is A.
    std::uint32_t mask() const;
    std::vector<std::pair<char16_t, std::string>> entries() const;

    friend bool operator==(const DriveMap&, const DriveMap&) = default;

private:
    std::array<std::string, 26> roots_;  // empty: not mapped
};

// The map from registry values (name "X:", data the Linux folder), over the defaults.
// Bad names or folders are skipped, each with a warning through host/log.
DriveMap drive_map_from_values(const std::vector<std::pair<std::u16string, std::u16string>>& values);

// ---- The process's map ------------------------------------------------------------
using DriveMapSource = std::function<std::optional<DriveMap>()>;
// The map this process uses: loaded on first use from the source (nullopt from the
// source means the defaults), then kept.
const DriveMap& drive_map();
// Replaces the source; the next use loads again. An empty source restores the default
// source (the registry where it is available, else the defaults).
void set_drive_map_source(DriveMapSource source);
// Sets the map itself (tests, tools); it stays until the next set or source change.
void set_drive_map(DriveMap map);

// ---- Translation ------------------------------------------------------------------
// Linux → Windows. The path must be absolute; empty and "." components are dropped,
// ".." is kept. ERROR_PATH_NOT_FOUND when no letter covers it, ERROR_FILENAME_EXCED_RANGE
// when the result would pass kMaxLongPath characters.
WinPath to_windows(const LinuxPath& p, const DriveMap& map, std::error_code& ec);
// Windows → Linux for drive paths ("C:\a", "\\?\C:\a", "\\.\C:\a" and the relative
// forms, resolved against `current_folder`). ERROR_INVALID_NAME for a name no Linux name
// maps to, ERROR_PATH_NOT_FOUND for an unmapped letter or a path without a drive,
// ERROR_BAD_NETPATH for UNC paths, ERROR_FILENAME_EXCED_RANGE past kMaxLinuxPath.
LinuxPath to_linux(const WinPath& p, const DriveMap& map, std::optional<std::u16string_view> current_folder,
                   std::error_code& ec);

// The same with the process's map and current folder; a relative Linux path is taken
// from the current folder.
WinPath to_windows(const LinuxPath& p, std::error_code& ec);
LinuxPath to_linux(const WinPath& p, std::error_code& ec);

// The process's current folder as a Windows path ("C:\" when it cannot be read or has
// no letter).
WinPath current_folder();

// ---- Paths of another mount namespace -------------------------------------------
// The kernel names a file on a mount outside this process's mount namespace (a file that
// a process in a namespace of its own opened) as that namespace sees it: the same text
// may name another file here. Such a path keeps its names under a root that no
// translation accepts, "\\?\OtherMountNamespace\tmp\x\a.txt": records show it for
// what it is, and nothing opens, restores or deletes by it (to_linux answers
// ERROR_PATH_NOT_FOUND). ERROR_BAD_PATHNAME for a relative path, ERROR_FILENAME_EXCED_RANGE
// past kMaxLongPath characters.
inline constexpr std::u16string_view kOtherNamespaceRoot = u"\\\\?\\OtherMountNamespace";
WinPath other_namespace_path(std::string_view linux_path, std::error_code& ec);
bool is_other_namespace_path(std::u16string_view windows_path);

// Appends the Linux form of the components after a root ("a\b\c") to `linux_root`.
// `literal`: a "\\?\" path, whose components must not be empty, "." or "..". Used by
// host/fs for UNC and volume paths.
bool append_components(std::string& linux_root, std::u16string_view rest, bool literal, std::error_code& ec);

}  // namespace host::path
