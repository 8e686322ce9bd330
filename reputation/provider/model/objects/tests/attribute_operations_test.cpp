// Attribute operations: bags from objects and arrays (taken over or copied), single reads
// and stores, and the program operations that never let an exception out.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/objects/tests/doubles.h"
#include "reputation/runtime/rvn_rts.h"

// RvnRts's array allocations come from here (the binary exports them), so a test can
// refuse the next one.
namespace {
std::atomic<bool> refuse_next_array{false};
}  // namespace

void* operator new[](std::size_t size) {
    if (refuse_next_array.exchange(false)) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Rvn;
using QPID = Rvn::QPID;
using objects_test::item_of;

std::uint64_t bag_count(IRvnBaseObject& object) {
    std::uint64_t count = 0;
    RvnItem* items = nullptr;
    object.GetAttributes(count, items);
    ComplexItemArray::release(items);
    return count;
}

class AttributeOperations : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(RvnAllocCount(), baseline_); }
    std::uint64_t baseline_ = RvnAllocCount();
};

// What the operations need of a program: its lock and its object.
struct Program {
    std::recursive_mutex& program_lock() { return lock; }
    const std::shared_ptr<IRvnBaseObject>& object() const { return target; }
    std::recursive_mutex lock;
    std::shared_ptr<IRvnBaseObject> target;
};

TEST_F(AttributeOperations, AnObjectsAttributesBecomeABagWithoutACopy) {
    RvnFileObject file(u"C:\\f.exe", nullptr, 0, QPID{5, 0, 1});
    file.SetReputation(85);
    IAttributeBag* bag = nullptr;
    IAttributeBag* old = AttributeBagComplexWrapper::create();
    bag = old;
    std::uint64_t before = RvnAllocCount();
    create_attribute_bag_for_object(bag, file);  // releases the old bag
    ASSERT_NE(bag, nullptr);
    ASSERT_NE(bag, old);
    IAttribute* local = bag->FindAttribute(item_key(RVN_ITEM_ID_LOCAL_REPUTATION));
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->GetUInt32(), 85u);
    EXPECT_EQ(std::u16string(bag->FindAttribute(item_key(RVN_ITEM_ID_NAME))->GetWString()), u"C:\\f.exe");
    // The exported block and its payloads are the bag's: one array, one name payload.
    EXPECT_EQ(RvnAllocCount() - before, 2u);
    bag->Release();

    struct Result final : IRvnProviderV1::Result {
        std::uint32_t AddRef() override { return 1; }
        std::uint32_t Release() override { return 0; }
        void Clear() override {}
        void DeletingDestructor() override {}
    } result;
    ASSERT_NE(attach_result_attributes(file, result), nullptr);
    EXPECT_EQ(result.bag->GetCount(), bag_count(file));
    result.bag->Release();

    // Nothing exported: the place keeps what it held.
    RvnBaseObject bare(nullptr, kObjectUrl, QPID{});
    bare.SetAttributeEx(item_of(RVN_ITEM_ID_VERSION_OS), true);
    IAttributeBag* none = nullptr;
    EXPECT_EQ(create_attribute_bag_for_object(none, bare), nullptr);
}

TEST_F(AttributeOperations, BagsFromItemArrays) {
    RvnItem* items = ComplexItemArray::allocate(2);
    items[0].id = RVN_ITEM_ID_PROCESS_COMMAND_LINE;
    items[0].value.set_wstring(u"run");
    items[1].id = RVN_ITEM_ID_SERVER_SCANNED;
    items[1].value.set_uint32(1);

    IAttributeBag* copied = nullptr;
    create_attribute_bag_from_items(items, 2, copied);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(*static_cast<RvnItem**>(copied->GetAttribute(0)->Unwrap()), &items[0]);

    IAttributeBag* attached = nullptr;
    attach_attribute_items(items, 2, attached);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(*static_cast<RvnItem**>(attached->GetAttribute(0)->Unwrap()), &items[0]);
    EXPECT_EQ(std::u16string(copied->GetAttribute(0)->GetWString()), u"run");
    copied->Release();
    attached->Release();  // the caller's array goes with it

    // Memory short: the place stays unset, the array stays the caller's.
    RvnItem one;
    one.id = RVN_ITEM_ID_SERVER_SCANNED;
    one.value.set_uint32(3);
    IAttributeBag* refused = nullptr;
    refuse_next_array = true;
    create_attribute_bag_from_items(&one, 1, refused);
    EXPECT_EQ(refused, nullptr);
    refuse_next_array = false;
}

TEST_F(AttributeOperations, SingleReadsAndStores) {
    RvnUrlObject url(u"u");
    EXPECT_EQ(read_attribute_u32(url, RVN_ITEM_ID_TELEMETRY_SENT), 0u);
    set_telemetry_sent(url, 1);
    EXPECT_EQ(read_attribute_u32(url, RVN_ITEM_ID_TELEMETRY_SENT), 1u);
    EXPECT_FALSE(server_requests_telemetry(url));

    RvnItem request = item_of(RVN_ITEM_ID_SERVER_TELEMETRY_REQUEST);
    request.value.set_int32(1);
    url.SetAttribute(request);
    EXPECT_TRUE(server_requests_telemetry(url));

    // A stored value of another type is the caller's error: stored type first.
    try {
        read_attribute_u32(url, RVN_ITEM_ID_SERVER_TELEMETRY_REQUEST);
        ADD_FAILURE() << "no type-check error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RvnComplexItem TypeCheck Failed: ExpectedDataType[ 0x2], ActualDataType[0x4]");
    }

    RvnItem buffer = item_of(RVN_ITEM_ID_FILE_MD5);
    buffer.value.set_payload("0123456789abcdef", 16, ATTR_TYPE_BUFFER);
    EXPECT_EQ(buffer_item_bytes(buffer).size(), 16u);
    buffer.value.clear();
    EXPECT_TRUE(buffer_item_bytes(buffer).empty());
    EXPECT_TRUE(buffer_item_bytes(request).empty());
}

// An export releases the caller's previous array first; when it then runs out of memory
// the caller must not be left holding the freed one.
TEST_F(AttributeOperations, AFailedExportLeavesNoFreedArrayBehind) {
    RvnUrlObject url(u"u");
    std::uint64_t count = 0;
    RvnItem* array = nullptr;
    ASSERT_EQ(url.GetAttributes(count, array), kObjectDone);
    ASSERT_NE(array, nullptr);
    refuse_next_array = true;
    EXPECT_EQ(url.GetAttributes(count, array), kObjectNoMemory);
    refuse_next_array = false;
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
    ComplexItemArray::release(array);
}

// The provider's attribute submission reads and writes through a running program: a
// stored value of another type, or memory running out, answers instead of throwing.
TEST_F(AttributeOperations, ProgramOperationsAnswerInsteadOfThrowing) {
    Program program;
    program.target = std::make_shared<RvnFileObject>(u"C:\\s.exe", nullptr, 0, QPID{});
    RvnItem marker = item_of(0x4015A4);
    marker.value.set_int32(1);  // stored with another type than the reader's
    ASSERT_EQ(program_set_attribute(program, marker), 0u);

    RvnItem read = item_of(0x4015A4);
    read.value.set_type(ATTR_TYPE_UINT32);  // fixed to unsigned 32-bit
    EXPECT_FALSE(program_get_attribute(program, read));
    RvnItem plain = item_of(0x4015A4);
    EXPECT_TRUE(program_get_attribute(program, plain));
    EXPECT_EQ(plain.value.get_int32(), 1);

    EXPECT_EQ(program_clear_server_value(program), 0u);
    RvnItem server = item_of(kItemServerValue);
    server.value.set_int32(9);
    EXPECT_TRUE(program_get_attribute(program, server));  // stored without a value: untouched
    EXPECT_EQ(server.value.get_int32(), 9);

    RvnItem text = item_of(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    text.value.set_wstring(u"needs a payload copy");
    refuse_next_array = true;
    EXPECT_EQ(program_set_attribute(program, text), kRvnNoResources);
    refuse_next_array = false;

    Program empty;
    EXPECT_EQ(program_set_attribute(empty, text), kRvnGeneralFailure);
    EXPECT_FALSE(program_get_attribute(empty, plain));
}

}  // namespace
