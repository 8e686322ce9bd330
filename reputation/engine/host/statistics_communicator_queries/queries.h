// The engine host's rule runs for an event and its reputation queries for URLs, IP
// addresses, hashes, certificates and content signatures: build the target's object, answer from the reputation cache when
// it holds the kind, else collect a fixed set of items through the data provider host,
// and fill the provider's result. Answers are the host's internal numbers: 0 done,
// 1 bad request, 5 not ready, 7 failed, 10 kind not handled, 11 not cached and no
// server lookup allowed (or the subject process unknown); a data provider
// host's non-zero answer passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/model/objects/reputation_objects.h"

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

// A content-signature target's record: the signature, then its subject (a target kind
// and that target's identifier).
struct ContentSignatureRequest {
    RvnContentSignatureRecord record;
    std::uint32_t subject_kind = 0;  // 0 process id, 1 path, 2 URL, 3 IP, 4 certificate, 5 hash, 9 QPID
    std::uint32_t pad = 0;
    const void* subject = nullptr;
};
static_assert(offsetof(ContentSignatureRequest, subject_kind) == 48);
static_assert(offsetof(ContentSignatureRequest, subject) == 56);

// A file evaluation under the identity of the event's actor.
struct ProcessQuerySteps {
    std::function<bool()> ready;
    // Whether the actor can reach the path (null: impersonate the actor and test that
    // the path exists).
    std::function<bool(const QPID& actor, const std::u16string& path)> reachable_as;
    // Runs the target's scan program to completion: true on success.
    std::function<bool()> run_program;
};

// 5 not ready; 16 when the actor cannot reach the file (result code 0xC0300039, the
// reputation cleared, the flags kept); 0 when the scan program succeeded (its time is
// counted), else 7.
std::uint32_t evaluate_process_query(const ProcessQuerySteps& steps, const QPID& actor, const std::u16string& path,
                                     IRvnProviderV1::Result& result);

class ReputationQueries {
public:
    struct Parts {
        std::function<bool()> ready;
        IRvnDataProviderHost* data = nullptr;
        IReputationCache* cache = nullptr;  // null: nothing is cached
        // The MD5 of a content signature's process (kinds 0 and 9) or file (kind 1)
        // subject: 0 (an empty digest: no subject), or 11 for a process the live-process
        // table does not know.
        std::function<std::uint32_t(std::uint32_t kind, const void* subject, std::vector<std::uint8_t>& md5)>
            subject_md5;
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

    std::uint32_t QueryContentSignatureReputation(const ContentSignatureRequest* request,
                                                  IRvnProviderV1::Result& result, bool no_server);

private:
    bool ready() const { return parts_.ready && parts_.ready(); }
    std::uint32_t collect(std::uint32_t event, bool no_server, IRvnBaseObject& object, RvnItem* items,
                          std::uint32_t n);

    Parts parts_;
};

}  // namespace Rvn
