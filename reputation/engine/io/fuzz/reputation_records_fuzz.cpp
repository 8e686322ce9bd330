// A reputation list buffer from outside becomes a list or the type-check error, never a
// fault: the first byte chooses whether the object carries reputation attributes, and of
// which type.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "reputation/engine/io/io_managers.h"
#include "reputation/provider/model/objects/reputation_objects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    Rvn::RvnComplexItem item;
    item.set_payload(data + 1, size - 1, Rvn::ATTR_TYPE_BUFFER);
    Rvn::RvnUrlObject object(u"http://fuzz");
    for (std::uint32_t n = 0; n < (mode & 7u); ++n) {
        Rvn::RvnItem reputation;
        reputation.id = Rvn::reputation_attribute_id(n);
        if (mode & 0x80)
            reputation.value.set_uint32(n);
        else
            reputation.value.set_payload(data, std::min<std::size_t>(n % 3, size), Rvn::ATTR_TYPE_BUFFER);
        object.set_attribute(reputation, false);
    }
    try {
        Rvn::parse_reputation_buffer(item, (mode & 0x40) ? nullptr : &object);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
