// The data provider host: what is computed, by whom, on which object, and what the caller
// reads back; registration rules; host information from the run record.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/providers/host/registrations.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/runtime/rvn_rts.h"

namespace {

using namespace Rvn;

using QPID = Rvn::QPID;
// The 77 comes back as the actor process id in the host information test, so changing it here
// changes what is expected there.
const QPID kActor{77, 0, 1234};

// Sets the id alone, which is how a caller asks for a value; a test that plays the provider fills
// in the value afterwards.
RvnItem item_of(std::uint32_t id) {
    RvnItem item;
    item.id = id;
    return item;
}

// A provider that answers what its `answer` function gives and records its calls.
struct StubProvider {
    // One record per callback. The object is a borrowed pointer that tests compare by address,
    // while the key text is copied.
    struct Call {
        IRvnBaseObject* object;
        std::u16string key;
        std::uint64_t kind;
    };
    // Unless a test replaces it, the provider succeeds and delivers no items.
    std::function<std::vector<RvnItem>(IRvnBaseObject&)> answer = [](IRvnBaseObject&) { return std::vector<RvnItem>{}; };
    // Anything but 0 makes the callback return this code before it touches the out parameters.
    std::uint32_t result = 0;
    std::vector<Call> calls;

    // Static because the registration takes a plain function pointer; the stub itself comes back
    // through the user pointer that record() stored.
    static std::uint32_t callback(void* user, RuleRunRecord*, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                                  IRvnFileStream*, RvnProviderDetails* details, std::uint32_t* count, RvnItem** items) {
        auto* self = static_cast<StubProvider*>(user);
        details->value = 2;
        // Only a wide string key is read as text. Another type, or no value, is recorded as an
        // empty key.
        const char16_t* text = key.value.has_value && key.value.type == ATTR_TYPE_WSTRING ? key.value.get_wstring()
                                                                                         : nullptr;
        // Recorded before the result is checked, so a call that fails is counted too.
        self->calls.push_back({object, text ? text : u"", kind});
        if (self->result != 0) return self->result;
        std::vector<RvnItem> out = self->answer(*object);
        *items = ComplexItemArray::allocate(out.size());
        // The array is filled and handed out, and the stub keeps no pointer to it and does not
        // free it.
        for (std::size_t i = 0; i < out.size(); ++i) (*items)[i] = out[i];
        *count = static_cast<std::uint32_t>(out.size());
        return 0;
    }

    // Describes this stub as a provider for one object kind. The record holds the stub's address,
    // so the stub must outlive any collection that can reach it. A smaller n registers only the
    // head of the list: 1 with kHashAttributes serves the MD5 and nothing else.
    RvnDataProviderRegistrationType record(std::uint64_t kind, const RvnProviderAttribute* list, std::uint32_t n,
                                           std::uint32_t key = RVN_ITEM_ID_NAME) {
        RvnDataProviderRegistrationType r;
        r.provider_number = 1;
        r.callback = &StubProvider::callback;
        r.key_id = key;
        r.object_kind = kind;
        r.attributes = list;
        r.count = n;
        r.user_data = this;
        return r;
    }
};

// Not a digest but the bytes of the object's name, so the length of the answer shows which object
// the provider was given.
RvnItem md5_of(IRvnBaseObject& object) {
    RvnItem item = item_of(RVN_ITEM_ID_FILE_MD5);
    std::u16string name = object.GetName();
    // The payload length is in bytes, two for each UTF-16 unit.
    item.value.set_payload(name.data(), name.size() * 2, ATTR_TYPE_BUFFER);
    return item;
}

// Each test gets a fresh host and run record, plus a list that owns the objects it makes. After
// the test body the objects go first and the allocation count must then be back at its starting
// value.
class ProviderHost : public ::testing::Test {
protected:
    void TearDown() override {
        // The objects have to go before the comparison, since values stored on them may still hold
        // allocations.
        objects_.clear();
        EXPECT_EQ(RvnAllocCount(), baseline_);
    }
    // The reference stays valid when further objects are added: the vector moves its owning
    // pointers, not the objects.
    RvnFileObject& file(const char16_t* path = u"C:\\data\\a.exe") {
        objects_.push_back(std::make_unique<RvnFileObject>(path, nullptr, 0, kActor));
        return static_cast<RvnFileObject&>(*objects_.back());
    }
    RvnProcessObject& process() {
        // The image file is handed over to the process, which the related-object test later
        // reaches through GetImageObject.
        auto image = std::make_unique<RvnFileObject>(u"C:\\bin\\tool.exe", nullptr, 0, kActor);
        objects_.push_back(
            std::make_unique<RvnProcessObject>(kActor, kActor, std::move(image), nullptr, nullptr, 0));
        return static_cast<RvnProcessObject&>(*objects_.back());
    }
    // For the kinds without a helper of their own; ownership is the same as for file() and
    // process().
    template <class T, class... Args>
    T& make(Args&&... args) {
        objects_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
        return static_cast<T&>(*objects_.back());
    }

    // Declared before the host, so it is read before the host's constructor can allocate anything.
    std::uint64_t baseline_ = RvnAllocCount();
    CRvnDataProviderHost host;
    RuleRunRecord run{};
    std::vector<std::unique_ptr<IRvnBaseObject>> objects_;
};

TEST_F(ProviderHost, NullObjectAndBadRecordsAreRefused) {
    RvnItem item = item_of(RVN_ITEM_ID_FILE_MD5);
    // The three ways to collect refuse a null object alike, with no provider registered yet.
    EXPECT_EQ(host.Collect(&run, nullptr, &item, 1, nullptr, 0, 0), kProviderBadArgument);
    EXPECT_EQ(host.CollectRequired(&run, nullptr, &item, 1), kProviderBadArgument);
    EXPECT_EQ(host.CollectWithOptional(&run, nullptr, &item, 1, nullptr, 0), kProviderBadArgument);
    StubProvider stub;
    // A list with a count of 0 claims no ids and is refused, even though its pointer is good.
    auto empty = stub.record(kObjectFile, registrations::kHashAttributes, 0);
    EXPECT_EQ(host.RegisterProvider(nullptr), kProviderBadArgument);
    EXPECT_EQ(host.RegisterProvider(&empty), kProviderBadArgument);
    EXPECT_EQ(host.UnregisterProvider(nullptr), kProviderBadArgument);
    // A missing callback is accepted at registration and reported only when an item is collected.
    // The id then counts as served, so the answer is a bad argument and not "not served".
    auto no_callback = stub.record(kObjectFile, registrations::kHashAttributes, 1);
    no_callback.callback = nullptr;
    EXPECT_EQ(host.RegisterProvider(&no_callback), kProviderDone);
    EXPECT_EQ(host.CollectRequired(&run, &file(), &item, 1), kProviderBadArgument);
}

TEST_F(ProviderHost, ComputesOnceStoresSiblingsAndPassesTheNameAsKey) {
    StubProvider stub;
    stub.answer = [](IRvnBaseObject& object) {
        // A sibling: delivered along with the MD5, and stored on the object without a call of its
        // own.
        RvnItem size = item_of(RVN_ITEM_ID_FILE_SIZE_BYTES);
        size.value.set_uint64(42);
        RvnItem empty = item_of(RVN_ITEM_ID_FILE_SHA1);  // no value: not stored
        return std::vector<RvnItem>{md5_of(object), size, empty};
    };
    auto record = stub.record(kObjectFile, registrations::kHashAttributes,
                              registrations::count_of(registrations::kHashAttributes));
    ASSERT_EQ(host.RegisterProvider(&record), kProviderDone);
    record = {};  // the host keeps its own copies

    RvnFileObject& object = file();
    // Two items but one call is expected: the call for the MD5 also stores the size, so the second
    // item is already present when its turn comes.
    RvnItem wanted[2] = {item_of(RVN_ITEM_ID_FILE_MD5), item_of(RVN_ITEM_ID_FILE_SIZE_BYTES)};
    EXPECT_EQ(host.CollectRequired(&run, &object, wanted, 2), kProviderDone);
    ASSERT_EQ(stub.calls.size(), 1u);
    EXPECT_EQ(stub.calls[0].key, u"C:\\data\\a.exe");
    EXPECT_EQ(stub.calls[0].kind, kObjectFile);
    EXPECT_EQ(wanted[1].value.get_uint64(), 42u);
    // The path has 13 characters, so the stub's answer is 26 bytes long.
    EXPECT_EQ(wanted[0].value.length, 2 * std::u16string(u"C:\\data\\a.exe").size());

    RvnItem sha1 = item_of(RVN_ITEM_ID_FILE_SHA1);
    EXPECT_EQ(object.GetAttribute(sha1), kObjectAbsent);
    // Asked again, the provider delivers nothing under this id: 4.
    EXPECT_EQ(host.CollectRequired(&run, &object, &sha1, 1), kProviderStillMissing);
    // The earlier miss was not remembered, so the provider has run a second time.
    EXPECT_EQ(stub.calls.size(), 2u);

    // Present, even without a value: never computed again.
    RvnFileObject& other = file(u"C:\\b");
    RvnItem present = item_of(RVN_ITEM_ID_FILE_MD5);
    // Gives the item a type and no value, which is enough for the host to treat it as present.
    present.value.set_type(ATTR_TYPE_BUFFER);
    other.SetAttributeEx(present, false);
    RvnItem again = item_of(RVN_ITEM_ID_FILE_MD5);
    EXPECT_EQ(host.CollectRequired(&run, &other, &again, 1), kProviderDone);
    EXPECT_EQ(stub.calls.size(), 2u);
}

TEST_F(ProviderHost, ContentVersionIsAnsweredByTheHost) {
    // No provider is registered in this test, so the answers can only come from the host.
    host.SetContentVersion(0x0002000100040000);
    RvnFileObject& a = file();
    RvnItem version = item_of(RVN_ITEM_ID_VERSION_CONTENT);
    EXPECT_EQ(host.Collect(&run, &a, &version, 1, nullptr, 0, 0), kProviderDone);
    EXPECT_EQ(version.value.get_uint64(), 0x0002000100040000u);
    // A second object, so that a version kept on the first cannot answer this request.
    RvnFileObject& b = file(u"C:\\b");
    RvnItem given = item_of(RVN_ITEM_ID_VERSION_CONTENT);
    // A last argument other than 0 takes precedence over the version set on the host; the 0 above
    // selected the host's own.
    EXPECT_EQ(host.Collect(&run, &b, &given, 1, nullptr, 0, 77), kProviderDone);
    EXPECT_EQ(given.value.get_uint64(), 77u);
}

TEST_F(ProviderHost, FailuresStopTheRequiredItemsAndReadOptionalsUnlessUnserved) {
    StubProvider stub;
    auto record = stub.record(kObjectFile, registrations::kHashAttributes, 1);  // MD5 only
    host.RegisterProvider(&record);
    RvnFileObject& object = file();
    // Stored beforehand, so that an item left empty below means it was not read, not that there
    // was nothing to read.
    RvnItem stored = item_of(RVN_ITEM_ID_FILE_TYPE_MASK);
    stored.value.set_uint64(9);
    object.SetAttribute(stored);

    // Unserved id: 2, later required and optional items untouched.
    RvnItem required[2] = {item_of(RVN_ITEM_ID_OBJECT_HASH), item_of(RVN_ITEM_ID_FILE_TYPE_MASK)};
    RvnItem optional = item_of(RVN_ITEM_ID_FILE_TYPE_MASK);
    EXPECT_EQ(host.Collect(&run, &object, required, 2, &optional, 1, 0), kProviderNotServed);
    EXPECT_FALSE(required[1].value.has_value);
    EXPECT_FALSE(optional.value.has_value);
    EXPECT_TRUE(stub.calls.empty());

    // A provider's own failure passes unchanged; the optional items are still read.
    stub.result = 6;
    RvnItem md5[2] = {item_of(RVN_ITEM_ID_FILE_MD5), item_of(RVN_ITEM_ID_FILE_TYPE_MASK)};
    // The same call shape as above, but now the id is served and its provider fails. The second
    // required item stays empty although 9 is stored for it, while the optional item receives that
    // 9.
    EXPECT_EQ(host.Collect(&run, &object, md5, 2, &optional, 1, 0), 6u);
    EXPECT_FALSE(md5[1].value.has_value);
    EXPECT_EQ(optional.value.get_uint64(), 9u);
}

TEST_F(ProviderHost, FirstRegistrationKeepsAnIdAndAnyUnregistrationRemovesIt) {
    StubProvider first, second;
    // Both stubs claim the same id for the same object kind.
    auto a = first.record(kObjectFile, registrations::kHashAttributes, 1);
    auto b = second.record(kObjectFile, registrations::kHashAttributes, 1);
    host.RegisterProvider(&a);
    host.RegisterProvider(&b);
    RvnItem md5 = item_of(RVN_ITEM_ID_FILE_MD5);
    host.CollectRequired(&run, &file(), &md5, 1);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());
    // Unregistering the second record drops the id altogether, although the first provider was the
    // one serving it.
    host.UnregisterProvider(&b);
    RvnItem again = item_of(RVN_ITEM_ID_FILE_MD5);
    // A new file is needed here: the first one already holds its MD5 and would answer without a
    // provider.
    EXPECT_EQ(host.CollectRequired(&run, &file(u"C:\\c"), &again, 1), kProviderNotServed);
}

TEST_F(ProviderHost, RelatedObjectsByKind) {
    StubProvider stub;
    stub.answer = [](IRvnBaseObject& object) { return std::vector<RvnItem>{md5_of(object)}; };
    // Registered for files only; the process and the hash object below reach it all the same.
    auto record = stub.record(kObjectFile, registrations::kHashAttributes, 1);
    host.RegisterProvider(&record);

    // A process is replaced by its image file, also for the read-back and the optionals.
    RvnProcessObject& proc = process();
    RvnItem md5 = item_of(RVN_ITEM_ID_FILE_MD5);
    RvnItem optional = item_of(RVN_ITEM_ID_FILE_MD5);
    EXPECT_EQ(host.Collect(&run, &proc, &md5, 1, &optional, 1, 0), kProviderDone);
    ASSERT_EQ(stub.calls.size(), 1u);
    EXPECT_EQ(stub.calls[0].object, proc.GetImageObject());
    EXPECT_TRUE(md5.value.has_value);
    EXPECT_TRUE(optional.value.has_value);

    // A certificate has no related object; a hash object is handed over unchanged.
    std::uint8_t digest[20] = {1, 2, 3};
    RvnItem cert_item = item_of(RVN_ITEM_ID_FILE_MD5);
    EXPECT_EQ(host.CollectRequired(&run, &make<RvnCertificateObject>(digest), &cert_item, 1), kProviderNotServed);
    RvnHashRecord sha1{1, digest};
    auto& hash = make<RvnHashObject>(sha1);
    RvnItem hash_item = item_of(RVN_ITEM_ID_FILE_MD5);
    EXPECT_EQ(host.CollectRequired(&run, &hash, &hash_item, 1), kProviderDone);
    EXPECT_EQ(stub.calls.back().object, &hash);
    // The callback is told the object's own kind, not the file kind under which the provider was
    // registered.
    EXPECT_EQ(stub.calls.back().kind, kObjectHash);
}

// The actor provider answers its three attributes together; asked first for the actor's
// SHA-1 it must still be found, and it may call back into the host meanwhile.
TEST_F(ProviderHost, ActorSha1HasItsOwnRegistration) {
    using namespace registrations;
    // Two separate stubs, so that the call counts show which registration served an id.
    StubProvider hashes, actor;
    hashes.answer = [](IRvnBaseObject& object) { return std::vector<RvnItem>{md5_of(object)}; };
    actor.answer = [this](IRvnBaseObject& object) {
        RvnItem image_md5 = item_of(RVN_ITEM_ID_FILE_MD5);
        // A nested collection while the outer one is still running. The host must therefore not
        // hold a lock across the callback that this second request would wait for.
        EXPECT_EQ(host.CollectRequired(&run, &object, &image_md5, 1), kProviderDone);
        RvnItem sha1 = item_of(RVN_ITEM_ID_ACTOR_SHA1), md5 = item_of(RVN_ITEM_ID_ACTOR_MD5);
        // One-byte payloads will do, since the test checks only that the values are delivered.
        sha1.value.set_payload("s", 1, ATTR_TYPE_BUFFER);
        md5.value.set_payload("m", 1, ATTR_TYPE_BUFFER);
        return std::vector<RvnItem>{sha1, md5};
    };
    auto hash_record = hashes.record(kObjectFile, kHashAttributes, count_of(kHashAttributes));
    auto actor_record = actor.record(kObjectProcess, kActorAttributes, count_of(kActorAttributes));
    host.RegisterProvider(&hash_record);
    host.RegisterProvider(&actor_record);

    RvnProcessObject& proc = process();
    RvnItem wanted = item_of(RVN_ITEM_ID_ACTOR_SHA1);
    EXPECT_EQ(host.CollectRequired(&run, &proc, &wanted, 1), kProviderDone);
    EXPECT_EQ(actor.calls.size(), 1u);
    // This one call came from the nested request inside the actor provider.
    EXPECT_EQ(hashes.calls.size(), 1u);
    // The file SHA-1 stays the hash provider's.
    RvnItem file_sha1 = item_of(RVN_ITEM_ID_FILE_SHA1);
    // The result is ignored because this stub delivers only an MD5; the counts below show which
    // provider was asked.
    host.CollectRequired(&run, &file(), &file_sha1, 1);
    EXPECT_EQ(hashes.calls.size(), 2u);
    EXPECT_EQ(actor.calls.size(), 1u);
}

TEST_F(ProviderHost, HostInformationComesFromTheRunRecord) {
    run.actor = kActor;
    run.event_id = 0x2100;
    RvnItem both[2] = {item_of(RVN_ITEM_ID_ACTOR_PROCESS_ID), item_of(RVN_ITEM_ID_EVENT_ID)};
    EXPECT_EQ(host.GetHostInfo(&run, both, 2), kProviderDone);
    EXPECT_EQ(both[0].value.get_uint32(), 77u);
    EXPECT_EQ(both[1].value.get_uint32(), 0x2100u);
    // The MD5 is not host information, so the request is refused, but the item before it has
    // already been filled in with 77.
    RvnItem mixed[2] = {item_of(RVN_ITEM_ID_ACTOR_PROCESS_ID), item_of(RVN_ITEM_ID_FILE_MD5)};
    EXPECT_EQ(host.GetHostInfo(&run, mixed, 2), kProviderBadArgument);
    EXPECT_EQ(mixed[0].value.get_uint32(), 77u);
    EXPECT_EQ(host.GetHostInfo(nullptr, both, 2), kProviderBadArgument);
}

}  // namespace
