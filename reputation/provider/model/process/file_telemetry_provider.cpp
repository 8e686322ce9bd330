/*
 * Keeps a map of one file object's attribute values, filled through the data provider host. The
 * constructor collects a fixed list of ids, and GetAttribute collects an id that the map lacks and
 * keeps the result. GetAttributeCount and GetAttributes bypass the map and ask the object itself.
 */
#include "reputation/provider/model/process/file_telemetry_provider.h"

namespace Rvn {

const std::uint32_t CRvnFileTelemetryAttributeProvider::kCollected[21] = {
    0x200168, 0x200268, 0x200368, 0x2020A8, 0x201CA4, 0x2019A6, 0x201AA8, 0x2018A6, 0x201DA8, 0x2016A4, 0x205925,
    0x200465, 0x2005A6, 0x2031A4, 0x2033A8, 0x2046A6, 0x2049A6, 0x2047A6, 0x2048A6, 0x20CDA5, 0x204BA5,
};

CRvnFileTelemetryAttributeProvider::CRvnFileTelemetryAttributeProvider(rvn_provider::IDataProvidersSeam* host,
                                                                       IRvnBaseObject& object, void* context)
    : host_(host), object_(object), context_(context) {
    for (std::uint32_t id : kCollected) collect(id);
}

bool CRvnFileTelemetryAttributeProvider::collect(std::uint32_t id) {
    if (!host_) return false;
    RvnItem item;
    item.id = id;
    // The low four bits of an id give the value type: 0x200168 sets type 8, 0x2019A6 type 6.
    item.value.set_type(static_cast<std::uint8_t>(id & 0xF));
    if (host_->collect_item(context_, object_, item) != 0) return false;
    attributes_.insert_or_assign(id, std::move(item.value));
    return true;
}

RvnComplexItem CRvnFileTelemetryAttributeProvider::GetAttribute(std::uint32_t id) {
    auto it = attributes_.find(id);
    if (it == attributes_.end()) {
        // Missing attributes are asked for again on every request.
        if (!collect(id)) return {};
        it = attributes_.find(id);
    }
    return it->second;
}

std::uint64_t CRvnFileTelemetryAttributeProvider::GetAttributeCount() {
    std::uint64_t count = 0;
    RvnItem* array = nullptr;
    if (object_.GetAttributes(count, array) != 0) return 0;
    // The object hands out an array along with the count; only the count is wanted here, so the
    // array is released.
    if (array) ComplexItemArray::release(array);
    return count;
}

std::uint32_t CRvnFileTelemetryAttributeProvider::GetAttributes(std::uint64_t& count, RvnItem*& array) {
    return object_.GetAttributes(count, array);
}

}  // namespace Rvn
