/*
 * Moves attributes between reputation objects, item arrays and bags, and reads or writes single
 * ones. The bag functions complete a new bag before they store it in out. The single-attribute
 * readers put an id into an RvnItem, let the object fill in the value and check the stored type
 * before they use it. The two functions that take a mutex turn exceptions into a code or false.
 */
#include "reputation/provider/model/objects/attribute_operations.h"

#include <new>

namespace Rvn {

IAttributeBag*& create_attribute_bag_for_object(IAttributeBag*& out, IRvnBaseObject& object) {
    std::uint64_t count = 0;
    RvnItem* items = nullptr;
    if (object.GetAttributes(count, items) != kObjectDone) {
        ComplexItemArray::release(items);
        return out;
    }
    if (count == 0) {
        ComplexItemArray::release(items);
        return out;
    }
    AttributeBagComplexWrapper* bag = AttributeBagComplexWrapper::create();
    // attach_items answers 0 when the bag has taken the array. On any other answer the array still
    // belongs to this function, so it releases both the bag and the items.
    if (!bag || bag->attach_items(items, count) != 0) {
        if (bag) bag->Release();
        ComplexItemArray::release(items);
        return out;
    }
    if (out) out->Release();
    out = bag;
    return out;
}

void create_attribute_bag_from_items(const RvnItem* items, std::uint64_t count, IAttributeBag*& out) {
    if (AttributeBagComplexWrapper* bag = AttributeBagComplexWrapper::create_from_items(items, count)) out = bag;
}

// Overwrites out without releasing a bag held there, unlike create_attribute_bag_for_object, so
// out must own none on entry.
void attach_attribute_items(RvnItem* items, std::uint64_t count, IAttributeBag*& out) {
    AttributeBagComplexWrapper* bag = AttributeBagComplexWrapper::create();
    if (!bag) return;
    if (bag->attach_items(items, count) != 0) {
        bag->Release();
        return;
    }
    out = bag;
}

IAttributeBag* attach_result_attributes(IRvnBaseObject& object, IRvnProviderV1::Result& result) {
    return create_attribute_bag_for_object(result.bag, object);
}

std::uint32_t read_attribute_u32(IRvnBaseObject& object, std::uint32_t id) {
    RvnItem item;
    item.id = id;
    if (object.GetAttribute(item) != kObjectDone || !item.value.has_value) return 0;
    if (item.value.type != ATTR_TYPE_UINT32) throw_type_check(item.value.type, ATTR_TYPE_UINT32);
    return static_cast<std::uint32_t>(item.value.scalar);
}

void set_telemetry_sent(IRvnBaseObject& object, std::uint8_t value) {
    RvnItem item;
    item.id = RVN_ITEM_ID_TELEMETRY_SENT;
    item.value.set_uint32(value);
    object.SetAttribute(item);  // takes the object's lock
}

bool server_requests_telemetry(IRvnBaseObject& object) {
    RvnItem item;
    item.id = RVN_ITEM_ID_SERVER_TELEMETRY_REQUEST;
    if (object.GetAttribute(item) != kObjectDone || !item.value.has_value) return false;
    if (item.value.type != ATTR_TYPE_INT32) throw_type_check(item.value.type, ATTR_TYPE_INT32);
    // Just 1 counts as a request: 0, 2 and -1 all answer false.
    return static_cast<std::int32_t>(item.value.scalar) == 1;
}

std::vector<std::uint8_t> buffer_item_bytes(const RvnItem& item) {
    const auto* bytes = static_cast<const std::uint8_t*>(item.value.payload_bytes());
    if (item.value.type != ATTR_TYPE_BUFFER || !bytes) return {};
    return std::vector<std::uint8_t>(bytes, bytes + item.value.length);
}

std::uint32_t object_set_attribute(std::recursive_mutex& lock, IRvnBaseObject* object, const RvnItem& item) noexcept {
    try {
        // The guard sits inside the try because locking can throw std::system_error. Here that
        // becomes kRvnGeneralFailure; outside, it would hit the noexcept and end the process.
        std::lock_guard guard(lock);
        if (!object) return kRvnGeneralFailure;
        if (auto* ex = dynamic_cast<IRvnBaseObjectEx*>(object))
            ex->SetAttributeEx(item, false);
        else
            object->SetAttribute(item);
        return 0;
    } catch (const std::bad_alloc&) {
        return kRvnNoResources;
    } catch (...) {
        return kRvnGeneralFailure;
    }
}

bool object_get_attribute(std::recursive_mutex& lock, IRvnBaseObject* object, RvnItem& item) noexcept {
    try {
        std::lock_guard guard(lock);
        return object && object->GetAttribute(item) == kObjectDone;
    } catch (...) {
        return false;
    }
}

}  // namespace Rvn
