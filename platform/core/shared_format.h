// halvo::shared::format: a printf-style wide format and its arguments make a new wide
// text sized to fit, by the platform's wide printf rules ("%s" a wide string, "%04X"
// four upper-case hex digits). A thin name over host/text's formatter, which reports a
// mismatched argument instead of misbehaving.
#pragma once

#include <string>
#include <string_view>

#include "host/text/format.h"

namespace halvo::shared {

template <class... Args>
std::u16string format(std::u16string_view fmt, const Args&... args) {
    return host::text::format(fmt, args...);
}

}  // namespace halvo::shared
