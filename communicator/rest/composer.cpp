// The process-wide pieces the composer hands out: the HTTP interface and the connectivity
// monitor (each only where its library is part of the build).
#include "communicator/rest/rest_communicator.h"

#ifdef HALVO_REST_HAS_TRANSPORT
#include "communicator/transport/http_interface.h"
#endif
#ifdef HALVO_REST_HAS_MONITOR
#include "communicator/monitor/connectivity_monitor.h"
#endif

namespace halvo::rest {

IHTTP* RestComposer::GetHttp() {
#ifdef HALVO_REST_HAS_TRANSPORT
    // Destroyed at process exit, never by its users.
    static HttpImplementation http;
    return &http;
#else
    return nullptr;
#endif
}

IConnectivityMonitor* RestComposer::AcquireMonitor() {
#ifdef HALVO_REST_HAS_MONITOR
    return AcquireConnectivityMonitor();
#else
    return nullptr;
#endif
}

void RestComposer::ReleaseMonitor() {
#ifdef HALVO_REST_HAS_MONITOR
    ReleaseConnectivityMonitor();
#endif
}

}  // namespace halvo::rest
