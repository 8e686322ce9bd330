// The factory behind the library's export CreateFactory.
#pragma once

#include "reputation/interfaces/rvn_provider.h"

namespace rvn_provider {
// A new factory with one reference, or null when memory is short.
Rvn::IFactory* create_factory() noexcept;
}  // namespace rvn_provider
