/*
 * Keeps the current set of configuration records and swaps in a new one as a whole: a run copies
 * the current set, fills the copy step by step and publishes it only when no step has failed. The
 * mutex covers just the current pointer and the list of replaced sets, so readers use their shared
 * reference without holding it. Replaced sets wait in retired_ until update_communicator has
 * handed over a newer one.
 */
#include "reputation/engine/config/configuration_store.h"

#include <algorithm>

#include "reputation/engine/config/client_configuration.h"
#include "reputation/engine/config/engine_configuration.h"

namespace Rvn {

ConfigurationStore::ConfigurationStore() : current_(std::make_shared<const ConfigurationRecords>()) {}

std::shared_ptr<const ConfigurationRecords> ConfigurationStore::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::unique_ptr<ConfigurationRecords> ConfigurationStore::copy_current() const {
    return std::make_unique<ConfigurationRecords>(*current());
}

void ConfigurationStore::publish(std::unique_ptr<ConfigurationRecords> next) {
    std::shared_ptr<const ConfigurationRecords> published(std::move(next));
    std::lock_guard lock(mutex_);
    // Has to come before the assignment below: the communicator may still hold raw pointers into
    // the replaced set, and retired_ keeps that set owned.
    retired_.push_back(std::move(current_));
    current_ = std::move(published);
}

std::uint32_t ConfigurationStore::update_communicator(const CommunicatorCall& call) {
    std::shared_ptr<const ConfigurationRecords> handed = current();
    // Runs without the lock, so publish may replace `handed` during the call and move it to
    // retired_. The partition below then keeps it there, because the communicator now points into
    // it.
    const std::uint32_t answer = call(handed->communicator_pointers());
    std::vector<std::shared_ptr<const ConfigurationRecords>> freed;
    {
        std::lock_guard lock(mutex_);
        auto keep = std::stable_partition(retired_.begin(), retired_.end(),
                                          [&](const auto& set) { return set == handed; });
        freed.assign(std::make_move_iterator(keep), std::make_move_iterator(retired_.end()));
        retired_.erase(keep, retired_.end());
    }
    return answer;  // `freed` goes here, outside the lock
}

std::size_t ConfigurationStore::retired_count() const {
    std::lock_guard lock(mutex_);
    return retired_.size();
}

ConfigurationStore& configuration_store() {
    static ConfigurationStore store;
    return store;
}

std::uint32_t run_configuration_sequence(ConfigurationStore& store, const SettingsBlock& block,
                                         const char16_t* version, bool stop_at_first) {
    std::unique_ptr<ConfigurationRecords> next = store.copy_current();
    if (!apply_host_settings(*next, block, version)) return kConfigurationFailed;
    bool ok = true;
    auto step = [&](bool on, auto&& run) {
        // With stop_at_first off, later steps still run after a failure, but ok stays false and
        // the copy is dropped unpublished.
        if (on && (ok || !stop_at_first) && !run()) ok = false;
    };
    step(next->engine.enterprise_server, [&] { return read_qrx_settings(*next, block, version); });
    step(next->engine.cloud, [&] { return read_comms_settings(*next, block, version); });
    step(next->engine.story_graph, [&] { return read_story_graph_settings(*next, block, version); });
    step(true, [&] { return build_provider_table(*next, block); });
    step(true, [&] { return read_story_graph_limits(*next, block); });
    if (!ok) return kConfigurationFailed;
    store.publish(std::move(next));
    return 0;
}

}  // namespace Rvn
