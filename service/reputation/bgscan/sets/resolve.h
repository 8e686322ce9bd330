// How the background scan turns what a set found into a file worth scanning: environment
// references, shortcuts, file associations and known folders. The caches here live for
// the process and are serialised by their own lock.
#pragma once

#include <string>
#include <string_view>

namespace rvn {

// %NAME% references, expanded for `user` (a SID; empty: the service's environment).
// Per-user names come from that user's profile; values are never cut. Unset names and
// references in a substituted value expand to nothing further.
void ExpandEnvironment(std::u16string& path, const std::u16string& user);

// Rewrites `path` to the executable it designates: a drive path ending in .exe or .dll
// (or an ELF image), a shortcut's target (.lnk, .desktop; followed once), else the
// program that opens its extension. False when it designates none.
bool ResolveScannable(std::u16string& path, bool follow_shortcuts, int depth, const std::u16string& user = {});

// ".ext" or a class name → the program of its "shell\open\command" (cached per name).
bool ResolveAssociation(std::u16string& class_name, int depth);

// "{GUID}..." → the known folder's path for `user` (cached per user and GUID); the
// ParentFolder chain is bounded, a cycle fails.
bool ResolveKnownFolderPath(const std::u16string& name, const std::u16string& user, std::u16string& path);
bool KnownFolderNameToPath(const std::u16string& folder_name, const std::u16string& user, std::u16string& path);
// The user's profile folder (Windows form), or empty.
std::u16string GetProfileFolder(const std::u16string& user);

// The program of a command line: the quoted text (to the closing quote or the end),
// else the text up to the first space.
std::u16string program_of_command_line(const std::u16string& command);

// The SID whose profile folder holds `folder` (the deepest one), or empty.
std::u16string UserOfFolder(std::u16string_view folder);


// Forgets the process-wide caches (tests that rewrite the registry).
void reset_resolution_caches();

}  // namespace rvn
