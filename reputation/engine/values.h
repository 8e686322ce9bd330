// Typed values, items, counted item arrays and attribute bags: how the reputation
// libraries exchange attributes. The layouts cross library boundaries byte for byte;
// every payload and array block comes from RvnRts's allocator, so whichever library
// ends up holding one can release it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reputation/engine/item_ids.h"

namespace Rvn {

inline constexpr std::uint32_t kRvnGeneralFailure = 0xC0300020;
inline constexpr std::uint32_t kRvnInvalidParameter = 0xC0300021;
inline constexpr std::uint32_t kRvnNoResources = 0xC0300027;

enum RvnComplexType : std::uint8_t {
    ATTR_TYPE_NONE = 0,
    ATTR_TYPE_INT32 = 2,
    ATTR_TYPE_INT64 = 3,
    ATTR_TYPE_UINT32 = 4,
    ATTR_TYPE_UINT64 = 5,
    ATTR_TYPE_WSTRING = 6,
    ATTR_TYPE_CSTRING = 7,
    ATTR_TYPE_BUFFER = 8,
    ATTR_TYPE_INT32_LIST = 9,
};

struct RvnItem;

// The type-check error (std::runtime_error): `own` is the value's type, `asked` the type
// the operation wanted.
[[noreturn]] void throw_type_check(unsigned own, unsigned asked);

// A payload is at most this many bytes (its size fits the 16-bit length).
inline constexpr std::uint64_t kMaxPayloadBytes = 0xFFFF;

// One typed value, 16 bytes. A payload (types 6 to 9) is owned by exactly one value:
// copies copy it, destruction releases it. Type-check failures throw std::runtime_error,
// an exhausted allocator std::bad_alloc.
struct RvnComplexItem {
    std::uint16_t length = 0;
    std::uint8_t type = ATTR_TYPE_NONE;
    std::uint8_t has_value = 0;
    std::uint8_t type_fixed = 0;
    std::uint8_t pad[3] = {};
    union {
        std::uint64_t scalar = 0;
        void* payload;
    };

    RvnComplexItem() noexcept {}
    RvnComplexItem(const RvnComplexItem& other);
    RvnComplexItem(RvnComplexItem&& other) noexcept;
    RvnComplexItem& operator=(const RvnComplexItem& other);
    RvnComplexItem& operator=(RvnComplexItem&& other) noexcept;
    ~RvnComplexItem() { release_payload(); }

    static bool is_payload_type(std::uint8_t t) { return t >= ATTR_TYPE_WSTRING && t <= ATTR_TYPE_INT32_LIST; }
    bool owns_payload() const { return is_payload_type(type); }

    // Throws the type-check error unless the type is `expected`.
    void check_type(std::uint8_t expected) const;
    // Gives the value a type and fixes it; a value of another type is dropped.
    void set_type(std::uint8_t t);
    // Copies another value, payload included, then its type-fixed flag.
    void assign(const RvnComplexItem& other);
    // A copy of `size` bytes under payload type `t`; null data or 0x10000 bytes and more
    // leave an empty value of type `t`.
    void set_payload(const void* data, std::uint64_t size, std::uint8_t t);
    // Releases the payload; type and type-fixed stay.
    void clear() noexcept;
    void set_int32(std::int32_t v);
    void set_int64(std::int64_t v);
    void set_uint32(std::uint32_t v);
    void set_uint64(std::uint64_t v);
    // With its terminator; null stores an empty text value.
    void set_wstring(const char16_t* text);
    void set_string(const char* text);

    // Typed reads: check the type, then the scalar (0 when cleared) or the payload (null
    // when empty; the item keeps owning it).
    std::int32_t get_int32() const;
    std::int64_t get_int64() const;
    std::uint32_t get_uint32() const;
    std::uint64_t get_uint64() const;
    const char16_t* get_wstring() const;
    const char* get_string() const;
    const void* get_buffer() const;
    const std::int32_t* get_int32_list() const;
    // Elements by type: scalars 1, texts their characters, lists their integers, buffers
    // (and types 0 and 1) the length; unknown types 0.
    std::uint64_t count() const;
    // The payload bytes when one is held (zero-length payloads included).
    const void* payload_bytes() const { return has_value && owns_payload() && length ? payload : nullptr; }

    // n items in order, ids first; onto the same array only the ids are written.
    static void copy_items(RvnItem* destination, const RvnItem* source, std::uint64_t n);

private:
    void release_payload() noexcept;
    void store_scalar(std::uint8_t t, std::uint16_t size, std::uint64_t v);
};
static_assert(sizeof(RvnComplexItem) == 16);
static_assert(offsetof(RvnComplexItem, type) == 2);
static_assert(offsetof(RvnComplexItem, has_value) == 3);
static_assert(offsetof(RvnComplexItem, type_fixed) == 4);
static_assert(offsetof(RvnComplexItem, scalar) == 8);

// An attribute: its id and its value, 24 bytes.
struct RvnItem {
    std::uint32_t id = 0;
    std::uint32_t pad = 0;
    RvnComplexItem value;
};
static_assert(sizeof(RvnItem) == 24);
static_assert(offsetof(RvnItem, value) == 8);

// A counted item array: one allocator block of a 64-bit count and the items; the
// pointer handed around is the first item's. The holder {count; items} is what a bag
// keeps (and unwraps to).
struct ComplexItemArray {
    std::uint64_t count = 0;
    RvnItem* items = nullptr;

    ComplexItemArray() = default;
    ComplexItemArray(const ComplexItemArray&) = delete;
    ComplexItemArray& operator=(const ComplexItemArray&) = delete;
    ~ComplexItemArray() { clear(); }

    // To n items, the first min(old, n) copied with their payloads. Throws std::bad_alloc
    // and then keeps the array as it was.
    void resize(std::uint64_t n);
    void clear() noexcept;

    // A new block of n empty items (std::bad_alloc when it cannot be had, also when its
    // size overflows).
    static RvnItem* allocate(std::uint64_t n);
    // A new block holding copies of n items; null when memory is short.
    static RvnItem* copy_of(const RvnItem* items, std::uint64_t n) noexcept;
    // Destroys the items of a block (payloads released) and frees it; null is ignored.
    static void release(RvnItem* first) noexcept;
    static std::uint64_t count_of(const RvnItem* first) noexcept;
};
static_assert(sizeof(ComplexItemArray) == 16);

// What a bag is filled from in one call.
struct RvnAttributeDesc {
    std::uint64_t value;  // the scalar, or the text, buffer or list pointer
    std::uint64_t length;  // bytes of a buffer, elements of a list
    std::uint32_t key;
    std::uint32_t type;
    std::uint32_t flags;  // OR-ed into the id
    std::uint32_t pad;
};
static_assert(sizeof(RvnAttributeDesc) == 32);
static_assert(offsetof(RvnAttributeDesc, key) == 16);
static_assert(offsetof(RvnAttributeDesc, flags) == 24);

class IReferenceCounted {
public:
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IReferenceCounted() = default;
};

class IWrappable {
public:
    virtual void* Unwrap() = 0;

protected:
    ~IWrappable() = default;
};

// One attribute. No item: every operation does nothing and answers 0 or null.
class IAttribute : public IReferenceCounted, public IWrappable {
public:
    virtual std::uint32_t GetId() = 0;
    virtual void SetId(std::uint32_t id) = 0;
    virtual std::uint32_t GetKey() = 0;
    virtual std::uint8_t GetType() = 0;
    virtual std::uint32_t GetFlags() = 0;
    virtual std::uint16_t GetLength() = 0;
    virtual bool IsEmpty() = 0;
    virtual void Clear() = 0;
    virtual void SetKey(std::uint32_t key, std::uint32_t flags) = 0;
    virtual std::uint32_t Assign(const RvnAttributeDesc& desc) = 0;
    virtual std::int32_t GetInt32() = 0;
    virtual void SetInt32(std::int32_t v) = 0;
    virtual std::int64_t GetInt64() = 0;
    virtual void SetInt64(std::int64_t v) = 0;
    virtual std::uint32_t GetUInt32() = 0;
    virtual void SetUInt32(std::uint32_t v) = 0;
    virtual std::uint64_t GetUInt64() = 0;
    virtual void SetUInt64(std::uint64_t v) = 0;
    virtual const char16_t* GetWString() = 0;
    virtual void SetWString(const char16_t* text) = 0;
    virtual const char* GetString() = 0;
    virtual void SetString(const char* text) = 0;
    virtual const void* GetBuffer() = 0;
    virtual void SetBuffer(const void* data, std::uint64_t bytes) = 0;
    virtual const std::int32_t* GetInt32List() = 0;
    virtual void SetInt32List(const std::int32_t* values, std::uint64_t count) = 0;
    virtual std::uint64_t GetCount() = 0;
    virtual ~IAttribute() = default;
};

class IAttributeBag : public IReferenceCounted, public IWrappable {
public:
    virtual ~IAttributeBag() = default;
    // Results: 0, 0xC0300027 when memory is short (the bag keeps its items).
    virtual std::uint32_t SetAttributes(const RvnAttributeDesc* descs, std::uint64_t count) = 0;
    virtual std::uint64_t GetCount() = 0;
    virtual std::uint32_t Resize(std::uint64_t count) = 0;
    // Borrowed: valid until the bag's size next changes; never drop the bag's reference.
    virtual IAttribute* GetAttribute(std::uint64_t index) = 0;
    virtual IAttribute* FindAttribute(std::uint32_t key) = 0;
    virtual std::uint32_t Append(IAttributeBag* other) = 0;
};

// One 32-bit atomic count; the object destroys itself at zero.
template <class Base>
class ReferenceCountedImpl : public Base {
public:
    std::uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() override {
        std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) destroy();
        return left;
    }

protected:
    ReferenceCountedImpl() = default;
    ReferenceCountedImpl(const ReferenceCountedImpl&) : refs_(1) {}
    ReferenceCountedImpl& operator=(const ReferenceCountedImpl&) { return *this; }
    virtual void destroy() = 0;

private:
    std::atomic<std::uint32_t> refs_{1};
};

// An attribute over an item it does not own (the item may be absent).
class AttributeComplexWrapper : public ReferenceCountedImpl<IAttribute> {
public:
    explicit AttributeComplexWrapper(RvnItem* item = nullptr, bool self_owned = false)
        : item_(item), self_owned_(self_owned) {}
    // Rebuilt with a count of 1 and the same item.
    AttributeComplexWrapper(const AttributeComplexWrapper& other)
        : ReferenceCountedImpl(other), item_(other.item_), self_owned_(other.self_owned_) {}
    AttributeComplexWrapper& operator=(const AttributeComplexWrapper& other) {
        item_ = other.item_;
        return *this;
    }
    ~AttributeComplexWrapper() override = default;

    // A free-standing attribute over `item` that deletes itself at its last release.
    static AttributeComplexWrapper* create(RvnItem* item) { return new AttributeComplexWrapper(item, true); }

    RvnItem* item() const { return item_; }
    void set_item(RvnItem* item) { item_ = item; }

    void* Unwrap() override { return &item_; }
    std::uint32_t GetId() override;
    void SetId(std::uint32_t id) override;
    std::uint32_t GetKey() override;
    std::uint8_t GetType() override;
    std::uint32_t GetFlags() override;
    std::uint16_t GetLength() override;
    bool IsEmpty() override;
    void Clear() override;
    void SetKey(std::uint32_t key, std::uint32_t flags) override;
    std::uint32_t Assign(const RvnAttributeDesc& desc) override;
    std::int32_t GetInt32() override;
    void SetInt32(std::int32_t v) override;
    std::int64_t GetInt64() override;
    void SetInt64(std::int64_t v) override;
    std::uint32_t GetUInt32() override;
    void SetUInt32(std::uint32_t v) override;
    std::uint64_t GetUInt64() override;
    void SetUInt64(std::uint64_t v) override;
    const char16_t* GetWString() override;
    void SetWString(const char16_t* text) override;
    const char* GetString() override;
    void SetString(const char* text) override;
    const void* GetBuffer() override;
    void SetBuffer(const void* data, std::uint64_t bytes) override;
    const std::int32_t* GetInt32List() override;
    void SetInt32List(const std::int32_t* values, std::uint64_t count) override;
    std::uint64_t GetCount() override;

protected:
    // A bag's attribute is destroyed with the bag, never by a release.
    void destroy() override {
        if (self_owned_) delete this;
    }

private:
    template <class Store>
    void typed_store(std::uint8_t t, Store store);

    RvnItem* item_;
    bool self_owned_;
};

class AttributeBagComplexWrapper : public ReferenceCountedImpl<IAttributeBag> {
public:
    // An empty bag holding one reference.
    static AttributeBagComplexWrapper* create();
    // A new bag holding copies of the items; null when memory is short.
    static AttributeBagComplexWrapper* create_from_items(const RvnItem* items, std::uint64_t n) noexcept;

    void* Unwrap() override { return &array_; }
    std::uint32_t SetAttributes(const RvnAttributeDesc* descs, std::uint64_t count) override;
    std::uint64_t GetCount() override { return array_.count; }
    std::uint32_t Resize(std::uint64_t count) override;
    IAttribute* GetAttribute(std::uint64_t index) override;
    IAttribute* FindAttribute(std::uint32_t key) override;
    std::uint32_t Append(IAttributeBag* other) override;

    // Takes over a counted array from RvnAlloc (its count word in front) without copying;
    // 0xC0300027 when the attribute objects cannot be had (the array stays the caller's).
    std::uint32_t attach_items(RvnItem* items, std::uint64_t n);
    // Resizes to n and copies n items in (payloads copied); 0 or 0xC0300027.
    std::uint32_t copy_items(const RvnItem* items, std::uint64_t n);

    // The items, for code that works on them directly.
    RvnItem* items() { return array_.items; }
    const ComplexItemArray& array() const { return array_; }

protected:
    AttributeBagComplexWrapper() = default;
    ~AttributeBagComplexWrapper() override = default;
    void destroy() override { delete this; }

private:
    // Replaces the items with `next` (n items) and points one attribute at each.
    void commit(RvnItem* next, std::uint64_t n);
    void relink();

    ComplexItemArray array_;
    std::vector<AttributeComplexWrapper> attributes_;
};

// UTF-16 to UTF-8 into an owned buffer of 4 x characters + 4 bytes.
struct NarrowText {
    char* text = nullptr;
    std::uint32_t error = 0;

    NarrowText() = default;
    NarrowText(const NarrowText&) = delete;
    NarrowText& operator=(const NarrowText&) = delete;
    ~NarrowText() { clear(); }
    void from_wide(const char16_t* wide);
    void clear() noexcept;
};

// UTF-8 to UTF-16 into an owned, terminated buffer.
struct WideText {
    char16_t* text = nullptr;
    std::uint32_t count = 0;

    WideText() = default;
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
    ~WideText() { free(); }
    // An empty text leaves the object as it is.
    void from_utf8(const char* utf8);
    void free() noexcept;
};

}  // namespace Rvn
