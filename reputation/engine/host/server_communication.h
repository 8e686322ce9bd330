// The bound communicator as the provider calls it: its configuration update, the cloud
// key lookup of the reputation cache's refresh, calls to one back-end and story-graph
// reports, each forwarded to the communicator library's interface.
#pragma once

#include "reputation/interfaces/communicator_interface.h"
#include "reputation/interfaces/neighbours.h"

namespace Rvn {

// A new view of the module-wide communicator holding one reference (which holds one of
// the communicator), or null when none is bound.
rvn_provider::IServerCommunication* bound_server_communication();

// The view of `communicator`, taking over one reference to it (not null).
rvn_provider::IServerCommunication* wrap_server_communication(IZtkServerCommunication* communicator);

}  // namespace Rvn
