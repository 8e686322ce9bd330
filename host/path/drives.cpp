/*
 * Translates paths between Linux and Windows form through a table of 26 drive roots. A Linux path
 * is cleaned, matched to the longest covering root, and the rest goes through name_to_windows one
 * component at a time. A Windows path is reduced to a drive letter and a rest, which
 * append_components adds to the letter's folder through name_to_linux. The overloads without a map
 * argument use the process's map, which state() holds. The translations report failure through ec,
 * while current_folder falls back to "C:\".
 */
#include "host/path/drives.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cerrno>
#include <mutex>

#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/registry/registry.h"
#include "host/path/names.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/read_once.h"

namespace host::path {
namespace {

std::error_code win32(DWORD code) { return host::win::make_win32_error(code); }

// Both cases give the same index ('c' and 'C' are 2). Callers must test for -1 before they index
// roots_.
int letter_index(char16_t letter) {
    char16_t u = host::text::ascii_upper(letter);
    return u >= u'A' && u <= u'Z' ? u - u'A' : -1;
}

// "/a//b/" → "/a/b"; nullopt for relative paths or "." / ".." components.
std::optional<std::string> clean_root(std::string_view root) {
    // Roots stored by set come through here, so a stored root starts with '/' and ends with one
    // only when it is "/" itself. DriveMap::match relies on this when it looks for a '/' right
    // after the root.
    if (root.empty() || root[0] != '/') return std::nullopt;
    std::string out;
    std::size_t i = 0;
    while (i < root.size()) {
        while (i < root.size() && root[i] == '/') ++i;
        std::size_t e = i;
        while (e < root.size() && root[e] != '/') ++e;
        if (e == i) break;
        std::string_view c = root.substr(i, e - i);
        // A NUL would cut the path short in any call that takes a C string.
        if (c == "." || c == ".." || c.find('\0') != std::string_view::npos) return std::nullopt;
        out += '/';
        out += c;
        i = e;
    }
    // Nothing but slashes, as in "//", is the root folder itself.
    if (out.empty()) out = "/";
    return out;
}

}  // namespace

DriveMap DriveMap::defaults() {
    DriveMap m;
    m.set(u'C', "/");
    return m;
}

bool DriveMap::set(char16_t letter, std::string_view root) {
    // Letter and root are both checked before the store, so a refused call leaves the letter's
    // earlier root in place.
    int i = letter_index(letter);
    auto clean = clean_root(root);
    if (i < 0 || !clean) return false;
    roots_[i] = std::move(*clean);
    return true;
}

void DriveMap::erase(char16_t letter) {
    int i = letter_index(letter);
    // The empty string marks an unmapped letter. clean_root never returns one, so it cannot clash
    // with a real root.
    if (i >= 0) roots_[i].clear();
}

std::optional<std::string_view> DriveMap::root_of(char16_t letter) const {
    int i = letter_index(letter);
    if (i < 0 || roots_[i].empty()) return std::nullopt;
    // The view points into this map and is valid only until the letter is set or erased or the map
    // is destroyed.
    return std::string_view(roots_[i]);
}

std::optional<DriveMap::Match> DriveMap::match(std::string_view p) const {
    std::optional<Match> best;
    for (int i = 0; i < 26; ++i) {
        const std::string& r = roots_[i];
        if (r.empty()) continue;
        std::size_t len;
        // "/" counts as length 0, so its slash stays in the rest and any longer root beats it.
        // With C: as "/" and D: as "/mnt/win", the path "/mnt/win/a" gives D with length 8 and the
        // rest "/a".
        if (r == "/") {
            if (p.empty() || p[0] != '/') continue;
            len = 0;
        } else {
            if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) continue;
            // The root must end where a component ends: "/mnt/win" does not cover "/mnt/window".
            if (p.size() > r.size() && p[r.size()] != '/') continue;
            len = r.size();
        }
        // The strict comparison keeps the earlier letter when two roots are the same.
        if (!best || len > best->root_length) best = Match{static_cast<char16_t>(u'A' + i), len};
    }
    return best;
}

std::uint32_t DriveMap::mask() const {
    // With only C: and D: mapped, bits 2 and 3 are set and the mask is 12.
    std::uint32_t m = 0;
    for (int i = 0; i < 26; ++i)
        if (!roots_[i].empty()) m |= 1u << i;
    return m;
}

std::vector<std::pair<char16_t, std::string>> DriveMap::entries() const {
    std::vector<std::pair<char16_t, std::string>> out;
    for (int i = 0; i < 26; ++i)
        if (!roots_[i].empty()) out.emplace_back(static_cast<char16_t>(u'A' + i), roots_[i]);
    return out;
}

DriveMap drive_map_from_values(const std::vector<std::pair<std::u16string, std::u16string>>& values) {
    DriveMap m = DriveMap::defaults();
    for (const auto& [name, data] : values) {
        // The name must be exactly a letter and a colon; "D" or "D:\" is ignored.
        bool ok = name.size() == 2 && name[1] == u':' && letter_index(name[0]) >= 0;
        std::string root;
        // The && chain stops at the first failure, so set never runs on a bad name or on data that
        // fails the strict conversion, and the letter keeps the root it had.
        ok = ok && host::text::to_utf8_strict(data, root) && m.set(name[0], root);
        if (!ok)
            host::log::warning("path", "drive map: ignoring value '" + host::text::to_utf8(name) + "' = '" +
                                           host::text::to_utf8(data) + "'");
    }
    return m;
}

// ---- The process's map ------------------------------------------------------------
namespace {

// The registry's map: HKLM\SYSTEM\Halvo\DriveMap, REG_SZ values "X:" = folder. A machine
// without a registry has no map there; it is not made just to be read.
std::optional<DriveMap> default_source() {
    std::error_code ec;
    // The overload with an error_code does not throw when the check fails; it answers false, which
    // counts as having no registry.
    if (!std::filesystem::exists(host::paths::data_dir() / "registry" / "data.mdb", ec)) return std::nullopt;
    // RegOpenKeyExW needs a NUL-terminated name, which a string_view does not promise.
    std::u16string key_name(kDriveMapKey);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<std::pair<std::u16string, std::u16string>> values;
    std::vector<BYTE> data(1024);
    for (DWORD i = 0;;) {
        WCHAR name[MAX_REG_VALUE_NAME + 1];
        // Both lengths are set again on each round because RegEnumValueW overwrites them with the
        // lengths it found.
        DWORD name_len = MAX_REG_VALUE_NAME + 1, type = 0, size = static_cast<DWORD>(data.size());
        LSTATUS s = RegEnumValueW(key, i, name, &name_len, nullptr, &type, data.data(), &size);
        // The buffer grows and the same index is read again, since i only advances after a
        // successful read. Above 1 MiB the loop ends instead, keeping the values read so far.
        if (s == ERROR_MORE_DATA && size > data.size() && size <= (1u << 20)) {
            data.resize(size);
            continue;
        }
        if (s != ERROR_SUCCESS) break;
        ++i;
        std::u16string value;
        // Joins the bytes into UTF-16 units, low byte first: 0x43 0x00 is 'C'. An odd last byte is
        // dropped.
        for (DWORD k = 0; k + 1 < size; k += 2) value += static_cast<char16_t>(data[k] | (data[k + 1] << 8));
        while (!value.empty() && value.back() == 0) value.pop_back();
        if (type != REG_SZ) value.clear();  // refused below with a warning
        values.emplace_back(std::u16string(name, name_len), std::move(value));
    }
    RegCloseKey(key);
    return drive_map_from_values(values);
}

host::win::ReadOnce<DriveMap>& state() {
    // As a function-local static it is made on the first call, whatever the order in which other
    // files' statics are initialized.
    static auto* s = new host::win::ReadOnce<DriveMap>();  // never destroyed: used until the process ends
    return *s;
}

}  // namespace

const DriveMap& drive_map() {
    return state().get([](const DriveMapSource& source) {
        // An empty std::function tests false, so the fallback to the registry is chosen here, at
        // load time, and not when the source is set.
        std::optional<DriveMap> loaded = source ? source() : default_source();
        return loaded ? std::move(*loaded) : DriveMap::defaults();
    });
}

void set_drive_map_source(DriveMapSource source) { state().set_source(std::move(source)); }

void set_drive_map(DriveMap map) { state().set(std::move(map)); }

// ---- Translation ------------------------------------------------------------------

namespace {
// Appends the Windows names of the components of a Linux path ("a/b", "/a//b/"), joined
// by backslashes; "." components are dropped.
void append_windows_names(std::string_view p, std::u16string& out) {
    // Separators go only between components, so the caller must already have written the leading
    // one. For "/" nothing is added and "C:\" stays as it is.
    bool first = true;
    for (std::size_t i = 0; i < p.size();) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t e = i;
        while (e < p.size() && p[e] != '/') ++e;
        if (e == i) break;
        std::string_view c = p.substr(i, e - i);
        i = e;
        if (c == ".") continue;
        if (!first) out += u'\\';
        first = false;
        name_to_windows(c, out);
    }
}
}  // namespace

WinPath to_windows(const LinuxPath& lp, const DriveMap& map, std::error_code& ec) {
    ec.clear();
    if (!lp.is_absolute()) {
        ec = win32(ERROR_BAD_PATHNAME);
        return {};
    }
    // Repeated slashes and "." components mean nothing on Linux; ".." is kept.
    std::string clean;
    // Cleaning has to come before the match, because match compares text: with D: as "/mnt/win",
    // "/mnt//win/./a" must become "/mnt/win/a" to be found and end up as "D:\a".
    clean.reserve(lp.view().size());
    for (std::size_t i = 0, n = lp.view().size(); i < n;) {
        std::string_view v = lp.view();
        while (i < n && v[i] == '/') ++i;
        std::size_t e = i;
        while (e < n && v[e] != '/') ++e;
        if (e == i) break;
        if (v.substr(i, e - i) != ".") {
            clean += '/';
            clean += v.substr(i, e - i);
        }
        i = e;
    }
    if (clean.empty()) clean = "/";
    std::string_view p = clean;
    auto m = map.match(p);
    if (!m) {
        ec = win32(ERROR_PATH_NOT_FOUND);
        return {};
    }
    std::u16string out;
    // One UTF-8 byte never yields more than one UTF-16 unit, so this holds the drive prefix and
    // the whole result.
    out.reserve(p.size() + 3);
    out += m->letter;
    out += u":\\";
    append_windows_names(p.substr(m->root_length), out);
    if (out.size() > kMaxLongPath) {
        ec = win32(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    return WinPath(std::move(out));
}

WinPath other_namespace_path(std::string_view linux_path, std::error_code& ec) {
    ec.clear();
    if (linux_path.empty() || linux_path[0] != '/') {
        ec = win32(ERROR_BAD_PATHNAME);
        return {};
    }
    // The drive map is not consulted. "/tmp/x" becomes "\\?\OtherMountNamespace\tmp\x", which has
    // no drive letter for to_linux to look up.
    std::u16string out(kOtherNamespaceRoot);
    out += u'\\';
    append_windows_names(linux_path, out);
    if (out.size() > kMaxLongPath) {
        ec = win32(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    return WinPath(std::move(out));
}

bool is_other_namespace_path(std::u16string_view p) {
    // The backslash is required, so neither the bare root nor a longer name that merely begins
    // with it counts. The size test must come first to make the index valid.
    return p.size() > kOtherNamespaceRoot.size() && p[kOtherNamespaceRoot.size()] == u'\\' &&
           host::text::equals_ascii_nocase(p.substr(0, kOtherNamespaceRoot.size()), kOtherNamespaceRoot);
}

bool append_components(std::string& out, std::u16string_view rest, bool literal, std::error_code& ec) {
    // Components are added to `out` as they are read, so after a failure it holds a partial path
    // that the caller must discard.
    std::size_t i = 0;
    while (i < rest.size()) {
        // In a literal path '/' does not separate; it stays in the component and name_to_linux
        // then refuses it.
        std::size_t e = i;
        while (e < rest.size() && !(rest[e] == u'\\' || (!literal && rest[e] == u'/'))) ++e;
        std::u16string_view c = rest.substr(i, e - i);
        bool at_end = e >= rest.size();
        i = e + 1;
        if (c.empty()) {
            // Only a trailing separator may leave an empty component in a literal path.
            if (literal && !(at_end || i >= rest.size())) {
                ec = win32(ERROR_INVALID_NAME);
                return false;
            }
            continue;
        }
        // The root "/" already ends in a slash while "/mnt/win" does not, so "a" gives "/a" or
        // "/mnt/win/a".
        if (out.empty() || out.back() != '/') out += '/';
        // This also refuses "." and "..", so a literal path cannot climb out of its root.
        if (!name_to_linux(c, out)) {
            ec = win32(ERROR_INVALID_NAME);
            return false;
        }
    }
    // The limit counts the NUL, so 4095 bytes is the longest path accepted.
    if (out.size() >= kMaxLinuxPath) {
        ec = win32(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

LinuxPath to_linux(const WinPath& wp, const DriveMap& map, std::optional<std::u16string_view> cur,
                   std::error_code& ec) {
    ec.clear();
    PathInfo info = analyze(wp.view());
    // Declared outside the branches because `rest` may point into it until append_components has
    // run.
    std::u16string full;
    std::u16string_view rest;
    char16_t drive = 0;
    bool literal = false;
    if (info.form == PathForm::RootLocalDevice) {
        // "\\?\C:\" is 7 characters long, so "\\?\C:" without its last backslash is refused.
        if (info.long_form != LongForm::Drive || info.root_length < 7) {
            ec = win32(info.long_form == LongForm::Unc ? ERROR_BAD_NETPATH : ERROR_PATH_NOT_FOUND);
            return {};
        }
        if (wp.size() > kMaxLongPath) {
            ec = win32(ERROR_FILENAME_EXCED_RANGE);
            return {};
        }
        drive = info.drive;
        rest = wp.view().substr(info.root_length);
        literal = true;
    } else {
        std::u16string_view src = wp.view();
        std::u16string device_drive;
        if (info.form == PathForm::LocalDevice) {
            // "\\.\C:\a" names the file "C:\a"; "\\.\C:" alone is the volume, not a file.
            if (!info.drive || wp.size() < 7) {
                ec = win32(ERROR_PATH_NOT_FOUND);
                return {};
            }
            device_drive = std::u16string(src.substr(4));
            src = device_drive;
        }
        full = full_path(src, cur, ec);
        if (ec) return {};
        // Analyzed again because only the full path shows which drive a relative one ends on.
        PathInfo fi = analyze(full);
        if (fi.form == PathForm::Unc) {
            ec = win32(ERROR_BAD_NETPATH);
            return {};
        }
        if (fi.form != PathForm::DriveAbsolute) {
            ec = win32(ERROR_PATH_NOT_FOUND);
            return {};
        }
        drive = fi.drive;
        rest = std::u16string_view(full).substr(fi.root_length);
    }
    auto root = map.root_of(drive);
    if (!root) {
        ec = win32(ERROR_PATH_NOT_FOUND);
        return {};
    }
    std::string out(*root);
    if (!append_components(out, rest, literal, ec)) return {};
    return LinuxPath(std::move(out));
}

WinPath current_folder() {
    std::string buf(256, '\0');
    while (true) {
        if (::getcwd(buf.data(), buf.size())) break;
        // ERANGE means the buffer is too small, and it is doubled until it has passed 1 MiB. Any
        // other error ends the loop at once.
        if (errno != ERANGE || buf.size() > (1u << 20)) return WinPath(u"C:\\");
        buf.resize(buf.size() * 2);
    }
    // Cuts the unused NULs after the text, which would otherwise become part of the path.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    std::error_code ec;
    WinPath w = to_windows(LinuxPath(std::move(buf)), drive_map(), ec);
    return ec ? WinPath(u"C:\\") : w;
}

WinPath to_windows(const LinuxPath& p, std::error_code& ec) {
    if (p.is_absolute()) return to_windows(p, drive_map(), ec);
    std::string buf(256, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() > (1u << 20)) {
            // Unlike current_folder this reports the failure, since a relative path has no meaning
            // without the folder it starts from.
            ec = host::win::make_win32_error(host::win::win32_from_errno(errno));
            return {};
        }
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return to_windows(LinuxPath(buf) / p.view(), drive_map(), ec);
}

LinuxPath to_linux(const WinPath& p, std::error_code& ec) {
    if (is_absolute(p.view())) return to_linux(p, drive_map(), std::nullopt, ec);
    // Kept in a local because the view passed below points into it.
    WinPath cur = current_folder();
    return to_linux(p, drive_map(), cur.view(), ec);
}

}  // namespace host::path
