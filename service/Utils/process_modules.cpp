#include "service/Utils/process_modules.h"

#include <vector>

#include "host/hida/process_names.h"
#include "host/process/psapi.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace halvo {

namespace {
constexpr ACCESS_MASK kQueryAndRead = 0x0400 | 0x0010;  // PROCESS_QUERY_INFORMATION | PROCESS_VM_READ
constexpr DWORD kAllModules = 0x03;                      // LIST_MODULES_ALL

std::vector<DWORD> process_ids(std::error_code& ec) {
    std::vector<DWORD> ids(1024);
    for (;;) {
        DWORD returned = 0;
        if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &returned)) {
            ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
            return {};
        }
        if (returned < ids.size() * sizeof(DWORD)) {
            ids.resize(returned / sizeof(DWORD));
            return ids;
        }
        ids.resize(ids.size() * 2);
    }
}

// The module handles of one process; empty when its list cannot be read.
std::vector<HMODULE> modules_of(HANDLE process) {
    std::vector<HMODULE> modules(256);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD needed = 0;
        if (!EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                                  &needed, kAllModules))
            return {};
        if (needed <= modules.size() * sizeof(HMODULE)) {
            modules.resize(needed / sizeof(HMODULE));
            return modules;
        }
        modules.resize(needed / sizeof(HMODULE) + 16);
    }
    return {};
}
}  // namespace

std::error_code for_each_process_module(const std::function<bool(const std::u16string&)>& callback) {
    std::error_code ec;
    for (DWORD pid : process_ids(ec)) {
        HANDLE process = OpenProcess(kQueryAndRead, FALSE, pid);
        if (!process) continue;
        bool go_on = true;
        for (HMODULE module : modules_of(process)) {
            std::vector<char16_t> name(32768);
            DWORD length = GetModuleFileNameExW(process, module, name.data(), static_cast<DWORD>(name.size()));
            if (length == 0 || length >= name.size()) continue;
            if (!callback(std::u16string(name.data(), length))) {
                go_on = false;
                break;
            }
        }
        CloseHandle(process);
        if (!go_on) break;
    }
    return ec;
}

}  // namespace halvo
