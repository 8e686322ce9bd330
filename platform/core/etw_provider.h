// The service's manifest event provider {81142A23-5C95-473A-B1E3-F6425FCB6023}: one
// process-wide registration whose enable callback keeps the enabling sessions' level
// and keywords, so writers test an event before building it.
#pragma once

#include <span>

#include "host/trace/trace.h"

namespace halvo {

inline constexpr GUID kServiceProviderGuid = host::win::make_guid("81142A23-5C95-473A-B1E3-F6425FCB6023");

// The service's own events (task "VyrAVServiceTask", numbered 2 in the manifest): 2 "The
// service is starting" (opcode start), 3 "Service has stopped" (opcode stop).
inline constexpr EVENT_DESCRIPTOR kServiceStartingEvent{2, 0, 0, 4, 1, 2, 0};
inline constexpr EVENT_DESCRIPTOR kServiceStoppedEvent{3, 0, 0, 4, 2, 2, 0};

// Registers the provider; 0 when it was registered already (one registration stays).
ULONG etw_register_provider();
// Unregisters it; 0 when nothing was registered.
ULONG etw_unregister_provider();
// The registration handle, 0 while unregistered.
REGHANDLE etw_provider_handle();
// Whether a session wants the event (level and keywords as the enable callback kept them).
bool etw_event_enabled(const EVENT_DESCRIPTOR& event);
// Writes the event when a session wants it; 0 otherwise.
ULONG etw_write_event(const EVENT_DESCRIPTOR& event, std::span<EVENT_DATA_DESCRIPTOR> data = {});

}  // namespace halvo
