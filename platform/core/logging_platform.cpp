/*
 * Gives the logging code its surroundings: registry and ini access, the log folder, module paths
 * and versions, and the per-thread marker for being inside logging. The registry and the ini
 * reader sit in mutex-guarded slots whose content can be replaced; callers get a shared pointer or
 * a new reader, so no lock is held while they work. Paths are handled in Linux form and converted
 * to Windows form for the logging objects. The folder is only named by logging_data_folder;
 * create_log_folder makes and checks it as a separate step.
 */
#include "platform/core/logging_platform.h"

#include "platform/core/module_version.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "host/loader/loader.h"
#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/resources/version.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/ini_reader.h"
#include "platform/core/registry_key.h"

namespace ETWLogging::internal {
namespace {

// A depth rather than a flag, because scopes nest: write_log calling write_log_preformatted brings
// it to 2, and the inner scope's end must not mark the thread as outside logging.
thread_local int t_logging_depth = 0;

// A relative or empty HOME is ignored, and the account entry of the effective user is used
// instead.
std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    struct passwd pw{}, *res = nullptr;
    char buf[4096];
    // A return of 0 with `res` null means the user has no entry, so both are tested. Any failure,
    // including a buffer that is too small, ends at "/".
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
    return "/";
}

// The registry through the core's key objects: plain keys as they are, scrambled
// ("QVRG") values through the scrambled key.
class DefaultRegistry final : public LoggingRegistry {
public:
    // Tells whether the key opens for reading, so a key that exists but denies access counts as
    // missing. The path is copied into a string because a string view need not end with a null.
    bool plain_key_exists(HKEY root, std::u16string_view path) override {
        Keelbase::CRegKey key;
        return key.Open(root, std::u16string(path).c_str(), KEY_READ) == ERROR_SUCCESS;
    }
    std::optional<DWORD> plain_dword(HKEY root, std::u16string_view path, std::u16string_view name) override {
        Keelbase::CRegKey key;
        return dword(key, root, path, name);
    }
    bool scrambled_key_exists(HKEY root, std::u16string_view path) override {
        Keelbase::CObfuscatedRegKey key;
        return key.Open(root, std::u16string(path).c_str(), KEY_READ) == ERROR_SUCCESS;
    }
    std::optional<DWORD> scrambled_dword(HKEY root, std::u16string_view path, std::u16string_view name) override {
        Keelbase::CObfuscatedRegKey key;
        return dword(key, root, path, name);
    }
    std::optional<std::u16string> scrambled_string(HKEY root, std::u16string_view path,
                                                   std::u16string_view name) override {
        Keelbase::CObfuscatedRegKey key;
        std::u16string v;
        if (key.Open(root, std::u16string(path).c_str(), KEY_READ) != ERROR_SUCCESS ||
            key.QueryStringValue(std::u16string(name).c_str(), v) != ERROR_SUCCESS)
            return std::nullopt;
        return v;
    }
    std::optional<GUID> scrambled_guid(HKEY root, std::u16string_view path, std::u16string_view name) override {
        Keelbase::CObfuscatedRegKey key;
        GUID g{};
        if (key.Open(root, std::u16string(path).c_str(), KEY_READ) != ERROR_SUCCESS ||
            key.QueryGUIDValue(std::u16string(name).c_str(), g) != ERROR_SUCCESS)
            return std::nullopt;
        return g;
    }

private:
    // Shared by plain and scrambled keys, which both arrive through the base reference. An empty
    // result means the key or value could not be read, which keeps it apart from a stored 0.
    static std::optional<DWORD> dword(Keelbase::CRegKey& key, HKEY root, std::u16string_view path,
                                      std::u16string_view name) {
        DWORD v = 0;
        if (key.Open(root, std::u16string(path).c_str(), KEY_READ) != ERROR_SUCCESS ||
            key.QueryDWORDValue(std::u16string(name).c_str(), v) != ERROR_SUCCESS)
            return std::nullopt;
        return v;
    }
};

struct RegistrySlot {
    std::mutex mu;
    // Shared ownership lets a caller go on using the registry it fetched after
    // set_logging_registry has replaced it.
    std::shared_ptr<LoggingRegistry> current = std::make_shared<DefaultRegistry>();
};
RegistrySlot& registry_slot() {
    static RegistrySlot* s = new RegistrySlot;  // used by logging until the process ends
    return *s;
}

// "log.ini" through the scrambled ini reader: values are protected entries.
class ScrambledLogIni final : public LogIniFile {
public:
    bool Load(const std::u16string& path) override { return reader_.Load(path); }
    bool GetDword(std::u16string_view section, std::u16string_view key, DWORD& value) override {
        std::int32_t v = 0;
        // On failure `value` is left alone, so a caller can load its default into it beforehand.
        if (!reader_.GetInt(section, key, v)) return false;
        value = static_cast<DWORD>(v);
        return true;
    }
    bool SetDword(std::u16string_view section, std::u16string_view key, DWORD value) override {
        // The reader stores signed numbers. The casts here and in GetDword undo each other:
        // 0xFFFFFFFF is written as -1 and read back as 0xFFFFFFFF.
        return reader_.SetInt(section, key, static_cast<std::int32_t>(value));
    }

private:
    Keelbase::CObfuscatedIniReader reader_;
};

struct IniSlot {
    std::mutex mu;
    // Empty means the default, ScrambledLogIni.
    LogIniFactory factory;
};
IniSlot& ini_slot() {
    static IniSlot* s = new IniSlot;
    return *s;
}

// Reads the FileVersion string for the first language and code page pair the image lists. A
// missing or malformed resource gives an empty text, not an error.
std::u16string version_text(const fs::path& image) {
    std::vector<std::byte> block;
    if (host::resources::read_version_resource(image, block) != 0) return {};
    // One pair takes 4 bytes, two WORDs, so anything shorter is refused before the copies below;
    // the block's end is checked as well.
    host::resources::VersionValue v;
    if (host::resources::query_version_value(block, u"\\VarFileInfo\\Translation", v) != 0 || v.length < 4 ||
        v.offset + 4 > block.size())
        return {};
    WORD lang, cp;
    // Copied bytewise, since the offset in the block need not be aligned for a WORD.
    std::memcpy(&lang, block.data() + v.offset, 2);
    std::memcpy(&cp, block.data() + v.offset + 2, 2);
    // Language 0x0409 with code page 0x04B0 gives "\StringFileInfo\040904b0\FileVersion".
    std::u16string key = host::text::format(u"\\StringFileInfo\\%04x%04x\\FileVersion", lang, cp);
    if (host::resources::query_version_value(block, key, v) != 0 || !v.text) return {};
    // For a text value the length counts 16-bit units, not bytes, hence the factor 2 in the bounds
    // check and the copy.
    std::size_t units = v.length;
    if (v.offset + 2 * units > block.size()) return {};
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), block.data() + v.offset, 2 * units);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    // Four numbers separated by commas are written with dots.
    unsigned n[4];
    char tail;
    std::string narrow = host::text::to_utf8(text);
    if (std::sscanf(narrow.c_str(), "%u ,%u ,%u ,%u%c", &n[0], &n[1], &n[2], &n[3], &tail) == 4)
        return host::text::format(u"%u.%u.%u.%u", n[0], n[1], n[2], n[3]);
    return text;
}

}  // namespace

// A path with no Windows form gives an empty string, so callers must test for that.
std::u16string system_path_from_linux(const fs::path& path) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(path), ec);
    return ec ? std::u16string() : w.str();
}

std::optional<fs::path> linux_path_from_system(std::u16string_view path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    host::LinuxPath l = host::path::to_linux(host::WinPath(path), ec);
    if (ec) return std::nullopt;
    return l.fs();
}

fs::path logging_data_folder_linux() {
    if (::geteuid() == 0) return host::paths::log_dir();
    // Used only when absolute: "/tmp/s" gives "/tmp/s/halvo/log". Otherwise the folder is placed
    // below the home directory.
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return fs::path(x) / "halvo" / "log";
    return fs::path(home_dir()) / ".local" / "state" / "halvo" / "log";
}

DWORD logging_data_folder(std::u16string& out) {
    // Only named here: the text logger makes its folder when it first writes, so a
    // program whose text log is off leaves nothing in its user's home.
    fs::path dir = logging_data_folder_linux();
    // Trailing backslashes are then cut, but the first three characters stay so that a drive root
    // such as "C:\" keeps its own.
    out = system_path_from_linux(dir);
    while (out.size() > 3 && out.back() == u'\\') out.pop_back();
    // The result is 0 even when the conversion failed; `out` is empty in that case.
    return 0;
}

// Two outcomes without a name: no value when the loader has no path for the module, an empty
// string when the path cannot be converted.
std::optional<std::u16string> module_file_name(HMODULE module) {
    auto p = host::loader::module_path(module);
    if (!p) return std::nullopt;
    return system_path_from_linux(*p);
}

HMODULE module_from_address(const void* address) { return host::loader::module_from_address(address); }

// Worked out once, on first use, for the module that contains this function. If its path is not
// found, the fields keep their initial values.
const ModuleVersionInfo& module_version_info() {
    static const ModuleVersionInfo info = [] {
        ModuleVersionInfo m;
        HMODULE self = host::loader::module_from_address(reinterpret_cast<const void*>(&module_version_info));
        auto p = host::loader::module_path(self);
        if (!p) return m;
        m.path = system_path_from_linux(*p);
        auto slash = m.path.rfind(u'\\');
        // The folder keeps its last backslash: for "C:\a\b.dll" the search gives 4 and the first 5
        // characters, "C:\a\", are taken.
        if (slash != std::u16string::npos && slash != 0) m.folder = m.path.substr(0, slash + 1);
        m.version = version_text(*p);
        return m;
    }();
    return info;
}

}  // namespace ETWLogging::internal

namespace halvo {
// Copies the logging code's values on first use, so both types describe the same module.
const module_version_info& module_version_info::instance() {
    static const module_version_info info = [] {
        module_version_info m;
        const auto& r = ETWLogging::internal::module_version_info();
        m.path_ = r.path;
        m.folder_ = r.folder;
        m.version_ = r.version;
        return m;
    }();
    return info;
}
}  // namespace halvo

namespace ETWLogging::internal {

std::shared_ptr<LoggingRegistry> logging_registry() {
    auto& s = registry_slot();
    std::lock_guard lock(s.mu);
    return s.current;
}

// Null brings back the default registry. The previous one is returned, so a caller can restore it
// with a second call.
std::shared_ptr<LoggingRegistry> set_logging_registry(std::shared_ptr<LoggingRegistry> registry) {
    auto& s = registry_slot();
    std::lock_guard lock(s.mu);
    if (!registry) registry = std::make_shared<DefaultRegistry>();
    std::swap(s.current, registry);
    return registry;
}

// The handle value is sign-extended, as the Win32 headers do it: on a 64-bit build it is
// 0xFFFFFFFF80000002. Widening the unsigned number directly would give a different handle.
HKEY hklm() { return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002u)))); }

std::unique_ptr<LogIniFile> make_log_ini() {
    LogIniFactory f;
    {
        auto& s = ini_slot();
        std::lock_guard lock(s.mu);
        // The factory is copied under the lock and called after it is released, so a factory may
        // itself call set_log_ini_factory without deadlocking.
        f = s.factory;
    }
    return f ? f() : std::make_unique<ScrambledLogIni>();
}

LogIniFactory set_log_ini_factory(LogIniFactory factory) {
    auto& s = ini_slot();
    std::lock_guard lock(s.mu);
    std::swap(s.factory, factory);
    return factory;
}

unsigned log_file_mode() { return ::geteuid() == 0 ? 0640 : 0600; }

// lstat does not follow a link, so a symbolic link in the folder's place fails the directory test.
// The owner must be the effective user or root, and neither group nor others may write: 0755
// passes, 0775 does not.
bool log_folder_is_safe(const fs::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

DWORD create_log_folder(const fs::path& dir) {
    if (dir.empty() || !dir.is_absolute()) return ERROR_INVALID_PARAMETER;
    const mode_t mode = ::geteuid() == 0 ? 0755 : 0700;
    fs::path acc;
    // Makes the levels one by one from the top: "/var/log/halvo" tries "/var", "/var/log" and then
    // the full path, skipping the root.
    for (const auto& part : dir) {
        acc /= part;
        if (acc == acc.root_path()) continue;
        // An existing entry is accepted here whatever its type; the closing check on the full path
        // rejects a final entry that is not a directory.
        if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) return host::win::win32_from_errno(errno);
    }
    // A folder that was already there with another owner or wider write permission gives
    // ERROR_ACCESS_DENIED, and its mode is not changed.
    return log_folder_is_safe(dir) ? 0 : ERROR_ACCESS_DENIED;
}

LoggingScope::LoggingScope() { ++t_logging_depth; }
LoggingScope::~LoggingScope() { --t_logging_depth; }
bool LoggingScope::active() { return t_logging_depth > 0; }

}  // namespace ETWLogging::internal
