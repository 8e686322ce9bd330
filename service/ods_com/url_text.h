// Addresses as they may be logged or sent.
#pragma once

#include <string>
#include <string_view>

namespace halvo::detail {
// The address without the "user:password@" of its authority: it is never logged or sent.
std::u16string strip_url_credentials(std::u16string_view url);
}  // namespace halvo::detail
