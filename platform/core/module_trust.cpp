/*
 * Accepts or refuses a file, and loads a library only after its file was accepted. The shared
 * trust_verifier reads the system core's level and fetches a validation interface on first use,
 * then keeps both until exit. verify asks that interface first and the signer check second;
 * acceptance by either is enough. load_library_trusted maps the path once and gives the result to
 * both the check and the loader.
 */
#include "platform/core/module_trust.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "host/dwta/dwta.h"
#include "host/loader/loader.h"
#include "host/path/path.h"
#include "host/registry/registry.h"
#include "host/text/case.h"
#include "host/win/errors.h"
#include "platform/core/library_wrappers.h"
#include "host/trust/signer_check.h"
#include "platform/core/trusted_modules.h"
#include "platform/core/verified_loader.h"

namespace Keelbase {

namespace {

// A trusted-module list replaces the built-in values only from this version on.
constexpr DWORD kMinimumListVersion = 7;

// "X.dll" is the file the loader loads (libX.so); any other name is the file itself (a
// program has no extension).
std::u16string trusted_file_path(LPCWSTR path) {
    std::u16string_view p(path);
    return host::text::equals_nocase(host::path::extension(p), u".dll") ? module_file_path(p) : std::u16string(p);
}

}  // namespace

trust_verifier::trust_verifier() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, KEY_READ | KEY_WOW64_32KEY, &key) != 0)
        return;  // no system core: the signature check alone judges
    char version[128] = {};
    // One byte of the zeroed buffer is held back, so sscanf finds a terminator even when the value
    // fills the rest.
    DWORD bytes = sizeof version - 1;
    if (RegGetValueA(key, nullptr, "system_core_version", RRF_RT_REG_SZ, nullptr, version, &bytes) == 0) {
        unsigned long major = 0, minor = 0;
        // The level counts from 15.4 on: major and minor compare as a pair.
        if (std::sscanf(version, "%lu.%lu", &major, &minor) == 2 && (major > 15 || (major == 15 && minor >= 4)))
            level_ = static_cast<DWORD>(major * 100 + minor);
    }
    RegCloseKey(key);

    void* control = nullptr;
    // Success with a null object counts as failure, so the older interface is tried then too. If
    // both fail, validation_ is null and verify goes straight to the signer check.
    if (NotComDllGetInterface(u"vyrdwta.dll", "DwtValidationControl2", &control, nullptr) != 0 || !control) {
        control = nullptr;
        if (NotComDllGetInterface(u"vyrdwta.dll", "DwtValidationControl", &control, nullptr) != 0) control = nullptr;
    }
    validation_ = static_cast<IDwtValidationControl*>(control);
}

trust_verifier::~trust_verifier() {
    if (validation_) validation_->Release();
}

trust_verifier& trust_verifier::instance() {
    static std::once_flag once;
    static trust_verifier* verifier = nullptr;
    std::call_once(once, [] { verifier = new trust_verifier; });  // lives until exit
    return *verifier;
}

DWORD trust_verifier::verify(LPCWSTR path) {
    if (!path || !*path) return ERROR_INVALID_PARAMETER;
    std::u16string file = trusted_file_path(path);
    if (validation_) {
        // 15.4 gives 1504, the same as the default, and uses the legacy flags; 15.5 gives 1505,
        // the first level to use the current ones.
        bool current = level_ >= 1505;
        DwtValidationResult result{};
        // A failed call, a missing valid state or a missing privilege does not refuse the file; it
        // leaves the decision to the signer check below.
        if (validation_->ValidateFile(file.c_str(), current ? kDwtValidateCurrent : kDwtValidateLegacy, &result) == 0 &&
            (result.state & kDwtStateValid) &&
            (result.privileges & (current ? kDwtTrustMaker : kDwtTrustMakerLegacy)))
            return 0;
    }
    if (is_file_trusted_or_cabinet(file.c_str(), kMinimumListVersion, host::trust::maker_signer_names(), host::trust::maker_root_thumbprints(),
                                   host::trust::maker_root_thumbprint_count(), host::trust::maker_blocked_serials()))
        return 0;
    return ERROR_ACCESS_DENIED;
}

DWORD verify_file_trust(LPCWSTR path) { return trust_verifier::instance().verify(path); }

HMODULE load_library_trusted(LPCWSTR path, DWORD flags) {
    // The file checked is the file loaded.
    std::u16string file = path && *path ? module_file_path(path) : std::u16string();
    // A null or empty path is passed on as null, so the verdict is ERROR_INVALID_PARAMETER and
    // nothing is loaded.
    DWORD verdict = verify_file_trust(file.empty() ? nullptr : file.c_str());
    if (verdict != 0) {
        SetLastError(verdict);
        return nullptr;
    }
    return LoadLibraryExW(file.c_str(), nullptr, flags);
}

}  // namespace Keelbase
