// File attributes from the engine's own stores: the reputation the reputation cache keeps
// for a file's SHA-1, and whether a local file is unchanged since the disk checkpoints.
#pragma once

#include <memory>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/data_provider.h"

namespace Rvn {

class CRvnDataProvider final : public RvnDataProviderBase {
public:
    // `cache` null: the cache is not built, every SHA-1 is a miss.
    CRvnDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IReputationCache* cache);
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

private:
    IReputationCache* cache_;
};

class CFileAttributeDataProvider final : public RvnDataProviderBase {
public:
    // `checkpoints` null: no checkpoint cache, every local file answers 6.
    CFileAttributeDataProvider(IProviderStatistics* statistics, std::shared_ptr<IRvnDataProviderHost> host,
                               std::unique_ptr<ICheckpointCache> checkpoints);
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

private:
    IProviderStatistics* statistics_;
    std::unique_ptr<ICheckpointCache> checkpoints_;
};

}  // namespace Rvn
