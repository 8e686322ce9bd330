// Running processes and the modules they loaded; the program's folder; the monotonic
// clock as text.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/win/types.h"
#include "service/Utils/result.h"
#include "service/Utils/user_token.h"

namespace halvo {

namespace detail {

// Keeps its buffers from call to call; one thread at a time.
class module_information {
public:
    std::vector<DWORD> m_pids = std::vector<DWORD>(2048);
    std::vector<HMODULE> m_modules = std::vector<HMODULE>(256);

    // The ids of running processes, left in m_pids.
    result<bool> get_running_pids();
    // The modules of a process, left in m_modules; the open process handle.
    result<owned_handle> get_module_list(DWORD pid);
    // Each module path of each process that can be opened, until the visitor answers false.
    result<bool> get_module_file_names(const std::function<bool(const std::u16string&)>& visitor);
};

}  // namespace detail

result<bool> get_module_file_names(const std::function<bool(const std::u16string&)>& visitor);

// The running program's folder with its trailing separator; empty when the path has none.
std::u16string get_module_folder();
// The monotonic clock now, in nanoseconds, as decimal text.
std::u16string steady_clock_text();

}  // namespace halvo
