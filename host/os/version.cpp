/*
 * Answers the Windows version queries with a configured version rather than that of the Linux
 * system underneath. The version comes from an installed source or, without one, from registry
 * values, is checked field by field, and is held in one process-wide ReadOnce that the query
 * functions share. GetVersionExW and RtlGetVersion copy it into the caller's structure, while
 * VerifyVersionInfoW compares it with wanted values under a mask built by VerSetConditionMask. The
 * real system is read from uname and the os-release files and serves only as a description, as in
 * the log.
 */
#include "host/os/version.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "host/fs/open.h"
#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/registry/registry.h"
#include "host/text/number.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/read_once.h"

namespace host::os {
namespace {

constexpr std::string_view kLog = "os";

// A decimal number that fits 32 bits; nothing else (no sign, no spaces).
std::optional<DWORD> parse_decimal(std::u16string_view s) { return host::text::parse_decimal_u32(s); }

void warn_value(std::string_view name, const std::string& value) {
    host::log::warning(kLog, "OS version setting: ignoring " + std::string(name) + " = '" + value + "'");
}

// Service pack 0 gives an empty text, 3 gives "Service Pack 3".
std::u16string csd_text(WORD service_pack) {
    if (service_pack == 0) return {};
    return u"Service Pack " + host::text::to_utf16(std::to_string(service_pack));
}

// The registry's setting. A machine without a registry has none; it is not made just
// to be read.
std::optional<WindowsVersion> default_source() {
    // With an error code exists() doesn't throw; a path that can't be checked counts as no
    // registry.
    std::error_code ec;
    if (!std::filesystem::exists(host::paths::data_dir() / "registry" / "data.mdb", ec)) return std::nullopt;
    std::u16string key_name(kVersionKey);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    VersionValues values;
    // Room for 64 units. A longer value comes back as ERROR_MORE_DATA and is ignored with a
    // warning, while a missing value is passed over silently.
    WCHAR text[64];
    DWORD size = sizeof(text);
    DWORD type = 0;
    LSTATUS s = RegQueryValueExW(key, u"Version", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    if (s == ERROR_SUCCESS && type == REG_SZ) {
        // size is in bytes and may or may not include a terminator. "10.0.19045" stored with one
        // is 22 bytes, so 11 units, and the loop below drops the last.
        std::u16string v(text, size / sizeof(WCHAR));
        while (!v.empty() && v.back() == 0) v.pop_back();
        values.version = std::move(v);
    } else if (s == ERROR_SUCCESS || s == ERROR_MORE_DATA) {
        warn_value("Version", "(not a short REG_SZ)");
    }
    // Leaves out unset when the value is missing, and also, with a warning, when it has another
    // type or size, so the default stays in force.
    auto read_dword = [&](const char16_t* name, std::optional<DWORD>& out) {
        DWORD v = 0, sz = sizeof(v), t = 0;
        LSTATUS r = RegQueryValueExW(key, name, nullptr, &t, reinterpret_cast<LPBYTE>(&v), &sz);
        if (r == ERROR_SUCCESS && t == REG_DWORD && sz == sizeof(v))
            out = v;
        else if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA)
            warn_value(host::text::to_utf8(name), "(not a REG_DWORD)");
    };
    read_dword(u"ServicePack", values.service_pack);
    read_dword(u"ProductType", values.product_type);
    RegCloseKey(key);
    return windows_version_from_values(values);
}

host::win::ReadOnce<WindowsVersion>& state() {
    static auto* s = new host::win::ReadOnce<WindowsVersion>();  // never destroyed: used until the process ends
    return *s;
}

// ex may be true only when the caller's structure has the extended size, since the cast below
// writes past the end of the short one. dwOSVersionInfoSize is left as the caller set it.
void fill(const WindowsVersion& v, OSVERSIONINFOW* info, bool ex) {
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    // The text field holds 128 units; copying at most 127 into the zeroed field keeps it
    // terminated.
    std::size_t n = std::min<std::size_t>(v.csd_version.size(), 127);
    std::memcpy(info->szCSDVersion, v.csd_version.data(), n * sizeof(WCHAR));
    if (ex) {
        auto* x = reinterpret_cast<OSVERSIONINFOEXW*>(info);
        x->wServicePackMajor = v.service_pack_major;
        x->wServicePackMinor = v.service_pack_minor;
        x->wSuiteMask = v.suite_mask;
        x->wProductType = v.product_type;
        x->wReserved = 0;
    }
}

// The three condition bits recorded for one type bit.
BYTE condition_of(ULONGLONG mask, DWORD type_bit) {
    // The position of the type bit picks a three-bit group: VER_BUILDNUMBER is 4, so index 2 and
    // bits 6 to 8 of the mask. Callers pass exactly one bit from the low eight.
    int index = 0;
    while (index < 8 && !(type_bit & (1u << index))) ++index;
    return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

// nullopt: the condition is not one that applies to numbers.
std::optional<bool> compare(std::uint64_t actual, std::uint64_t wanted, BYTE condition) {
    // VER_AND, VER_OR and 0 end up in the default branch.
    switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return std::nullopt;
    }
}

std::string read_small_file(const char* path) {
    // A file that can't be read gives an empty string, which real_system() takes as the sign to
    // try the next path.
    std::error_code ec;
    auto text = host::fs::read_file(LinuxPath(path), 64 * 1024, ec);
    return text ? *text : std::string();
}

}  // namespace

// Each value is judged by itself: a bad one is logged and leaves its default, without affecting
// the others.
WindowsVersion windows_version_from_values(const VersionValues& values) {
    WindowsVersion v;
    if (values.version) {
        std::u16string_view text = *values.version;
        std::vector<DWORD> parts;
        bool ok = true;
        // Splits at the dots and stops at the first part that is no number. "10.0.19045" gives 10,
        // 0 and 19045; "10.0.x" clears ok, and the whole value is ignored.
        while (ok) {
            std::size_t dot = text.find(u'.');
            auto n = parse_decimal(text.substr(0, dot));
            ok = n.has_value();
            if (ok) parts.push_back(*n);
            if (dot == std::u16string_view::npos) break;
            text.remove_prefix(dot + 1);
        }
        // Two parts mean build 0, not the default build: "6.1" becomes 6.1.0. One part, or four
        // and more, are refused.
        if (ok && (parts.size() == 2 || parts.size() == 3)) {
            v.major = parts[0];
            v.minor = parts[1];
            v.build = parts.size() == 3 ? parts[2] : 0;
        } else {
            warn_value("Version", host::text::to_utf8(*values.version));
        }
    }
    if (values.service_pack) {
        // The field is a WORD; without this limit 65536 would be cut to 0.
        if (*values.service_pack <= 0xFFFF)
            v.service_pack_major = static_cast<WORD>(*values.service_pack);
        else
            warn_value("ServicePack", std::to_string(*values.service_pack));
    }
    if (values.product_type) {
        DWORD t = *values.product_type;
        if (t >= VER_NT_WORKSTATION && t <= VER_NT_SERVER) {
            v.product_type = static_cast<BYTE>(t);
        } else {
            warn_value("ProductType", std::to_string(t));
        }
    }
    // Derived last, from the number finally in force, so text and number agree even when the
    // setting was refused.
    v.csd_version = csd_text(v.service_pack_major);
    return v;
}

const WindowsVersion& windows_version() {
    return state().get([](const VersionSource& source) {
        // An installed source replaces the registry entirely: if it returns nothing, the built-in
        // defaults apply and the registry is not asked.
        std::optional<WindowsVersion> loaded = source ? source() : default_source();
        // Moving the value out leaves the optional engaged, so the log line can still test loaded.
        WindowsVersion v = loaded ? std::move(*loaded) : WindowsVersion{};
        // Checked first because describing the real system calls uname and reads files.
        if (host::log::enabled(host::log::Level::Info))
            host::log::info(kLog, "answering as Windows " + std::to_string(v.major) + "." + std::to_string(v.minor) +
                                      "." + std::to_string(v.build) + (loaded ? " (from the setting)" : "") +
                                      "; running on " + describe_real_system());
        return v;
    });
}

void set_windows_version_source(VersionSource source) { state().set_source(std::move(source)); }

void set_windows_version(WindowsVersion version) { state().set(std::move(version)); }

// PRETTY_NAME wins over NAME wherever the two stand, and a later line with the same key replaces
// an earlier one. Returns nullopt when neither has a usable value.
std::optional<std::string> os_release_pretty_name(std::string_view text) {
    std::optional<std::string> pretty, name;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still handled; text then becomes empty and ends the
        // loop. It has to advance here, before the continue statements below.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), raw = line.substr(eq + 1);
        if (key != "PRETTY_NAME" && key != "NAME") continue;
        // Shell-style: one quoted or bare word; in double quotes a backslash escapes
        // '"', '\', '$' and '`'.
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            char q = raw.front();
            bool closed = false;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                char c = raw[i];
                // Whatever follows the closing quote is ignored.
                if (c == q) {
                    closed = true;
                    break;
                }
                // Takes the escaped character itself, so an escaped quote doesn't end the value:
                // "My \"OS\"" gives My "OS". In single quotes a backslash stays as it is.
                if (q == '"' && c == '\\' && i + 1 < raw.size() && std::strchr("\"\\$`", raw[i + 1])) c = raw[++i];
                value += c;
            }
            // An unclosed quote drops this line only; a value found earlier is kept.
            if (!closed) continue;
        } else {
            value = std::string(raw);
        }
        (key == "PRETTY_NAME" ? pretty : name) = std::move(value);
    }
    return pretty ? pretty : name;
}

RealSystem real_system() {
    RealSystem r;
    struct utsname u {};
    // If uname fails, its four fields keep their initial values and the distribution is still
    // looked up.
    if (uname(&u) == 0) {
        r.kernel_name = u.sysname;
        r.kernel_release = u.release;
        r.kernel_version = u.version;
        r.machine = u.machine;
    }
    std::string text = read_small_file("/etc/os-release");
    if (text.empty()) text = read_small_file("/usr/lib/os-release");
    if (auto name = os_release_pretty_name(text)) r.distribution = *name;
    return r;
}

std::string describe_real_system() {
    RealSystem r = real_system();
    std::string s = r.kernel_name + " " + r.kernel_release + " " + r.machine;
    if (!r.distribution.empty()) s += " (" + r.distribution + ")";
    return s;
}

}  // namespace host::os

// The caller must set dwOSVersionInfoSize first: it alone tells whether the short or the extended
// structure was passed. Any other size is refused before anything is written.
BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    host::os::fill(host::os::windows_version(), info, size == sizeof(OSVERSIONINFOEXW));
    return TRUE;
}

// Fills the same data as GetVersionExW but reports failure through the returned status, without
// setting the last error.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) {
    if (!info) return STATUS_INVALID_PARAMETER;
    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    host::os::fill(host::os::windows_version(), info, size == sizeof(OSVERSIONINFOEXW));
    return STATUS_SUCCESS;
}

// Stores the condition in the group that condition_of() reads. VER_MAJORVERSION is bit 1 and
// VER_GREATER_EQUAL is 3, so 3 is shifted by 3 and the mask gains 0x18.
ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_bit, BYTE condition) {
    condition &= 7;
    if (type_bit == 0 || condition == 0) return condition_mask;
    // One type bit per call; when several are given, the highest counts.
    int index = 7;
    while (index > 0 && !(type_bit & (1u << index))) --index;
    // The loop also stops at index 0 without a match; a type with none of the low eight bits
    // leaves the mask alone.
    if (!(type_bit & (1u << index))) return condition_mask;
    ULONGLONG shift = static_cast<ULONGLONG>(index) * 3;
    // The old group is cleared first, so a second call replaces the condition. Merely OR-ing
    // VER_GREATER (2) onto VER_EQUAL (1) would give 3, which is VER_GREATER_EQUAL.
    return (condition_mask & ~(ULONGLONG{7} << shift)) | (ULONGLONG{condition} << shift);
}

// Returns TRUE only if every requested check holds. The last error tells a malformed request,
// ERROR_BAD_ARGUMENTS, from a version that doesn't match, ERROR_OLD_WIN_VERSION.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD type_mask, ULONGLONG condition_mask) {
    constexpr DWORD kKnown = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                             VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR | VER_SUITENAME | VER_PRODUCT_TYPE;
    if (!info || (type_mask & kKnown) == 0 || condition_mask == 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Every requested field needs a condition, and this is settled before any comparison, so a gap
    // in the mask is reported even if an earlier field would have failed.
    for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1)
        if ((type_mask & bit) && host::os::condition_of(condition_mask, bit) == 0) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    const host::os::WindowsVersion& v = host::os::windows_version();
    bool ok = true;
    auto fail = [](DWORD code) {
        SetLastError(code);
        return FALSE;
    };
    // Returns false both for a failed comparison and for an unusable condition, so callers must
    // test ok before the result.
    auto check = [&](std::uint64_t actual, std::uint64_t wanted, DWORD bit) -> bool {
        auto r = host::os::compare(actual, wanted, host::os::condition_of(condition_mask, bit));
        if (!r) ok = false;  // AND/OR on a number
        return r.value_or(false);
    };

    // Major, minor, service-pack major and minor: the first field asked for decides
    // unless it is equal; then the next one asked for does.
    struct Field {
        DWORD bit;
        std::uint64_t actual, wanted;
    };
    // The order of the rows is the order of precedence. With 10.0 running and at least 6.1 wanted,
    // major 10 against 6 decides, and minor 0 against 1 is not looked at.
    const Field fields[] = {
        {VER_MAJORVERSION, v.major, info->dwMajorVersion},
        {VER_MINORVERSION, v.minor, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, v.service_pack_major, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, v.service_pack_minor, info->wServicePackMinor},
    };
    std::optional<bool> version_result;
    for (const Field& f : fields) {
        if (!(type_mask & f.bit)) continue;
        // Overwrites the result of an equal field before it. If all fields asked for are equal,
        // the last condition stands, so VER_GREATER fails there.
        version_result = check(f.actual, f.wanted, f.bit);
        if (!ok) return fail(ERROR_BAD_ARGUMENTS);
        if (f.actual != f.wanted) break;
    }
    // Still empty when none of the four fields was asked for, which is no failure.
    if (version_result && !*version_result) return fail(ERROR_OLD_WIN_VERSION);

    // The build stands outside the chain above: 10.0.19045 passes "at least 6.1", yet fails if at
    // least build 20000 is asked for too.
    if (type_mask & VER_BUILDNUMBER) {
        bool r = check(v.build, info->dwBuildNumber, VER_BUILDNUMBER);
        if (!ok) return fail(ERROR_BAD_ARGUMENTS);
        if (!r) return fail(ERROR_OLD_WIN_VERSION);
    }
    if (type_mask & VER_PLATFORMID) {
        bool r = check(VER_PLATFORM_WIN32_NT, info->dwPlatformId, VER_PLATFORMID);
        if (!ok) return fail(ERROR_BAD_ARGUMENTS);
        if (!r) return fail(ERROR_OLD_WIN_VERSION);
    }
    if (type_mask & VER_PRODUCT_TYPE) {
        bool r = check(v.product_type, info->wProductType, VER_PRODUCT_TYPE);
        if (!ok) return fail(ERROR_BAD_ARGUMENTS);
        if (!r) return fail(ERROR_OLD_WIN_VERSION);
    }
    if (type_mask & VER_SUITENAME) {
        BYTE c = host::os::condition_of(condition_mask, VER_SUITENAME);
        WORD want = info->wSuiteMask;
        bool r;
        // VER_AND needs all wanted bits, VER_OR any one of them. With suite 0x0100 and wanted
        // 0x0300, AND fails and OR passes; wanting no bits passes both. Other conditions compare
        // the masks as plain numbers.
        if (c == VER_AND)
            r = (v.suite_mask & want) == want;
        else if (c == VER_OR)
            r = want == 0 || (v.suite_mask & want) != 0;
        else
            r = check(v.suite_mask, want, VER_SUITENAME);
        if (!ok) return fail(ERROR_BAD_ARGUMENTS);
        if (!r) return fail(ERROR_OLD_WIN_VERSION);
    }
    return TRUE;
}
