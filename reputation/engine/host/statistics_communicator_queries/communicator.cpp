/*
 * Loads the communicator library, keeps its interface in one mutex-guarded slot and tracks the
 * connectivity class it reports. Loading publishes the interface first, then sets the connectivity
 * callback, hands over the configuration and sets the other two callbacks. Users take a counted
 * reference from the slot for the length of a call and release it afterwards. Unloading empties
 * the slot before the library goes, because the interface's code lives in that library.
 */
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"

#include <atomic>
#include <mutex>

#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/config/settings.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/provider/base/globals.h"
#include "reputation/utils/module_paths.h"

namespace Rvn {
namespace {

// Written at start-up and shutdown; readers take a counted reference under the lock, so
// a release at shutdown never meets a reader's AddRef half-way.
std::mutex g_slot_mutex;
IZtkServerCommunication* g_communicator = nullptr;

// Takes over the caller's reference; null empties the slot. The old interface is released after
// the lock is dropped, since its Release may run teardown code, and the mutex is not recursive
// should that code ask for the communicator again.
void publish(IZtkServerCommunication* communicator) {
    IZtkServerCommunication* old = nullptr;
    {
        std::lock_guard lock(g_slot_mutex);
        old = g_communicator;
        g_communicator = communicator;
    }
    if (old) old->Release();
}

class ModuleLookup final : public IServerLookup {
public:
    std::uint32_t Lookup(std::uint32_t count, ZtkLookupRequest* request, std::uint32_t flags,
                         std::uint32_t* status) override {
        // The reference is taken anew for each lookup, so this object holds no state and follows a
        // later rebinding. It also keeps the interface alive if the slot is emptied during the
        // call.
        IZtkServerCommunication* c = get_server_communication();
        if (!c) return 14;
        const std::uint32_t r = c->Lookup(count, request, flags, status);
        c->Release();
        return r;
    }
};

}  // namespace

IZtkServerCommunication* get_server_communication() {
    std::lock_guard lock(g_slot_mutex);
    if (g_communicator) g_communicator->AddRef();
    return g_communicator;
}

IServerLookup& communicator_lookup() {
    static ModuleLookup lookup;
    return lookup;
}

void pass_last_change_time(std::uint64_t time, bool force) {
    if (IZtkServerCommunication* c = get_server_communication()) {
        c->SetLastChangeTime(time, force);
        c->Release();
    }
}

std::uint32_t current_connectivity() { return module_connectivity().load(std::memory_order_acquire); }

bool is_connectivity_at_least(std::uint32_t connectivity_class) {
    return current_connectivity() <= connectivity_class;
}

void on_connectivity_change(ICommunicatorHost* host, std::uint32_t connectivity_class) {
    // The exchange gives each caller the class it replaced, so a repeated report changes nothing.
    // Going 0, 2, 2, 1 counts one transition from offline to class 2 and one from 2 to 1.
    const std::uint32_t old = module_connectivity().exchange(connectivity_class, std::memory_order_acq_rel);
    if (old == connectivity_class) return;
    RvnVeStatsProvider& stats = get_stats_provider();
    if (connectivity_class == 0)
        stats.add(RvnVeStatsProvider::kTransitionsToOffline);
    else if (old == 0 && connectivity_class == 1)
        stats.add(RvnVeStatsProvider::kTransitionsToKtn);
    else if (old == 0 && connectivity_class == 2)
        stats.add(RvnVeStatsProvider::kTransitionsToQrx);
    else if (old == 1 && connectivity_class == 2)
        stats.add(RvnVeStatsProvider::kTransitionsKtntoQrx);
    else if (old == 2 && connectivity_class == 1)
        stats.add(RvnVeStatsProvider::kTransitionsQrxtoKtn);
    if (connectivity_class != 2) return;
    bool caught_up = false;
    if (host && !host->stopping()) {
        if (IZtkServerCommunication* c = get_server_communication()) {
            caught_up = host->catch_up(*c);
            c->Release();
        }
    }
    // Also reached when the host is null or stopping, or when no communicator is bound.
    if (!caught_up) config_trace(4, "connectivity: enterprise server reachable, no catch-up");
}

CommunicatorBinding::CommunicatorBinding(ICommunicatorHost& host, ZtkCallbackRecord path_callback)
    : host_(host), path_callback_(path_callback) {}

// Defined here because the header only declares SharedLibrary, and the unique_ptr needs the
// complete type to delete it.
CommunicatorBinding::~CommunicatorBinding() = default;

void CommunicatorBinding::connectivity_callback(void* context, std::uint32_t connectivity_class) {
    if (context) on_connectivity_change(static_cast<ICommunicatorHost*>(context), connectivity_class);
}

HMODULE CommunicatorBinding::module_handle() const { return module_ ? module_->handle() : nullptr; }

std::uint32_t CommunicatorBinding::LoadCommunicator(const ZtkCallbackRecord& change_callback,
                                                    std::uint64_t last_change_time, void* cache_front) {
    std::shared_ptr<const ConfigurationRecords> records = configuration_store().current();
    // The library of a communicator still published stays loaded while that one is kept.
    std::unique_ptr<SharedLibrary> previous = std::move(module_);
    module_ = std::make_unique<SharedLibrary>(records ? records->engine.communicator_path : std::u16string());
    IZtkServerCommunication* communicator = nullptr;
    if (module_->Load()) {
        auto get = reinterpret_cast<GetIZtkServerCommunicationFn>(
            GetProcAddress(module_->handle(), "GetIZtkServerCommunication"));
        // The slot now owns the reference that the export returned; the local pointer adds none of
        // its own.
        if (get && (communicator = get()) != nullptr) publish(communicator);
        if (!get) config_trace(2, "communicator: export missing");
    } else {
        config_trace(3, "communicator: not loaded (%u), running without a server", GetLastError());
    }
    if (communicator) {
        previous.reset();  // its interface was released by the publish
    } else {
        {
            // Without a new interface, one published earlier stays in use and its library moves
            // back into module_. If there was none, the answer is still 0 and the host runs
            // without a server.
            std::lock_guard lock(g_slot_mutex);
            communicator = g_communicator;
        }
        module_->Unload();
        module_ = std::move(previous);
        if (!communicator) return 0;
    }

    // Comes after the publish, because the host passes the time on through the slot.
    host_.set_last_change_time(last_change_time, true);
    // The context must be exactly an ICommunicatorHost pointer, as the callback casts it back to
    // that type.
    const ZtkCallbackRecord connectivity{reinterpret_cast<void*>(&connectivity_callback), &host_};
    // Set before Init, so a class reported during Init already has a receiver.
    communicator->SetConnectivityCallback(&connectivity);
    const std::uint32_t init = configuration_store().update_communicator(
        [&](const std::array<const void*, 5>& pointers) { return communicator->Init(pointers.data(), cache_front); });
    if (init != 0) {
        config_trace(2, "communicator: configuration refused (%u)", init);
        // The slot lets go of the interface before the library that implements it is unloaded.
        publish(nullptr);
        module_->Unload();
        return ERROR_INTERNAL_ERROR;
    }
    communicator->SetPathCallback(&path_callback_);
    communicator->SetChangeCallback(&change_callback);
    return 0;
}

std::uint32_t CommunicatorBinding::UnloadCommunicator() {
    config_trace(4, "communicator: unloading");
    publish(nullptr);
    if (!module_) return 0;
    return module_->Unload() ? 1 : 0;
}

}  // namespace Rvn
