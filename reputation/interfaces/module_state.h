// What the libraries linked into the provider library read of the module itself: its
// module-wide state, and the engine's way back into the live provider. The provider
// defines them (scanner.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "reputation/interfaces/neighbours.h"

namespace Rvn {
// The engine's way back into the provider: destructor, reputation changed.
class IReputationChangeEvent {
public:
    virtual void DeletingDestructor() = 0;
    virtual void OnReputationChange(void* object, std::uint32_t kind) = 0;

protected:
    ~IReputationChangeEvent() = default;
};
}  // namespace Rvn

namespace rvn_provider {

// Module-wide state of the provider (plain module variables read without locks).
struct ModuleState {
    std::atomic<void*> live_provider{nullptr};
    std::atomic<bool> event_model{false};
    std::atomic<IHashPaths*> cache{nullptr};
    std::atomic<bool> initialised{false};
    std::atomic<bool> handle_events{false};
    std::atomic<std::uint32_t> power{2};
    std::atomic<std::uint32_t> gating{1};
    std::atomic<std::uint32_t> hold{1};
    std::uint64_t load_time = 0;  // seconds since 1970 when the library loaded
};
ModuleState& module_state();

// A live process object raises it when a module's reputation re-rates the process.
void raise_process_pe_rescanned(const Rvn::QPID& key, std::uint16_t old_reputation, std::uint16_t new_reputation,
                                const std::u16string& module_path, std::uint16_t module_reputation,
                                const void* context);

}  // namespace rvn_provider
