#include "service/ods_com/bitset64.h"

#include <stdexcept>

namespace halvo::detail {

bool bitset64_test(std::uint64_t set, std::size_t position) {
    // The text is the one callers log; it must not depend on the library's wording.
    if (position >= 64) throw std::out_of_range("invalid bitset<N> position");
    return std::bitset<64>(set).test(position);
}

}  // namespace halvo::detail
