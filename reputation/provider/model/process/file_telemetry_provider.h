// The attributes of a file object that the communicator reads when the telemetry selection
// sends the object to the reputation server: a fixed set collected through the data
// provider host when the provider is made, any other on first request.
#pragma once

#include <cstdint>
#include <map>

#include "reputation/interfaces/attribute_provider.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace Rvn {

// One telemetry message on the sender thread: no lock.
class CRvnFileTelemetryAttributeProvider final : public IRvnAttributeProvider {
public:
    // The object must outlive the provider.
    CRvnFileTelemetryAttributeProvider(rvn_provider::IDataProvidersSeam* host, IRvnBaseObject& object, void* context);

    RvnComplexItem GetAttribute(std::uint32_t id) override;
    std::uint64_t GetAttributeCount() override;
    void Clear() override { attributes_.clear(); }
    std::uint32_t GetAttributes(std::uint64_t& count, RvnItem*& array) override;

    // The ids collected at construction, in order.
    static const std::uint32_t kCollected[21];

private:
    bool collect(std::uint32_t id);

    rvn_provider::IDataProvidersSeam* host_;
    IRvnBaseObject& object_;
    void* context_;
    std::map<std::uint32_t, RvnComplexItem> attributes_;
};

}  // namespace Rvn
