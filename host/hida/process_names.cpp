/*
 * Turns a process handle, with a module or an address, into a file name by reading /proc. pid_of
 * first resolves the handle to a pid, which then leads to the exe link for the program image or to
 * a scan of the maps file for a module or mapping. copy_out converts the Linux path and copies it
 * with truncation, while QueryFullProcessImageNameW converts it itself because it refuses to
 * truncate. Module names of the current process come from the function table in g_services, which
 * set_services can replace under g_mutex.
 */
#include "host/hida/process_names.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/loader/loader.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"

namespace host::process_names {
namespace {

DWORD own_process_id(HANDLE process) { return GetProcessId(process); }
HMODULE own_module_from_address(const void* address) { return host::loader::module_from_address(address); }

std::mutex g_mutex;
Services g_services = {own_process_id, GetModuleFileNameW, own_module_from_address};

// Returns a copy, so the lock is released before a caller runs one of the functions and a slow
// service never holds up set_services.
Services services() {
    std::lock_guard lock(g_mutex);
    return g_services;
}

// The process a handle names: its pid, or 0 with the last error set.
DWORD pid_of(HANDLE process) {
    // The current-process pseudo handle is answered here and never reaches the handle table in the
    // services.
    if (process == GetCurrentProcess()) return static_cast<DWORD>(::getpid());
    DWORD pid = services().process_id(process);
    // A service may return 0 without giving a reason; callers of pid_of return at once on 0 and
    // rely on the last error being set.
    if (pid == 0 && GetLastError() == 0) SetLastError(ERROR_INVALID_HANDLE);
    return pid;
}

// Compares pids, not handles, so a handle opened on this very process also takes the loader's
// route.
bool is_self(DWORD pid) { return pid == static_cast<DWORD>(::getpid()); }

DWORD fail_errno(int e) {
    // A missing /proc entry means that the process has ended, which Win32 reports as a bad
    // parameter and not as a missing file.
    DWORD code = e == ENOENT || e == ESRCH ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : host::win::win32_from_errno(e);
    SetLastError(code);
    return 0;
}

// /proc/<pid>/exe, without the " (deleted)" of a replaced image.
std::optional<std::string> image_path(DWORD pid) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink cuts a long target short without an error and writes no terminator. A result that
    // fills the buffer may therefore be incomplete and counts as too long.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        fail_errno(n < 0 ? errno : ENAMETOOLONG);
        return std::nullopt;
    }
    std::string p(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
    return p;
}

// Undoes the octal escapes the kernel writes into /proc paths ("\012").
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: \377 is 3*64 + 7*8 + 7 = 255.
        // Anything short of a full escape is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            // For \012 this is 0*64 + 1*8 + 2 = 10, a newline. The step of 3 below plus the loop's
            // own increment passes all four characters.
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One line of /proc/<pid>/maps: its range, file offset and path (empty for an anonymous
// mapping). False for a line that does not parse.
struct maps_line {
    // The range is half open: hi is the first address after the mapping.
    std::uintptr_t lo = 0, hi = 0;
    unsigned long long offset = 0;
    // A view into the line that was parsed, valid only until that buffer is filled again; file_of
    // makes the copy that outlives it.
    std::string_view path;
};
bool parse_maps_line(const char* line, maps_line& out) {
    unsigned long long lo = 0, hi = 0, offset = 0;
    int path_at = 0;
    // Permissions, device and inode are skipped, and %n stores where the path begins without
    // adding to sscanf's count, hence 3. In "1000-2000 r--p 00000000 08:01 42 /opt/a" path_at is
    // 33. It stays 0 when the line ends before the inode, and for an anonymous mapping it points
    // at the end of the line.
    if (std::sscanf(line, "%llx-%llx %*s %llx %*s %*s %n", &lo, &hi, &offset, &path_at) < 3 || path_at <= 0) return false;
    std::string_view path(line + path_at);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.remove_suffix(1);
    out = {static_cast<std::uintptr_t>(lo), static_cast<std::uintptr_t>(hi), offset, path};
    return true;
}

// A mapping's file, or none when it is anonymous, [heap], [stack]...
std::optional<std::string> file_of(std::string_view path) {
    // Memory files pass this test, as their names begin with "/memfd:"; GetMappedFileNameW depends
    // on getting them back.
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string found = unescape(path);
    constexpr std::string_view kDeleted = " (deleted)";
    if (found.size() > kDeleted.size() && found.ends_with(kDeleted)) found.resize(found.size() - kDeleted.size());
    return found;
}

// Calls `line` with each line of /proc/<pid>/maps until it answers true; false with the
// last error set when the file cannot be opened.
template <typename Fn>
bool each_maps_line(DWORD pid, Fn&& line) {
    std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    std::FILE* f = std::fopen(maps.c_str(), "re");
    if (!f) {
        fail_errno(errno);
        return false;
    }
    char text[PATH_MAX + 256];
    maps_line parsed;
    // True only says that the file was opened, not that the callback stopped the scan, so callers
    // keep what they found in a variable of their own.
    while (std::fgets(text, sizeof text, f))
        if (parse_maps_line(text, parsed) && line(parsed)) break;
    std::fclose(f);
    return true;
}

// The file of the mapping of /proc/<pid>/maps that holds `address` (with `at_start`:
// that starts there at file offset 0). ERROR_INVALID_PARAMETER when none is a file.
std::optional<std::string> mapped_file(DWORD pid, std::uintptr_t address, bool at_start) {
    std::optional<std::string> found;
    const bool read = each_maps_line(pid, [&](const maps_line& m) {
        if (address < m.lo || address >= m.hi) return false;
        // Going on is harmless: mappings do not overlap, so no later line can hold this address
        // and the search ends with nothing found.
        if (at_start && (address != m.lo || m.offset != 0)) return false;
        // The scan stops at the mapping that holds the address even when it is anonymous; found
        // then stays empty.
        found = file_of(m.path);
        return true;
    });
    // The last error already tells why the maps could not be opened and must not be overwritten by
    // the one below.
    if (!read) return std::nullopt;
    if (!found) SetLastError(ERROR_INVALID_PARAMETER);
    return found;
}

// Writes the system's form of a Linux path; Win32's truncating copy (the length copied).
DWORD copy_out(const std::string& linux_path, LPWSTR out, DWORD size) {
    std::error_code ec;
    auto system = host::trust::system_path_from_linux(linux_path, ec);
    if (!system) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return 0;
    }
    // Ruling out a size of 0 also keeps size - 1 below from wrapping round to a huge count.
    if (!out || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // One place is kept for the terminator. With size 5 a longer path gives 4 characters, a zero
    // in out[4] and a result of 4.
    std::size_t n = std::min<std::size_t>(system->size(), size - 1);
    std::copy_n(system->data(), n, out);
    out[n] = 0;
    // A path of exactly size characters is cut too, since its terminator has no room. When the
    // path fits, the last error is left alone.
    if (system->size() >= size) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<DWORD>(n);
}

}  // namespace

// Must list the same functions as the initial g_services. It ignores whatever set_services has
// installed.
Services default_services() { return {own_process_id, GetModuleFileNameW, own_module_from_address}; }

// The table is copied, so the caller's struct may go away, but the functions it points to must
// stay loaded while in use. They are called without a null check.
void set_services(const Services& s) {
    std::lock_guard lock(g_mutex);
    g_services = s;
}

}  // namespace host::process_names

using namespace host::process_names;

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR filename, DWORD size) {
    DWORD pid = pid_of(process);
    if (pid == 0) return 0;
    if (is_self(pid)) return services().module_file_name(module, filename, size);
    // A module handle of another process is simply its base address there; a null one stands for
    // the program image.
    auto path = module ? mapped_file(pid, reinterpret_cast<std::uintptr_t>(module), true) : image_path(pid);
    return path ? copy_out(*path, filename, size) : 0;
}

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR filename, DWORD size) {
    return GetModuleFileNameExW(process, module, filename, size);
}

// The result keeps the order and length of modules, duplicates included, so a caller can pair the
// two by index.
std::vector<std::u16string> host::process_names::module_file_names(HANDLE process, const std::vector<HMODULE>& modules) {
    std::vector<std::u16string> names(modules.size());
    const auto name_with = [&](auto&& fill) {
        std::vector<char16_t> buffer(32768);
        for (std::size_t i = 0; i < modules.size(); ++i) {
            const DWORD n = fill(modules[i], buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n > 0 && n < buffer.size()) names[i].assign(buffer.data(), n);
        }
    };
    const DWORD pid = pid_of(process);
    if (pid == 0) return names;
    // The current process needs the loader's names, and a single module gains nothing from a
    // shared read, so both go through the ordinary call.
    if (is_self(pid) || modules.size() < 2) {
        name_with([&](HMODULE m, LPWSTR out, DWORD size) { return GetModuleFileNameExW(process, m, out, size); });
        return names;
    }
    // One read of the maps for all of them: a read per module costs the whole file each time.
    std::map<std::uintptr_t, std::optional<std::string>> files;
    // Keyed by base address, so repeated modules share one entry. Null ones stay out because they
    // are named from the exe link; if all are null the maps are not read.
    for (HMODULE m : modules)
        if (m) files.emplace(reinterpret_cast<std::uintptr_t>(m), std::nullopt);
    if (!files.empty() && !each_maps_line(pid, [&](const maps_line& m) {
            // The same test as mapped_file with at_start: offset 0 and an exact base. The callback
            // always answers false because the whole file has to be seen.
            if (m.offset != 0) return false;
            if (auto it = files.find(m.lo); it != files.end() && !it->second) it->second = file_of(m.path);
            return false;
        }))
        return names;
    name_with([&](HMODULE m, LPWSTR out, DWORD size) -> DWORD {
        if (!m) {
            auto image = image_path(pid);
            return image ? copy_out(*image, out, size) : 0;
        }
        // at() finds its key, since the loop above entered every module that is not null.
        const auto& file = files.at(reinterpret_cast<std::uintptr_t>(m));
        return file ? copy_out(*file, out, size) : 0;
    });
    return names;
}

DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR base_name, DWORD size) {
    // The whole path is fetched into a large buffer first, so that a small caller buffer cuts the
    // base name and not the path in front of it.
    std::u16string path(32768, u'\0');
    const DWORD n = GetModuleFileNameExW(process, module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return 0;
    path.resize(n);
    // For "C:\opt\halvo\libX.so" the last backslash is at 12, so the name starts at 13. Without a
    // backslash npos + 1 wraps to 0 and the whole text is kept.
    const std::u16string_view base = std::u16string_view(path).substr(path.find_last_of(u'\\') + 1);
    if (!base_name || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::size_t copied = std::min<std::size_t>(base.size(), size - 1);
    std::copy_n(base.data(), copied, base_name);
    base_name[copied] = 0;
    // "sleep" with size 4 gives "sle", a result of 3 and the error. Success clears the last error,
    // which copy_out does not do.
    SetLastError(base.size() >= size ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return static_cast<DWORD>(copied);
}

DWORD K32GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR base_name, DWORD size) {
    return GetModuleBaseNameW(process, module, base_name, size);
}

DWORD GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR filename, DWORD size) {
    DWORD pid = pid_of(process);
    if (pid == 0) return 0;
    // With at_start false, an address anywhere inside a mapping will do, whatever the mapping's
    // file offset.
    auto path = mapped_file(pid, reinterpret_cast<std::uintptr_t>(address), false);
    // A library our loader mapped from a sealed memory file: its real name is the loader's.
    if (path && path->starts_with("/memfd:") && is_self(pid))
        if (HMODULE m = services().module_from_address(address)) return services().module_file_name(m, filename, size);
    return path ? copy_out(*path, filename, size) : 0;
}

DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR filename, DWORD size) {
    DWORD pid = pid_of(process);
    if (pid == 0) return 0;
    auto path = image_path(pid);
    return path ? copy_out(*path, filename, size) : 0;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size) {
    // Only bit 0 may be set: flags of 2 are refused, and 1 gives the same answer as 0.
    if (!size || (flags & ~PROCESS_NAME_NATIVE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD pid = pid_of(process);
    if (pid == 0) return FALSE;
    auto path = image_path(pid);
    if (!path) return FALSE;
    std::error_code ec;
    auto system = host::trust::system_path_from_linux(*path, ec);
    if (!system) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return FALSE;
    }
    // On entry *size counts the terminator, on return it does not: a path of 20 characters needs
    // 21 and reports 20. Nothing is written to name or *size on failure.
    if (!name || system->size() >= *size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(system->begin(), system->end(), name);
    name[system->size()] = 0;
    *size = static_cast<DWORD>(system->size());
    return TRUE;
}
