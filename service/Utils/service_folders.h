// Questions many components ask of the machine: where the product and the scan engine
// are installed, when the product was installed, whether the user allows telemetry,
// what a process id names; loading a library only after its signature was checked; and
// the extended-length form of a path. Every helper reads the registry, the shell or the
// file system when it is called, throws nothing for an ordinary failure and writes one
// log line for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/com/oleauto.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "host/toolhelp/toolhelp.h"
#include "host/win/errors.h"
#include "host/win/types.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/result.h"
#include "service/Utils/seams.h"

namespace halvo::shared {

// The registry locations and numbers these helpers share. One per process, made during
// static initialisation and released at exit (shared_constants() is null outside that).
class CSharedConstants {
public:
    virtual ~CSharedConstants() = default;

    const WCHAR* product_name = u"VyrAV";
    HKEY root_key = HKEY_LOCAL_MACHINE;
    const WCHAR* product_key = u"Software\\Tarvex\\VyrAV";
    const WCHAR* reputation_key = u"Software\\Tarvex\\Ztk";
    const WCHAR* solution_key = u"SOFTWARE\\Tarvex\\Corvexa";
    const WCHAR* content_key = u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS";
    const WCHAR* install_dir_value = u"InstallDir";
    std::uint64_t first_count = 1;
    // Bytes of an MD5 digest; scan logs print that many "%02X" pairs.
    std::uint64_t digest_length = 16;
    std::uint16_t number = 8887;
    std::int32_t numbers[4] = {3, 10000, 1, 1000};
};
std::shared_ptr<const CSharedConstants> shared_constants();

// The product key's "InstallDir" (64-bit view), as stored. False, `folder` untouched, when
// it cannot be read. Works without the constants record (its values are the defaults).
bool GetInstallDirectory(std::u16string& folder);

// The common program-files folder with "\Tarvex\Engrix"; empty on failure.
std::u16string GetEngrixInstallationFolder();
// The known folder, a backslash and `relative`; empty on failure.
std::u16string get_default_vq_install_location(REFKNOWNFOLDERID folder, std::u16string_view relative);

// Null unless the path names an existing file (a library "X.dll" is its file libX.so)
// whose signature verifies; then the loaded module, or null with the last error.
HMODULE SecureLoadLibrary(const WCHAR* path);

// The product key's "Telemetry": true when the key or the value is missing, else only 1.
bool IsTelemetryEnabled();

// IsTelemetryEnabled as the product key last gave it: read on first use and again only
// after the key's values change (the store's change notification), since reports are
// made per scan. Without the key, or its notification, every call reads.
class TelemetryConsent {
public:
    TelemetryConsent();
    ~TelemetryConsent();
    TelemetryConsent(const TelemetryConsent&) = delete;
    TelemetryConsent& operator=(const TelemetryConsent&) = delete;

    bool given();

private:
    struct Watch;
    std::shared_ptr<Watch> watch_;
};

// The product key's "Install Date"; empty when missing (a missing value is not logged).
std::u16string GetInstallDate();
// Writes the product key's "Local Install Date" (REG_QWORD, milliseconds since 1970 UTC).
bool write_install_date();

// The process-list entry of a process id (a Tool Help snapshot); false when none.
bool get_process_info(DWORD process_id, PROCESSENTRY32W& entry);

// -1, 0 or 1 over `length` units, each lowered first (simple lower-case mapping).
int compare_nocase(const WCHAR* a, const WCHAR* b, std::size_t length);

// The extended-length form of a borrowed path ("\\?\" in front), made once. Paths that
// already have that form, and shares ("\\server\..."), come back unchanged. The holder
// must outlive the use of the returned text, and the borrowed text the holder.
class extended_length_path {
public:
    explicit extended_length_path(const WCHAR* path) : path_(path) {}
    // Null for a null path.
    const WCHAR* get();

private:
    const WCHAR* path_;
    std::u16string cached_;
};

}  // namespace halvo::shared

namespace halvo {

namespace detail {

// The shell call behind get_shell_folder; tests put their own in its place.
struct shell_traits {
    static HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
        return ::SHGetKnownFolderPath(id, flags, token, path);
    }
};

// The known folder's path, or the failing HRESULT (Win32 category) reported once; a
// missing file or folder is reported at level 3 only.
template <class Traits = shell_traits>
result<std::u16string> get_shell_folder(REFKNOWNFOLDERID folder_id, DWORD flags = 0, HANDLE token = nullptr) {
    PWSTR s = nullptr;
    HRESULT hr;
    {
        const auto& cat = experimental::Keelbase::win32_category();
        suppress_errors_in_scope<downgrade> expected{
            std::error_code(static_cast<int>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), cat),
            std::error_code(static_cast<int>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)), cat)};
        hr = Traits::SHGetKnownFolderPath(folder_id, flags, token, &s);
        if (hr < 0) {
            std::error_code code(static_cast<int>(hr), cat);
            utils::report_error(code, u"Traits::SHGetKnownFolderPath(folder_id, flags, token, &s)");
            if (s) CoTaskMemFree(s);
            return make_error_result<std::u16string>(code);
        }
    }
    std::u16string path = s ? std::u16string(s) : std::u16string();
    CoTaskMemFree(s);
    return make_success_result(std::move(path));
}

}  // namespace detail

result<std::u16string> get_shell_folder(REFKNOWNFOLDERID folder_id);

// The running program's folder equals the install folder, both made full and without a
// trailing separator, compared without case (the service and the console check it).
bool RunningFromInstallDirectory();

}  // namespace halvo
