// The configuration side of the provider's engine-host seam (IEngineHostSeam): the
// engine host's seam forwards its five configuration operations here. One run is the
// provider's sequence of calls: the main reading, the optional readers (enterprise,
// cloud, story-graph client), the routes, the story-graph limits. The run builds aside
// and publishes its records when every call of it succeeded.
#pragma once

#include <memory>

#include "reputation/engine/config/configuration_store.h"
#include "reputation/interfaces/neighbours.h"

namespace Rvn {

class ConfigurationSeamPart {
public:
    explicit ConfigurationSeamPart(ConfigurationStore& store = configuration_store()) : store_(store) {}

    // The engine configuration; starts a run.
    bool read_main_configuration(const ConfigBlock& block, const char16_t* version,
                                 rvn_provider::ConfigurationReading& out);
    // 0 enterprise server, 1 cloud client, 2 story-graph client.
    bool read_optional(int index, const ConfigBlock& block, const char16_t* version);
    // The capability routes.
    bool apply_host_settings(const ConfigBlock& block, const char16_t* version);
    // The story-graph limits; ends the run, publishing it when every step succeeded.
    bool check_configuration(const ConfigBlock& block, const char16_t* version);
    // The published engine configuration; its first word is the configured flag.
    const void* host_settings() const;

    ConfigurationStore& store() { return store_; }

private:
    template <class Step>
    bool run_step(Step&& step);

    ConfigurationStore& store_;
    std::unique_ptr<ConfigurationRecords> pending_;
    bool pending_ok_ = false;
};

}  // namespace Rvn
