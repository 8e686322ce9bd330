/*
 * Lists processes and the modules of a process from /proc. Process ids are the numeric directory
 * names there; modules are the files in the process's memory map, each given by its load address.
 * The K32 functions do the work and the plain names forward to them. Failures are reported through
 * the last error, which success sets to ERROR_SUCCESS.
 */
#include "host/process/psapi.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace {

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Start addresses of the files mapped at offset 0, the first mapping of each file only.
bool module_bases(DWORD pid, std::vector<std::uintptr_t>& out, DWORD& error) {
    std::string maps = "/proc/" + std::to_string(pid) + "/maps";
    std::FILE* f = std::fopen(maps.c_str(), "re");
    if (!f) {
        // A missing maps file means there is no such process, which Windows reports as an invalid
        // parameter.
        error = errno == ENOENT ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : host::win::win32_from_errno(errno);
        return false;
    }
    std::set<std::string> seen;
    std::string exe;
    char link[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
    // readlink adds no terminator, so the length is passed on. If it fails, exe stays empty and
    // matches no path, and the modules simply keep the order of the map.
    if (n > 0) exe.assign(link, static_cast<std::size_t>(n));
    std::vector<std::uintptr_t> others;
    std::uintptr_t exe_base = 0;
    char line[4096 + 256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long lo = 0, hi = 0, offset = 0;
        int path_at = 0;
        // Takes the address range and the offset, skipping permissions, device and inode. %n is
        // not counted in the result, hence 3, and it stores where the path starts; path_at stays 0
        // when the line ends too soon.
        if (std::sscanf(line, "%llx-%llx %*s %llx %*s %*s %n", &lo, &hi, &offset, &path_at) < 3 || path_at <= 0) continue;
        if (offset != 0) continue;
        std::string_view path(line + path_at);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.remove_suffix(1);
        // Drops anonymous memory and entries such as [heap] and [stack], which are not files.
        if (path.empty() || path.front() != '/') continue;
        if (!seen.emplace(path).second) continue;
        if (!exe_base && path == exe)
            exe_base = static_cast<std::uintptr_t>(lo);
        else
            others.push_back(static_cast<std::uintptr_t>(lo));
    }
    std::fclose(f);
    // The program itself goes first, as callers that take the first module for the executable
    // expect.
    if (exe_base) out.push_back(exe_base);
    out.insert(out.end(), others.begin(), others.end());
    return true;
}

}  // namespace

BOOL K32EnumProcesses(DWORD* ids, DWORD size, DWORD* returned) {
    if (!ids || !returned) return fail(ERROR_INVALID_PARAMETER);
    DIR* d = ::opendir("/proc");
    if (!d) return fail(host::win::win32_from_errno(errno));
    // Whole ids only: a size of 10 bytes has room for 2.
    DWORD room = size / sizeof(DWORD), count = 0;
    while (dirent* e = ::readdir(d)) {
        DWORD pid = 0;
        auto len = std::strlen(e->d_name);
        auto [p, ec] = std::from_chars(e->d_name, e->d_name + len, pid);
        // The entire name must be a number, so "self" and the like are passed over.
        if (ec != std::errc() || p != e->d_name + len) continue;
        if (count == room) break;
        ids[count++] = pid;
    }
    ::closedir(d);
    *returned = count * sizeof(DWORD);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL EnumProcesses(DWORD* ids, DWORD size, DWORD* returned) { return K32EnumProcesses(ids, size, returned); }

BOOL K32EnumProcessModulesEx(HANDLE process, HMODULE* modules, DWORD size, DWORD* needed, DWORD) {
    if (!needed || (!modules && size)) return fail(ERROR_INVALID_PARAMETER);
    DWORD pid = process == GetCurrentProcess() ? static_cast<DWORD>(::getpid()) : GetProcessId(process);
    if (pid == 0) return FALSE;
    std::vector<std::uintptr_t> bases;
    DWORD error = 0;
    if (!module_bases(pid, bases, error)) return fail(error);
    // No file mapped: a kernel thread, or a process between exec's teardown and its new
    // image; Windows answers a process whose loader data is not there yet the same way.
    if (bases.empty()) return fail(ERROR_PARTIAL_COPY);
    *needed = static_cast<DWORD>(bases.size() * sizeof(HMODULE));
    // `needed` gives the full size even when the buffer is smaller: with 5 modules and 16 bytes,
    // it is 40 and two handles are copied. A caller can ask with size 0 first.
    std::size_t room = size / sizeof(HMODULE);
    for (std::size_t i = 0; i < bases.size() && i < room; ++i) modules[i] = reinterpret_cast<HMODULE>(bases[i]);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL EnumProcessModulesEx(HANDLE process, HMODULE* modules, DWORD size, DWORD* needed, DWORD filter) {
    return K32EnumProcessModulesEx(process, modules, size, needed, filter);
}
