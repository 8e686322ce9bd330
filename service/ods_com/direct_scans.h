// The metadata text appended to a memory buffer of a direct scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvo::detail {

// "tarvexdata:" and the fields separated by "|"; a "|" inside a name becomes U+FF5C, so
// a name cannot forge the fields after it. The length field is the text's own size in
// bytes.
std::u16string make_amsi_metadata(std::u16string_view application, std::u16string_view process,
                                  std::uint64_t pid, std::u16string_view parent, std::uint64_t session,
                                  std::uint64_t buffer_size);

}  // namespace halvo::detail
