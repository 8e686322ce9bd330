// Small helpers: a file's last-access time, the four numbers of a version text or of a
// file's version resource, and the two texts of a duration.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/Utils/result.h"

namespace experimental::Keelbase::detail {

// The last-access time as a Windows file time (100 ns units since 1601). Failures carry
// the Win32 error (host::win::win32_category()) and the value 0, with one Error line.
halvo::result<std::uint64_t> file_last_access_time(std::u16string_view path);

}  // namespace experimental::Keelbase::detail

namespace halvo {

// Major, minor, build, revision; numbers the text does not give are 0.
using version_numbers = std::array<std::uint32_t, 4>;

// "10.7.0.1234" → (10, 7, 0, 1234). Only ".", ASCII digits and white space may appear
// (else invalid_argument, as for an empty text or an empty piece); fewer than two
// pieces is illegal_byte_sequence; a number above 2147483647 result_out_of_range.
// Pieces after the fourth are ignored. Codes are std::errc values (generic category).
result<version_numbers> parse_version(std::u16string_view text);

// parse_version of the named string value ("ProductVersion") of a file's version
// resource (PE or ELF). executable_format_error when the file has no readable version
// resource; the value is taken from the resource's first translation (else 040904B0).
result<version_numbers> get_file_version(std::u16string_view path, std::u16string_view value_name);

// "1 hour(s), 2 minute(s), 5 second(s)": every unit the duration holds, largest first;
// units that hold 0 are left out, so 0 gives the empty text. Negative counts read as 0.
std::u16string format_duration(std::int64_t nanoseconds);
// "1+ hour(s)": the largest unit the duration reaches, with its count.
std::u16string format_duration_short(std::int64_t nanoseconds);

}  // namespace halvo
