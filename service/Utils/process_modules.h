// Every loaded module of every running process, from /proc.
#pragma once

#include <functional>
#include <string>
#include <system_error>

namespace halvo {

// Calls `callback` with the full Windows path of each module (the image first) of each
// process whose module list can be read; unreadable processes and paths are skipped.
// 0 when the walk ended or the callback stopped it (by returning false).
std::error_code for_each_process_module(const std::function<bool(const std::u16string&)>& callback);

}  // namespace halvo
