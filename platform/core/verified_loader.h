// Loading the maker's libraries that come with its system core (vyrdwta, vyrzhsa,
// vyravfa, vyrhida) only after their signature verified, and asking them for
// interfaces by name; and the mapped-file helper (vyrhida), which answers module and
// process image names when it is there.
//
// A library is looked for in the system core's install folder (HKLM
// "Software\Tarvex\Kernix", value "szInstallDir64", 32-bit view) and, when it is not
// there or that value cannot be read, beside the fallback module (the program when none
// is given); never in the current folder. Its signature must verify (an expired
// certificate is accepted) and a signer must be one of the maker's identities (the
// built-in names and pinned root of host/trust/signer_check.h), not just any valid signer.
// "X.dll" is the file libX.so (library_wrappers.h, module_file_path).
#pragma once

#include <memory>
#include <string>

#include "host/trust/trust.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"
#include "host/win/types.h"

// Finds, checks and loads `library`, calls its export "NotComDllGetInterface" with
// the interface name and `out`, and frees its own load at once (the interface keeps its
// library). 0 on success; the check's HRESULT, a Win32 code, or the export's result.
DWORD NotComDllGetInterface(LPCWSTR library, LPCSTR interface_name, void** out, HMODULE fallback_module);

namespace halvo {

// One verified load.
class not_com_dll_get_interface {
public:
    not_com_dll_get_interface(LPCWSTR library, HMODULE fallback_module);
    // 0 and module() (null when the load itself failed: see GetLastError), or the code
    // that refused the library.
    DWORD load();
    HMODULE module() const { return module_; }
    // The path that was checked last (empty before load).
    const std::u16string& checked_path() const { return checked_; }

private:
    DWORD check(const std::u16string& path);
    bool fallback_path(std::u16string& out) const;

    std::u16string name_;
    HMODULE fallback_ = nullptr;
    std::u16string checked_;
    HMODULE module_ = nullptr;
};

// One WinVerifyTrust request on one file: run at most once, its state closed when the
// object goes.
class file_trust_query {
public:
    explicit file_trust_query(std::u16string path);
    ~file_trust_query();
    file_trust_query(const file_trust_query&) = delete;
    file_trust_query& operator=(const file_trust_query&) = delete;

    LONG result();
    // The verdict kept by the request (after result()), null when none.
    const host::trust::Verdict* verdict() const;

private:
    bool done_ = false;
    LONG result_ = 0;
    std::u16string path_;
    WINTRUST_FILE_INFO file_{};
    WINTRUST_DATA data_{};
};

// The system core's install folder ("szInstallDir32" with use_32, else "szInstallDir64"),
// a backslash and `file` when there is room; true when the value was read.
bool kernix_install_path(bool use_32, LPCWSTR file, LPWSTR buffer, DWORD size);

}  // namespace halvo

namespace Keelbase {

// The mapped-file helper: vyrhida with its seven entries; one per process, made on first
// use and torn down at exit (singleton_exit_list).
class mapped_file_helper {
public:
    static mapped_file_helper& instance();

    HMODULE module() const { return module_; }
    // The initialise entry's result, ERROR_DLL_INIT_FAILED without one.
    DWORD status() const { return status_; }

    using InitializeFn = DWORD (*)();
    using TerminateFn = DWORD (*)();
    using ModuleFileNameFn = DWORD (*)(HMODULE, LPWSTR, DWORD);
    using ModuleFileNameExFn = DWORD (*)(HANDLE, HMODULE, LPWSTR, DWORD);
    using MappedFileNameFn = DWORD (*)(HANDLE, LPVOID, LPWSTR, DWORD);
    using ProcessImageFileNameFn = DWORD (*)(HANDLE, LPWSTR, DWORD);
    using FullProcessImageNameFn = BOOL (*)(HANDLE, DWORD, LPWSTR, DWORD*);

    InitializeFn initialize = nullptr;
    ModuleFileNameFn module_file_name = nullptr;
    ModuleFileNameExFn module_file_name_ex = nullptr;
    MappedFileNameFn mapped_file_name = nullptr;
    ProcessImageFileNameFn process_image_file_name = nullptr;
    FullProcessImageNameFn full_process_image_name = nullptr;
    TerminateFn terminate = nullptr;

    // Loads and initialises the helper (the instance's constructor; tests).
    mapped_file_helper();
    // Terminates (when initialised) and frees the library.
    void tear_down();

private:
    HMODULE module_ = nullptr;
    DWORD status_ = ERROR_DLL_INIT_FAILED;
};

// GetModuleFileNameW, GetModuleFileNameExW and QueryFullProcessImageNameW, answered by
// the helper when it is initialised and has the entry.
DWORD get_module_file_name(HMODULE module, LPWSTR buffer, DWORD size);
DWORD get_module_file_name_ex(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size);
BOOL query_full_process_image_name(HANDLE process, DWORD flags, LPWSTR buffer, DWORD* size);

}  // namespace Keelbase
