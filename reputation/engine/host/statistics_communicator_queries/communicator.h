// The binding to the communicator library: loaded at start-up through the verified load,
// bound by its export "GetIZtkServerCommunication", handed the configuration and three
// callbacks, and published as the module-wide communicator that every user takes a
// counted reference from. Also the module-wide connectivity class the communicator
// reports: 0 no server, 1 the cloud reputation service, 2 the enterprise server.
#pragma once

#include <cstdint>
#include <memory>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/interfaces/communicator_interface.h"
#include "reputation/interfaces/connectivity.h"

namespace Rvn {

class SharedLibrary;

// What the binding needs of the engine host.
class ICommunicatorHost {
public:
    virtual ~ICommunicatorHost() = default;
    virtual bool stopping() = 0;
    // The reputation-change handler's: unless stopping, keeps the time and passes it on
    // (see pass_last_change_time).
    virtual void set_last_change_time(std::uint64_t time, bool force) = 0;
    // The change handler catches up with the enterprise server; false without a handler.
    virtual bool catch_up(IZtkServerCommunication& communicator) = 0;
};

// The module-wide communicator with one more reference, or null when none is bound.
IZtkServerCommunication* get_server_communication();
// The communicator's lookup for the server attribute provider: 14 (no back-end) while
// none is bound.
IServerLookup& communicator_lookup();
// Hands the time to the bound communicator (slot 8); nothing without one.
void pass_last_change_time(std::uint64_t time, bool force);

// Records the class; a change is counted and, on reaching the enterprise server, the
// host's change handler catches up (host may be null).
void on_connectivity_change(ICommunicatorHost* host, std::uint32_t connectivity_class);

class CommunicatorBinding {
public:
    // `path_callback` is the provider's {callback, provider} record given to the host.
    CommunicatorBinding(ICommunicatorHost& host, ZtkCallbackRecord path_callback);
    ~CommunicatorBinding();
    CommunicatorBinding(const CommunicatorBinding&) = delete;
    CommunicatorBinding& operator=(const CommunicatorBinding&) = delete;

    // Loads the communicator named by the current engine configuration. 0 when the host
    // may go on (with or without a communicator); 1359 when it refused its configuration.
    std::uint32_t LoadCommunicator(const ZtkCallbackRecord& change_callback, std::uint64_t last_change_time,
                                   void* cache_front);
    // Releases the communicator and unloads its library: the unload's result.
    std::uint32_t UnloadCommunicator();
    // The communicator library while loaded (null otherwise).
    HMODULE module_handle() const;

private:
    static void connectivity_callback(void* context, std::uint32_t connectivity_class);

    ICommunicatorHost& host_;
    ZtkCallbackRecord path_callback_;
    std::unique_ptr<SharedLibrary> module_;
};

}  // namespace Rvn
