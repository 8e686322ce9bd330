// The engine client subsystem's view of the signature engine's client library
// (RoZidiziClient.dll, the file libRoZidiziClient.so). Every engine call of the subsystem
// goes through this one table. The calls are the service program's delay-load binding
// (service/Installer/rozidizi_client.h), bound on first use through the loader, which
// checks the library's signature; tests may put a table of their own in its place.
//
// When the library cannot be bound, every entry answers kRoZidiziNotBound, the code a
// delay-loaded call gives when its library is missing.
#pragma once

#include <cstdint>

#include "host/engine/rozidizi.h"
#include "service/Installer/delay_load.h"
#include "service/Installer/rozidizi_client.h"

namespace halvo::engine {

inline constexpr AV_Error kRoZidiziNotBound = delay_load::kEngineUnavailable;

// One pointer per engine call (the delay-load table's layout; `bound` is not read here).
using rozidizi_functions = rozidizi_client_calls;

// The process's table: the delay-load binding's calls (the first call binds the
// library), else entries answering kRoZidiziNotBound. Every entry is set. A replacement
// table (tests) wins while it is installed.
const rozidizi_functions& rozidizi();

// True once the library is bound (binds it when not tried yet), or a replacement is in
// place.
bool rozidizi_bound();

// Installs a copy of a table in place of the library's (null restores the library's).
// Entries left null answer kRoZidiziNotBound. Copies stay valid for the process.
void set_rozidizi_functions(const rozidizi_functions* table);

}  // namespace halvo::engine
