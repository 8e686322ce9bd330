// A file object's attributes as the communicator reads them when the telemetry selection
// sends the object to the reputation server.
#pragma once

#include <cstdint>

#include "reputation/engine/values.h"

namespace Rvn {

class IRvnAttributeProvider {
public:
    virtual ~IRvnAttributeProvider() = default;
    // The value of the id; an empty value (type 0) when it cannot be collected.
    virtual RvnComplexItem GetAttribute(std::uint32_t id) = 0;
    // The number of attributes the object itself holds.
    virtual std::uint64_t GetAttributeCount() = 0;
    virtual void Clear() = 0;
    // The object's own attribute list (a counted array the caller releases).
    virtual std::uint32_t GetAttributes(std::uint64_t& count, RvnItem*& array) = 0;
};

}  // namespace Rvn
