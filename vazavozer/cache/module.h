// The mappings of the library's binary contract: verdict kinds and stored values, and an
// error code as a 64-bit result word.
#pragma once

#include <cstdint>
#include <system_error>

#include "vazavozer/vazavozer_abi.h"
#include "vazavozer/base/records.h"

namespace vazavozer {

// Set: 1 trusted_dll, 2 dirty, anything else unknown.
nqa::cache_rep rep_of_kind(std::int32_t kind);
// Get: the trusted values 1, dirty 2, anything else 0.
std::uint32_t kind_of_rep(nqa::cache_rep rep);
// Low word the code, high word the category's number by name (generic 1 ... win32 5, any
// other 0); success is 0 in both halves.
vazavozer_result encode(std::error_code e);

}  // namespace vazavozer
