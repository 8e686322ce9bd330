// String values of a file's version resource and the two file texts of ransomware-guard
// telemetry built from them. Nothing here fails: every problem gives an empty text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvo {

// "CompanyName", "InternalName", "OriginalFilename", "ProductName" of the file (a
// system path, as GetFileVersionInfoW takes it).
std::u16string get_company_name(std::u16string_view path);
std::u16string get_internal_name(std::u16string_view path);
std::u16string get_original_filename(std::u16string_view path);
std::u16string get_product_name(std::u16string_view path);

// One value: English translations first (in table order), then the others. Version
// information over 4096 bytes is not read.
std::u16string get_file_version_string(std::u16string_view path, std::u16string_view key);

// The value "\StringFileInfo\<language><code page>\<key>" of a version block, taken only
// when it is 1 to 64 characters with its terminating NUL and lies inside the block.
std::u16string query_version_string(std::span<const std::byte> block, std::u16string_view key,
                                    std::uint16_t language, std::uint16_t code_page);

// "FILENAME('<file name>')", empty when the path has no file name.
std::u16string format_file_name_info(std::u16string_view path);
// "INTERNAL('..'), ORIGINAL('..'), PRODUCT('..'), COMPANY('..')", empty when the file
// has neither an internal nor an original name.
std::u16string format_version_info(std::u16string_view path);

}  // namespace halvo
