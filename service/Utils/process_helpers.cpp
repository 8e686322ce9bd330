/*
 * Lists running processes, opens each one, and passes the path of each of its modules to a
 * visitor. The walk fills m_pids first, then refills m_modules for each process and uses the
 * handle returned with that list to look up names. Both lists grow by doubling until the system's
 * answer fits. The two functions at the end, for the program's folder and the clock text, stand
 * apart from the walk.
 */
#include "service/Utils/process_helpers.h"

#include <chrono>

#include "host/process/psapi.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "platform/core/verified_loader.h"
#include "service/Utils/seams.h"
#include "service/Utils/utils_log.h"

namespace halvo {
namespace detail {
namespace {
// Windows paths reach at most 32767 characters, plus the terminator.
constexpr DWORD kPathBuffer = 32768;
constexpr ACCESS_MASK kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
}  // namespace

result<bool> module_information::get_running_pids() {
    // A failed call leaves the vector empty, and an empty buffer would have no room to double
    // from.
    if (m_pids.empty()) m_pids.resize(2048);
    while (true) {
        DWORD bytes = 0;
        const DWORD room = static_cast<DWORD>(m_pids.size() * sizeof(DWORD));
        if (!K32EnumProcesses(m_pids.data(), room, &bytes)) {
            auto code = utils::report_error(host::win::make_win32_error(GetLastError()), u"K32EnumProcesses");
            m_pids.clear();
            return make_error_result<bool>(code);
        }
        // A completely filled buffer may have been cut short, so only a smaller answer is
        // accepted. With 2048 entries of 4 bytes, room is 8192: an answer of 8000 gives 2000 pids,
        // while 8192 leads to a retry with 4096 entries.
        if (bytes < room) {
            m_pids.resize(bytes / sizeof(DWORD));
            return make_success_result(true);
        }
        m_pids.resize(m_pids.size() * 2);
    }
}

result<owned_handle> module_information::get_module_list(DWORD pid) {
    if (m_modules.empty()) m_modules.resize(256);
    owned_handle process(OpenProcess(kQueryAndRead, FALSE, pid));
    if (!process) {
        // Returned without a report, unlike an enumeration failure below; the walk simply goes on
        // to the next pid.
        auto code = host::win::make_win32_error(GetLastError());
        m_modules.clear();
        return make_error_result<owned_handle>(code);
    }
    while (true) {
        DWORD needed = 0;
        const DWORD room = static_cast<DWORD>(m_modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModulesEx(process.get(), m_modules.data(), room, &needed, LIST_MODULES_ALL)) {
            auto code = utils::report_error(host::win::make_win32_error(GetLastError()), u"K32EnumProcessModulesEx");
            m_modules.clear();
            return make_error_result<owned_handle>(code);
        }
        // needed is the full size even when the buffer was too small. With 8-byte handles, 300
        // modules need 2400 bytes: 256 entries (2048) are too few, 512 (4096) suffice.
        if (needed < room) {
            m_modules.resize(needed / sizeof(HMODULE));
            return result<owned_handle>{std::error_code(0, std::system_category()), std::move(process)};
        }
        m_modules.resize(m_modules.size() * 2);
        // The process is opened again for the retry; if that fails, the partial list is dropped
        // and the error returned.
        process.reset(OpenProcess(kQueryAndRead, FALSE, pid));
        if (!process) {
            auto code = host::win::make_win32_error(GetLastError());
            m_modules.clear();
            return make_error_result<owned_handle>(code);
        }
    }
}

result<bool> module_information::get_module_file_names(const std::function<bool(const std::u16string&)>& visitor) {
    auto pids = get_running_pids();
    if (!pids) return pids;
    std::vector<WCHAR> buffer(kPathBuffer);
    const std::vector<DWORD> ids = m_pids;
    for (DWORD pid : ids) {
        auto process = get_module_list(pid);
        if (!process) continue;
        for (HMODULE module : m_modules) {
            DWORD n = Keelbase::get_module_file_name_ex(process.value.get(), module, buffer.data(), kPathBuffer);
            // One unreadable name costs only that module; the walk continues with the next.
            if (n == 0) {
                DWORD error = GetLastError();
                UTILS_LOG(2, u"Failed to get module file name for pid %lu: %x (%hs)", pid, error,
                          host::win::make_win32_error(error).message());
                continue;
            }
            // Stopping early counts as success, so an error from this method means that the pids
            // could not be listed.
            if (!visitor(std::u16string(buffer.data(), n))) return make_success_result(true);
        }
    }
    return make_success_result(true);
}

}  // namespace detail

result<bool> get_module_file_names(const std::function<bool(const std::u16string&)>& visitor) {
    // A fresh object for each call keeps concurrent callers from sharing buffers.
    detail::module_information info;
    return info.get_module_file_names(visitor);
}

std::u16string get_module_folder() {
    std::vector<WCHAR> buffer(detail::kPathBuffer);
    DWORD n = Keelbase::get_module_file_name(nullptr, buffer.data(), detail::kPathBuffer);
    std::u16string path(buffer.data(), n);
    // The separator itself is kept: for C:\a\b.exe the cut is at 4 and the first 5 characters are
    // returned.
    auto cut = path.find_last_of(u"\\/");
    if (cut == std::u16string::npos) return {};
    return path.substr(0, cut + 1);
}

std::u16string steady_clock_text() {
    // The monotonic clock counts nanoseconds here, so counter and frequency need no scaling.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    std::string digits = std::to_string(static_cast<std::uint64_t>(ns.count()));
    // Decimal digits are ASCII, so widening them one by one gives valid UTF-16.
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace halvo
