/*
 * Answers Windows environment variables, the computer name and the bitness of a process from what
 * the Linux host offers. Expanding a text looks up each %name% in environment_variable, which
 * sends the well-known system names to system_variable and the others to the process's own
 * environment. System values are worked out on each call from the known folders, the user database
 * and the kernel, and are not cached. The Win32 functions at the end add buffer sizes and last
 * errors around these helpers. Separately, a translator can be installed that lets host/resources
 * open Windows paths.
 */
#include "host/os/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/fd.h"
#include "host/path/drives.h"
#include "host/path/pathapi.h"
#include "host/paths/known_folders.h"
#include "host/paths/shell.h"
#include "host/resources/resources.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

extern char** environ;

namespace host::os {
namespace {

std::optional<std::u16string> known_folder(const KNOWNFOLDERID& id) {
    PWSTR p = nullptr;
    // KF_FLAG_DONT_VERIFY gives the path without checking that the folder exists, so a variable
    // can name a folder not made yet.
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &p);
    std::optional<std::u16string> out;
    if (SUCCEEDED(hr) && p) out = std::u16string(p);
    std::free(p);  // the shell's strings come from the C allocator
    return out;
}

std::optional<std::u16string> windows_folder() {
    WCHAR buf[MAX_PATH];
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    // On success the result is the length without the terminator; MAX_PATH or more is the size
    // that would have been needed, with no usable text in the buffer.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return std::u16string(buf, n);
}

std::optional<std::u16string> temp_folder() {
    // The first call answers the size with the terminator, the second the length without it. For
    // "C:\Tmp\" that is 8, then 7, and the result is "C:\Tmp". Should the path grow between the
    // calls, n reaches need and there is no value.
    DWORD need = GetTempPathW(0, nullptr);
    if (need == 0) return std::nullopt;
    std::u16string buf(need, u'\0');
    DWORD n = GetTempPathW(need, buf.data());
    if (n == 0 || n >= need) return std::nullopt;
    buf.resize(n);
    if (buf.size() > 3 && buf.back() == u'\\') buf.pop_back();  // "C:\" keeps its backslash
    return buf;
}

std::optional<std::u16string> user_name() {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A user without an entry is not an error: the call returns 0 and leaves found null, so both
    // are checked. The name points into buf and must be converted before buf goes.
    if (getpwuid_r(host::paths::current_user(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return host::text::to_utf16(found->pw_name);
}

std::u16string computer_name() {
    struct utsname u {};
    std::string node = uname(&u) == 0 ? u.nodename : "";
    // Only the host part counts: "pc7.lan" becomes "PC7".
    node = node.substr(0, node.find('.'));
    std::u16string name = host::text::to_utf16(node);
    for (char16_t& c : name) c = host::text::ascii_upper(c);
    if (name.size() > MAX_COMPUTERNAME_LENGTH) {
        std::size_t n = MAX_COMPUTERNAME_LENGTH;
        if (name[n - 1] >= 0xD800 && name[n - 1] <= 0xDBFF) --n;  // never half a pair
        name.resize(n);
    }
    return name;
}

// Linux names are case-sensitive, Windows names are not: an exact match wins wherever it stands,
// else the first match that ignores case. With "PATH=a" before "Path=b", asking for "Path" gives
// "b" and asking for "path" gives "a".
std::optional<std::u16string> process_environment(std::u16string_view name) {
    std::optional<std::u16string> loose;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::size_t eq = entry.find('=', 1);  // Windows-style "=C:" names start with '='
        if (eq == std::string_view::npos) continue;
        std::u16string n = host::text::to_utf16(entry.substr(0, eq));
        if (n == name) return host::text::to_utf16(entry.substr(eq + 1));
        if (!loose && host::text::equals_nocase(n, name)) loose = host::text::to_utf16(entry.substr(eq + 1));
    }
    return loose;
}

bool is_32bit_elf(pid_t pid) {
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    host::fs::UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    unsigned char head[5] = {};
    if (!fd || ::pread(fd.get(), head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head))) return false;
    // The byte after the ELF magic is the file class, where 1 means 32-bit. A program file that
    // cannot be opened or is shorter than five bytes counts as not 32-bit.
    return std::memcmp(head, "\x7f" "ELF", 4) == 0 && head[4] == 1;
}

}  // namespace

std::optional<std::u16string> system_variable(std::u16string_view name) {
    using host::text::equals_nocase;
    auto is = [&](std::u16string_view n) { return equals_nocase(name, n); };
    if (is(u"SystemRoot") || is(u"windir")) return windows_folder();
    if (is(u"SystemDrive")) {
        auto w = windows_folder();
        // Without a drive letter in front there is no drive to answer.
        if (!w || w->size() < 2 || (*w)[1] != u':') return std::nullopt;
        return w->substr(0, 2);
    }
    if (is(u"ProgramFiles") || is(u"ProgramW6432")) return known_folder(FOLDERID_ProgramFiles);
    if (is(u"ProgramFiles(x86)")) return known_folder(FOLDERID_ProgramFilesX86);
    if (is(u"CommonProgramFiles") || is(u"CommonProgramW6432")) return known_folder(FOLDERID_ProgramFilesCommon);
    if (is(u"CommonProgramFiles(x86)")) return known_folder(FOLDERID_ProgramFilesCommonX86);
    if (is(u"ProgramData") || is(u"ALLUSERSPROFILE")) return known_folder(FOLDERID_ProgramData);
    if (is(u"TEMP") || is(u"TMP")) return temp_folder();
    if (is(u"USERPROFILE")) return known_folder(FOLDERID_Profile);
    // The profile path is split so that the two joined give it back: "C:\Users\ann" becomes "C:"
    // and "\Users\ann". A bare "C:" gives "\" as its path.
    if (is(u"HOMEDRIVE") || is(u"HOMEPATH")) {
        auto p = known_folder(FOLDERID_Profile);
        if (!p || p->size() < 2 || (*p)[1] != u':') return std::nullopt;
        if (is(u"HOMEDRIVE")) return p->substr(0, 2);
        return p->size() > 2 ? p->substr(2) : std::u16string(u"\\");
    }
    if (is(u"APPDATA")) return known_folder(FOLDERID_RoamingAppData);
    if (is(u"LOCALAPPDATA")) return known_folder(FOLDERID_LocalAppData);
    if (is(u"COMPUTERNAME")) return computer_name();
    if (is(u"USERNAME")) return user_name();
    if (is(u"OS")) return std::u16string(u"Windows_NT");
    if (is(u"PROCESSOR_ARCHITECTURE")) {
#if defined(__x86_64__)
        return std::u16string(u"AMD64");
#elif defined(__aarch64__)
        return std::u16string(u"ARM64");
#else
        return std::nullopt;
#endif
    }
    if (is(u"NUMBER_OF_PROCESSORS")) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf answers -1 on failure; at least one processor is reported.
        return host::text::to_utf16(std::to_string(n > 0 ? n : 1));
    }
    return std::nullopt;
}

namespace {
// Must list the same names as system_variable. A name handled there but absent here would be
// looked up in the Linux environment instead.
bool is_system_name(std::u16string_view name) {
    static constexpr std::u16string_view kNames[] = {
        u"SystemRoot",   u"windir",       u"SystemDrive",        u"ProgramFiles",        u"ProgramW6432",
        u"ProgramFiles(x86)", u"CommonProgramFiles", u"CommonProgramW6432", u"CommonProgramFiles(x86)",
        u"ProgramData",  u"ALLUSERSPROFILE", u"TEMP",            u"TMP",                 u"USERPROFILE",
        u"HOMEDRIVE",    u"HOMEPATH",     u"APPDATA",            u"LOCALAPPDATA",        u"COMPUTERNAME",
        u"USERNAME",     u"OS",           u"PROCESSOR_ARCHITECTURE", u"NUMBER_OF_PROCESSORS"};
    for (auto n : kNames)
        if (host::text::equals_nocase(name, n)) return true;
    return false;
}
}  // namespace

std::optional<std::u16string> environment_variable(std::u16string_view name) {
    // An empty name is no variable, so "%%" stays as it is when expanded.
    if (name.empty()) return std::nullopt;
    // A system name without a value (no home, say) stays unexpanded rather than take a
    // Linux path from the environment.
    if (is_system_name(name)) return system_variable(name);
    return process_environment(name);
}

// Goes through the text once and does not expand inserted values again. In "100%_%OS%" the first
// pair encloses "_", which is no variable, so "%_" is kept and the second '%' is tried as an
// opening one: the result is "100%_Windows_NT".
std::u16string expand_environment(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find(u'%', i);
        if (open == std::u16string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::size_t close = text.find(u'%', open + 1);
        // A '%' without a partner is ordinary text: i goes back to it so that the append after the
        // loop copies it with the rest.
        if (close == std::u16string_view::npos) {
            i = open;
            break;
        }
        std::u16string_view name = text.substr(open + 1, close - open - 1);
        if (auto value = environment_variable(name)) {
            out += *value;
            i = close + 1;
        } else {
            // Not a variable: keep "%name" and look again from the second '%'.
            out.append(text.substr(open, close - open));
            i = close;
        }
    }
    // However the loop ended, i marks the first character not yet copied.
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

void install_version_path_translator() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto translator = [](std::u16string_view p) -> std::optional<std::filesystem::path> {
            std::error_code ec;
            LinuxPath lp = host::fs::to_linux(WinPath(p), ec);
            if (ec) return std::nullopt;
            return lp.fs();
        };
        // Setting returns the translator that was there before. If there was one it is put back,
        // so this one only fills an empty place.
        auto previous = host::resources::set_path_translator(translator);
        if (previous) host::resources::set_path_translator(std::move(previous));
    });
}

}  // namespace host::os

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string name = host::os::computer_name();
    // Sizes count characters. A failed call stores the size needed with the terminator, a
    // successful one the length without it: for "PC7" a size of 3 fails and stores 4, a size of 4
    // succeeds and stores 3.
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64) {
    if (!wow64) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The calling process is answered from its own pointer size, without going through /proc.
    if (process == GetCurrentProcess()) {
        *wow64 = sizeof(void*) == 4 ? TRUE : FALSE;
        return TRUE;
    }
    // For another process the answer is TRUE only when this program is 64-bit and the other one's
    // file is 32-bit.
    DWORD pid = GetProcessId(process);
    if (pid == 0) return FALSE;  // GetProcessId set the last error
    *wow64 = sizeof(void*) == 8 && host::os::is_32bit_elf(static_cast<pid_t>(pid)) ? TRUE : FALSE;
    return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string out = host::os::expand_environment(source);
    if (out.size() + 1 > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The size with the terminator is returned whether or not the text was copied, so a caller
    // must compare it with its own size. "%OS%" gives 11; a buffer of 10 is left untouched.
    DWORD need = static_cast<DWORD>(out.size() + 1);
    if (destination && size >= need) std::memcpy(destination, out.c_str(), need * sizeof(WCHAR));
    return need;
}
