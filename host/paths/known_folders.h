// The Windows known folders the system uses, in Linux terms. Machine folders come from
// the two roots (HALVO_INSTALL, HALVO_ROOT); a user's folders from passwd and the XDG
// base and user directories. host/path/README.md has the table; host/paths/shell.h gives
// them to the system as Windows paths.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace host::paths {

enum class KnownFolder {
    ProgramData,            // data_dir()
    ProgramFiles,           // install_dir() (also X64 and X86)
    ProgramFilesCommon,     // install_dir()/common (also X64 and X86)
    System,                 // install_dir() (also SystemX86)
    Windows,                // install_dir()
    Public,                 // none
    PublicDesktop,          // none
    PublicDocuments,        // none
    CommonStartup,          // /etc/xdg/autostart
    UserProfiles,           // the folder holding the users' homes: /home
    Profile,                // the user's home (passwd)
    Desktop,                // XDG_DESKTOP_DIR, else ~/Desktop
    Documents,              // XDG_DOCUMENTS_DIR, else ~/Documents
    RoamingAppData,         // $XDG_CONFIG_HOME, else ~/.config
    LocalAppData,           // $XDG_DATA_HOME, else ~/.local/share
    LocalAppDataLow,        // $XDG_STATE_HOME, else ~/.local/state
    Startup,                // <RoamingAppData>/autostart
};

// Whether a folder belongs to a user (depends on the uid) or to the machine.
bool is_per_user(KnownFolder f);

// The folder's Linux path for a user; nullopt when Linux has no such folder or the user
// has no home. The process's own XDG variables count only for the user the process runs
// as; other users get their ~/.config/user-dirs.dirs and the XDG defaults.
std::optional<std::filesystem::path> known_folder(KnownFolder f, uid_t uid);

// The user's home from passwd; nullopt for an unknown uid. The "Default User" (what
// Windows gives for the token -1) is "Default" in the users' folder (/home/Default), a
// name only: it need not exist and is never made (new homes come from /etc/skel). Its
// parent is the profiles root the privacy filters look for.
std::optional<std::filesystem::path> home_dir(uid_t uid);
std::filesystem::path default_user_profile();

// The user the calling thread acts as: its file-system uid (which per-thread
// impersonation switches), else the effective uid.
uid_t current_user();

// One XDG user directory ("DESKTOP", "DOCUMENTS", …) from a user-dirs.dirs text; nullopt
// when it is not set there. "$HOME/" is taken from `home`; relative values are refused.
std::optional<std::filesystem::path> parse_user_dir(std::string_view user_dirs_text, std::string_view name,
                                                    const std::filesystem::path& home);

}  // namespace host::paths
