// Small helpers of the behaviour protection bridges: the loader of the filter library's
// stealth file I/O interface. The process record handed to the behaviour engine and its
// settings record live with the engine's interface (service/onaccess/livgard.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/win/types.h"
#include "service/onaccess/livgard.h"  // livgard_process, livgard_settings

namespace halvo {

// The stealth I/O creation function: "StealthIoApi" of "vyravfa.dll"; 0 or the loader's
// status (the out pointer is written only on success).
DWORD load_stealth_io_api(void** out);

}  // namespace halvo
