// The data-provider side of the provider's neighbours: the name-cache factory the
// provider registers at construction, process image names, and single collections
// through the data provider host.
#pragma once

#include <functional>
#include <memory>

#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/interfaces/neighbours.h"

namespace Rvn {

class DataProvidersSeam final : public rvn_provider::IDataProvidersSeam {
public:
    // Without a host, collections answer 10 (not built).
    explicit DataProvidersSeam(std::shared_ptr<IRvnDataProviderHost> host = nullptr) : host_(std::move(host)) {}
    // Runs a collection on the host in force (the shipped library's: the current engine
    // host's, under its lock, so the host stays whole while it runs); false: none.
    using HostRunner = std::function<bool(const std::function<void(IRvnDataProviderHost&)>&)>;
    explicit DataProvidersSeam(HostRunner runner) : runner_(std::move(runner)) {}

    void register_name_cache_creator() override;
    bool process_image_name(std::uint32_t pid, std::u16string& out) override;
    // `context` is the caller's run record (may be null).
    std::uint32_t collect_item(void* context, IRvnBaseObject& object, RvnItem& item) override;

private:
    std::shared_ptr<IRvnDataProviderHost> host_;
    HostRunner runner_;
};

}  // namespace Rvn
