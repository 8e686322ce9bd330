// Three providers that complete a file's or a process's picture: the version resource's
// strings, the name cache's trust facts, and the acting process's reputation and digests.
#pragma once

#include <functional>
#include <memory>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/data_provider.h"

namespace Rvn {

class CVersionResourceAttributeDataProvider final : public RvnDataProviderBase {
public:
    // `cache` null: nothing remembered, every file parsed.
    CVersionResourceAttributeDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IReputationCache* cache);
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

private:
    IReputationCache* cache_;
};

class INameCache;

// The name cache's trust facts of a file: attributes 102 to 129 asked in one request,
// those that hold (non-zero) as bits 4 to 31.
TrustBitsQuery name_cache_trust_query(std::shared_ptr<INameCache> cache);

class CNameCacheDataProvider final : public RvnDataProviderBase {
public:
    // `query` empty: the name cache is not built; every file answers 4.
    CNameCacheDataProvider(std::shared_ptr<IRvnDataProviderHost> host, TrustBitsQuery query);
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

private:
    TrustBitsQuery query_;
};

// The live process object of a process key, made when the table does not have it yet;
// null when the process is not known.
using LiveProcessLookup = std::function<std::shared_ptr<IRvnBaseObject>(const QPID& process)>;

class CActorDataProvider final : public RvnDataProviderBase {
public:
    CActorDataProvider(std::shared_ptr<IRvnDataProviderHost> host, LiveProcessLookup processes,
                       IReputationCache* cache);
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

private:
    LiveProcessLookup processes_;
    IReputationCache* cache_;
};

}  // namespace Rvn
