/*
 * Loads a library only after its signature and signer have been checked, and forwards module and
 * process name queries to one library loaded that way. A load turns the name into a candidate
 * path, runs one trust query on it, and passes to the loader the same path string that was
 * checked. NotComDllGetInterface keeps its load just long enough to call one export, while
 * mapped_file_helper keeps its module until tear_down. The name functions at the end use the
 * helper only while its status is 0 and the entry was found; otherwise they call the system
 * function.
 */
#include "platform/core/verified_loader.h"

#include <mutex>
#include <new>

#include "host/hida/hida.h"
#include "host/hida/process_names.h"
#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/trace/trace.h"
#include "platform/core/library_wrappers.h"
#include "host/trust/signer_check.h"

namespace halvo {
namespace {

constexpr std::size_t kNameLimit = 260;

// Results that let check go on to the signer test. CERT_E_EXPIRED passes here, for example, but
// TRUST_E_SUBJECT_NOT_TRUSTED does not, so check can set that code to make load refuse the file.
bool accepted(LONG result) {
    return result == 0 || result == CRYPT_E_SECURITY_SETTINGS || result == CERT_E_EXPIRED ||
           result == CERT_E_REVOCATION_FAILURE;
}

std::u16string program_file_name() {
    char16_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    // A return of MAX_PATH means the name was cut off, so it gives an empty string, as a failure
    // (0) does.
    return std::u16string(buf, n < MAX_PATH ? n : 0);
}

}  // namespace

// ---- file_trust_query --------------------------------------------------------------

file_trust_query::file_trust_query(std::u16string path) : path_(std::move(path)) {
    file_.cbStruct = sizeof file_;
    // The request points into this object: file_ at path_'s text and data_ at file_. They must
    // stay in place until the destructor's closing call, which is why copying is deleted.
    file_.pcwszFilePath = path_.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
}

// A verify call leaves provider state behind data_, and a second call with the same structure and
// the close action releases it. If result() never ran there is nothing to close.
file_trust_query::~file_trust_query() {
    if (!done_) return;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data_);
}

LONG file_trust_query::result() {
    if (!done_) {
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        result_ = WinVerifyTrust(nullptr, &action, &data_);
        // Set whatever the outcome, so a failed check is not repeated and its state is closed too.
        done_ = true;
    }
    return result_;
}

const host::trust::Verdict* file_trust_query::verdict() const {
    // The verdict is read from the request's state, so use it before this object is destroyed.
    return done_ ? host::trust::verdict_from_state(data_.hWVTStateData) : nullptr;
}

// ---- the install folder ------------------------------------------------------------

bool kernix_install_path(bool use_32, LPCWSTR file, LPWSTR buffer, DWORD size) {
    if (!buffer || size == 0) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, KEY_READ | KEY_WOW64_32KEY, &key) != 0)
        return false;
    // The registry call counts bytes, not characters: a buffer of 260 characters is passed as 520.
    DWORD bytes = size * sizeof(WCHAR);
    LSTATUS rc = RegGetValueW(key, nullptr, use_32 ? u"szInstallDir32" : u"szInstallDir64", RRF_RT_REG_SZ, nullptr,
                              buffer, &bytes);
    RegCloseKey(key);
    if (rc != 0) return false;
    std::size_t len = host::text::wcslen16(buffer);
    // Needs room for the backslash and the terminator: with size 260 and len 258, they take
    // indexes 258 and 259. Testing len == 0 first avoids reading before the buffer.
    if (len + 1 < size && (len == 0 || buffer[len - 1] != u'\\')) {
        buffer[len++] = u'\\';
        buffer[len] = 0;
    }
    if (file) {
        std::size_t add = host::text::wcslen16(file);
        // Strictly less, to leave a place for the terminator: a folder of 20 characters and a name
        // of 11 put it at index 31.
        if (len + add < size) {
            std::copy(file, file + add, buffer + len);
            buffer[len + add] = 0;
        }
    }
    return true;
}

// ---- the verified load -------------------------------------------------------------

not_com_dll_get_interface::not_com_dll_get_interface(LPCWSTR library, HMODULE fallback_module)
    : name_(library ? library : u""), fallback_(fallback_module) {}

// The fallback module's folder and the name.
bool not_com_dll_get_interface::fallback_path(std::u16string& out) const {
    char16_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(fallback_, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::u16string path(buf, n);
    std::size_t slash = path.find_last_of(u'\\');
    // Keeps the last backslash: "C:\app\run.exe" has it at index 6, so erasing from 7 leaves
    // "C:\app\".
    path.erase(slash == std::u16string::npos ? 0 : slash + 1);
    out = path + name_;
    return true;
}

// The signature check, and that a signer is the maker's.
DWORD not_com_dll_get_interface::check(const std::u16string& path) {
    // Recorded before the outcome is known, because load uses it both for the actual load and for
    // the refusal message.
    checked_ = Keelbase::module_file_path(path);
    file_trust_query query(checked_);
    LONG result = query.result();
    if (accepted(result)) {
        // An accepted result is not enough: without a verdict, or without a signer matching the
        // maker's names, roots and serials, it becomes a refusal. The query has to outlive this
        // use of the verdict.
        const host::trust::Verdict* v = query.verdict();
        if (!v || !host::trust::verdict_has_trusted_signer(*v, host::trust::maker_signer_names(),
                                                        host::trust::maker_root_thumbprints(),
                                                        host::trust::maker_root_thumbprint_count(),
                                                        host::trust::maker_blocked_serials(), true))
            result = TRUST_E_SUBJECT_NOT_TRUSTED;
    }
    return static_cast<DWORD>(result);
}

DWORD not_com_dll_get_interface::load() {
    module_ = nullptr;
    checked_.clear();
    if (name_.size() >= kNameLimit) return ERROR_INVALID_PARAMETER;
    // The length test comes first so that indexes 0 and 1 exist. "C:\a.dll" is used as given,
    // while "vyrhida.dll" goes through the folder lookup.
    bool is_path = name_.size() < 3 || name_[0] == u'\\' || name_[1] == u':';

    std::u16string candidate = name_;
    bool in_install_folder = false;
    if (!is_path) {
        char16_t buf[MAX_PATH];
        if (kernix_install_path(false, name_.c_str(), buf, MAX_PATH)) {
            candidate = buf;
            in_install_folder = true;
        } else if (!fallback_path(candidate)) {
            DWORD e = GetLastError();
            // Returning 0 would tell the caller the library was accepted, so a missing error code
            // is replaced.
            return e != 0 ? e : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        }
    }
    DWORD result = check(candidate);
    // Only a missing file leads to the second folder. A file that is present in the install folder
    // but refused ends the search, so a copy elsewhere cannot stand in for it.
    if ((result == ERROR_FILE_NOT_FOUND || result == static_cast<DWORD>(CRYPT_E_FILE_ERROR)) && in_install_folder) {
        OutputDebugStringW(u"NotComDllGetInterface: DLL not found in install location, looking in current directory\n");
        if (fallback_path(candidate)) result = check(candidate);
    }
    if (accepted(static_cast<LONG>(result))) {
        // With this flag and a full path, the library's own dependencies are searched for from its
        // folder rather than the program's.
        module_ = LoadLibraryExW(checked_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        return 0;
    }
    std::u16string text = host::text::format(u"NotComDllGetInterface: %s loading %s, WinVerifyTrust failed with %08x\n",
                                             program_file_name(), checked_.empty() ? name_ : checked_, result);
    OutputDebugStringW(text.c_str());
    return result;
}

}  // namespace halvo

DWORD NotComDllGetInterface(LPCWSTR library, LPCSTR interface_name, void** out, HMODULE fallback_module) {
    halvo::not_com_dll_get_interface loader(library, fallback_module);
    // On this return and the next, *out has not been touched; it is cleared only once a module is
    // loaded.
    if (DWORD rc = loader.load()) return rc;
    HMODULE module = loader.module();
    if (!module) {
        DWORD e = GetLastError();
        return e != 0 ? e : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    }
    if (out) *out = nullptr;
    DWORD result;
    using ExportFn = DWORD (*)(LPCSTR interface_name, void** out);
    auto get = reinterpret_cast<ExportFn>(GetProcAddress(module, "NotComDllGetInterface"));
    // The result, or the error of the failed lookup, is taken before FreeLibrary, which could
    // change the last error.
    if (get)
        result = get(interface_name, out);
    else
        result = GetLastError();
    FreeLibrary(module);
    return result;
}

namespace Keelbase {

// ---- the mapped-file helper --------------------------------------------------------

namespace {
DWORD program_process_id(HANDLE process) { return GetProcessId(process); }
HMODULE program_module_from_address(const void* address) { return host::loader::module_from_address(address); }

template <typename Fn>
void resolve(HMODULE module, const char* name, Fn& slot) {
    // A missing export leaves the slot null, which callers test before use.
    slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
}
}  // namespace

mapped_file_helper::mapped_file_helper() {
    halvo::not_com_dll_get_interface loader(u"vyrhida.dll", nullptr);
    // An early return keeps the failed status and null entries, so name queries go to the system
    // functions. The loader object does not free its module; from here on tear_down does.
    if (loader.load() != 0 || !loader.module()) return;
    module_ = loader.module();
    resolve(module_, "QptMappedFileHelperInitialize", initialize);
    resolve(module_, "QptGetModuleFileName", module_file_name);
    resolve(module_, "QptGetModuleFileNameEx", module_file_name_ex);
    resolve(module_, "QptGetMappedFileName", mapped_file_name);
    resolve(module_, "QptGetProcessImageFileName", process_image_file_name);
    resolve(module_, "QptQueryFullProcessImageName", full_process_image_name);
    resolve(module_, "QptMappedFileHelperTerminate", terminate);
    // The helper carries its own copy of the name functions: it answers for this
    // program's process handles and loaded modules once it has them.
    QptMappedFileHelperAttachFn attach = nullptr;
    resolve(module_, "QptMappedFileHelperAttach", attach);
    if (attach) {
        host::process_names::Services services{program_process_id, GetModuleFileNameW, program_module_from_address};
        attach(&services);
    }
    status_ = initialize ? initialize() : static_cast<DWORD>(ERROR_DLL_INIT_FAILED);
}

void mapped_file_helper::tear_down() {
    // Terminate pairs with a successful initialise and must run before the library holding its
    // code is freed.
    if (status_ == 0 && terminate) terminate();
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
    // Clearing the entries and status stops later queries from calling into the freed library, and
    // makes a second tear_down do nothing.
    initialize = nullptr;
    module_file_name = nullptr;
    module_file_name_ex = nullptr;
    mapped_file_name = nullptr;
    process_image_file_name = nullptr;
    full_process_image_name = nullptr;
    terminate = nullptr;
    status_ = ERROR_DLL_INIT_FAILED;
}

mapped_file_helper& mapped_file_helper::instance() {
    static std::once_flag once;
    static mapped_file_helper* helper = nullptr;
    std::call_once(once, [] {
        // The object is never deleted, only torn down, so a query made after that still finds it
        // and falls through to the system function.
        helper = new mapped_file_helper;
        singleton_exit_list::push([] { helper->tear_down(); });
    });
    return *helper;
}

DWORD get_module_file_name(HMODULE module, LPWSTR buffer, DWORD size) {
    auto& h = mapped_file_helper::instance();
    // Both tests are needed: initialisation can succeed in a library that lacks this one export.
    if (h.status() == 0 && h.module_file_name) return h.module_file_name(module, buffer, size);
    return GetModuleFileNameW(module, buffer, size);
}

DWORD get_module_file_name_ex(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
    auto& h = mapped_file_helper::instance();
    if (h.status() == 0 && h.module_file_name_ex) return h.module_file_name_ex(process, module, buffer, size);
    return GetModuleFileNameExW(process, module, buffer, size);
}

BOOL query_full_process_image_name(HANDLE process, DWORD flags, LPWSTR buffer, DWORD* size) {
    auto& h = mapped_file_helper::instance();
    if (h.status() == 0 && h.full_process_image_name) return h.full_process_image_name(process, flags, buffer, size);
    return QueryFullProcessImageNameW(process, flags, buffer, size);
}

}  // namespace Keelbase
