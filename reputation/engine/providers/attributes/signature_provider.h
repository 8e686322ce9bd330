// The signature attributes of a file: how it is signed, its effective signer certificate
// with names and hashes, the reputations of that certificate, its issuer and its root,
// server facts about it, and the reputation a certificate-and-file pair has in the
// reputation cache. Local files are read through the trust library's signer listing,
// files on network paths through their embedded signature.
#pragma once

#include <memory>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/signers/signature_reader.h"

namespace Rvn {



class CDigisigDataProvider final : public RvnDataProviderBase {
public:
    // `control`: the shared validation control (acquire_validation_control), null when
    // the trust library is missing or refused: local files then read as unsigned.
    // `cache`, `telemetry` and `statistics` may be null (not built).
    CDigisigDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IReputationCache* cache,
                         ITelemetrySelection* telemetry, IProviderStatistics* statistics,
                         std::unique_ptr<IRvnHashCalculator> calculator, IDwtValidationControl* control);
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

    struct Evaluation {
        bool ok = false;
        std::uint32_t reputation = 0;
        std::unique_ptr<IRvnBaseObject> object;
        bool cached = false;
    };
    // The certificate as a reputation object with its reputation from the host.
    Evaluation evaluate_certificate(RuleRunRecord* run, const ICertInfo& certificate);

    struct Effective {
        std::uint32_t best = 0;
        const CertSignInfo* signer = nullptr;
        std::unique_ptr<IRvnBaseObject> object;
    };
    // The signer whose certificate counts for the file; each evaluated certificate is
    // reported with its own reputation.
    Effective choose_effective_signer(RuleRunRecord* run, const std::u16string& file, const CertSignInfo* list);

private:
    void report_certificate(RuleRunRecord* run, IRvnBaseObject* object, std::uint32_t reputation, bool cached);
    void compute_cert_override(IRvnBaseObject& certificate, const std::u16string& file, bool by_default,
                               RvnItem& answer);

    IReputationCache* cache_;
    ITelemetrySelection* telemetry_;
    IProviderStatistics* statistics_;
    std::unique_ptr<IRvnHashCalculator> calculator_;
    SignatureReader reader_;
};

// Seconds since 1970 of a FILETIME; 0 stays 0, and so does anything before 1970.
std::uint64_t filetime_to_unix_seconds(std::uint64_t filetime);

}  // namespace Rvn
