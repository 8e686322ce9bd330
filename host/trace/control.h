// The session a classic trace control is enabled for, kept by a library that traces
// through it, and the control callback that keeps it. Header-only: the reputation
// libraries use it and link no host library (the program's trace calls serve them).
#pragma once

#include <atomic>

#include "host/trace/trace.h"
#include "host/win/errors.h"

namespace host::trace {

struct ControlState {
    std::atomic<TRACEHANDLE> logger{0};
    std::atomic<UCHAR> level{0};
    std::atomic<ULONG> flags{0};
    TRACEHANDLE registration = 0;
};

// For RegisterTraceGuidsW with the ControlState as context.
inline ULONG control_state_callback(WMIDPREQUESTCODE request, PVOID context, ULONG*, PVOID buffer) {
    auto* c = static_cast<ControlState*>(context);
    switch (request) {
    case WMI_ENABLE_EVENTS: {
        TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        c->level = GetTraceEnableLevel(logger);
        c->flags = GetTraceEnableFlags(logger);
        c->logger = logger;
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        c->logger = 0;
        c->level = 0;
        c->flags = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace host::trace
