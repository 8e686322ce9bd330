/*
 * Turns the strings a scan finds into the path of a program file. ResolveScannable expands
 * variables, then accepts the path, follows a shortcut or asks ResolveAssociation for the program
 * that opens the extension; it calls itself on the result, so a depth count ends loops. Known
 * folders take their own route through FolderDescriptions in the registry, with a separate bound.
 * Associations, known folders and profiles share one cache behind one mutex that is not recursive,
 * so code holding it must not call a function here that locks it again.
 */
#include "service/reputation/bgscan/sets/resolve.h"

#include <map>
#include <mutex>
#include <utility>

#include "host/os/system.h"
#include "host/path/drives.h"
#include "host/paths/desktop_entry.h"
#include "host/paths/known_folders.h"
#include "host/process/identity.h"
#include "host/registry/registry.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "reputation/utils/lnk_file.h"
#include "reputation/utils/qv_registry.h"
#include "service/Utils/file_classification.h"
#include "service/Utils/profile_folders.h"

namespace rvn {

namespace {

// Lengths of a known-folder GUID in braces, and the bounds of the recursions.
constexpr std::size_t kGuidLength = 38;
// Tested with >=, so depths 0 to 5 run and a sixth nested step fails.
constexpr int kMaxScannableDepth = 6;
// Tested with >, so depths 0 to 5 run: a class may be redirected five times before the lookup
// gives up.
constexpr int kMaxAssociationDepth = 5;
// Tested with >=, so at most 16 descriptions are read for one lookup, the first at hop 0.
constexpr int kMaxParentFolders = 16;

// Entries stay until reset_resolution_caches runs, so a later registry change to a cached name is
// not seen before that.
struct Caches {
    std::mutex lock;
    std::map<std::u16string, std::u16string> associations;  // class name → program
    // (user SID, folder GUID) → path: a folder like AppData differs per user.
    std::map<std::pair<std::u16string, std::u16string>, std::u16string> known_folders;
    // Set after the first attempt to load, even if that failed; the map then stays empty until a
    // reset.
    bool profiles_loaded = false;
    halvo::profile_map profiles;
};
// The static is built on first use, and the language makes that step thread-safe.
Caches& caches() {
    static Caches c;
    return c;
}

// No path and a failed conversion both come back as an empty string, which callers take as
// "nothing found".
std::u16string windows_form(const std::optional<std::filesystem::path>& p) {
    if (!p) return {};
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(*p), ec);
    return ec ? std::u16string() : w.str();
}

// A per-user variable of `user`, or nothing when the name is not per-user.
std::optional<std::u16string> user_variable(std::u16string_view name, const std::u16string& user) {
    using host::paths::KnownFolder;
    // Without a uid, APPDATA and LOCALAPPDATA still return an empty string rather than nullopt, so
    // the service's own folders are not put in the user's place.
    auto uid = host::process::uid_from_sid(host::text::to_utf8(user));
    std::u16string profile = GetProfileFolder(user);
    if (host::text::equals_ascii_nocase(name, u"USERPROFILE")) return profile;
    // For the profile C:\home\bob this gives "C:" and HOMEPATH below gives "\home\bob"; the size
    // test keeps substr within range for an empty profile.
    if (host::text::equals_ascii_nocase(name, u"HOMEDRIVE")) return profile.size() >= 2 ? profile.substr(0, 2) : std::u16string();
    if (host::text::equals_ascii_nocase(name, u"HOMEPATH")) return profile.size() >= 2 ? profile.substr(2) : std::u16string();
    if (host::text::equals_ascii_nocase(name, u"USERNAME")) {
        auto slash = profile.rfind(u'\\');
        return slash == std::u16string::npos ? std::u16string() : profile.substr(slash + 1);
    }
    if (host::text::equals_ascii_nocase(name, u"APPDATA"))
        return uid ? windows_form(host::paths::known_folder(KnownFolder::RoamingAppData, *uid)) : std::u16string();
    if (host::text::equals_ascii_nocase(name, u"LOCALAPPDATA"))
        return uid ? windows_form(host::paths::known_folder(KnownFolder::LocalAppData, *uid)) : std::u16string();
    // nullopt, unlike an empty string, lets ExpandEnvironment go on to the service's environment.
    return std::nullopt;
}

// Returns the text without its dot: "a.tar.gz" gives "gz". ResolveScannable puts the dot back
// before it looks up the association.
std::u16string extension_of(const std::u16string& path) {
    auto dot = path.rfind(u'.');
    return dot == std::u16string::npos ? std::u16string() : path.substr(dot + 1);
}

}  // namespace

std::u16string program_of_command_line(const std::u16string& command) {
    if (!command.empty() && command[0] == u'"') {
        auto end = command.find(u'"', 1);
        // The length leaves out the opening quote: in "a b" c with its quotes, the closing one is
        // at index 4, so 3 characters from index 1 are kept.
        return command.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
    }
    // With no space, find returns npos and substr keeps the whole command.
    return command.substr(0, command.find(u' '));
}

namespace {

// The entry is read by its Linux path and its program is handed back in Windows form; a failed
// conversion either way gives an empty target, which ResolveScannable rejects.
std::u16string desktop_entry_target(const std::u16string& path) {
    std::error_code ec;
    host::LinuxPath linux_path = host::path::to_linux(host::WinPath(path), ec);
    if (ec) return {};
    auto program = host::paths::desktop_entry_program(linux_path.fs());
    return windows_form(program);
}

}  // namespace



// Works in place, left to right. With the profile C:\home\bob, %USERPROFILE%\bin\mine.exe has its
// signs at 0 and 12; those 13 characters become 11, and the search goes on from index 11.
void ExpandEnvironment(std::u16string& path, const std::u16string& user) {
    std::size_t from = 0;
    for (;;) {
        auto open = path.find(u'%', from);
        if (open == std::u16string::npos) return;
        auto close = path.find(u'%', open + 1);
        // A percent sign without a partner stays in the path as plain text.
        if (close == std::u16string::npos) return;
        std::u16string name = path.substr(open + 1, close - open - 1);
        std::optional<std::u16string> value;
        if (!user.empty()) value = user_variable(name, user);
        if (!value) value = host::os::environment_variable(name);
        std::u16string text = value.value_or(std::u16string());
        path.replace(open, close - open + 1, text);
        // A value with a percent sign in it ends the expansion, so references further right in the
        // path stay as they are too.
        if (text.find(u'%') != std::u16string::npos) return;
        // Resuming behind the inserted text moves the search forward on each pass, so the loop
        // ends.
        from = open + text.size();
    }
}

// Outside callers start at depth 0. On false, `path` may already hold expanded variables, so don't
// count on the original text afterwards.
bool ResolveScannable(std::u16string& path, bool follow_shortcuts, int depth, const std::u16string& user) {
    if (depth >= kMaxScannableDepth || path.empty()) return false;
    ExpandEnvironment(path, user);
    // Turns away relative and network paths; one or two characters slip past here but fail the
    // length test below.
    if (path.size() > 2 && path[1] != u':') return false;
    // C:\a.b, six characters, is the shortest form that reaches the extension checks. The size > 3
    // test keeps a bare drive root out.
    if (path.size() <= 5 || path.find(u'.') == std::u16string::npos) {
        // An ELF program needs no extension.
        return path.size() > 3 && path[1] == u':' && halvo::is_elf_image(path.c_str());
    }
    std::u16string ext = extension_of(path);
    // A shortcut met while following one only goes through its extension's association.
    if (follow_shortcuts && (host::text::equals_ascii_nocase(ext, u"LNK") || host::text::equals_ascii_nocase(ext, u"DESKTOP"))) {
        std::u16string target;
        if (host::text::equals_ascii_nocase(ext, u"LNK")) {
            Rvn::CLnkFile link(path);
            if (link.Target()) target = link.Target();
        } else {
            target = desktop_entry_target(path);
        }
        // The user is passed on because a shortcut's target may hold variables of its own. `path`
        // is replaced after the target has resolved, not before.
        if (target.empty() || !ResolveScannable(target, false, depth + 1, user)) return false;
        path = target;
        return true;
    }
    // The name alone decides here and the file is not opened, so a missing .exe also returns true;
    // PeSet::Add sorts that case out later.
    if (host::text::equals_ascii_nocase(ext, u"DLL") || host::text::equals_ascii_nocase(ext, u"EXE")) return true;
    // Comes before the association lookup so that an ELF program with some other extension stands
    // for itself, not for the program that opens it.
    if (halvo::is_elf_image(path.c_str())) return true;
    std::u16string program = u"." + ext;
    // For C:\Docs\a.txt, ".txt" may give C:\Apps\edit.exe, which replaces the document's path. A
    // program whose own extension leads back here stops at the depth limit.
    if (!ResolveAssociation(program, 0) || !ResolveScannable(program, true, depth + 1, user)) return false;
    path = program;
    return true;
}

// `class_name` is both input and result, and is left unchanged when the lookup fails.
bool ResolveAssociation(std::u16string& class_name, int depth) {
    if (depth > kMaxAssociationDepth) return false;
    auto dot = class_name.rfind(u'.');
    std::u16string key = dot == std::u16string::npos ? class_name : class_name.substr(dot);
    {
        // The lock ends with this block, since the code below recurses and would deadlock on it.
        // Two threads may therefore read the same class at once, and the later one stores over the
        // first.
        std::lock_guard g(caches().lock);
        auto it = caches().associations.find(key);
        if (it != caches().associations.end()) {
            class_name = it->second;
            return true;
        }
    }
    HKEY class_key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Classes\\" + key).c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                      &class_key) != ERROR_SUCCESS)
        return false;
    HKEY command_key = nullptr;
    std::u16string result;
    bool ok = false;
    Rvn::CQvRegValue value;
    if (RegOpenKeyExW(class_key, u"shell\\open\\command", 0, KEY_READ | KEY_WOW64_64KEY, &command_key) !=
        ERROR_SUCCESS) {
        // The key's default value names another class: ".txt" may point to "txtfile", whose open
        // command is then used. This is tried when the command key can't be opened, not when its
        // command is empty.
        const char16_t* redirect = value.query_or_null(class_key, nullptr);
        std::u16string next = redirect ? redirect : u"";
        if (!next.empty() && ResolveAssociation(next, depth + 1)) {
            result = next;
            ok = true;
        }
    } else {
        const char16_t* command = value.query_or_null(command_key, nullptr);
        if (command && *command) {
            result = program_of_command_line(command);
            // A command of "%1" runs the file itself, so the command interpreter stands in. The
            // variable stays unexpanded in the cache, which has no user in its key;
            // ResolveScannable expands it afterwards.
            if (result == u"%1") result = u"%SystemRoot%\\System32\\cmd.exe";
            ok = true;
        }
        RegCloseKey(command_key);
    }
    RegCloseKey(class_key);
    // Failures are not cached, so the next request reads the registry again.
    if (!ok) return false;
    std::lock_guard g(caches().lock);
    caches().associations[class_name] = result;
    class_name = result;
    return true;
}

namespace {
// Uses just the first 38 characters of `name`; whatever follows the GUID is not added to `path`,
// so the caller has to append it.
bool resolve_known_folder(const std::u16string& name, const std::u16string& user, std::u16string& path, int hops) {
    if (name.size() < kGuidLength || name[0] != u'{') return false;
    std::u16string guid = name.substr(0, kGuidLength);
    {
        std::lock_guard g(caches().lock);
        auto it = caches().known_folders.find({user, guid});
        if (it != caches().known_folders.end()) {
            path = it->second;
            return true;
        }
    }
    // A description naming itself, or a longer cycle, ends here.
    if (hops >= kMaxParentFolders) return false;
    HKEY key = nullptr;
    std::u16string sub = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FolderDescriptions\\" + guid;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    Rvn::CQvRegValue value;
    std::u16string folder;
    bool ok = true;
    if (const char16_t* parent = value.query_or_null(key, u"ParentFolder")) {
        // The parent must resolve first, and it caches its own entry on the way. If it fails, this
        // folder fails too and nothing is stored for it.
        ok = resolve_known_folder(parent, user, folder, hops + 1);
    } else if (const char16_t* folder_name = value.query_or_null(key, u"Name")) {
        std::u16string n = folder_name;
        // A name that gives no path is itself taken as the folder.
        if (!KnownFolderNameToPath(n, user, folder)) folder = n;
    }
    if (ok) {
        // Added to a parent or a name alike: C:\home\bob with "Desktop" gives C:\home\bob\Desktop.
        if (const char16_t* relative = value.query_or_null(key, u"RelativePath")) folder += u"\\" + std::u16string(relative);
    }
    RegCloseKey(key);
    if (!ok) return false;
    std::lock_guard g(caches().lock);
    caches().known_folders[{user, guid}] = folder;
    path = folder;
    return true;
}
}  // namespace

bool ResolveKnownFolderPath(const std::u16string& name, const std::u16string& user, std::u16string& path) {
    return resolve_known_folder(name, user, path, 0);
}

// Names are compared exactly, case included. Except for AppData, true means that the name is
// known, not that its variable is set.
bool KnownFolderNameToPath(const std::u16string& folder_name, const std::u16string& user, std::u16string& path) {
    auto var = [&](std::u16string_view n) { return host::os::environment_variable(n).value_or(std::u16string()); };
    if (folder_name == u"System" || folder_name == u"SystemX86")
        path = var(u"SystemRoot") + u"\\System32";
    else if (folder_name == u"Windows")
        path = var(u"windir");
    else if (folder_name == u"ProgramFilesX86")
        path = var(u"ProgramFiles(x86)");
    else if (folder_name == u"ProgramFilesX64" || folder_name == u"ProgramFiles")
        path = var(u"ProgramFiles");
    else if (folder_name == u"Common AppData")
        path = var(u"ProgramData");
    else if (folder_name == u"AppData") {
        if (user.empty()) return false;
        path = GetProfileFolder(user);
        return !path.empty();
    } else
        return false;
    return true;
}

std::u16string GetProfileFolder(const std::u16string& user) {
    // Held while the list loads, so threads arriving together wait and share one load. The result
    // is a copy, which a later reset can't touch.
    std::lock_guard g(caches().lock);
    if (!caches().profiles_loaded) {
        auto r = halvo::get_all_users_profile_folders();
        if (r.ok()) caches().profiles = r.value;
        caches().profiles_loaded = true;
    }
    auto it = caches().profiles.find(user);
    return it == caches().profiles.end() ? std::u16string() : it->second;
}

std::u16string UserOfFolder(std::u16string_view folder) {
    GetProfileFolder({});  // loads the profile list once
    std::lock_guard g(caches().lock);
    std::u16string best_user;
    std::size_t best = 0;
    for (const auto& [sid, profile] : caches().profiles) {
        // Starting from best = 0 also skips empty profiles, which would match any folder. The
        // comparison is case-sensitive.
        if (profile.size() <= best || folder.size() < profile.size() || folder.compare(0, profile.size(), profile) != 0)
            continue;
        // The match must end at a separator: the profile C:\home\bob does not hold C:\home\bobby.
        if (folder.size() > profile.size() && folder[profile.size()] != u'\\') continue;
        best = profile.size();
        best_user = sid;
    }
    return best_user;
}

// Clearing the flag along with the map makes the next GetProfileFolder call load the profiles
// again.
void reset_resolution_caches() {
    std::lock_guard g(caches().lock);
    caches().associations.clear();
    caches().known_folders.clear();
    caches().profiles_loaded = false;
    caches().profiles.clear();
}

}  // namespace rvn
