// Reputation objects of every kind: names, attributes, reputation, exports and clones, and
// every payload back on the shared heap afterwards.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/objects/tests/doubles.h"
#include "reputation/runtime/rvn_rts.h"
#include "testing/testing.h"

namespace {

// One private root for the whole binary: its System folder holds the stand-in
// kernel32.dll that every object reads the system's version from (once per process).
class RootEnvironment : public ::testing::Environment {
public:
    // googletest calls SetUp after main has started and before the first test, so the folder is in
    // place when the first object asks for the system's version.
    void SetUp() override { root_ = std::make_unique<halvo::testing::PrivateRoot>(); }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<halvo::testing::PrivateRoot> root_;
};
// Registration has to happen before RUN_ALL_TESTS, so it runs as the initializer of a
// namespace-scope variable that nothing reads. googletest takes ownership of the environment and
// deletes it, which is why the raw new has no matching delete here.
[[maybe_unused]] ::testing::Environment* const root_environment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

using namespace Rvn;
using QPID = Rvn::QPID;
using objects_test::item_of;

// Compares the shared-heap allocation count before and after a test. TearDown runs once the locals
// of the test body are destroyed, so items and objects declared there have already given back
// their payloads. An array taken from GetAttributes must be released by hand or the count differs.
class Objects : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(RvnAllocCount(), baseline_); }
    // googletest builds a new fixture for each test, so the count is taken afresh and a leak in
    // one test does not fail the next.
    std::uint64_t baseline_ = RvnAllocCount();
};

// Returns the ids in export order. The array starts as null because GetAttributes releases an
// array passed in, and the exported array belongs to the caller, who releases it once the ids are
// copied.
std::vector<std::uint32_t> exported_ids(IRvnBaseObject& object) {
    std::uint64_t count = 0;
    RvnItem* array = nullptr;
    EXPECT_EQ(object.GetAttributes(count, array), 0u);
    std::vector<std::uint32_t> ids;
    for (std::uint64_t i = 0; i < count; ++i) ids.push_back(array[i].id);
    ComplexItemArray::release(array);
    return ids;
}

// Four zero parts mean that no version was read. Objects then carry no system version attribute,
// so the export test adds that id to its expected lists only when this returns true.
bool os_version_known() {
    const std::uint16_t* v = RvnBaseObject::os_version();
    return v[0] || v[1] || v[2] || v[3];
}

TEST_F(Objects, ReputationIsSixteenBitsAndZeroIsNone) {
    RvnUrlObject url(u"http://example.test/");
    RvnItem local = item_of(RVN_ITEM_ID_LOCAL_REPUTATION);
    // Before a reputation is set the attribute is absent, not present with the value 0.
    EXPECT_EQ(url.GetAttribute(local), kObjectAbsent);
    url.SetAttribute([] {
        RvnItem i = item_of(RVN_ITEM_ID_LOCAL_REPUTATION);
        i.value.set_uint32(90);
        return i;
    }());  // ignored: the reputation is only set through SetReputation
    EXPECT_EQ(url.GetReputation(), 0u);

    url.SetReputation(70);
    // Setting 0 after 70 changes nothing: zero stands for no reputation here, so it cannot erase a
    // known one.
    url.SetReputation(0);
    EXPECT_EQ(url.GetReputation(), 70u);
    EXPECT_EQ(url.GetAttribute(local), kObjectDone);
    EXPECT_EQ(local.value.get_uint32(), 70u);
    // 0x10032 is 65586. The low 16 bits are 0x0032, so the stored reputation is 50 and the upper
    // bit is dropped.
    url.SetReputation(0x10032);
    EXPECT_EQ(url.GetReputation(), 50u);

    // A caller's item fixed to another type fails the type check.
    RvnItem fixed = item_of(RVN_ITEM_ID_LOCAL_REPUTATION);
    fixed.value.set_wstring(u"x");
    fixed.value.type_fixed = 1;
    EXPECT_THROW(url.GetAttribute(fixed), std::runtime_error);

    url.restore_reputation(0);  // exactly, 0 included
    EXPECT_EQ(url.GetReputation(), 0u);
}

TEST_F(Objects, EmptyItemsAreStoredOrRemovedAsAsked) {
    RvnUrlObject url(u"u");
    RvnItem named = item_of(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    named.value.set_wstring(u"cmd /c");
    url.SetAttribute(named);

    RvnItem empty = item_of(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    url.SetAttributeEx(empty, false);  // stored without a value
    RvnItem probe = item_of(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    // The probe holds 7 beforehand so that the two outcomes can be told apart: the lookup reports
    // the entry as found, yet a valueless entry must not overwrite what the caller's item holds.
    probe.value.set_uint32(7);
    EXPECT_EQ(url.GetAttribute(probe), kObjectDone);
    EXPECT_EQ(probe.value.get_uint32(), 7u);  // untouched

    // The same empty item with true as the second argument removes the entry, so the lookup goes
    // from done to absent.
    url.SetAttributeEx(empty, true);
    EXPECT_EQ(url.GetAttribute(probe), kObjectAbsent);
    url.SetAttributeEx(empty, true);  // nothing to remove: nothing happens
}

TEST_F(Objects, ExportsAreOrderedWithTheLocalReputationFirst) {
    RvnUrlObject url(u"http://Example.test/a");
    EXPECT_EQ(std::u16string(url.GetName()), u"HTTP://EXAMPLE.TEST/A");
    // A new URL object has its name and, where the version is known, the system version, with no
    // reputation entry until one is set.
    std::vector<std::uint32_t> fresh{RVN_ITEM_ID_NAME};
    if (os_version_known()) fresh.push_back(RVN_ITEM_ID_VERSION_OS);
    EXPECT_EQ(exported_ids(url), fresh);

    url.SetReputation(20);
    RvnItem extra = item_of(RVN_ITEM_ID_FILE_SHA1);
    extra.value.set_payload("01234567890123456789", 20, ATTR_TYPE_BUFFER);
    url.SetAttributes(RvnItemList{1, &extra});
    // The hash was added after the name but is exported before it, so the order does not follow
    // insertion. The local reputation leads although it was given through SetReputation and not as
    // an attribute.
    std::vector<std::uint32_t> later{RVN_ITEM_ID_LOCAL_REPUTATION, RVN_ITEM_ID_FILE_SHA1, RVN_ITEM_ID_NAME};
    if (os_version_known()) later.push_back(RVN_ITEM_ID_VERSION_OS);
    EXPECT_EQ(exported_ids(url), later);

    // A previous array passed in is released, and never left dangling.
    std::uint64_t count = 0;
    RvnItem* array = nullptr;
    ASSERT_EQ(url.GetAttributes(count, array), 0u);
    ASSERT_EQ(url.GetAttributes(count, array), 0u);  // the first one is released (the heap count shows it)
    EXPECT_EQ(count, later.size());
    ComplexItemArray::release(array);

    // A null name yields no name attribute. With the system version removed on the next line the
    // object has nothing left to export.
    RvnBaseObject nameless(nullptr, kObjectUrl, QPID{});
    nameless.SetAttributeEx(item_of(RVN_ITEM_ID_VERSION_OS), true);
    // The call starts from a real array of three, so it has to release that array and also reset
    // both outputs to show an empty export. A stale count or pointer would fail the checks below.
    array = ComplexItemArray::allocate(3);
    count = 3;
    ASSERT_EQ(nameless.GetAttributes(count, array), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(array, nullptr);
}

TEST_F(Objects, TheSystemVersionComesFromTheSystemFolder) {
    const std::uint16_t* v = RvnBaseObject::os_version();
    EXPECT_EQ(v[0], 10u);
    EXPECT_EQ(v[2], 19045u);
    RvnUrlObject url(u"u");
    RvnItem os = item_of(RVN_ITEM_ID_VERSION_OS);
    ASSERT_EQ(url.GetAttribute(os), kObjectDone);
    // The first version part sits in the upper 32 bits, so the value is 10 * 2^32 = 42949672960.
    // The lower half is zero, which means the 19045 seen above is not part of this attribute.
    EXPECT_EQ(os.value.get_uint64(), std::uint64_t{10} << 32 | 0);
}

TEST_F(Objects, NamesByKind) {
    // An address takes 20 bytes: bytes 0 to 15 hold the IPv6 form and bytes 16 to 19 the IPv4
    // form. With the first 16 zero and 10, 0, 0, 1 in the last four, the name is dotted.
    std::uint8_t v4[20] = {};
    v4[16] = 10, v4[19] = 1;
    std::uint8_t v6[20] = {};
    // Byte 15 is the low byte of the eighth group, giving 0001. Groups are written with four
    // digits and runs of zeros are not shortened to "::".
    v6[15] = 1;
    // The formatter writes lower-case hex, while the object's name is the upper-cased form, so the
    // same bytes are checked both ways.
    std::uint8_t v6b[20] = {0xfe, 0x80};
    std::uint8_t cert[20];
    // The bytes run AB, 01, 02 up to 19, which is 0x13, so the expected name is 40 upper-case hex
    // digits ending in 13.
    for (int i = 0; i < 20; ++i) cert[i] = static_cast<std::uint8_t>(i == 0 ? 0xab : i);

    EXPECT_EQ(std::u16string(RvnIpObject(v4).GetName()), u"10.0.0.1");
    EXPECT_EQ(std::u16string(RvnIpObject(v6).GetName()), u"0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(std::u16string(RvnIpObject(v6b).GetName()), u"FE80:0000:0000:0000:0000:0000:0000:0000");
    EXPECT_EQ(format_ip_address(v6b), u"fe80:0000:0000:0000:0000:0000:0000:0000");

    RvnCertificateObject certificate(cert);
    EXPECT_EQ(std::u16string(certificate.GetName()), u"AB0102030405060708090A0B0C0D0E0F10111213");
    RvnItem hash = item_of(RVN_ITEM_ID_CERT_HASH);
    ASSERT_EQ(certificate.GetAttribute(hash), kObjectDone);
    ASSERT_EQ(hash.value.length, 20u);
    EXPECT_EQ(std::memcmp(hash.value.get_buffer(), cert, 20), 0);
    // The cast starts from the base interface, as a caller holding just that pointer would, and
    // must reach the certificate interface.
    EXPECT_NE(dynamic_cast<IRvnCertificateObject*>(static_cast<IRvnBaseObject*>(&certificate)), nullptr);
    EXPECT_EQ(std::u16string(RvnCertificateObject(nullptr).GetName()), u"");

    // Unlike URL names, the names of content signatures and files keep their letter case.
    RvnContentSignatureObject signature(RvnContentSignatureRecord{"Mixed Case", 9, 0, {}, {}});
    EXPECT_EQ(std::u16string(signature.GetName()), u"Mixed Case");
    RvnFileObject file(u"C:\\Dir\\File.exe", nullptr, 0, QPID{});
    EXPECT_EQ(std::u16string(file.GetName()), u"C:\\Dir\\File.exe");
    EXPECT_EQ(file.GetObjectType(), kObjectFile);
}

TEST_F(Objects, HashObjectsAnswerTheirHashUnderItsRealId) {
    std::uint8_t sha1[20];
    for (int i = 0; i < 20; ++i) sha1[i] = static_cast<std::uint8_t>(0xA0 + i);
    RvnHashObject object(RvnHashRecord{1, sha1});
    EXPECT_EQ(std::u16string(object.GetName()), u"A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    // The generic object-hash id is a question, not a stored id. The answer rewrites the item's id
    // to the real one, here the SHA-1 id for a record of kind 1, so a caller must read the id
    // again after the call.
    RvnItem ask = item_of(RVN_ITEM_ID_OBJECT_HASH);
    ASSERT_EQ(object.GetAttribute(ask), kObjectDone);
    EXPECT_EQ(ask.id, static_cast<std::uint32_t>(RVN_ITEM_ID_FILE_SHA1));
    EXPECT_EQ(ask.value.type, ATTR_TYPE_BUFFER);
    ASSERT_EQ(ask.value.length, 20u);
    EXPECT_EQ(std::memcmp(ask.value.get_buffer(), sha1, 20), 0);

    // Kind 2 maps to the SHA-256 id even with null bytes, so the entry exists but has no value.
    // Callers must check has_value and not just the return code.
    RvnHashObject missing(RvnHashRecord{2, nullptr});
    RvnItem none = item_of(RVN_ITEM_ID_FILE_SHA256);
    EXPECT_EQ(missing.GetAttribute(none), kObjectDone);  // stored without a value
    EXPECT_FALSE(none.value.has_value);
    // Kind 7 maps to no hash id, so nothing is stored and the generic question finds nothing,
    // although bytes were given.
    RvnHashObject unknown(RvnHashRecord{7, sha1});
    RvnItem ask_unknown = item_of(RVN_ITEM_ID_OBJECT_HASH);
    EXPECT_EQ(unknown.GetAttribute(ask_unknown), kObjectAbsent);
}

TEST_F(Objects, ContentSignatureVersionsAsText) {
    struct Case {
        std::uint16_t parts[4];
        const char* text;
    } cases[] = {{{10, 0, 0, 3}, "10.0.0.3"}, {{10, 0, 5, 0}, "10.0.5"}, {{10, 0, 0, 0}, "10.0"}, {{5, 2, 0, 9}, "5.2.0.9"}};
    for (const Case& c : cases) {
        RvnContentSignatureRecord record;
        record.name = "sig";
        record.reputation_id = 77;
        record.content_version = {{}, c.parts[0], c.parts[1], c.parts[2], c.parts[3]};
        record.reputation_version = {{}, 1, 2, 0, 0};
        RvnContentSignatureObject object(record);
        RvnItem content = item_of(RVN_ITEM_ID_CONTENT_SIGNATURE_CONTENT_VERSION);
        ASSERT_EQ(object.GetAttribute(content), kObjectDone);
        EXPECT_STREQ(content.value.get_string(), c.text);
        RvnItem reputation = item_of(RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_VERSION);
        ASSERT_EQ(object.GetAttribute(reputation), kObjectDone);
        EXPECT_STREQ(reputation.value.get_string(), "1.2");
        RvnItem id = item_of(RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_ID);
        ASSERT_EQ(object.GetAttribute(id), kObjectDone);
        EXPECT_EQ(id.value.get_uint32(), 77u);
    }
}

TEST_F(Objects, AClonesHasItsOwnLockAttributesAndStream) {
    auto io = std::make_shared<objects_test::IoManager>();
    QPID actor{42, 0, 7};
    RvnFileObject file(u"C:\\a.txt", io, 0, actor);
    ASSERT_NE(file.GetFileStream(), nullptr);
    file.SetReputation(30);
    std::unique_ptr<IRvnBaseObject> copy(file.Clone());
    auto* clone = dynamic_cast<RvnFileObject*>(copy.get());
    ASSERT_NE(clone, nullptr);
    // Comparing addresses shows that the two objects do not share a lock or a stream mutex, so
    // holding one does not block users of the other.
    EXPECT_NE(&clone->lock(), &file.lock());
    EXPECT_NE(clone->stream_mutex(), file.stream_mutex());
    EXPECT_EQ(clone->GetReputation(), 30u);
    RvnItem actor_id = item_of(RVN_ITEM_ID_ACTOR_PROCESS_ID);
    ASSERT_EQ(clone->GetAttribute(actor_id), kObjectDone);
    EXPECT_EQ(actor_id.value.get_uint32(), 42u);

    ASSERT_NE(clone->GetFileStream(), file.GetFileStream());
    // One live stream for the original and one for the clone.
    EXPECT_EQ(io->log->live.load(), 2);
    // Closing through the clone must leave the original's stream open, which the closed flag of
    // the test stream shows.
    clone->CloseFileStream();
    EXPECT_FALSE(static_cast<objects_test::MemoryStream*>(file.GetFileStream())->closed);

    RvnItem tag = item_of(RVN_ITEM_ID_SERVER_SCANNED);
    tag.value.set_uint32(1);
    // Set after the copy was made, so finding it in the original would mean that the two share one
    // attribute store.
    clone->SetAttribute(tag);
    RvnItem probe = item_of(RVN_ITEM_ID_SERVER_SCANNED);
    EXPECT_EQ(file.GetAttribute(probe), kObjectAbsent);
    // Destroying the clone destroys its stream too, taking the live count from 2 to 1.
    copy.reset();
    EXPECT_EQ(io->log->live.load(), 1);

    // Reset actor: the attribute stays.
    file.ResetActor();
    // Starts with non-zero fields so that a pid of 0 below cannot be a leftover of this initial
    // value.
    QPID out{1, 1, 1};
    EXPECT_EQ(file.GetActor(out).pid, 0u);
    EXPECT_EQ(file.GetAttribute(actor_id), kObjectDone);
}

TEST_F(Objects, TargetsAsText) {
    QPID key{1234, 0, 132489000000000000ull};
    Target t;
    t.kind = kTargetQpid;
    // For this kind the identifier is the address of the key, so the key must outlive the use of
    // the target. The text is the process id, a dot and the key's last field.
    t.identifier = reinterpret_cast<std::uintptr_t>(&key);
    EXPECT_EQ(target_to_text(&t), u"1234.132489000000000000");
    QPID zero{};
    t.identifier = reinterpret_cast<std::uintptr_t>(&zero);
    EXPECT_EQ(target_to_text(&t), u"<undefined>");
    t.kind = kTargetPid;
    // Here the identifier is the number itself and not an address.
    t.identifier = 77;
    EXPECT_EQ(target_to_text(&t), u"77");
    std::uint8_t v4[20] = {};
    v4[16] = 192, v4[17] = 168, v4[18] = 1, v4[19] = 20;
    t.kind = kTargetIP;
    t.identifier = reinterpret_cast<std::uintptr_t>(v4);
    EXPECT_EQ(target_to_text(&t), u"192.168.1.20");
    // Hash kind 0 reads 16 bytes, so the two set bytes and fourteen zeros give 32 lower-case hex
    // digits.
    std::uint8_t md5[16] = {0xde, 0xad};
    RvnHashRecord hash{0, md5};
    t.kind = kTargetHash;
    t.identifier = reinterpret_cast<std::uintptr_t>(&hash);
    EXPECT_EQ(target_to_text(&t), u"dead0000000000000000000000000000");
    t.kind = kTargetPath;
    // A null identifier gives the same placeholder as an all-zero key or a null target, so none of
    // them is dereferenced or fails.
    t.identifier = 0;
    EXPECT_EQ(target_to_text(&t), u"<undefined>");
    EXPECT_EQ(target_to_text(nullptr), u"<undefined>");
}

}  // namespace
