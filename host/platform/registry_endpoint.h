// The registry endpoint's server: serves the registry to processes that cannot open the
// store themselves (host/registry/endpoint.h has the protocol; the Win32 calls of such a
// process use it on their own). Each request is carried out with the store's own rules
// for the peer's identity as the kernel gives it (SO_PEERCRED, SO_PEERGROUPS): HKLM is
// readable, a user's own HKCU writable, another user's key closed, as for any caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/registry/endpoint.h"
#include "host/registry/store.h"

namespace host::platform {

// Carries out one request (not Watch) for `caller` in `store`. `reserve`, when given, is
// asked before value data is read for the reply (with twice its size: the data and its
// encoding); false answers ERROR_NOT_ENOUGH_QUOTA.
host::registry::endpoint::Reply serve_registry_request(const std::shared_ptr<host::registry::Store>& store,
                                                       const host::registry::Caller& caller,
                                                       const host::registry::endpoint::Request& request,
                                                       const std::function<bool(std::size_t)>& reserve = {});

class RegistryEndpoint {
public:
    struct Options {
        std::filesystem::path socket;        // empty: host::registry::endpoint::socket_path()
        std::size_t max_connections = 512;
        std::size_t max_per_user = 64;       // a user cannot take every connection
        // A connection with no message begun for this long is closed (the client
        // connects again at its next call); a begun message must end within
        // message_timeout.
        std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
        std::chrono::steady_clock::duration message_timeout = std::chrono::seconds(10);
        // Bytes of messages being received, and of value data being answered, per uid;
        // a request past it is answered ERROR_NOT_ENOUGH_QUOTA (a message is read and
        // dropped).
        std::size_t max_buffered_per_user = 4 * host::registry::endpoint::kMaxMessage;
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

    struct Stats {
        std::size_t connections = 0;
        std::size_t buffered = 0;  // bytes held for messages, all users
    };
    Stats stats() const;

    struct State;  // the implementation's

private:
    std::shared_ptr<State> state_;
};

}  // namespace host::platform
