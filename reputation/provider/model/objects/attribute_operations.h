// Small attribute operations of the scan programs, the engine host and the provider:
// single attributes of a reputation object, an object's attributes as a result's bag, and
// bags from item arrays.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "reputation/engine/values.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace Rvn {

inline constexpr std::uint32_t RVN_ITEM_ID_SERVER_TELEMETRY_REQUEST = 0x401292;
// The enterprise server's value beside the submission marker (signed 32-bit).
inline constexpr std::uint32_t kItemServerValue = 0x401192;

// A new bag that takes over the object's exported attributes without copying them; the
// bag already in `out` is released first. Nothing changes when the object exports no
// attributes or memory is short. Answers `out`.
IAttributeBag*& create_attribute_bag_for_object(IAttributeBag*& out, IRvnBaseObject& object);
// A new bag holding copies of the items; `out` stays as it was when memory is short.
void create_attribute_bag_from_items(const RvnItem* items, std::uint64_t count, IAttributeBag*& out);
// A new bag over the caller's counted array (from RvnAlloc, with its count word), not
// copied; `out` stays as it was (and the array the caller's) when that fails.
void attach_attribute_items(RvnItem* items, std::uint64_t count, IAttributeBag*& out);
// The result's bag becomes the object's attributes.
IAttributeBag* attach_result_attributes(IRvnBaseObject& object, IRvnProviderV1::Result& result);

// The attribute's value: 0 when absent or without a value. A stored value of another type
// than unsigned 32-bit raises the type-check error (stored type first).
std::uint32_t read_attribute_u32(IRvnBaseObject& object, std::uint32_t id);
// RVN_ITEM_ID_TELEMETRY_SENT (unsigned 32-bit) = value, under the object's lock.
void set_telemetry_sent(IRvnBaseObject& object, std::uint8_t value);
// RVN_ITEM_ID_SERVER_TELEMETRY_REQUEST (signed 32-bit) is present and 1. Another stored
// type raises the type-check error.
bool server_requests_telemetry(IRvnBaseObject& object);
// A copy of a buffer item's bytes; empty for anything else.
std::vector<std::uint8_t> buffer_item_bytes(const RvnItem& item);

// Under a program's lock, on its object (a program offers `program_lock()` and
// `object()`): what the provider's attribute submission does through a running program.
// No exception leaves these: the submission answers the provider's caller with a code.
// Inserts or replaces the item (one without a value is stored as such): 0, 0xC0300027
// when memory is short, 0xC0300020 for any other failure.
std::uint32_t object_set_attribute(std::recursive_mutex& lock, IRvnBaseObject* object, const RvnItem& item) noexcept;
// True when the object answered the item (a stored value of another type: false).
bool object_get_attribute(std::recursive_mutex& lock, IRvnBaseObject* object, RvnItem& item) noexcept;

template <class Program>
std::uint32_t program_set_attribute(Program& program, const RvnItem& item) noexcept {
    return object_set_attribute(program.program_lock(), program.object().get(), item);
}

template <class Program>
std::uint32_t program_clear_server_value(Program& program) noexcept {
    RvnItem item;
    item.id = kItemServerValue;
    item.value.type = ATTR_TYPE_INT32;
    return object_set_attribute(program.program_lock(), program.object().get(), item);
}

template <class Program>
bool program_get_attribute(Program& program, RvnItem& item) noexcept {
    return object_get_attribute(program.program_lock(), program.object().get(), item);
}

}  // namespace Rvn
