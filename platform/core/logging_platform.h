// What the logging objects ask of the system, in one place: path translation, the
// logging data folder, module names and version, the registry (plain and scrambled
// keys), the "log.ini" files, and safe folders and files. Each piece the core library
// gets elsewhere later is a seam here, so tests can replace it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace ETWLogging::internal {

namespace fs = std::filesystem;

// The system's path text of a Linux path and back, through the drive map (by default
// "/var/log/halvo" is "C:\var\log\halvo"). Empty or nullopt when there is none.
std::u16string system_path_from_linux(const fs::path& path);
std::optional<fs::path> linux_path_from_system(std::u16string_view path);

// The common application data folder as the logging objects use it (system form, no
// trailing backslash); not made here (the text logger makes its own folder when it
// first writes):
//  - root: HALVO_ROOT's log folder (/var/log/halvo), so text logs land in
//    /var/log/halvo/Tarvex/QVLOGS/<group>/<module>/;
//  - any other user: their own state folder, $XDG_STATE_HOME/halvo/log (an absolute
//    XDG_STATE_HOME), else <home>/.local/state/halvo/log.
// Returns a Win32 code.
DWORD logging_data_folder(std::u16string& out);
fs::path logging_data_folder_linux();

// The full path (system form) of a module's file; the executable's for a null module.
std::optional<std::u16string> module_file_name(HMODULE module);
// The module whose image holds an address.
HMODULE module_from_address(const void* address);

// What the ETW object takes from the service program's module version record: its
// folder with a trailing backslash and its file version text ("%u.%u.%u.%u" when the
// "FileVersion" string reads as four numbers separated by commas).
struct ModuleVersionInfo {
    std::u16string path, folder, version;
};
const ModuleVersionInfo& module_version_info();

// The registry as logging reads it: plain keys through Keelbase::CRegKey, scrambled
// values through Keelbase::CObfuscatedRegKey. A seam, so tests can replace it.
class LoggingRegistry {
public:
    virtual ~LoggingRegistry() = default;
    virtual bool plain_key_exists(HKEY root, std::u16string_view path) = 0;
    virtual std::optional<DWORD> plain_dword(HKEY root, std::u16string_view path, std::u16string_view name) = 0;
    virtual bool scrambled_key_exists(HKEY root, std::u16string_view path) = 0;
    virtual std::optional<DWORD> scrambled_dword(HKEY root, std::u16string_view path, std::u16string_view name) = 0;
    virtual std::optional<std::u16string> scrambled_string(HKEY root, std::u16string_view path,
                                                           std::u16string_view name) = 0;
    virtual std::optional<GUID> scrambled_guid(HKEY root, std::u16string_view path, std::u16string_view name) = 0;
};
std::shared_ptr<LoggingRegistry> logging_registry();
// Replaces the registry seam (null restores the default); returns the previous one.
std::shared_ptr<LoggingRegistry> set_logging_registry(std::shared_ptr<LoggingRegistry> registry);

// HKEY_LOCAL_MACHINE with its Windows value, for the paths above.
HKEY hklm();

// A "log.ini" file as the text object uses it: load, read a DWORD, write a DWORD. The
// default goes through Keelbase::CObfuscatedIniReader (protected entries).
class LogIniFile {
public:
    virtual ~LogIniFile() = default;
    virtual bool Load(const std::u16string& path) = 0;
    virtual bool GetDword(std::u16string_view section, std::u16string_view key, DWORD& value) = 0;
    virtual bool SetDword(std::u16string_view section, std::u16string_view key, DWORD value) = 0;
};
using LogIniFactory = std::function<std::unique_ptr<LogIniFile>()>;
std::unique_ptr<LogIniFile> make_log_ini();
// Replaces the factory (empty restores the default); returns the previous one.
LogIniFactory set_log_ini_factory(LogIniFactory factory);

// Creates a folder with its missing parents: 0755 for root, 0700 for other users.
// Then checks the folder: a real folder (not a link), owned by the effective user (or
// root), that no one else may write. Win32 code (ERROR_ACCESS_DENIED for a folder that
// fails the check).
DWORD create_log_folder(const fs::path& dir);
bool log_folder_is_safe(const fs::path& dir);
// Mode of new log files: 0640 for root, 0600 for others (then narrowed further to the
// administrators' group with host::process::restrict_to_admins). Log lines can carry
// paths and names of other users' files.
unsigned log_file_mode();

// Depth of logging calls on this thread: the bridge from host::log sends lines that
// come from inside logging to standard error instead, so logging never re-enters itself.
class LoggingScope {
public:
    LoggingScope();
    ~LoggingScope();
    LoggingScope(const LoggingScope&) = delete;
    LoggingScope& operator=(const LoggingScope&) = delete;
    static bool active();
};

}  // namespace ETWLogging::internal
