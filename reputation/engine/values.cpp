/*
 * Stores typed values that are either a scalar held in place or a payload on the RvnAlloc heap,
 * and arrays of such items. Payload stores go through set_payload and scalar stores through
 * store_scalar; both check a fixed type first and release the old payload before overwriting it.
 * Getters check the type and hand out the stored scalar or pointer. Arrays are one block with the
 * item count in front, and they copy items through assign, so each copy owns its payload. Changes
 * to an array are built aside and swapped in only when complete.
 */
#include "reputation/engine/values.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "reputation/runtime/rvn_rts.h"

namespace Rvn {

namespace {

// Larger than any heap can give; refused before asking, so the size cannot wrap.
constexpr std::uint64_t kMaxArrayItems = (std::uint64_t{1} << 40) / sizeof(RvnItem);

// Size with terminator, so u"abc" gives (3 + 1) * 2 = 8. A scan that stops at the limit returns
// more than kMaxPayloadBytes, which set_payload stores as empty. The text must not be null.
template <class Char>
std::uint64_t text_bytes(const Char* text) {
    // Stop once the text cannot fit: a longer one is stored as empty anyway.
    constexpr std::uint64_t limit = (kMaxPayloadBytes + 1) / sizeof(Char);
    std::uint64_t n = 0;
    while (n < limit && text[n]) ++n;
    return (n + 1) * sizeof(Char);
}

}  // namespace

void throw_type_check(unsigned own, unsigned asked) {
    char text[256];
    std::snprintf(text, sizeof text, "RvnComplexItem TypeCheck Failed: ExpectedDataType[ 0x%x], ActualDataType[0x%x]",
                  own, asked);
    throw std::runtime_error(text);
}

RvnComplexItem::RvnComplexItem(const RvnComplexItem& other) { assign(other); }

// Takes the bytes as they are, payload pointer included. Zeroing the source is what keeps its
// destructor from freeing the same block.
RvnComplexItem::RvnComplexItem(RvnComplexItem&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof *this);
    std::memset(static_cast<void*>(&other), 0, sizeof other);
}

RvnComplexItem& RvnComplexItem::operator=(const RvnComplexItem& other) {
    // The copy is made before this value changes, so a failed allocation leaves it intact. Unlike
    // assign, this path ignores type_fixed and can change the type.
    if (this != &other) *this = RvnComplexItem(other);
    return *this;
}

RvnComplexItem& RvnComplexItem::operator=(RvnComplexItem&& other) noexcept {
    if (this != &other) {
        release_payload();
        std::memcpy(static_cast<void*>(this), &other, sizeof *this);
        std::memset(static_cast<void*>(&other), 0, sizeof other);
    }
    return *this;
}

// Goes by the current type, so call it before changing type. Length and has_value are left to the
// caller.
void RvnComplexItem::release_payload() noexcept {
    if (owns_payload() && payload) RvnFree(payload);
    if (owns_payload()) payload = nullptr;
}

void RvnComplexItem::check_type(std::uint8_t expected) const {
    if (type != expected) throw_type_check(type, expected);
}

void RvnComplexItem::set_type(std::uint8_t t) {
    // A fixed value accepts only its own type again. To change it, the caller must reset
    // type_fixed first.
    if (type_fixed) check_type(t);
    if (has_value && type != t) {
        release_payload();
        has_value = 0;
        length = 0;
        scalar = 0;
    } else if (!has_value && is_payload_type(t) && !owns_payload()) {
        scalar = 0;  // a stale scalar must never read as a payload
    }
    type_fixed = 1;
    type = t;
}

void RvnComplexItem::assign(const RvnComplexItem& other) {
    if (this == &other) return;
    if (is_payload_type(other.type)) {
        // A source without a value passes null, which leaves this one empty but with the source's
        // type.
        set_payload(other.has_value ? other.payload : nullptr, other.length, other.type);
    } else {
        if (type_fixed) check_type(other.type);
        release_payload();
        type = other.type;
        length = other.length;
        scalar = other.scalar;
        has_value = other.has_value;
    }
    // Comes last, so the checks above go by this value's own flag, not the source's.
    type_fixed = other.type_fixed;
}

// Null or oversized data is no error: the value ends up empty with type t. Non-null data of size 0
// counts as a value.
void RvnComplexItem::set_payload(const void* data, std::uint64_t size, std::uint8_t t) {
    if (type_fixed) check_type(t);
    void* block = nullptr;
    if (data && size <= kMaxPayloadBytes) {
        try {
            block = RvnAlloc(size);
        } catch (...) {
            release_payload();
            type = t;
            length = 0;
            has_value = 0;
            scalar = 0;
            throw;
        }
        // The source may be this value's own payload: copy before releasing it.
        if (size) std::memcpy(block, data, size);
    }
    release_payload();
    type = t;
    payload = block;
    has_value = block ? 1 : 0;
    length = block ? static_cast<std::uint16_t>(size) : 0;
}

void RvnComplexItem::clear() noexcept {
    release_payload();
    length = 0;
    has_value = 0;
    scalar = 0;
}

// The old payload is released while type still describes it. With type or scalar written first,
// the block would be lost or a number freed as a pointer.
void RvnComplexItem::store_scalar(std::uint8_t t, std::uint16_t size, std::uint64_t v) {
    if (type_fixed) check_type(t);
    release_payload();
    length = size;
    type = t;
    has_value = 1;
    scalar = v;
}

// Goes through uint32 so the upper half of scalar stays zero: -7 is stored as 0xFFFFFFF9, and
// get_int32 narrows it back.
void RvnComplexItem::set_int32(std::int32_t v) { store_scalar(ATTR_TYPE_INT32, 4, static_cast<std::uint32_t>(v)); }
void RvnComplexItem::set_int64(std::int64_t v) { store_scalar(ATTR_TYPE_INT64, 8, static_cast<std::uint64_t>(v)); }
void RvnComplexItem::set_uint32(std::uint32_t v) { store_scalar(ATTR_TYPE_UINT32, 4, v); }
void RvnComplexItem::set_uint64(std::uint64_t v) { store_scalar(ATTR_TYPE_UINT64, 8, v); }

void RvnComplexItem::set_wstring(const char16_t* text) {
    set_payload(text, text ? text_bytes(text) : 0, ATTR_TYPE_WSTRING);
}

void RvnComplexItem::set_string(const char* text) { set_payload(text, text ? text_bytes(text) : 0, ATTR_TYPE_CSTRING); }

std::int32_t RvnComplexItem::get_int32() const {
    check_type(ATTR_TYPE_INT32);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(scalar));
}
std::int64_t RvnComplexItem::get_int64() const {
    check_type(ATTR_TYPE_INT64);
    return static_cast<std::int64_t>(scalar);
}
std::uint32_t RvnComplexItem::get_uint32() const {
    check_type(ATTR_TYPE_UINT32);
    return static_cast<std::uint32_t>(scalar);
}
std::uint64_t RvnComplexItem::get_uint64() const {
    check_type(ATTR_TYPE_UINT64);
    return scalar;
}
// Null when there is no value. The value keeps ownership, so the pointer dies with the next store
// or clear.
const char16_t* RvnComplexItem::get_wstring() const {
    check_type(ATTR_TYPE_WSTRING);
    return static_cast<const char16_t*>(payload);
}
const char* RvnComplexItem::get_string() const {
    check_type(ATTR_TYPE_CSTRING);
    return static_cast<const char*>(payload);
}
const void* RvnComplexItem::get_buffer() const {
    check_type(ATTR_TYPE_BUFFER);
    return payload;
}
const std::int32_t* RvnComplexItem::get_int32_list() const {
    check_type(ATTR_TYPE_INT32_LIST);
    return static_cast<const std::int32_t*>(payload);
}

// Scalars count as 1 even when empty, since has_value is not read. The length test for text keeps
// an empty value from computing 0 - 1.
std::uint64_t RvnComplexItem::count() const {
    switch (type) {
    case ATTR_TYPE_INT32:
    case ATTR_TYPE_INT64:
    case ATTR_TYPE_UINT32:
    case ATTR_TYPE_UINT64:
        return 1;
    case ATTR_TYPE_WSTRING:
        return length ? length / 2 - 1 : 0;
    case ATTR_TYPE_CSTRING:
        return length ? length - 1u : 0;
    case ATTR_TYPE_INT32_LIST:
        return length / 4;
    case ATTR_TYPE_NONE:
    case 1:
    case ATTR_TYPE_BUFFER:
        return length;
    default:
        return 0;
    }
}

// Keeps each destination's type_fixed rule, so a fixed item of another type throws. Items before
// the failing one stay copied.
void RvnComplexItem::copy_items(RvnItem* destination, const RvnItem* source, std::uint64_t n) {
    if (destination == source) return;  // ids onto themselves: nothing changes
    for (std::uint64_t i = 0; i < n; ++i) {
        destination[i].id = source[i].id;
        destination[i].value.assign(source[i].value);
    }
}

// ---- ComplexItemArray ----

RvnItem* ComplexItemArray::allocate(std::uint64_t n) {
    if (n > kMaxArrayItems) throw std::bad_alloc();
    void* block = RvnAlloc(8 + n * sizeof(RvnItem));
    *static_cast<std::uint64_t*>(block) = n;
    auto* first = reinterpret_cast<RvnItem*>(static_cast<char*>(block) + 8);
    // Items are constructed before use because assign and release read their type and payload.
    for (std::uint64_t i = 0; i < n; ++i) new (&first[i]) RvnItem();
    return first;
}

RvnItem* ComplexItemArray::copy_of(const RvnItem* items, std::uint64_t n) noexcept {
    RvnItem* next = nullptr;
    try {
        next = allocate(n);
        RvnComplexItem::copy_items(next, items, n);
        return next;
    } catch (...) {
        // Handles both failures: next is null if the block was refused, otherwise its items are
        // all constructed and can be released half filled.
        release(next);
        return nullptr;
    }
}

// Valid only for pointers from allocate; an ordinary array has no count in the 8 bytes before it.
std::uint64_t ComplexItemArray::count_of(const RvnItem* first) noexcept {
    return first ? *reinterpret_cast<const std::uint64_t*>(reinterpret_cast<const char*>(first) - 8) : 0;
}

void ComplexItemArray::release(RvnItem* first) noexcept {
    if (!first) return;
    std::uint64_t n = count_of(first);
    // Destructors free the payloads, so they run before the block goes.
    for (std::uint64_t i = 0; i < n; ++i) first[i].~RvnItem();
    RvnFree(reinterpret_cast<char*>(first) - 8);
}

void ComplexItemArray::resize(std::uint64_t n) {
    RvnItem* next = allocate(n);
    try {
        // Growing from 2 to 4 copies 2 and leaves the rest default; shrinking from 4 to 2 copies
        // the first 2.
        RvnComplexItem::copy_items(next, items, std::min(count, n));
    } catch (...) {
        release(next);
        throw;
    }
    release(items);
    items = next;
    count = n;
}

void ComplexItemArray::clear() noexcept {
    release(items);
    items = nullptr;
    count = 0;
}

}  // namespace Rvn
