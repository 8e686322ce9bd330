// Small service helpers: the install and product-data folders, a bounded comparison
// without regard to case, and the breadth-first file enumeration with depth, breadth and
// total limits that the background scan uses.
//
// The protection-status notice is halvo::notify_protection_status_change
// (service/Utils/update_manager.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/win/types.h"
#include "service/Utils/result.h"

namespace halvo {

// The install folder; generic error 2 with an empty path when it cannot be read.
result<std::u16string> get_install_folder();
// ProgramData with "\Tarvex\VyrAV"; the shell's error with an empty path otherwise.
result<std::u16string> get_product_data_folder();

}  // namespace halvo

namespace halvo::shared {

// Equal over at most `n` units, each upper-cased (one unit at a time) when they differ;
// a terminator ends the comparison.
bool equal_ignore_case_n(const char16_t* a, const char16_t* b, std::size_t n);

}  // namespace halvo::shared

namespace experimental::Keelbase::detail {

struct enumerate_limits {
    std::int32_t files_per_folder = 0;
    std::int32_t max_depth = 0;
    std::int32_t max_files = 0;
    std::int32_t initial_capacity = 0;  // of the folder queue, when positive
    std::int32_t unused = 0;
};

// (context, folder prefix, prefix length, file name) → go on.
using enumerate_file_callback = bool (*)(void* context, const char16_t* prefix, std::size_t prefix_length,
                                         const char16_t* file_name);
// (context, search pattern, pattern length, file name or empty, Win32 error) → go on.
using enumerate_error_callback = bool (*)(void* context, const char16_t* pattern, std::size_t pattern_length,
                                          const char16_t* file_name, DWORD error);

// Outcomes.
inline constexpr std::uint8_t kEnumerateDone = 0, kEnumerateStopped = 1, kEnumerateDepthLimit = 2,
                              kEnumerateFileLimit = 3;

// Breadth-first over the roots ("\\?\" + root + "\*"), in the given order.
std::uint8_t enumerate_files(const std::vector<std::u16string>& roots, const enumerate_limits& limits,
                             enumerate_file_callback on_file, void* file_context, enumerate_error_callback on_error,
                             void* error_context);

}  // namespace experimental::Keelbase::detail
