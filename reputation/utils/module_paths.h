// Path functions of the reputation module (long-path form, existence, combining, the
// module's own folder), the lock CSemaphore, the library holder SharedLibrary with the
// module-relative loader it uses, and two process-module queries. Paths are the
// system's (Windows) paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/win/types.h"

namespace Rvn {

class PathException : public std::exception {
public:
    explicit PathException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

std::u16string ToLongPath(const std::u16string& path);
// True when the path exists; a path that exists but cannot be looked at
// (ERROR_ACCESS_DENIED, or ERROR_SHARING_VIOLATION where there are sharing modes)
// counts as existing. `error` gets 0 or the last error.
bool PathExists(const std::u16string& path, DWORD* error = nullptr);
// Throws PathException.
std::u16string CombinePath(const std::u16string& base, const std::u16string& relative);
// The reputation module's folder, with its trailing backslash. Throws PathException.
std::u16string GetModuleFolder();
// Loads a library by absolute name, or by a name relative to the reputation module's
// folder (never through the search path), through the loader's verified load: a library
// whose signature does not check out is refused (ERROR_INVALID_IMAGE_HASH).
// Answers 0 and the handle, or a Win32 error.
DWORD LoadModuleRelative(const char16_t* name, HMODULE& module);

// A recursive lock (a critical section). The second Lock and Unlock entries have the
// same effect as the first.
class CSemaphore {
public:
    CSemaphore() = default;
    virtual ~CSemaphore() = default;
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;
    virtual void Lock() { mutex_.lock(); }
    virtual void LockAgain() { mutex_.lock(); }
    virtual void Unlock() { mutex_.unlock(); }
    virtual void UnlockAgain() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

class SharedFunction {
public:
    virtual ~SharedFunction() = default;
    virtual bool Load() = 0;
};

class SharedModule : public SharedFunction {
public:
    bool Load() override { return true; }
};

// A library loaded on first use and kept until Unload or destruction.
class SharedLibrary : public SharedModule {
public:
    explicit SharedLibrary(std::u16string file_name) : file_name_(std::move(file_name)) {}
    ~SharedLibrary() override;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool Load() override;
    // FreeLibrary's answer; false when nothing was loaded.
    bool Unload();
    HMODULE handle() const { return module_.load(std::memory_order_acquire); }
    const std::u16string& file_name() const { return file_name_; }

private:
    std::atomic<HMODULE> module_{nullptr};
    std::u16string file_name_;
    CSemaphore lock_;
};

// The module handles of a process (LIST_MODULES_ALL), appended to `modules`; true when
// any were found.
bool EnumProcessModuleList(HANDLE process, std::vector<HMODULE>& modules);
// The path of the process's first module, appended to `path`. Takes over the process
// handle and closes it in every case.
bool GetProcessImagePath(HANDLE process, std::u16string& path);

// The module-name function of the mapped-file library, set while the reputation storage
// has that library loaded and it provides the function; null otherwise.
using MappedFileModuleNameFn = DWORD (*)(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
extern std::atomic<MappedFileModuleNameFn> g_mapped_file_module_name;

}  // namespace Rvn
