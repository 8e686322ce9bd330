// Path macros: "$(Name)" in settings, log file names and module search folders becomes
// a concrete path. A macro is "$(" + one or more characters other than '$', '(' and ')'
// + ")"; names compare exactly (case matters). Expansion is one pass from left to
// right: an inserted value is never searched again, and a macro without a value stays
// exactly as written.
//
// Built-in macros of both expanders: "$(OS.Platform)" ("win32", "x64",
// "PlatformUnknown"); "$(App.Binary)", "$(App.Name)", "$(App.Folder)" (with its
// trailing backslash), "$(App.Path)" of the running program; "$(FOLDERID_<name>)" for
// the known folders Profile, Desktop, Documents, LocalAppDataLow, LocalAppData,
// RoamingAppData, ProgramData, ProgramFiles, ProgramFilesX64, ProgramFilesX86,
// ProgramFilesCommon, ProgramFilesCommonX64 and ProgramFilesCommonX86 (no trailing
// backslash). Orvik::PathHelpers adds "$(Nodvex.InstallDir)".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/core/file_version.h"
#include "platform/core/os_info.h"

namespace Orvik {
class RegistryAPI;
}

namespace Keelbase {

class CommonReplacements {
public:
    // Caller macros, keyed by the whole macro text ("$(log_id)"); looked up before the
    // built-in ones, so they can also override them. An empty result means no value.
    using Macros = std::unordered_map<std::u16string, std::function<std::u16string()>>;
    using OSInfo = internal::OSInfoProxy<WinOSVersionAPI>;

    // Empty seams are replaced by the defaults (the shell, a proxy of its own).
    explicit CommonReplacements(std::shared_ptr<ShlObjAPI> shell = {}, std::shared_ptr<OSInfo> os = {});
    virtual ~CommonReplacements();

    // Expand in place; always true.
    virtual bool expand(std::u16string& text, const Macros& macros);
    virtual bool expand(std::u16string& text);
    // Macros found and replaced by the last expansion on this object.
    virtual std::pair<std::uint64_t, std::uint64_t> last_statistics();

    struct _Impl;

private:
    std::shared_ptr<_Impl> impl_;
};

}  // namespace Keelbase

namespace Orvik {

// The module loader's shell seam: forwards to SHGetKnownFolderPath.
class ShlObjAPI {
public:
    virtual ~ShlObjAPI();
    virtual HRESULT getKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
};

class PathHelpers {
public:
    using OSInfo = Keelbase::internal::OSInfoProxy<Keelbase::WinOSVersionAPI>;

    // Empty seams are replaced by the defaults.
    explicit PathHelpers(std::shared_ptr<ShlObjAPI> shell = {}, std::shared_ptr<OSInfo> os = {},
                         std::shared_ptr<RegistryAPI> registry = {});
    virtual ~PathHelpers();

    // Expand in place; always true. "$(Nodvex.InstallDir)" is the string "Install Dir"
    // (under WOW64 "Install Dir32") of HKLM "SOFTWARE\TARVEX\NODVEX", read on each use.
    virtual bool expand(std::u16string& text);

    struct _Impl;

private:
    std::shared_ptr<_Impl> impl_;
};

}  // namespace Orvik

namespace Keelbase::internal {

// _wsplitpath_s of a path into drive (room 4), folder (257), file name (257) and
// extension (257), each counted with its NUL; false, with every part empty, when one
// does not fit.
struct PathParts {
    std::u16string drive, folder, name, extension;
};
bool split_module_path(std::u16string_view path, PathParts& out);

}  // namespace Keelbase::internal
