// The data provider host: maps attribute ids to the provider registered for them and
// collects the missing attributes of reputation objects on demand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "reputation/engine/providers/host/data_provider.h"

namespace Rvn {

// Holds one immutable record per attribute id and shares it with the calls in progress, so
// registrations can change while providers run. Callers normally enter through the Collect family;
// the registration methods only edit the map.
class CRvnDataProviderHost final : public IRvnDataProviderHost {
public:
    CRvnDataProviderHost() = default;
    ~CRvnDataProviderHost() override = default;

    std::uint32_t Collect(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* required, std::uint32_t n,
                          RvnItem* optional, std::uint32_t m, std::uint64_t version) override;
    std::uint32_t CollectRequired(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items,
                                  std::uint32_t n) override;
    std::uint32_t GetHostInfo(RuleRunRecord* run, RvnItem* items, std::uint32_t n) override;
    std::uint32_t CollectWithOptional(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items, std::uint32_t n,
                                      RvnItem* optional, std::uint32_t m) override;
    std::uint32_t RegisterProvider(const RvnDataProviderRegistrationType* record) override;
    std::uint32_t UnregisterProvider(const RvnDataProviderRegistrationType* record) override;
    std::uint64_t GetContentVersion() override { return content_version_; }
    void SetContentVersion(std::uint64_t version) override { content_version_ = version; }
    std::uint32_t ClearRegistrations() override;

private:
    using Registration = std::shared_ptr<const RvnDataProviderRegistrationType>;
    // Null when the id has no registration.
    Registration find(std::uint32_t id);
    // Static because it needs only the record and the object, and so touches no state that the
    // mutex guards.
    static std::uint32_t invoke_provider(const RvnDataProviderRegistrationType& registration, RuleRunRecord* run,
                                         IRvnBaseObject& object);

    // Erasing an entry drops only the map's reference; a record already returned by find lives
    // until its call ends.
    std::map<std::uint32_t, Registration> registrations_;
    // Guards registrations_; take it for map access only, never around a callback.
    std::mutex mutex_;
    // Stays 0 until SetContentVersion is called, and Collect stores that 0 when its own version
    // argument is 0 as well.
    std::uint64_t content_version_ = 0;
};

}  // namespace Rvn
