// The engine host's status numbers and the reputation scanner's codes as the provider's
// result codes.
#pragma once

#include <cstdint>

#include "reputation/provider/base/records.h"

namespace NReputation {

// Numbers outside the table (negative ones too) give 0xC0300020.
Rvn::RepErrorType to_result_code(std::uint32_t status) noexcept;

// A reputation scanner's code (0xC0310020 to 0xC0310037) moved into the provider's range.
Rvn::RepErrorType scanner_result_code(std::uint32_t code) noexcept;

// The code of an exception caught at the interface: the event model's own carries its
// number, std::bad_alloc is 0xC0300027, anything else 0xC0300020. Call inside a catch.
Rvn::RepErrorType current_exception_code() noexcept;
// The same for an operation that answers an object: any std::exception is 0xC0300027.
Rvn::RepErrorType current_exception_code_for_answer() noexcept;

}  // namespace NReputation
