/*
 * Replaces macros of the form $(Name) in a text with folders, parts of the program's path, the
 * platform name or an install folder. Both expand() methods fill a MacroContext from their own API
 * objects and pass a lookup to expand_text(), which rebuilds the text in one pass. The tables of
 * producers and the program's path are shared by the objects of a class, while the API objects
 * belong to the single expander. An empty value stands for "no value" throughout and leaves the
 * macro in the text as written.
 */
#include "platform/core/path_macros.h"

#include <mutex>
#include <optional>

#include "host/com/oleauto.h"
#include "host/loader/loader.h"
#include "host/text/regex.h"
#include "host/win/errors.h"
#include "platform/core/wrappers.h"

namespace {

using Keelbase::internal::PathParts;
using OSInfo = Keelbase::internal::OSInfoProxy<Keelbase::WinOSVersionAPI>;

// What a built-in producer may use: the expander's seams and its copy of the
// program's path.
struct MacroContext {
    std::function<HRESULT(REFKNOWNFOLDERID, PWSTR*)> known_folder;
    OSInfo* os = nullptr;
    Orvik::RegistryAPI* registry = nullptr;  // PathHelpers only
    const PathParts* program = nullptr;
};

using Producer = std::function<std::u16string(const MacroContext&)>;
using Table = std::unordered_map<std::u16string, Producer>;

// The parts of the program's path: 1 drive, 2 folder, 4 file name, 8 extension.
std::u16string program_path(const MacroContext& c, unsigned parts) {
    std::u16string out;
    if (parts & 1) out += c.program->drive;
    if (parts & 2) out += c.program->folder;
    if (parts & 4) out += c.program->name;
    if (parts & 8) out += c.program->extension;
    return out;
}

// The path is copied before its buffer is freed. The free runs after a failure too, where a null
// pointer does no harm. A failed lookup gives an empty text, so the macro stays visible.
std::u16string known_folder(const MacroContext& c, const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    HRESULT hr = c.known_folder(id, &path);
    std::u16string out = SUCCEEDED(hr) && path ? std::u16string(path) : std::u16string();
    CoTaskMemFree(path);
    return out;
}

std::u16string os_platform(const MacroContext& c) {
    switch (c.os->platform()) {
    case Keelbase::platform_win32: return u"win32";
    case Keelbase::platform_x64: return u"x64";
    case Keelbase::platform_unknown: return u"PlatformUnknown";
    }
    // Reached only for a value outside the enum. An undetected platform has its own text above and
    // does replace the macro.
    return {};
}

Table make_table(bool with_install_dir) {
    Table t;
    t.emplace(u"$(OS.Platform)", os_platform);
    const std::pair<const char16_t*, unsigned> app[] = {
        {u"$(App.Binary)", 12}, {u"$(App.Name)", 4}, {u"$(App.Folder)", 3}, {u"$(App.Path)", 15}};
    for (auto [name, parts] : app)
        t.emplace(name, [parts = parts](const MacroContext& c) { return program_path(c, parts); });
    const std::pair<const char16_t*, const KNOWNFOLDERID*> folders[] = {
        {u"$(FOLDERID_Profile)", &FOLDERID_Profile},
        {u"$(FOLDERID_Desktop)", &FOLDERID_Desktop},
        {u"$(FOLDERID_Documents)", &FOLDERID_Documents},
        {u"$(FOLDERID_LocalAppDataLow)", &FOLDERID_LocalAppDataLow},
        {u"$(FOLDERID_LocalAppData)", &FOLDERID_LocalAppData},
        {u"$(FOLDERID_RoamingAppData)", &FOLDERID_RoamingAppData},
        {u"$(FOLDERID_ProgramData)", &FOLDERID_ProgramData},
        {u"$(FOLDERID_ProgramFiles)", &FOLDERID_ProgramFiles},
        {u"$(FOLDERID_ProgramFilesX64)", &FOLDERID_ProgramFilesX64},
        {u"$(FOLDERID_ProgramFilesX86)", &FOLDERID_ProgramFilesX86},
        {u"$(FOLDERID_ProgramFilesCommon)", &FOLDERID_ProgramFilesCommon},
        {u"$(FOLDERID_ProgramFilesCommonX64)", &FOLDERID_ProgramFilesCommonX64},
        {u"$(FOLDERID_ProgramFilesCommonX86)", &FOLDERID_ProgramFilesCommonX86},
    };
    // The lambda copies the pointer, because the table outlives the local array; the pointer leads
    // to a global id, which stays valid.
    for (auto [name, id] : folders)
        t.emplace(name, [id = id](const MacroContext& c) { return known_folder(c, *id); });
    if (with_install_dir)
        t.emplace(u"$(Nodvex.InstallDir)", [](const MacroContext& c) {
            // Only the table made with with_install_dir has this entry, so the registry pointer,
            // left null by CommonReplacements, is not touched there. A WOW64 process reads the
            // value with the 32 suffix.
            std::u16string value;
            const char16_t* name = c.os->is_wow64_process() ? u"Install Dir32" : u"Install Dir";
            if (c.registry->getStringValue(u"SOFTWARE\\TARVEX\\NODVEX", name, value) != Orvik::MODULE_STATUS_SUCCESS)
                value.clear();
            return value;
        });
    return t;
}

// Each expander has its own pattern, table and copy of the program's path.
struct ClassStatics {
    // Matches $( and ), with at least one character between them and no $ or parenthesis among
    // those. In "$(a$(b))" only the inner "$(b)" matches, and "$()" is plain text.
    host::text::Regex pattern;
    Table table;
    std::once_flag program_once;
    PathParts program;

    explicit ClassStatics(bool with_install_dir)
        : pattern(*host::text::Regex::compile(u"\\$\\([^$()]+\\)")), table(make_table(with_install_dir)) {}

    const PathParts& program_parts() {
        // Tried once per table. If the path cannot be had or split, program stays empty for the
        // rest of the process and the $(App...) macros remain in the text.
        std::call_once(program_once, [this] {
            WCHAR buffer[MAX_PATH];
            DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
            // A path cut to fit the buffer would name another file: it gives no value.
            if (n == 0 || n >= MAX_PATH) return;
            Keelbase::internal::split_module_path(std::u16string_view(buffer, n), program);
        });
        return program;
    }
};

// Made on first use, then read-only (apart from the once-only program path).
ClassStatics& common_statics() {
    // Never deleted, so code that runs during process exit can still expand. The language makes
    // the first call set it up once even when threads race.
    static ClassStatics* s = new ClassStatics(false);  // used until the process ends
    return *s;
}
ClassStatics& loader_statics() {
    static ClassStatics* s = new ClassStatics(true);
    return *s;
}

struct Counters {
    std::uint64_t found = 0, replaced = 0;
};

// One pass from left to right; `lookup` gives a macro's value (empty: none).
void expand_text(std::u16string& text, const host::text::Regex& pattern,
                 const std::function<std::u16string(const std::u16string&)>& lookup, Counters* counters) {
    // The input moves to work and text becomes the output. Inserted values are not searched again,
    // so a macro inside a value stays as it is.
    std::u16string work = std::move(text);
    text.clear();
    if (counters) *counters = {};
    std::size_t pos = 0;
    host::text::RegexMatch m;
    while (pattern.search(work, &m, pos) == host::text::RegexStatus::matched) {
        std::u16string macro(m.str());
        if (counters) ++counters->found;
        std::u16string value = lookup(macro);
        // Unknown macros and empty values end up here: they count as found but not as replaced.
        if (value.empty()) value = macro;
        if (counters && value != macro) ++counters->replaced;
        // Positions count from the start of work, so this copies just the plain text between the
        // previous match and this one. A match has at least four characters, so pos always moves
        // on.
        text.append(work, pos, m.position() - pos);
        text += value;
        pos = m.end();
    }
    text.append(work, pos, std::u16string::npos);
}

}  // namespace

namespace Keelbase {

namespace internal {

// Splits C:\bin\tool.exe into C:, \bin\, tool and .exe. The parts are gathered in p and handed
// over at the end, so a failure leaves out empty rather than half filled.
bool split_module_path(std::u16string_view path, PathParts& out) {
    out = {};
    PathParts p;
    std::u16string_view rest = path;
    if (rest.size() >= 2 && rest[1] == u':') {
        p.drive = rest.substr(0, 2);
        rest.remove_prefix(2);
    }
    std::size_t sep = rest.find_last_of(u"\\/");
    if (sep != std::u16string_view::npos) {
        p.folder = rest.substr(0, sep + 1);
        rest.remove_prefix(sep + 1);
    }
    // Searched after the folder is cut off, so a dot in a folder name is not taken for an
    // extension. The last dot counts: a.b.c gives a.b and .c.
    std::size_t dot = rest.rfind(u'.');
    if (dot != std::u16string_view::npos) {
        p.extension = rest.substr(dot);
        rest = rest.substr(0, dot);
    }
    p.name = rest;
    // The added 1 is room for a closing zero: folder, name and extension may have at most 256
    // characters each.
    if (p.drive.size() + 1 > 4 || p.folder.size() + 1 > 257 || p.name.size() + 1 > 257 ||
        p.extension.size() + 1 > 257)
        return false;
    out = std::move(p);
    return true;
}

}  // namespace internal

struct CommonReplacements::_Impl {
    std::shared_ptr<ShlObjAPI> shell;
    std::shared_ptr<OSInfo> os;
    std::uint64_t found = 0;
    std::uint64_t replaced = 0;
};

CommonReplacements::CommonReplacements(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os)
    : impl_(std::make_shared<_Impl>()) {
    impl_->shell = shell ? std::move(shell) : std::make_shared<ShlObjAPI>();
    impl_->os = os ? std::move(os) : std::make_shared<OSInfo>();
}

CommonReplacements::~CommonReplacements() = default;

bool CommonReplacements::expand(std::u16string& text, const Macros& macros) {
    ClassStatics& s = common_statics();
    MacroContext c;
    // Borrows the raw pointer; impl_ keeps the object alive, and the context ends with this call.
    c.known_folder = [shell = impl_->shell.get()](REFKNOWNFOLDERID id, PWSTR* path) {
        return shell->get_known_folder_path(id, 0, nullptr, path);
    };
    c.os = impl_->os.get();
    c.program = &s.program_parts();
    Counters n;
    expand_text(
        text, s.pattern,
        [&](const std::u16string& macro) -> std::u16string {
            // The caller's macros come first and can replace a built-in one. The key is the whole
            // macro with $( and ), compared exactly. An entry with an empty function hides the
            // built-in and leaves the macro in place.
            if (auto it = macros.find(macro); it != macros.end()) return it->second ? it->second() : std::u16string();
            if (auto it = s.table.find(macro); it != s.table.end()) return it->second(c);
            return {};
        },
        &n);
    // Overwritten by each call, including the one without caller macros, which passes through
    // here.
    impl_->found = n.found;
    impl_->replaced = n.replaced;
    return true;
}

bool CommonReplacements::expand(std::u16string& text) { return expand(text, Macros{}); }

std::pair<std::uint64_t, std::uint64_t> CommonReplacements::last_statistics() {
    return {impl_->found, impl_->replaced};
}

}  // namespace Keelbase

namespace Orvik {

ShlObjAPI::~ShlObjAPI() = default;

HRESULT ShlObjAPI::getKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
    return SHGetKnownFolderPath(id, flags, token, path);
}

struct PathHelpers::_Impl {
    std::shared_ptr<ShlObjAPI> shell;
    std::shared_ptr<OSInfo> os;
    std::shared_ptr<RegistryAPI> registry;
};

PathHelpers::PathHelpers(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os,
                         std::shared_ptr<RegistryAPI> registry)
    : impl_(std::make_shared<_Impl>()) {
    impl_->shell = shell ? std::move(shell) : std::make_shared<ShlObjAPI>();
    impl_->os = os ? std::move(os) : std::make_shared<OSInfo>();
    impl_->registry = registry ? std::move(registry) : std::make_shared<RegistryAPI>();
}

PathHelpers::~PathHelpers() = default;

bool PathHelpers::expand(std::u16string& text) {
    ClassStatics& s = loader_statics();
    MacroContext c;
    c.known_folder = [shell = impl_->shell.get()](REFKNOWNFOLDERID id, PWSTR* path) {
        return shell->getKnownFolderPath(id, 0, nullptr, path);
    };
    c.os = impl_->os.get();
    c.registry = impl_->registry.get();
    c.program = &s.program_parts();
    expand_text(
        text, s.pattern,
        [&](const std::u16string& macro) -> std::u16string {
            // Only built-in macros are known here, and no counts are kept.
            if (auto it = s.table.find(macro); it != s.table.end()) return it->second(c);
            return {};
        },
        nullptr);
    return true;
}

}  // namespace Orvik
