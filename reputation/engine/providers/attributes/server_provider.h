// The attributes only the reputation servers know: one lookup request per call through
// the communicator, answers kept in and served from the reputation cache, lookups of one
// key serialised so that only the first reaches a server, and fixed substitutes when a
// lookup fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/provider/model/passthru/object_registry.h"

namespace Rvn {

// The module's connectivity class: 0 none, 1 cloud, 2 enterprise server.
using ConnectivityClass = std::function<std::uint32_t()>;

class CZtkServerAttributeDataProvider final : public RvnDataProviderBase {
public:
    // `communicator` null: the communicator is not loaded, every call answers 5.
    // `cache` null: nothing cached. `statistics` may be null.
    CZtkServerAttributeDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IReputationCache* cache,
                                    IServerLookup* communicator, IProviderStatistics* statistics,
                                    ConnectivityClass connectivity);
    ~CZtkServerAttributeDataProvider() override;

    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;
    static std::uint32_t server_attribute_callback(void* user, RuleRunRecord* run, RvnItem key, std::uint64_t kind,
                                                   IRvnBaseObject* object, IRvnFileStream* stream,
                                                   RvnProviderDetails* details, std::uint32_t* count,
                                                   RvnItem** items);

private:
    struct Answer;
    std::uint32_t lookup_file(RuleRunRecord* run, RvnItem& key, IRvnBaseObject* object, Answer& out);
    std::uint32_t lookup_hash_object(IRvnBaseObject* object, Answer& out);
    std::uint32_t lookup_by_hash_key(RvnItem& key, RvnItem* request, std::uint32_t n, Answer& out);
    std::uint32_t lookup_certificate(RuleRunRecord* run, RvnItem& key, IRvnBaseObject* object, Answer& out);
    std::uint32_t lookup_ip(RvnItem& key, Answer& out);
    std::uint32_t lookup_url(RvnItem& key, Answer& out);
    std::uint32_t lookup_content_signature(RuleRunRecord* run, RvnItem& key, IRvnBaseObject* object, Answer& out);
    void ratio(const char* name, std::uint64_t numerator, std::uint64_t denominator);
    void time(const char* name, std::uint64_t start);

    std::shared_ptr<RvnUtil::BytesRegistry> keys_;
    std::shared_ptr<RvnUtil::FileRegistry> addresses_;
    std::vector<RvnItem> offlineAnswerTemplate;
    IProviderStatistics* statistics_;
    IServerLookup* communicator_;
    IReputationCache* cache_;
    ConnectivityClass connectivity_;
};

// n deep copies in a new ComplexItemArray block; null when memory is short.
RvnItem* copy_complex_item_array(const RvnItem* items, std::uint64_t n);

}  // namespace Rvn
