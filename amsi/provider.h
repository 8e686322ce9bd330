// The provider object CAMScannerAPI: AMSI's provider interfaces and the download
// checker's, each ending in the calling thread's scanner.
#pragma once

#include <atomic>

#include "amsi/amsi_link.h"
#include "host/amsi/interfaces.h"

namespace halvo::amsi {

// Live objects and server locks: the library may unload at zero.
std::atomic<long>& module_lock_count();

// Makes an object for `iid` (outer: the controlling object of an aggregate, which may
// ask only for IUnknown).
HRESULT create_scanner_api(IUnknown* outer, REFIID iid, void** out);

// The display text of the provider.
inline constexpr const char16_t* kDisplayName = u"Tarvex Halvo";

}  // namespace halvo::amsi
