/*
 * Resolves paths to their final names, finds the image name of a process and reads module
 * versions. Path resolution opens the file and asks the system for its name, falling back to the
 * input text when that fails. Version lookups turn four file version numbers into one structure,
 * and the result for the module containing this code is computed once and then shared.
 */
#include "reputation/engine/io/module_services.h"

#include <cctype>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/hida/process_names.h"
#include "host/loader/loader.h"
#include "host/process/ntprocess.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/utils/file_version_info.h"

namespace Rvn {
namespace {

constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
constexpr std::u16string_view kUncPrefix = u"\\\\?\\UNC";
constexpr DWORD kUseNotFound = 2250;  // NERR_UseNotFound
constexpr unsigned long kServicesTrace = 0x40;

bool starts_with(std::u16string_view text, std::u16string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Changes ASCII letters only; the guard also keeps the argument within the range toupper accepts.
std::u16string upper(std::u16string text) {
    for (char16_t& c : text)
        if (c < 0x80) c = static_cast<char16_t>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "C:\a" becomes "\\?\C:\a". For "\\server\share" one leading backslash is dropped before the UNC
// prefix is added, giving "\\?\UNC\server\share".
std::u16string long_form(std::u16string_view input) {
    if (starts_with(input, kLongPrefix)) return std::u16string(input);  // any "\\?\" form, volumes too
    if (input.size() > 4 && input[0] == u'\\' && input[1] == u'\\')
        return std::u16string(kUncPrefix) + std::u16string(input.substr(1));
    return std::u16string(kLongPrefix) + std::u16string(input);
}

bool final_path(const std::u16string& path, std::u16string& out) {
    // Zero access with full sharing is enough to query the name and avoids conflicts with other
    // users of the file.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::vector<char16_t> buffer(100);
    DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    // When the buffer is too small, the call returns the needed size including the terminator;
    // otherwise it returns the length without it. A 150-character path first returns 151, then 150
    // with a buffer of 152. It loops because the name can grow between calls.
    while (n >= buffer.size()) {
        buffer.assign(n + 1, 0);
        n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    }
    CloseHandle(file);
    if (n == 0) return false;
    out.assign(buffer.data(), n);
    return true;
}

}  // namespace

std::u16string resolve_nt_path(const char16_t* path) {
    const std::u16string input = path ? path : u"";
    std::u16string result;
    std::u16string resolved;
    if (!input.empty() && final_path(long_form(input), resolved)) {
        // Tested before the general prefix, which UNC names match as well. UNC results keep their
        // prefix and are uppercased; others lose "\\?\" unless the input had it.
        if (resolved.size() >= 8 && starts_with(resolved, kUncPrefix))
            result = upper(resolved);
        else if (resolved.size() >= 5 && starts_with(resolved, kLongPrefix))
            result = starts_with(input, kLongPrefix) ? resolved : resolved.substr(4);
        else
            result = resolved;
    } else if (input.empty()) {
        result = input;
    } else {
        const bool network = PathIsNetworkPathW(input.c_str());
        // Read straight after the network test, before another call can overwrite the thread's
        // last error.
        const DWORD error = GetLastError();
        result = network || error == kUseNotFound ? upper(input) : input;
    }
    if (rvn_provider::trace_enabled(kServicesTrace, 5))
        rvn_provider::trace_category(kServicesTrace, 5, "resolved %s to %s", host::text::to_utf8(input).c_str(),
                                     host::text::to_utf8(result).c_str());
    return result;
}

bool get_process_image_name(std::uint32_t pid, std::u16string& out) {
    if (pid == 0) {
        out = u"KERNEL";
        return true;
    }
    // Id 4 alone isn't enough: if it isn't a kernel thread, it is queried like any other process.
    if (pid == 4 && host::process::is_kernel_thread(4)) {
        out = u"SYSTEM";
        return true;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    using QueryFn = BOOL (*)(HANDLE, DWORD, LPWSTR, DWORD*);
    QueryFn query = &QueryFullProcessImageNameW;
    // The helper's query is used only if that library is already loaded; nothing is loaded here.
    if (HMODULE helper = GetModuleHandleW(u"vyrhida.dll"))
        if (auto found = reinterpret_cast<QueryFn>(GetProcAddress(helper, "QPTQueryFullProcessImageName")))
            query = found;
    std::vector<char16_t> buffer(4096);
    DWORD size = static_cast<DWORD>(buffer.size());
    const bool ok = query(process, 0, buffer.data(), &size) && size != 0;
    if (ok) {
        const std::u16string_view text(buffer.data(), size);
        // Cuts at the first zero within the reported size, or keeps the whole text if there is
        // none.
        out.assign(text.substr(0, text.find(u'\0')));
    }
    CloseHandle(process);
    return ok;
}

ModuleVersionInfo module_version_from(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    ModuleVersionInfo info;
    info.text = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
    info.number = a * 100 + b * 10 + c;
    info.record[0] = a;
    info.record[1] = b;
    info.record[2] = c;
    info.record[3] = d;
    return info;
}

ModuleVersionInfo module_version_of(const std::u16string& file) {
    std::uint16_t a = 0, b = 0, c = 0, d = 0;
    if (!GetFileVersionNumbers(file, a, b, c, d)) return {};
    return module_version_from(a, b, c, d);
}

const ModuleVersionInfo& get_module_version() {
    static ModuleVersionInfo version;
    static std::once_flag once;
    // An early return still completes the once-flag, so after a failure every later call gets the
    // default version without a retry.
    std::call_once(once, [] {
        // Looking up this function's own address finds the module that contains it, which may be a
        // library rather than the executable.
        HMODULE self = host::loader::module_from_address(reinterpret_cast<const void*>(&get_module_version));
        char16_t name[260] = {};
        const DWORD n = GetModuleFileNameW(self, name, 260);
        // A result of 260 means the name was truncated, so it can't be used to open the file.
        if (n == 0 || n >= 260) return;
        version = module_version_of(std::u16string(name, n));
    });
    return version;
}

}  // namespace Rvn
