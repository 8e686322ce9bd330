// The registry endpoint's server: serves the registry to processes that cannot open the
// store themselves (host/registry/endpoint.h has the protocol; the Win32 calls of such a
// process use it on their own). Each request is carried out with the store's own rules
// for the peer's identity as the kernel gives it (SO_PEERCRED, SO_PEERGROUPS): HKLM is
// readable, a user's own HKCU writable, another user's key closed, as for any caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "host/registry/endpoint.h"
#include "host/registry/store.h"

namespace host::platform {

// Carries out one request (not Watch) for `caller` in `store`.
host::registry::endpoint::Reply serve_registry_request(const std::shared_ptr<host::registry::Store>& store,
                                                       const host::registry::Caller& caller,
                                                       const host::registry::endpoint::Request& request);

class RegistryEndpoint {
public:
    struct Options {
        std::filesystem::path socket;        // empty: host::registry::endpoint::socket_path()
        std::size_t max_connections = 512;
        std::size_t max_per_user = 64;       // a user cannot take every connection
    };

    RegistryEndpoint();
    ~RegistryEndpoint();  // stops
    RegistryEndpoint(const RegistryEndpoint&) = delete;
    RegistryEndpoint& operator=(const RegistryEndpoint&) = delete;

    // Listens on the socket (mode 0666: who may do what is decided per request). The
    // socket's lock file ("<socket>.lock") keeps a second server away.
    bool start(const Options& options, std::string& error);
    // Closes the socket and every connection; returns when no request is running.
    void stop();

    struct State;  // the implementation's

private:
    std::shared_ptr<State> state_;
};

}  // namespace host::platform
