/*
 * Keeps typed attributes in an owned array of items and offers them through wrappers that only
 * point at an item. An item's id packs key, flags and type, and the typed setters keep the type in
 * the id equal to the type of the value. In a bag, wrapper i stands for item i. An operation that
 * changes the size prepares a new array aside, makes room for the wrappers and then commits, which
 * frees the old array and points the wrappers at the new one. The text helpers at the end convert
 * between UTF-16 and UTF-8 in buffers they own.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "host/text/utf.h"
#include "reputation/engine/values.h"

namespace Rvn {

// ---- AttributeComplexWrapper ----

std::uint32_t AttributeComplexWrapper::GetId() { return item_ ? item_->id : 0; }

// The value's type follows the new id, so the fixed mark of an earlier store is dropped first.
// With an id of 0 the value keeps the type it had.
void AttributeComplexWrapper::SetId(std::uint32_t id) {
    if (!item_) return;
    item_->id = id;
    item_->value.type_fixed = 0;
    if (id) item_->value.set_type(item_type(id));
}

std::uint32_t AttributeComplexWrapper::GetKey() { return item_ ? item_key(item_->id) : 0; }
std::uint8_t AttributeComplexWrapper::GetType() { return item_ ? item_->value.type : 0; }
std::uint32_t AttributeComplexWrapper::GetFlags() { return item_ ? item_flags(item_->id) : 0; }
std::uint16_t AttributeComplexWrapper::GetLength() { return item_ ? item_->value.length : 0; }
bool AttributeComplexWrapper::IsEmpty() { return !item_ || !item_->value.has_value; }

void AttributeComplexWrapper::Clear() {
    if (item_) item_->value.clear();
}

// The key goes above the low eight bits, and the type the value holds now goes into the lowest
// ones: key 5 with flags 0 on a value of type 3 gives 0x503. The type is carried over, not reset,
// and that limits what Assign can store next.
void AttributeComplexWrapper::SetKey(std::uint32_t key, std::uint32_t flags) {
    if (!item_) return;
    item_->value.type_fixed = 0;
    item_->id = key << 8 | flags | item_->value.type;
    if (item_->id) item_->value.set_type(item_type(item_->id));
}

// SetKey runs first because the setters check the type named in the id. If the value already has a
// different type, that check throws instead of converting. ATTR_TYPE_NONE writes key and flags
// alone; an unknown type is refused after both have been written.
std::uint32_t AttributeComplexWrapper::Assign(const RvnAttributeDesc& desc) {
    if (!item_) return 0;
    SetKey(desc.key, desc.flags);
    switch (desc.type) {
    case ATTR_TYPE_NONE:
        break;
    case ATTR_TYPE_INT32:
        // Only the low 32 bits count, and they are read as signed: 0xFFFFFFFF arrives as -1.
        SetInt32(static_cast<std::int32_t>(static_cast<std::uint32_t>(desc.value)));
        break;
    case ATTR_TYPE_INT64:
        SetInt64(static_cast<std::int64_t>(desc.value));
        break;
    case ATTR_TYPE_UINT32:
        SetUInt32(static_cast<std::uint32_t>(desc.value));
        break;
    case ATTR_TYPE_UINT64:
        SetUInt64(desc.value);
        break;
    case ATTR_TYPE_WSTRING:
        SetWString(reinterpret_cast<const char16_t*>(desc.value));
        break;
    case ATTR_TYPE_CSTRING:
        SetString(reinterpret_cast<const char*>(desc.value));
        break;
    case ATTR_TYPE_BUFFER:
        // The length is in bytes here, but in elements for the INT32_LIST case below.
        SetBuffer(reinterpret_cast<const void*>(desc.value), desc.length);
        break;
    case ATTR_TYPE_INT32_LIST:
        SetInt32List(reinterpret_cast<const std::int32_t*>(desc.value), desc.length);
        break;
    default:
        return kRvnInvalidParameter;
    }
    return 0;
}

// A store of type t: the value ends fixed to t and the id carries t. An id that names
// another type refuses the store before anything changes.
template <class Store>
void AttributeComplexWrapper::typed_store(std::uint8_t t, Store store) {
    if (!item_) return;
    std::uint8_t named = item_type(item_->id);
    // Type 0 in the id means that none is named yet, so a store of any type may settle it.
    if (named != 0 && named != t) throw_type_check(named, t);
    item_->value.type_fixed = 0;
    store(item_->value);
    // The id changes only after the store has succeeded; if the store throws, the old type bits
    // remain. Only the low four bits are replaced: t = 3 turns 0x500 into 0x503.
    item_->id = (item_->id & ~0xFu) | t;
    item_->value.type_fixed = 1;
}

std::int32_t AttributeComplexWrapper::GetInt32() { return item_ ? item_->value.get_int32() : 0; }
std::int64_t AttributeComplexWrapper::GetInt64() { return item_ ? item_->value.get_int64() : 0; }
std::uint32_t AttributeComplexWrapper::GetUInt32() { return item_ ? item_->value.get_uint32() : 0; }
std::uint64_t AttributeComplexWrapper::GetUInt64() { return item_ ? item_->value.get_uint64() : 0; }
const char16_t* AttributeComplexWrapper::GetWString() { return item_ ? item_->value.get_wstring() : nullptr; }
const char* AttributeComplexWrapper::GetString() { return item_ ? item_->value.get_string() : nullptr; }
const void* AttributeComplexWrapper::GetBuffer() { return item_ ? item_->value.get_buffer() : nullptr; }
const std::int32_t* AttributeComplexWrapper::GetInt32List() { return item_ ? item_->value.get_int32_list() : nullptr; }

void AttributeComplexWrapper::SetInt32(std::int32_t v) {
    typed_store(ATTR_TYPE_INT32, [v](RvnComplexItem& value) { value.set_int32(v); });
}
void AttributeComplexWrapper::SetInt64(std::int64_t v) {
    typed_store(ATTR_TYPE_INT64, [v](RvnComplexItem& value) { value.set_int64(v); });
}
void AttributeComplexWrapper::SetUInt32(std::uint32_t v) {
    typed_store(ATTR_TYPE_UINT32, [v](RvnComplexItem& value) { value.set_uint32(v); });
}
void AttributeComplexWrapper::SetUInt64(std::uint64_t v) {
    typed_store(ATTR_TYPE_UINT64, [v](RvnComplexItem& value) { value.set_uint64(v); });
}
void AttributeComplexWrapper::SetWString(const char16_t* text) {
    typed_store(ATTR_TYPE_WSTRING, [text](RvnComplexItem& value) { value.set_wstring(text); });
}
void AttributeComplexWrapper::SetString(const char* text) {
    typed_store(ATTR_TYPE_CSTRING, [text](RvnComplexItem& value) { value.set_string(text); });
}
void AttributeComplexWrapper::SetBuffer(const void* data, std::uint64_t bytes) {
    typed_store(ATTR_TYPE_BUFFER, [=](RvnComplexItem& value) { value.set_payload(data, bytes, ATTR_TYPE_BUFFER); });
}
void AttributeComplexWrapper::SetInt32List(const std::int32_t* values, std::uint64_t count) {
    // A count whose byte size does not fit is too large, not a small wrapped size.
    std::uint64_t bytes = count > kMaxPayloadBytes ? kMaxPayloadBytes + 1 : count * 4;
    typed_store(ATTR_TYPE_INT32_LIST,
                [=](RvnComplexItem& value) { value.set_payload(values, bytes, ATTR_TYPE_INT32_LIST); });
}

std::uint64_t AttributeComplexWrapper::GetCount() { return item_ ? item_->value.count() : 0; }

// ---- AttributeBagComplexWrapper ----

AttributeBagComplexWrapper* AttributeBagComplexWrapper::create() { return new (std::nothrow) AttributeBagComplexWrapper(); }

// Null means either that no bag could be made or that copy_items refused, so a caller never
// receives a half-filled bag. The items are copied and stay the caller's.
AttributeBagComplexWrapper* AttributeBagComplexWrapper::create_from_items(const RvnItem* items, std::uint64_t n) noexcept {
    AttributeBagComplexWrapper* bag = create();
    if (bag && bag->copy_items(items, n) != 0) {
        bag->Release();
        return nullptr;
    }
    return bag;
}

// Must follow every replacement of array_.items, or the wrappers would still point into the
// released array.
void AttributeBagComplexWrapper::relink() {
    for (std::uint64_t i = 0; i < array_.count; ++i) attributes_[i].set_item(&array_.items[i]);
}

// Takes ownership of next and cannot fail, provided the caller has reserved n wrappers. Anything
// needed from the old items must be copied before this call, because they are released first.
void AttributeBagComplexWrapper::commit(RvnItem* next, std::uint64_t n) {
    ComplexItemArray::release(array_.items);
    array_.items = next;
    array_.count = n;
    attributes_.resize(n);  // room was reserved: nothing moves, nothing throws
    relink();
}

namespace {

// Runs a size change that builds the new items aside; the bag keeps its items when
// memory is short.
template <class Build>
RvnItem* build_aside(std::vector<AttributeComplexWrapper>& attributes, std::uint64_t n, Build build) {
    // Stays null if allocate throws, so the release below never sees an unset pointer.
    RvnItem* next = nullptr;
    try {
        next = ComplexItemArray::allocate(n);
        build(next);
        // Reserving is the last step that can fail, and it comes before commit so that a failure
        // still leaves the bag with its old items.
        attributes.reserve(n);
        return next;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    ComplexItemArray::release(next);
    return nullptr;
}

}  // namespace

// Shrinking from 5 to 3 copies the first 3 items and drops the rest; growing from 3 to 5 copies 3
// and leaves the last two as allocate made them.
std::uint32_t AttributeBagComplexWrapper::Resize(std::uint64_t count) {
    RvnItem* next = build_aside(attributes_, count, [&](RvnItem* items) {
        RvnComplexItem::copy_items(items, array_.items, std::min(array_.count, count));
    });
    if (!next) return kRvnNoResources;
    commit(next, count);
    return 0;
}

// Replaces the whole content rather than adding to it. Null with a count of 0 is accepted and
// empties the bag.
std::uint32_t AttributeBagComplexWrapper::SetAttributes(const RvnAttributeDesc* descs, std::uint64_t count) {
    if (!descs && count) return kRvnInvalidParameter;
    RvnItem* next = build_aside(attributes_, count, [&](RvnItem* items) {
        for (std::uint64_t i = 0; i < count; ++i) {
            AttributeComplexWrapper attribute(&items[i]);
            try {
                attribute.Assign(descs[i]);
            } catch (const std::bad_alloc&) {
                // bad_alloc is itself a std::exception, so it is caught first and passed on to
                // build_aside; the handler below would otherwise take lack of memory for a bad
                // description.
                throw;
            } catch (const std::exception&) {
                // A description that contradicts itself keeps its key; the rest go on.
            }
        }
    });
    if (!next) return kRvnNoResources;
    commit(next, count);
    return 0;
}

// The pointer leads into attributes_, so it holds only until a size change, whose reserve may move
// the wrappers.
IAttribute* AttributeBagComplexWrapper::GetAttribute(std::uint64_t index) {
    return index < array_.count ? &attributes_[index] : nullptr;
}

// Searches from the front, so the first of several items with the same key wins.
IAttribute* AttributeBagComplexWrapper::FindAttribute(std::uint32_t key) {
    for (std::uint64_t i = 0; i < array_.count; ++i)
        if (item_key(array_.items[i].id) == key) return &attributes_[i];
    return nullptr;
}

// A bag can be appended to itself: its items are read while the new array is built, and nothing is
// replaced before commit. Three items then become six.
std::uint32_t AttributeBagComplexWrapper::Append(IAttributeBag* other) {
    if (!other) return kRvnInvalidParameter;
    std::uint64_t a = array_.count, b = other->GetCount();
    // Tests the sum without forming it, since a + b could wrap round to a small count.
    if (b > ~std::uint64_t{0} - a) return kRvnNoResources;
    RvnItem* next = build_aside(attributes_, a + b, [&](RvnItem* items) {
        RvnComplexItem::copy_items(items, array_.items, a);
        for (std::uint64_t i = 0; i < b; ++i) {
            IAttribute* attribute = other->GetAttribute(i);
            // Unwrap yields the address of the wrapper's item pointer, hence the extra
            // dereference.
            RvnItem* source = attribute ? *static_cast<RvnItem**>(attribute->Unwrap()) : nullptr;
            // The slot a + i stays as allocated, so later items keep their positions and the count
            // is still a + b.
            if (!source) continue;
            items[a + i].id = source->id;
            items[a + i].value.assign(source->value);
        }
    });
    if (!next) return kRvnNoResources;
    commit(next, a + b);
    return 0;
}

// On success the bag owns the array; on kRvnNoResources it has not been taken and remains the
// caller's to free.
std::uint32_t AttributeBagComplexWrapper::attach_items(RvnItem* items, std::uint64_t n) {
    try {
        attributes_.reserve(n);
    } catch (const std::bad_alloc&) {
        return kRvnNoResources;
    } catch (const std::length_error&) {
        return kRvnNoResources;
    }
    commit(items, n);
    return 0;
}

std::uint32_t AttributeBagComplexWrapper::copy_items(const RvnItem* items, std::uint64_t n) {
    if (!items && n) return kRvnInvalidParameter;
    RvnItem* next = build_aside(attributes_, n, [&](RvnItem* fresh) { RvnComplexItem::copy_items(fresh, items, n); });
    if (!next) return kRvnNoResources;
    commit(next, n);
    return 0;
}

// ---- text helpers ----

void NarrowText::from_wide(const char16_t* wide) {
    // The old text goes first, so null input leaves text null with error 0.
    clear();
    error = 0;
    if (!wide) return;
    std::size_t n = host::text::wcslen16(wide);
    std::string utf8 = host::text::to_utf8(std::u16string_view(wide, n));
    // At most three bytes per unit: 4 x characters + 4 always holds it.
    text = new char[4 * n + 4];
    // The extra byte copies the terminator that c_str() guarantees.
    std::memcpy(text, utf8.c_str(), utf8.size() + 1);
}

void NarrowText::clear() noexcept {
    delete[] text;
    text = nullptr;
}

// Null or empty input returns before free(), so earlier text stays in place. Input that converts
// to nothing leaves text null and count 0.
void WideText::from_utf8(const char* utf8) {
    if (!utf8 || !*utf8) return;
    free();
    std::size_t bytes = std::strlen(utf8);
    std::u16string wide = host::text::to_utf16(std::string_view(utf8, bytes));
    if (wide.empty()) return;
    // Never more units than bytes.
    text = new char16_t[bytes + 1];
    std::memcpy(text, wide.data(), wide.size() * sizeof(char16_t));
    count = static_cast<std::uint32_t>(wide.size());
    // count excludes the terminator. Two bytes that form one character give count 1, and the zero
    // lands at index 1 of a three-unit buffer.
    text[count] = 0;
}

void WideText::free() noexcept {
    delete[] text;
    text = nullptr;
    count = 0;
}

}  // namespace Rvn
