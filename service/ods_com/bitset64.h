// Bit tests of the 64-bit sets the scan requests carry.
#pragma once

#include <bitset>
#include <cstdint>

namespace halvo::detail {

// The bit at `position`; 64 or more throws std::out_of_range "invalid bitset<N> position".
bool bitset64_test(std::uint64_t set, std::size_t position);

}  // namespace halvo::detail
