// The engine host's seam of the provider (IEngineHostSeam) as the shipped library has it:
// the configuration calls go to the configuration part, attribute bags are the engine's
// own, and the engine host is `RvnEngineHost`.
#pragma once

#include "reputation/engine/config/provider_seam.h"
#include "reputation/interfaces/neighbours.h"

namespace Rvn {

class EngineHostSeam : public rvn_provider::IEngineHostSeam {
public:
    explicit EngineHostSeam(ConfigurationStore& store = configuration_store()) : configuration_(store) {}

    bool read_main_configuration(const ConfigBlock& block, const char16_t* version,
                                 rvn_provider::ConfigurationReading& out) override;
    bool read_optional(int index, const ConfigBlock& block, const char16_t* version) override;
    bool apply_host_settings(const ConfigBlock& block, const char16_t* version) override;
    bool check_configuration(const ConfigBlock& block, const char16_t* version) override;
    const void* host_settings() override;
    std::unique_ptr<rvn_provider::IEngineHost> create_engine_host(
        rvn_provider::SampleCallback callback, void* context, std::shared_ptr<IObserverManager> observers,
        std::shared_ptr<IThreadPool> pool) override;
    IAttributeBag* create_attribute_bag() override;
    IAttributeBag* copy_attribute_bag(IAttributeBag* bag) override;
    std::vector<RvnItem> bag_items(IAttributeBag* bag) override;
    void trace_statistics() override;
    void count_statistic(const char16_t* name) override;
    std::vector<std::pair<std::string, std::uint64_t>> statistics() override;
    // From the published configuration: the "story_graph" section's switches, delay and
    // pruning threshold, and the story-graph client's report attribute ids.
    bool story_graph_reports(QBTSettings& out) override;

    ConfigurationSeamPart& configuration() { return configuration_; }

private:
    ConfigurationSeamPart configuration_;
};

// The one seam of the library.
EngineHostSeam& engine_host_seam();

// The data-provider seam of the library: collections go to the current engine host's
// data provider host.
class DataProvidersSeam;
DataProvidersSeam& data_providers_seam();

// Installs the library's engine-host and data-provider seams, each unless another (a
// test's) is installed already.
void install_engine_host_seam();

}  // namespace Rvn
