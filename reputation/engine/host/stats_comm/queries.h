// The engine host's rule runs for an event and its reputation queries for URLs, IP
// addresses, hashes and certificates: build the target's object, answer from the reputation cache when
// it holds the kind, else collect a fixed set of items through the data provider host,
// and fill the provider's result. Answers are the host's internal numbers: 0 done,
// 5 not ready, 7 failed, 11 not cached and no server lookup allowed; a data provider
// host's non-zero answer passes through.
#pragma once

#include <cstdint>
#include <functional>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/rvn_provider.h"

namespace Rvn {

// Result flags the queries set.
inline constexpr std::uint64_t kFromReputationEngine = 0x2000000;
inline constexpr std::uint64_t kFromReputationCache = 0x1000000;
// The reputation engine's own scanner id.
inline constexpr std::uint32_t kReputationEngineScannerId = 4113;

// 3 cached, 2 for 0x80, 1 for 2, 4 for any other bit, 0 for none.
std::uint32_t reputation_flags_to_status(std::uint64_t flags);

// Runs the record's rules on the target; `connectivity` gets the class the target's
// network status names (1 enterprise -> 2, 2 cloud -> 1, else 0), or the module's
// current class when it has none. A target no rule judged leaves with 50. The rules
// host's answer; a network status of another type throws the type-check error.
std::uint32_t run_rules_for_event(IRvnEventManager& rules, RuleRunRecord& record, IRvnBaseObject* actor,
                                  IRvnBaseObject& target, std::uint32_t* connectivity);

class ReputationQueries {
public:
    struct Parts {
        std::function<bool()> ready;
        IRvnDataProviderHost* data = nullptr;
        IReputationCache* cache = nullptr;  // null: nothing is cached
    };
    explicit ReputationQueries(Parts parts) : parts_(std::move(parts)) {}

    // `no_server` is carried as the run record's flag.
    std::uint32_t QueryUrlReputation(const char16_t* url, IRvnProviderV1::Result& result, bool no_server);
    // `address` is the target's address record.
    std::uint32_t QueryIpReputation(const std::uint8_t* address, IRvnProviderV1::Result& result, bool allow_server,
                                    bool no_server);
    std::uint32_t QueryHashReputation(const RvnHashRecord& hash, IRvnProviderV1::Result& result, bool allow_server,
                                      bool no_server);
    // `record` is the certificate target's record: its 20-byte hash, then the public key
    // hash, subject and issuer texts, validity times and the issuer's hash.
    std::uint32_t QueryCertificateReputation(const std::uint8_t* record, IRvnProviderV1::Result& result,
                                             bool allow_server, bool no_server);

private:
    bool ready() const { return parts_.ready && parts_.ready(); }
    std::uint32_t collect(std::uint32_t event, bool no_server, IRvnBaseObject& object, RvnItem* items,
                          std::uint32_t n);

    Parts parts_;
};

}  // namespace Rvn
