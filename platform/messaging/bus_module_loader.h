// Loads the bus module for MessageBusLib through the platform module loader: the module
// file in the first of the search folders that holds it, trusted and bound.
#pragma once

#include <memory>

#include "platform/messaging/message_bus_shim.h"

namespace Orvik::detail {

// Throws ModuleException when the module cannot be found, loaded or bound.
std::shared_ptr<MessageBusModule> loadBusModule(const LibraryDescription& description);

}  // namespace Orvik::detail
