// A reputation map for tests that knows nothing and keeps nothing: doubles derive from it
// and override what they watch or answer.
#pragma once

#include "reputation/storage/hashpaths/reputation_map.h"

namespace Rvn::testing {

// Serves as a base for test doubles: each lookup reports a miss and each store or removal does
// nothing. A double that overrides only a setter still answers false from the matching getter, so
// a test that needs a value back must override both.
class NullReputationMap : public IRvnReputationMap {
public:
    // Like the other lookups here, it leaves its output arguments untouched. With the false result
    // the caller still has whatever it put there before the call.
    bool GetCertReputation(const std::uint8_t*, std::uint16_t&, std::int32_t&, ReputationAttributeMap&) override {
        return false;
    }
    void SetCertReputation(const std::uint8_t*, std::uint16_t, std::int32_t, const ReputationAttributeMap&) override {}
    bool GetCertFileReputation(const std::uint8_t*, const std::uint8_t*, std::uint16_t&) override { return false; }
    void SetCertFileReputation(const std::uint8_t*, const std::uint8_t*, std::uint16_t) override {}
    void RemoveCertReputation(const std::uint8_t*) override {}
    bool GetIpReputation(const std::u16string&, std::uint16_t&, std::int32_t&, ReputationAttributeMap&) override {
        return false;
    }
    void SetIpReputation(const std::u16string&, std::uint16_t, std::int32_t, const ReputationAttributeMap&) override {}
    void RemoveIpReputation(const std::u16string&) override {}
    bool GetFileReputation(const std::u16string&, std::uint16_t&, std::int32_t&, ReputationAttributeMap*) override {
        return false;
    }
    // Agrees with GetHashReputation below; a double that makes one of them answer should override
    // the other as well.
    bool HasHashReputation(std::span<const std::uint8_t>) override { return false; }
    bool GetHashReputation(std::span<const std::uint8_t>, std::uint16_t&, std::int32_t&,
                           ReputationAttributeMap&) override {
        return false;
    }
    void SetHashReputation(std::span<const std::uint8_t>, std::uint16_t, std::int32_t,
                           const ReputationAttributeMap&) override {}
    // Does not fall back on SetHashReputation, so a double that counts stores has to override both
    // to see updates.
    void UpdateHashReputation(std::span<const std::uint8_t>, std::uint16_t, std::int32_t,
                              const ReputationAttributeMap&) override {}
    void RemoveHashReputation(std::span<const std::uint8_t>) override {}
    bool GetDownloadReputation(const std::uint8_t*, std::uint16_t&) override { return false; }
    void AddHashPath(const std::uint8_t*, std::uint32_t, const std::u16string&) override {}
};

}  // namespace Rvn::testing
