// The module-wide connectivity class the communicator reports: 0 no server, 1 the cloud
// reputation service, 2 the enterprise server. The communicator binding keeps it
// (reputation/engine/host/statistics_communicator_queries/communicator.h).
#pragma once

#include <cstdint>

namespace Rvn {

std::uint32_t current_connectivity();
// True when the current class is not above `connectivity_class` (0 to 3).
bool is_connectivity_at_least(std::uint32_t connectivity_class);

}  // namespace Rvn
