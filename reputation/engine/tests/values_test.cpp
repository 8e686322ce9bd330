// Typed values, item arrays and bags: ownership of payloads on RvnRts's heap, the type
// check, the size limits, and a bag that keeps its items when memory runs out.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reputation/engine/values.h"
#include "reputation/runtime/rvn_rts.h"

// Refused allocations on demand. RvnAlloc's array allocations (in RvnRts) come from here
// (the binary exports them); so do the bag's own vector allocations.
namespace {
std::atomic<long> refuse_arrays_after{-1};  // -1: never; n: the (n+1)-th array allocation fails
std::atomic<bool> refuse_objects{false};

// malloc(0) may answer null, which here would look like memory running out, so a request for 0
// bytes asks for 1.
void* take(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Counts down while the switch is armed. With 1 the first array allocation succeeds and leaves 0,
// and the second throws. The counter then stays at 0, so later array allocations fail as well
// until it is set back to -1.
void* operator new[](std::size_t size) {
    long left = refuse_arrays_after.load();
    if (left >= 0) {
        if (left == 0) throw std::bad_alloc();
        refuse_arrays_after = left - 1;
    }
    return take(size);
}
// The replaced forms of new take their memory from malloc, so the matching forms of delete, sized
// ones included, must hand it back to free.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size) {
    if (refuse_objects.load()) throw std::bad_alloc();
    return take(size);
}
// The nothrow form has to be replaced too. It obeys the same switch but reports refusal as null,
// since throwing from a noexcept function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (refuse_objects.load()) return nullptr;
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Rvn;

// Arms the countdown for one scope. The destructor sets -1 rather than the earlier number, so two
// of these do not nest. Keep the scope down to the call under test, because unrelated array
// allocations use up the count as well.
struct RefuseArrays {
    explicit RefuseArrays(long after) { refuse_arrays_after = after; }
    ~RefuseArrays() { refuse_arrays_after = -1; }
};
struct RefuseObjects {
    RefuseObjects() { refuse_objects = true; }
    ~RefuseObjects() { refuse_objects = false; }
};

// Every test ends with the shared heap's live blocks where they started.
class Values : public ::testing::Test {
protected:
    // Runs after the test body has returned, when its local items and bags are already destroyed,
    // so a block still counted here was leaked. The baseline is read when the fixture is
    // constructed, before the body starts.
    void TearDown() override { EXPECT_EQ(RvnAllocCount(), baseline_); }
    // Counts blocks, not bytes. The subtraction is unsigned: one release too many gives a huge
    // number instead of a small negative one, and the comparison fails.
    std::uint64_t live() const { return RvnAllocCount() - baseline_; }

    std::uint64_t baseline_ = RvnAllocCount();
};

// Holds the one reference that create() hands out. Release must answer 0 at the end, so a test
// that takes another reference to the bag has to give it back first.
struct BagRef {
    AttributeBagComplexWrapper* bag = AttributeBagComplexWrapper::create();
    ~BagRef() {
        if (bag) {
            EXPECT_EQ(bag->Release(), 0u);
        }
    }
    AttributeBagComplexWrapper* operator->() const { return bag; }
};

// The length is in units of the type: the tests pass 4 bytes for a buffer but 5 elements for an
// integer list. Text and scalars leave it at 0. Pointers travel in value as integers, so what they
// point at must live until the description is used.
RvnAttributeDesc desc(std::uint32_t key, std::uint32_t type, std::uint64_t value, std::uint64_t length = 0) {
    return RvnAttributeDesc{value, length, key, type, 0, 0};
}

// Catches runtime_error alone, the type that throw_type_check throws. A bad_alloc passes through
// and fails the test instead of being taken for a type mismatch.
std::string type_check_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

const char16_t kWide[] = u"abc";
const char kNarrow[] = "narrow";
const std::uint8_t kBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::int32_t kList[5] = {-1, 2, -3, 4, -5};

// One value of every type, filled through its attribute.
void fill(IAttribute& a, std::uint8_t type) {
    // The numbers expose a wrong width or sign: -7 has its top bit set, -(2^40) does not fit in 32
    // bits, and the unsigned ones would turn negative if read as signed. A type without a case
    // leaves the attribute untouched.
    switch (type) {
    case ATTR_TYPE_INT32: a.SetInt32(-7); break;
    case ATTR_TYPE_INT64: a.SetInt64(-(std::int64_t{1} << 40)); break;
    case ATTR_TYPE_UINT32: a.SetUInt32(0xFFFFFFF0u); break;
    case ATTR_TYPE_UINT64: a.SetUInt64(~std::uint64_t{0}); break;
    case ATTR_TYPE_WSTRING: a.SetWString(kWide); break;
    case ATTR_TYPE_CSTRING: a.SetString(kNarrow); break;
    case ATTR_TYPE_BUFFER: a.SetBuffer(kBytes, sizeof kBytes); break;
    case ATTR_TYPE_INT32_LIST: a.SetInt32List(kList, 5); break;
    }
}

void expect_filled(IAttribute& a, std::uint8_t type) {
    // ASSERT leaves only this helper, not the calling test. It has to come first because the
    // getters below throw when the type differs.
    ASSERT_EQ(a.GetType(), type);
    EXPECT_FALSE(a.IsEmpty());
    switch (type) {
    case ATTR_TYPE_INT32: EXPECT_EQ(a.GetInt32(), -7); break;
    case ATTR_TYPE_INT64: EXPECT_EQ(a.GetInt64(), -(std::int64_t{1} << 40)); break;
    case ATTR_TYPE_UINT32: EXPECT_EQ(a.GetUInt32(), 0xFFFFFFF0u); break;
    case ATTR_TYPE_UINT64: EXPECT_EQ(a.GetUInt64(), ~std::uint64_t{0}); break;
    case ATTR_TYPE_WSTRING: EXPECT_EQ(std::u16string(a.GetWString()), kWide); break;
    case ATTR_TYPE_CSTRING: EXPECT_STREQ(a.GetString(), kNarrow); break;
    case ATTR_TYPE_BUFFER: EXPECT_EQ(std::memcmp(a.GetBuffer(), kBytes, sizeof kBytes), 0); break;
    case ATTR_TYPE_INT32_LIST: EXPECT_EQ(std::memcmp(a.GetInt32List(), kList, sizeof kList), 0); break;
    }
}

const std::uint8_t kTypes[] = {ATTR_TYPE_INT32, ATTR_TYPE_INT64, ATTR_TYPE_UINT32, ATTR_TYPE_UINT64,
                               ATTR_TYPE_WSTRING, ATTR_TYPE_CSTRING, ATTR_TYPE_BUFFER, ATTR_TYPE_INT32_LIST};

TEST_F(Values, EveryTypeCopiesAndAssignsWithAPayloadOfItsOwn) {
    for (std::uint8_t type : kTypes) {
        SCOPED_TRACE(int(type));
        bool payload = RvnComplexItem::is_payload_type(type);
        RvnItem original;
        AttributeComplexWrapper a(&original);
        fill(a, type);
        // Only payload types use the counted heap; scalars live inside the item. At this point the
        // one payload is the original's.
        EXPECT_EQ(live(), payload ? 1u : 0u);
        EXPECT_EQ(original.id, type);
        EXPECT_TRUE(original.value.type_fixed);

        RvnItem copy = original;  // copy construction
        RvnItem assigned;
        // Copies the value without the item's id, unlike the copy construction above. The three
        // blocks counted next belong to original, copy and assigned.
        assigned.value.assign(original.value);  // the value's own copy
        EXPECT_EQ(live(), payload ? 3u : 0u);
        if (payload) {
            EXPECT_NE(copy.value.payload, original.value.payload);
            EXPECT_NE(assigned.value.payload, original.value.payload);
        }
        a.Clear();  // the original's payload goes; the copies keep theirs
        AttributeComplexWrapper c(&copy), d(&assigned);
        expect_filled(c, type);
        expect_filled(d, type);

        // The move passes the payload pointer on and zeroes the source, so no block is added and
        // copy ends up without a value.
        RvnItem moved = std::move(copy);
        EXPECT_FALSE(copy.value.has_value);
        AttributeComplexWrapper* free_standing = AttributeComplexWrapper::create(&moved);
        expect_filled(*free_standing, type);
        EXPECT_EQ(free_standing->Release(), 0u);  // deletes itself, not the item
        // Builds a new payload for copy. With the original cleared, the three blocks counted at
        // the end of the loop are those of assigned, moved and copy.
        copy = moved;  // copy assignment onto a moved-from item
        RvnItem& same = moved;
        moved = same;  // onto itself keeps it
        AttributeComplexWrapper m(&moved);
        expect_filled(m, type);
        EXPECT_EQ(live(), payload ? 3u : 0u);
    }
}

TEST_F(Values, APayloadCopiedFromItselfSurvives) {
    RvnComplexItem v;
    v.set_wstring(u"self");
    // The source pointer is the block that this call replaces. It works because set_payload copies
    // the 10 bytes (four units and a terminator, 2 bytes each) into a new block before it releases
    // the old one.
    v.set_payload(v.payload, v.length, ATTR_TYPE_WSTRING);
    EXPECT_EQ(std::u16string(v.get_wstring()), u"self");
    v.assign(v);
    EXPECT_EQ(std::u16string(v.get_wstring()), u"self");
}

TEST_F(Values, PayloadsAboveTheLimitLeaveAnEmptyValueOfTheirType) {
    // Each source sits just over the 65535-byte limit: 32767 wide units plus a terminator make
    // 65536 bytes, as do 65535 narrow characters plus theirs, and 16384 integers of 4 bytes. One
    // element fewer fits, giving 65534, 65535 and 65532 bytes.
    std::vector<std::uint8_t> bytes(0x10000, 0x5A);
    std::u16string wide(32767, u'w');
    std::string narrow(65535, 'n');
    std::vector<std::int32_t> list(16384, 3);
    struct Case {
        std::function<void(IAttribute&, bool)> store;
        std::uint8_t type;
        std::uint16_t fitting_length;
    } cases[] = {
        {[&](IAttribute& a, bool over) { a.SetBuffer(bytes.data(), over ? 0x10000 : 0xFFFF); }, ATTR_TYPE_BUFFER, 0xFFFF},
        {[&](IAttribute& a, bool over) { a.SetWString((over ? wide : wide.substr(1)).c_str()); }, ATTR_TYPE_WSTRING, 65534},
        {[&](IAttribute& a, bool over) { a.SetString((over ? narrow : narrow.substr(1)).c_str()); }, ATTR_TYPE_CSTRING, 65535},
        {[&](IAttribute& a, bool over) { a.SetInt32List(list.data(), over ? 16384 : 16383); }, ATTR_TYPE_INT32_LIST, 65532},
        // a count whose byte size wraps is too large too
        {[&](IAttribute& a, bool over) { a.SetInt32List(list.data(), over ? (std::uint64_t{1} << 62) : 16383); },
         ATTR_TYPE_INT32_LIST, 65532},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        RvnItem item;
        AttributeComplexWrapper a(&item);
        // The fitting store comes first so that the oversized one has a payload to drop. If that
        // block were not released, TearDown would count it.
        c.store(a, false);
        EXPECT_EQ(a.GetLength(), c.fitting_length);
        EXPECT_FALSE(a.IsEmpty());
        // For the last case, 2^62 elements of 4 bytes come to 2^64, which wraps to 0 in 64 bits.
        // Without a check on the count itself it would pass for a list of no bytes.
        c.store(a, true);
        EXPECT_TRUE(a.IsEmpty());
        EXPECT_EQ(a.GetType(), c.type);
        EXPECT_EQ(a.GetLength(), 0);
        EXPECT_EQ(item.value.payload, nullptr);
    }
}

TEST_F(Values, TypeCheckNamesTheOwnTypeFirstAndKeepsTheValue) {
    RvnItem item;
    AttributeComplexWrapper a(&item);
    a.SetUInt32(5);
    // The first number is the type the value holds, 4 for UINT32, and the second is the one the
    // caller asked for, 2 for INT32.
    EXPECT_EQ(type_check_text([&] { a.GetInt32(); }),
              "RvnComplexItem TypeCheck Failed: ExpectedDataType[ 0x4], ActualDataType[0x2]");
    // A fixed value refuses a store of another type and keeps what it held.
    EXPECT_NE(type_check_text([&] { item.value.set_wstring(u"x"); }), "no error");
    EXPECT_NE(type_check_text([&] { item.value.set_int32(1); }), "no error");
    EXPECT_EQ(a.GetUInt32(), 5u);
    // So does an attribute whose id names another type.
    EXPECT_NE(type_check_text([&] { a.SetString("x"); }), "no error");
    EXPECT_EQ(item.id, 4u);
    EXPECT_EQ(a.GetUInt32(), 5u);
    // set_type to another type drops the value.
    item.value.type_fixed = 0;
    // With type_fixed still set this would throw, hence the reset above. The old scalar 5 must be
    // wiped as well, or GetWString would return it as an address instead of null.
    item.value.set_type(ATTR_TYPE_WSTRING);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.GetWString(), nullptr);
}

TEST_F(Values, ClearKeepsTheTypeAndCountFollowsTheType) {
    RvnItem item;
    AttributeComplexWrapper a(&item);
    a.SetWString(u"abc");
    // The stored length is 8 bytes, terminator included: 8 / 2 - 1 = 3 units.
    EXPECT_EQ(a.GetCount(), 3u);
    a.Clear();
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.GetType(), ATTR_TYPE_WSTRING);
    EXPECT_EQ(a.GetLength(), 0);
    EXPECT_EQ(a.GetCount(), 0u);
    // Empty text is still a value: its terminator takes 2 bytes, and 2 / 2 - 1 gives a count of 0.
    // After Clear the length is 0 as well.
    a.SetWString(u"");
    EXPECT_EQ(a.GetLength(), 2);
    EXPECT_EQ(a.GetCount(), 0u);

    RvnItem others[3];
    AttributeComplexWrapper b(&others[0]), l(&others[1]), e(&others[2]);
    b.SetBuffer(kBytes, 16);
    l.SetInt32List(kList, 5);
    // A buffer counts bytes, while a list divides its 20 bytes by 4.
    EXPECT_EQ(b.GetCount(), 16u);
    EXPECT_EQ(l.GetCount(), 5u);
    // No bytes from a real pointer: a value with nothing in it, on no block of the heap.
    std::uint64_t before = RvnAllocCount();
    e.SetBuffer(kBytes, 0);
    EXPECT_EQ(RvnAllocCount(), before);
    // What makes a value present is a non-null block, not a length above 0.
    EXPECT_FALSE(e.IsEmpty());
    EXPECT_EQ(e.GetLength(), 0);
    EXPECT_EQ(e.GetCount(), 0u);
    // Copying passes the non-null pointer and length 0 through set_payload again, so the copy has
    // a value too instead of turning empty.
    RvnItem copy = others[2];
    EXPECT_TRUE(copy.value.has_value);

    // An attribute with no item behind it ignores stores and answers zero or null, where a value
    // of another type would throw.
    AttributeComplexWrapper none;
    none.SetInt32(3);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(none.GetInt32(), 0);
    EXPECT_EQ(none.GetWString(), nullptr);
    EXPECT_EQ(none.GetCount(), 0u);
}

TEST_F(Values, KeysFlagsAndIdsShareOneWord) {
    RvnItem item;
    AttributeComplexWrapper a(&item);
    // SetKey takes key and flags but no type. The store below adds the type, and only then does
    // the id equal the whole constant.
    a.SetKey(item_key(RVN_ITEM_ID_FILE_SHA256), 0x60);
    EXPECT_EQ(a.GetKey(), 0x2003u);
    EXPECT_EQ(a.GetFlags(), 0x60u);
    a.SetBuffer(kBytes, 16);
    EXPECT_EQ(a.GetId(), static_cast<std::uint32_t>(RVN_ITEM_ID_FILE_SHA256));
    a.SetId(RVN_ITEM_ID_LOCAL_REPUTATION);  // another type: the value goes
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.GetType(), ATTR_TYPE_UINT32);
    // Succeeds although the value had been fixed as a buffer, because SetId moved it to the new
    // type first.
    a.SetUInt32(85);
    EXPECT_EQ(a.GetUInt32(), 85u);
}

TEST_F(Values, AssignRefusesTypeCodesThatAreNoTypes) {
    // 0x102 is here for its low byte: cut down to 8 bits it would read as 2, which is INT32, so
    // the check has to look at the full 32-bit code.
    for (std::uint32_t bad : {1u, 10u, 0xFFu, 0x102u}) {
        RvnItem item;
        AttributeComplexWrapper a(&item);
        EXPECT_EQ(a.Assign(desc(0x42, bad, 7)), kRvnInvalidParameter);
        // The key is stored even though the description was refused, so the attribute can still be
        // found by it.
        EXPECT_EQ(a.GetKey(), 0x42u);
        EXPECT_TRUE(a.IsEmpty());
    }
    BagRef bag;
    RvnAttributeDesc descs[] = {desc(1, ATTR_TYPE_UINT32, 11), desc(2, 1, 12), desc(3, 10, 13),
                                desc(4, ATTR_TYPE_WSTRING, reinterpret_cast<std::uint64_t>(u"four")),
                                desc(5, ATTR_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(kBytes), 4),
                                // flags that name another type than the description's
                                RvnAttributeDesc{6, 0, 6, ATTR_TYPE_INT32, 0x4, 0}};
    // A bad description does not fail the call. It keeps its slot and key and is left empty, so
    // all six entries are counted and the indexes still match the descriptions.
    EXPECT_EQ(bag->SetAttributes(descs, 6), 0u);
    ASSERT_EQ(bag->GetCount(), 6u);
    EXPECT_EQ(bag->FindAttribute(1)->GetUInt32(), 11u);
    EXPECT_TRUE(bag->FindAttribute(2)->IsEmpty());
    EXPECT_TRUE(bag->FindAttribute(3)->IsEmpty());
    EXPECT_EQ(std::u16string(bag->FindAttribute(4)->GetWString()), u"four");
    EXPECT_EQ(bag->FindAttribute(5)->GetLength(), 4);
    EXPECT_TRUE(bag->FindAttribute(6)->IsEmpty());
    // A null array with a count above 0 is refused before the bag changes, and the six items stay.
    EXPECT_EQ(bag->SetAttributes(nullptr, 1), kRvnInvalidParameter);
    EXPECT_EQ(bag->GetCount(), 6u);
}

TEST_F(Values, BagLookupResizeAndAppend) {
    BagRef bag;
    EXPECT_EQ(bag->FindAttribute(1), nullptr);
    EXPECT_EQ(bag->GetAttribute(0), nullptr);
    RvnAttributeDesc two[] = {desc(7, ATTR_TYPE_CSTRING, reinterpret_cast<std::uint64_t>("a")),
                              desc(7, ATTR_TYPE_CSTRING, reinterpret_cast<std::uint64_t>("b"))};
    ASSERT_EQ(bag->SetAttributes(two, 2), 0u);
    // An index equal to the count is already out of range and answers null.
    EXPECT_EQ(bag->GetAttribute(2), nullptr);
    EXPECT_STREQ(bag->FindAttribute(7)->GetString(), "a");  // the lower index wins

    {
        BagRef source;
        RvnAttributeDesc three[] = {desc(1, ATTR_TYPE_WSTRING, reinterpret_cast<std::uint64_t>(u"x")),
                                    desc(2, ATTR_TYPE_INT32_LIST, reinterpret_cast<std::uint64_t>(kList), 5),
                                    desc(3, ATTR_TYPE_INT64, 9)};
        ASSERT_EQ(source->SetAttributes(three, 3), 0u);
        ASSERT_EQ(bag->Append(source.bag), 0u);
    }  // the source is gone; the appended items own their payloads
    ASSERT_EQ(bag->GetCount(), 5u);
    EXPECT_EQ(std::u16string(bag->GetAttribute(2)->GetWString()), u"x");
    EXPECT_EQ(bag->GetAttribute(3)->GetInt32List()[4], -5);
    EXPECT_EQ(bag->GetAttribute(4)->GetInt64(), 9);
    // The id holds the key above its low byte and the type within it: key 3 becomes 0x300,
    // combined with the type code.
    EXPECT_EQ(bag->GetAttribute(4)->GetId(), 3u << 8 | ATTR_TYPE_INT64);

    ASSERT_EQ(bag->Resize(2), 0u);
    EXPECT_STREQ(bag->GetAttribute(1)->GetString(), "b");
    // Shrinking drops the wide text and the list. What stays is the payloads of "a" and "b" and
    // one array block; the earlier arrays are gone.
    EXPECT_EQ(live(), 2u + 1u);  // two payloads and the array block
    ASSERT_EQ(bag->Resize(4), 0u);
    EXPECT_STREQ(bag->GetAttribute(0)->GetString(), "a");
    // Slots gained by growing are default items, with id 0 and no value.
    EXPECT_EQ(bag->GetAttribute(3)->GetId(), 0u);
    EXPECT_TRUE(bag->GetAttribute(3)->IsEmpty());
    auto* unwrapped = static_cast<ComplexItemArray*>(bag->Unwrap());
    // The array object and the count stored in front of its items must agree, since release()
    // relies on the stored one.
    EXPECT_EQ(unwrapped->count, 4u);
    EXPECT_EQ(ComplexItemArray::count_of(unwrapped->items), 4u);
    // Unwrapping an attribute gives the address of its item pointer. After two resizes it must
    // point into the present array, not one already released.
    EXPECT_EQ(*static_cast<RvnItem**>(bag->GetAttribute(1)->Unwrap()), &unwrapped->items[1]);
    // A bag's attribute outlives a reference that a caller took and gave back.
    bag->GetAttribute(0)->AddRef();
    // The bag's own reference is the one left: AddRef makes 2, and Release answers 1.
    EXPECT_EQ(bag->GetAttribute(0)->Release(), 1u);
}

TEST_F(Values, AttachTakesTheArrayCopyLeavesIt) {
    // A raw array belongs to the caller until a bag attaches it. Its two live blocks are the array
    // and the wide text; the 64-bit number needs none.
    RvnItem* mine = ComplexItemArray::allocate(2);
    AttributeComplexWrapper(&mine[0]).SetWString(u"attached");
    AttributeComplexWrapper(&mine[1]).SetUInt64(2);
    EXPECT_EQ(live(), 2u);
    {
        BagRef copied;
        ASSERT_EQ(copied->copy_items(mine, 2), 0u);
        EXPECT_NE(copied->items(), mine);
        EXPECT_NE(copied->items()[0].value.payload, mine[0].value.payload);
        // The copy adds an array block and a payload of its own, and both go when the inner bag is
        // released.
        EXPECT_EQ(live(), 4u);
    }
    EXPECT_EQ(live(), 2u);
    BagRef attached;
    // On success the bag owns the array, so this test must not release mine after this line.
    ASSERT_EQ(attached->attach_items(mine, 2), 0u);
    EXPECT_EQ(attached->items(), mine);
    EXPECT_EQ(std::u16string(attached->GetAttribute(0)->GetWString()), u"attached");
    EXPECT_EQ(live(), 2u);  // nothing copied; released with the bag

    // The array already belongs to attached, so this call has to copy it. Taking it over would
    // release the same block twice once both bags are gone.
    AttributeBagComplexWrapper* from = AttributeBagComplexWrapper::create_from_items(mine, 2);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->GetAttribute(1)->GetUInt64(), 2u);
    EXPECT_EQ(from->Release(), 0u);
}

TEST_F(Values, ArraysCrossAsOneBlockWithTheirCount) {
    RvnItem items[2];
    AttributeComplexWrapper(&items[0]).SetString("one");
    AttributeComplexWrapper(&items[1]).SetInt32(2);
    RvnItem* copy = ComplexItemArray::copy_of(items, 2);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(ComplexItemArray::count_of(copy), 2u);
    EXPECT_STREQ(copy[0].value.get_string(), "one");
    // One payload belongs to the source item; the copy has its array block and its own "one". The
    // integer adds nothing.
    EXPECT_EQ(live(), 1u + 2u);
    ComplexItemArray::release(copy);
    ComplexItemArray::release(nullptr);
    // The count is refused before an item is read, so the source array of two is not overrun.
    // copy_of turns the exception into null.
    EXPECT_EQ(ComplexItemArray::copy_of(items, std::uint64_t{1} << 60), nullptr);

    ComplexItemArray array;
    array.resize(2);
    RvnComplexItem::copy_items(array.items, items, 2);
    RvnComplexItem::copy_items(array.items, array.items, 2);  // onto itself: unchanged
    EXPECT_STREQ(array.items[0].value.get_string(), "one");
    // resize() allocates before it touches its members, so a refused size leaves the two items in
    // place.
    EXPECT_THROW(array.resize(std::uint64_t{1} << 60), std::bad_alloc);
    EXPECT_EQ(array.count, 2u);
}

// Memory running out mid-way: the bag answers 0xC0300027 and keeps its items.
TEST_F(Values, ABagKeepsItsItemsWhenMemoryRunsOut) {
    BagRef bag;
    RvnAttributeDesc two[] = {desc(1, ATTR_TYPE_WSTRING, reinterpret_cast<std::uint64_t>(u"kept")),
                              desc(2, ATTR_TYPE_UINT32, 2)};
    ASSERT_EQ(bag->SetAttributes(two, 2), 0u);
    BagRef other;
    ASSERT_EQ(other->SetAttributes(two, 2), 0u);
    // Remembered to show that a failed call neither swaps nor rebuilds the array; equal contents
    // alone would not prove that.
    RvnItem* items = bag->items();

    // Refused: the array block (0), or the copy of the first payload (1).
    for (long after : {0L, 1L}) {
        SCOPED_TRACE(after);
        {
            // The count is used up by the call, so each operation gets a fresh guard. With 1, the
            // array block is granted and the payload "kept" is refused, leaving a half-filled
            // array to be undone.
            RefuseArrays refuse(after);
            EXPECT_EQ(bag->Resize(3), kRvnNoResources);
        }
        {
            RefuseArrays refuse(after);
            EXPECT_EQ(bag->SetAttributes(two, 2), kRvnNoResources);
        }
        {
            RefuseArrays refuse(after);
            EXPECT_EQ(bag->Append(other.bag), kRvnNoResources);
        }
        {
            RefuseArrays refuse(after);
            EXPECT_EQ(bag->copy_items(other->items(), 2), kRvnNoResources);
        }
        // Checked after four failures in a row, so damage left by an earlier one would show as
        // well.
        EXPECT_EQ(bag->items(), items);
        ASSERT_EQ(bag->GetCount(), 2u);
        EXPECT_EQ(std::u16string(bag->GetAttribute(0)->GetWString()), u"kept");
        EXPECT_EQ(live(), 2u * 2u);  // each bag: its array and one payload
    }
    // No refusal is armed here: the size alone is above the array limit and must give the same
    // status.
    EXPECT_EQ(bag->Resize(std::uint64_t{1} << 62), kRvnNoResources);
    EXPECT_EQ(bag->GetCount(), 2u);

    // The attribute objects cannot grow: the array stays the caller's.
    RvnItem* mine = ComplexItemArray::allocate(40);
    {
        // 40 items are more than the bag has had so far, so it needs new attribute objects, and
        // those come from plain operator new.
        RefuseObjects refuse;
        EXPECT_EQ(bag->attach_items(mine, 40), kRvnNoResources);
    }
    EXPECT_EQ(bag->items(), items);
    // As the attach failed, releasing the array is still this test's job. Had the bag kept it, it
    // would be freed twice.
    ComplexItemArray::release(mine);

    // A value whose payload cannot be had is left empty, with the type asked for.
    RvnComplexItem v;
    // A direct store leaves type_fixed alone, so the later set_wstring gets past the type check
    // and reaches the allocation.
    v.set_uint32(1);
    {
        RefuseArrays refuse(0);
        EXPECT_THROW(v.set_wstring(u"x"), std::bad_alloc);
    }
    EXPECT_EQ(v.type, ATTR_TYPE_WSTRING);
    EXPECT_FALSE(v.has_value);
}

TEST_F(Values, TextHelpersConvertBothWays) {
    NarrowText narrow;
    narrow.from_wide(u"h\u00e9llo \u20ac");
    // The accented letter takes two bytes in UTF-8 and the euro sign three.
    EXPECT_STREQ(narrow.text, "h\xc3\xa9llo \xe2\x82\xac");
    EXPECT_EQ(narrow.error, 0u);
    // Null input clears the earlier result, unlike the empty UTF-8 string further down, which
    // leaves it.
    narrow.from_wide(nullptr);
    EXPECT_EQ(narrow.text, nullptr);

    WideText wide;
    wide.from_utf8("h\xc3\xa9llo \xe2\x82\xac");
    EXPECT_EQ(std::u16string(wide.text), u"h\u00e9llo \u20ac");
    // Counts 16-bit units without a terminator: ten UTF-8 bytes become seven units.
    EXPECT_EQ(wide.count, 7u);
    wide.from_utf8("");  // untouched
    EXPECT_EQ(wide.count, 7u);
    wide.from_utf8("\xff\xfe");  // bad bytes still give units, never more than bytes
    EXPECT_EQ(wide.count, 2u);
}

}  // namespace
