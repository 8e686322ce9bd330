// The module's configuration records: built aside by each configuration run, published
// whole, never changed once published. Readers take the current set as a shared
// reference; the communicator gets raw pointers at its Init or Update, so a replaced set
// stays alive until the communicator has been handed its successor.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "reputation/engine/config/records.h"
#include "reputation/engine/config/settings.h"

namespace Rvn {

class ConfigurationStore {
public:
    ConfigurationStore();

    std::shared_ptr<const ConfigurationRecords> current() const;
    // A copy of the current set to build the next one on.
    std::unique_ptr<ConfigurationRecords> copy_current() const;
    void publish(std::unique_ptr<ConfigurationRecords> next);

    using CommunicatorCall = std::function<std::uint32_t(const std::array<const void*, 5>&)>;
    // Hands the current set's five pointers to the communicator's Init or Update, then
    // frees the sets it replaced. The call's answer.
    std::uint32_t update_communicator(const CommunicatorCall& call);
    // Sets kept for the communicator (tests).
    std::size_t retired_count() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ConfigurationRecords> current_;
    std::vector<std::shared_ptr<const ConfigurationRecords>> retired_;
};

// The module-wide store.
ConfigurationStore& configuration_store();

// The configuration sequence on a copy of the store's set: the engine configuration,
// then the enterprise, cloud and story-graph client steps when their flags are on, the
// routes and the story-graph limits. Every step runs (`stop_at_first` stops at the first
// that fails); the set is published only when all succeed. 0 or 0xC030002A; a setting of
// another type throws the type-check error and nothing is published.
std::uint32_t run_configuration_sequence(ConfigurationStore& store, const SettingsBlock& block,
                                         const char16_t* version, bool stop_at_first);

}  // namespace Rvn
