// The reputation provider's interface as its callers see it: the factory, the provider's
// table of 66 operations, its records and its result codes. The tables cross a library
// boundary: their slot order is fixed and only ever grows at the end (no virtual
// destructors: an object goes through its own release or its deleting-destructor slot).
#pragma once

#include <cstddef>
#include <cstdint>

#include "reputation/engine/values.h"
#include "reputation/provider/base/records.h"

namespace Rvn {

// This is the one code in the list whose top bit is clear: it begins with hex 4 where the others
// begin with hex C. A test of that bit alone therefore puts a missing answer on the other side
// from the failures, so code that must notice it has to compare with this value.
inline constexpr RepErrorType kRepNotFound = 0x40300001;
// The same value is the starting code of IRvnProviderV1::Result, so a result that nobody filled in
// reads as a general failure. Change the two together.
inline constexpr RepErrorType kRepGeneralFailure = 0xC0300020;
inline constexpr RepErrorType kRepInvalidParameter = 0xC0300021;
inline constexpr RepErrorType kRepNotInitialised = 0xC0300025;
inline constexpr RepErrorType kRepNoResources = 0xC0300027;
inline constexpr RepErrorType kRepConfigurationRejected = 0xC030002A;
inline constexpr RepErrorType kRepAlreadyInitialised = 0xC030002B;
inline constexpr RepErrorType kRepNotStarted = 0xC030002C;
inline constexpr RepErrorType kRepNotImplemented = 0xC030002D;
inline constexpr RepErrorType kRepNotReady = 0xC030002E;
inline constexpr RepErrorType kRepFilterNotBound = 0xC0300060;
inline constexpr RepErrorType kRepMappedFileNotLoaded = 0xC0300061;

// The counted base of the provider's own objects (their add reference and release
// answer the new count): the engine's.
using ICounted = IReferenceCounted;

// The counted base takes slots 0 and 1, which puts CreateObject at slot 2 and DeletingDestructor
// at slot 3. The destructor is protected and not virtual: a delete through this pointer does not
// compile, and no destructor entries appear in the table to shift the slots.
class IFactory : public ICounted {
public:
    // The object comes back as an untyped pointer, so the compiler cannot check that the caller
    // casts it to the interface belonging to the type_id it asked for.
    virtual RepErrorType CreateObject(std::uint32_t type_id, std::uint32_t version, void** out) = 0;
    virtual void DeletingDestructor() = 0;

protected:
    ~IFactory() = default;
};

inline constexpr std::uint32_t TypeId_RvnProvider = 1;
inline constexpr std::uint32_t TypeId_ReputationScanner = 2;
inline constexpr std::uint32_t TypeId_AttributeBag = 3;
// The value is 204 although the name ends in 5. Do not compare it with the interface versions 1 to
// 8 by which the provider's slots are grouped.
inline constexpr std::uint32_t RvnProviderApiVersion_5 = 204;

// The 64-byte configuration block of Initialize and ApplyConfiguration.
struct ConfigBlock {
    std::uint64_t size;
    std::uint32_t product_id;
    // Fills bytes 12 to 15, so that the pointer after it starts at 16 by an explicit member and
    // not by hidden padding.
    std::uint32_t reserved0;
    const char16_t* client_settings;  // the cloud client's settings: never traced
    const char16_t* host_version;
    // A bare pointer to 32-bit words; the number of entries travels separately in event_id_count,
    // so the two must be set together.
    const std::uint32_t* event_ids;
    std::uint32_t event_id_count;
    // Fills bytes 44 to 47 behind the 4-byte count, which lets the settings pointer start at 48.
    std::uint32_t reserved1;
    IAttributeBag* settings;
    // Occupies bytes 56 to 63. Without it the block would end at 56 and the size check below would
    // fail.
    std::uint64_t reserved2;
};
// The sum is 8 + 4 + 4 + 8 + 8 + 8 + 4 + 4 + 8 + 8 = 64, which holds only with 8-byte pointers. A
// build with 4-byte pointers stops here instead of exchanging a block of another shape with its
// callers.
static_assert(sizeof(ConfigBlock) == 64);
static_assert(offsetof(ConfigBlock, product_id) == 8);
static_assert(offsetof(ConfigBlock, client_settings) == 16);
static_assert(offsetof(ConfigBlock, host_version) == 24);
static_assert(offsetof(ConfigBlock, event_ids) == 32);
static_assert(offsetof(ConfigBlock, event_id_count) == 40);
static_assert(offsetof(ConfigBlock, settings) == 48);

// Items, values and bags are the engine's (reputation/engine/values.h); the provider's
// records name an item by its older name.
using RvnAttributeItem = RvnItem;
// These types are defined in the engine but cross this boundary too, so a change of their layout
// there has to fail the build here.
static_assert(sizeof(RvnAttributeItem) == 24);
static_assert(offsetof(RvnAttributeItem, value) == 8);
static_assert(sizeof(RvnComplexItem) == 16);

}  // namespace Rvn

class IRvnProvider_Internal;

// This class has no virtual methods of its own. It serves as a scope for the target, result and
// statistics types, which IRvnProvider_Internal takes over by alias; the operations themselves are
// declared in that later class.
class IRvnProviderV1 {
public:
    using Target = Rvn::Target;

    // A reputation answer; callers read its members directly.
    class Result : public Rvn::ICounted {
    public:
        // Slot 2, behind the two counted slots, with DeletingDestructor at slot 3. Putting a
        // method in front of these would make existing callers enter the wrong function.
        virtual void Clear() = 0;
        virtual void DeletingDestructor() = 0;

        // Starts as a failure, so a result that is handed out before an answer was written cannot
        // be mistaken for a good one. The zero in the other members carries no such signal, so
        // look at the code first.
        std::uint32_t code = 0xC0300020;
        std::uint64_t flags = 0;
        std::uint32_t reputation = 0;
        // One byte at offset 28, followed by three bytes of padding before file_type_class at 32.
        // Callers read the members directly, so widening or moving it needs a look at the offsets
        // behind it.
        bool final_mark = false;
        std::uint32_t file_type_class = 0;
        // This pointer and the ones below are raw, and the defaulted destructor of this class
        // frees none of them. Giving back what they point to is up to the implementing class.
        char* detection = nullptr;
        // An array whose length is in scanner_id_count; the default is a null pointer with a count
        // of 0, so loop on the count.
        std::uint32_t* scanner_ids = nullptr;
        std::uint32_t scanner_id_count = 0;
        Rvn::IAttributeBag* bag = nullptr;

    protected:
        ~Result() = default;
    };

    // Only declared here, so code that sees just this header can pass on the pointer from
    // GetStatistics but cannot read through it.
    struct RepStatisticList;
};
// Callers read the members at these offsets (behind the table pointer).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(IRvnProviderV1::Result, code) == 8);
// The code ends at byte 12, but an 8-byte integer has to start at a multiple of 8, which moves the
// flags to 16.
static_assert(offsetof(IRvnProviderV1::Result, flags) == 16);
static_assert(offsetof(IRvnProviderV1::Result, reputation) == 24);
// From the reputation at 24: final_mark is at 28, file_type_class at 32, detection at 40,
// scanner_ids at 48 and scanner_id_count at 56. The count ends at 60, and pointer alignment moves
// the bag to 64.
static_assert(offsetof(IRvnProviderV1::Result, bag) == 64);
#pragma GCC diagnostic pop

namespace Rvn {
// A declaration is enough here because the methods below take and return this record by pointer
// only.
struct ReputationUpdateRecord;  // 1120 bytes, see the update-record header
}
struct TargetEx;
// Declared in the global namespace, where its definition also stands. Inside Rvn this line would
// name a different type, and slot 64 would no longer match its implementations.
struct EventRecordCopy;

namespace Rvn {
// The header that defines this record includes the present one for QPID, so including it here
// would close a cycle. The slots need only pointers to it.
struct FullEventRecord;
}

// The event model of versions 6 to 8: reference-counted objects the caller reads through
// slot 2 with the interface version it knows (null: not served).
namespace NReputation {

// Has the same two counting operations as ICounted but is a separate type, and it offers no
// deleting-destructor slot: a caller gives an object up through Release alone. Slots 0 to 2 are
// taken here, so derived interfaces start at slot 3.
class IObject {
public:
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;
    // The answer has the static type IObject, so the caller casts it to the interface that belongs
    // to the version it passed, after the check for null.
    virtual IObject* QueryVersion(std::uint32_t version) = 0;

protected:
    ~IObject() = default;
};

// Answers: the caller reads the members directly.
class IReputation : public IObject {
public:
    // Starts at 0, unlike the code of IRvnProviderV1::Result, which starts as a failure. An
    // implementation therefore has to set a failure code itself.
    std::uint32_t code = 0;
    // Stands directly behind the code, ahead of the flags at 16. In IRvnProviderV1::Result the
    // reputation comes after the flags, at 24, so the two answer types cannot be read through each
    // other's layout.
    Rvn::ReputationValue reputation = 0;
    std::uint64_t flags = 0;
    Rvn::IAttributeBag* attributes = nullptr;

protected:
    ~IReputation() = default;
};
class IFileReputation : public IReputation {
public:
    // Added behind the inherited members, at offset 32, so code that knows only IReputation reads
    // the earlier members of a file answer at the same places.
    std::uint32_t source = 0;  // 1 to 4, else 0

protected:
    ~IFileReputation() = default;
};

class IUpdateInfoList : public IObject {
public:
    // Valid indexes run from 0 to the count less one. With two records, GetAt answers for 0 and 1,
    // and index 2 gives null, so a loop may also stop at the first null.
    virtual std::uint64_t GetCount() = 0;
    // Borrowed while the list lives; null beyond the end.
    virtual const Rvn::ReputationUpdateRecord* GetAt(std::uint64_t index) = 0;
    // The result is a plain 32-bit number and not declared as RepErrorType, as with the other
    // operations of the event-model objects.
    virtual std::uint32_t Add(const Rvn::ReputationUpdateRecord* record) = 0;

protected:
    ~IUpdateInfoList() = default;
};

class IZtkResult : public IObject {
public:
    std::uint32_t code = 0;
    Rvn::IAttributeBag* first_bag = nullptr;
    // Has the type that the UpdateReputation methods of the entities take as their first argument,
    // so it can be passed there without conversion. It is null by default.
    IUpdateInfoList* update_list = nullptr;
    Rvn::IAttributeBag* second_bag = nullptr;
    // Keeps the 8 bytes at offset 40. A check below pins this position, so the member must stay
    // although it has no typed content.
    void* reserved = nullptr;

protected:
    ~IZtkResult() = default;
};

class IEventViewer : public IObject {
public:
    // Both methods answer a bare IObject, which has no reputation members. The caller needs the
    // derived interface before it can read a code or a reputation.
    virtual IObject* GetActorReputation() = 0;
    virtual IObject* GetTargetReputation() = 0;

protected:
    ~IEventViewer() = default;
};

class IStoryGraph : public IObject {
public:
    virtual std::uint64_t GetLength() = 0;
    // Narrow characters, unlike the UTF-16 paths used elsewhere in this interface, so the text
    // cannot go to a path parameter unconverted.
    virtual const char* GetText() = 0;

protected:
    ~IStoryGraph() = default;
};

// Entities. A null flags pointer reads 0.
class IEntity : public IObject {
protected:
    ~IEntity() = default;
};
class IEntityWithUpdate : public IEntity {
public:
    // Slot 3 for processes and files alike. The flags come by pointer, and null stands for 0, so a
    // caller without flags needs no variable for them.
    virtual IReputation* UpdateReputation(IUpdateInfoList* list, Rvn::IAttributeBag* bag, const std::uint32_t* flags,
                                          std::uint32_t value) = 0;

protected:
    ~IEntityWithUpdate() = default;
};
class IEntityProcess : public IEntityWithUpdate {
public:
    virtual IReputation* GetReputation() = 0;

protected:
    ~IEntityProcess() = default;
};
class IEntityFile : public IEntityWithUpdate {
public:
    // This and the next two methods take slots 4 to 6 and answer the file form, which adds the
    // source member; UpdateReputation, inherited at slot 3, answers the plain form without it.
    virtual IFileReputation* GetCachedReputation() = 0;
    virtual IFileReputation* GetLiveReputation() = 0;
    virtual IFileReputation* Evaluate(const std::uint32_t* flags) = 0;
    virtual std::uint32_t SetAttributes(Rvn::IAttributeBag* bag) = 0;

protected:
    ~IEntityFile() = default;
};
class IEntityAmsiBuffer : public IEntity {
public:
    // Sits at slot 3 like the method of the same name in IEntityWithUpdate but takes two arguments
    // fewer. GetReputation is at slot 4 in both this class and IEntityProcess, yet the objects are
    // not interchangeable because slot 3 differs.
    virtual IReputation* UpdateReputation(IUpdateInfoList* list, Rvn::IAttributeBag* bag) = 0;
    virtual IReputation* GetReputation() = 0;

protected:
    ~IEntityAmsiBuffer() = default;
};
using IEntityAmsiBuffer2 = IEntityAmsiBuffer;

// Events: slot 3 closes the event.
class IEvent : public IObject {
public:
    // This is slot 3, so the methods of the specific events begin at slot 4. Events that need
    // nothing more are aliases of this class, and the compiler cannot tell those aliases apart.
    virtual std::uint32_t Submit() = 0;

protected:
    ~IEvent() = default;
};
class IEventProcessCreate : public IEvent {
public:
    virtual IEntityProcess* GetActor() = 0;
    virtual IEntityProcess* GetTarget() = 0;
    virtual IZtkResult* GetZtkResult(std::uintptr_t data) = 0;
    // The slot of GetViewer depends on the event: 7 here, 5 for an existing process, 4 for a
    // termination, 8 for a section execution, and 6 for a buffer scan and an on-demand file scan.
    // Call it through the exact event type, since a wrong cast lands in another method.
    virtual IEventViewer* GetViewer() = 0;

protected:
    ~IEventProcessCreate() = default;
};
class IEventProcessCreateExisting2 : public IEvent {
public:
    virtual IEntityProcess* GetTarget() = 0;
    virtual IEventViewer* GetViewer() = 0;

protected:
    ~IEventProcessCreateExisting2() = default;
};
class IEventProcessTerminate2 : public IEvent {
public:
    virtual IEventViewer* GetViewer() = 0;

protected:
    ~IEventProcessTerminate2() = default;
};
class IEventProcessAsyncUpdate : public IEvent {
public:
    virtual IEntityProcess* GetTarget() = 0;

protected:
    ~IEventProcessAsyncUpdate() = default;
};
class IEventSectionExecute : public IEvent {
public:
    virtual IEntityProcess* GetActor() = 0;
    virtual IEntityFile* GetTarget() = 0;
    virtual IZtkResult* GetZtkResult(std::uintptr_t data) = 0;
    // Stands at slot 7, between GetZtkResult and GetViewer. The on-demand file event has neither
    // this method nor GetActor, which is why its viewer comes two slots earlier.
    virtual std::uint32_t Publish() = 0;
    virtual IEventViewer* GetViewer() = 0;

protected:
    ~IEventSectionExecute() = default;
};
class IEventAmsiBufferScan2 : public IEvent {
public:
    virtual IEntityAmsiBuffer* GetTarget() = 0;
    // Takes slot 5, where the on-demand file event has GetZtkResult. Both events have their target
    // at 4 and viewer at 6, so a mistaken cast shows only at this slot.
    virtual std::uint32_t ApplyToActor() = 0;
    virtual IEventViewer* GetViewer() = 0;

protected:
    ~IEventAmsiBufferScan2() = default;
};
class IEventOnDemandFileScan2 : public IEvent {
public:
    virtual IEntityFile* GetTarget() = 0;
    virtual IZtkResult* GetZtkResult(std::uintptr_t data) = 0;
    virtual IEventViewer* GetViewer() = 0;

protected:
    ~IEventOnDemandFileScan2() = default;
};
// File create, file written, file read, process rescanned: Submit only.
using IEventFileCreate = IEvent;
using IEventFileWritten = IEvent;
using IEventFileRead = IEvent;
using IEventProcessPeRescanned = IEvent;

// Queries; paths, URLs and digests are borrowed for the call.
class IQueryFile3 : public IObject {
public:
    virtual IFileReputation* GetReputation(const char16_t* path) = 0;
    // No length is passed, so the buffer has to hold a full digest: 16 bytes for MD5 here and 32
    // bytes for SHA-256 in the next method. These are raw bytes, not hexadecimal text.
    virtual IReputation* GetMd5Reputation(const std::uint8_t* digest) = 0;
    virtual IReputation* GetSha256Reputation(const std::uint8_t* digest) = 0;
    // The Lookup methods answer the plain IReputation, while the Get methods that take a path
    // answer IFileReputation. Reading source from a lookup answer would go past the type that is
    // promised.
    virtual IReputation* LookupReputation(const char16_t* path) = 0;
    virtual IFileReputation* GetReputationEx(const char16_t* path, const std::uint32_t* flags) = 0;
    virtual IReputation* LookupReputationEx(const char16_t* path, const std::uint32_t* flags) = 0;
    // The fullest of the three path forms: the first takes the path alone, the Ex form adds the
    // flags, and this one puts the context ahead of them.
    virtual IFileReputation* GetReputationWithContext(const char16_t* path, const void* context,
                                                      const std::uint32_t* flags) = 0;
    virtual IReputation* LookupReputationWithContext(const char16_t* path, const void* context,
                                                     const std::uint32_t* flags) = 0;

protected:
    ~IQueryFile3() = default;
};
class IQueryProcess : public IObject {
public:
    // The key is the 16-byte identity made of a process id, a second 32-bit word and a 64-bit
    // value. For a process named in an event record, qpid_of builds it from the record's
    // ProcessKey.
    virtual IReputation* GetReputation(const Rvn::QPID* key) = 0;

protected:
    ~IQueryProcess() = default;
};
class IQueryURL : public IObject {
public:
    virtual IReputation* GetReputation(const char16_t* url) = 0;

protected:
    ~IQueryURL() = default;
};

}  // namespace NReputation

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The table pointer takes the first 8 bytes, so the code starts at 8. A data member added to
// IObject, or a second base with virtual methods, would move it and break callers that read at
// fixed offsets.
static_assert(offsetof(NReputation::IReputation, code) == 8);
static_assert(offsetof(NReputation::IReputation, flags) == 16);
static_assert(offsetof(NReputation::IReputation, attributes) == 24);
// The attributes pointer at 24 ends at 32, where the first member of the derived class follows.
static_assert(offsetof(NReputation::IFileReputation, source) == 32);
static_assert(offsetof(NReputation::IZtkResult, update_list) == 24);
// The 4-byte code at 8 is padded up to 16, and four pointers follow at 16, 24, 32 and 40.
static_assert(offsetof(NReputation::IZtkResult, reserved) == 40);
#pragma GCC diagnostic pop

// What an event-model slot answers when it makes an object: the code, and the object
// with one reference for the caller (null on any refusal).
struct RvnObjectAnswer {
    Rvn::RepErrorType code;
    // The caller owns one reference and gives it back with Release. The static type is IObject
    // whatever was created, so the slot that was called tells which interface to cast to.
    NReputation::IObject* object;
};

// The back-office services: what other parts of the module learn of the provider.
class IRvnBOServices {
public:
    // Slot 0, because this interface has no counted base. In BOServices it deletes the object at
    // once without regard to other holders, so it has to be the last call through any pointer to
    // it.
    virtual void DeletingDestructor() = 0;
    // Slot 1: a shared reference (16 bytes) to the engine's data provider host, or empty.
    virtual void DataProviderHost(void* out_shared_reference) = 0;
    // BOServices keeps a single raw pointer: a second call replaces the first value without
    // freeing it, and FetchPointer gives null until something was stored. Ownership stays with the
    // code that stored it.
    virtual void StorePointer(void* value) = 0;
    virtual void* FetchPointer() = 0;
    virtual std::uint32_t ProductIdentifier() = 0;
    virtual const char16_t* HostVersion() = 0;

protected:
    ~IRvnBOServices() = default;
};

// Slots 31 to 57 in order (declared by the interface and by its implementations).
#define RVN_EVENT_MODEL_SLOTS(tail)                                                                                    \
    virtual RvnObjectAnswer StoryGraphOfFileWithDepth(const char16_t* path, std::uint32_t depth) tail;   /* 31 */  \
    virtual RvnObjectAnswer StoryGraphOfFile(const char16_t* path) tail;                                 /* 32 */  \
    virtual RvnObjectAnswer StoryGraphOfProcessWithDepth(const Rvn::QPID* key, std::uint32_t depth) tail; /* 33 */ \
    virtual RvnObjectAnswer StoryGraphOfProcess(const Rvn::QPID* key) tail;                               /* 34 */ \
    virtual RvnObjectAnswer CreateOnDemandFileScanEventForPath(std::uint32_t value, const Rvn::QPID* key,             \
        const char16_t* path, const void* context, const std::uint32_t* flags) tail;                       /* 35 */ \
    virtual RvnObjectAnswer CreateSectionExecuteEvent(const Rvn::FullEventRecord* record,                            \
        const std::uint32_t* flags) tail;                                                                  /* 36 */ \
    virtual RvnObjectAnswer CreateProcessCreateExistingEventForImage(const Rvn::QPID* key, const char16_t* image,    \
        const void* context, const std::uint32_t* flags) tail;                                             /* 37 */ \
    virtual Rvn::RepErrorType MakeSectionRecord(const Rvn::FullEventRecord* source,                                  \
        Rvn::FullEventRecord* destination) tail;                                                           /* 38 */ \
    virtual RvnObjectAnswer CreateProcessCreateEvent(const Rvn::FullEventRecord* record,                             \
        const std::uint32_t* flags) tail;                                                                  /* 39 */ \
    virtual RvnObjectAnswer CreateProcessTerminateEvent(const Rvn::FullEventRecord* record,                          \
        const std::uint32_t* flags) tail;                                                                  /* 40 */ \
    virtual RvnObjectAnswer CreateProcessAsyncUpdateEvent(const Rvn::QPID* key, const void* context) tail; /* 41 */ \
    virtual RvnObjectAnswer CreateFileCreateEvent(const Rvn::FullEventRecord* record,                                \
        const std::uint32_t* flags) tail;                                                                  /* 42 */ \
    virtual RvnObjectAnswer CreateFileWrittenEvent(const Rvn::FullEventRecord* record,                               \
        const std::uint32_t* flags) tail;                                                                  /* 43 */ \
    virtual RvnObjectAnswer CreateFileReadEvent(const Rvn::FullEventRecord* record,                                  \
        const std::uint32_t* flags) tail;                                                                  /* 44 */ \
    virtual RvnObjectAnswer CreateAmsiBufferScanEventForName(const Rvn::QPID* key, const void* buffer,               \
        const std::uint8_t* sha256, const char16_t* name, const void* context,                                        \
        const std::uint32_t* flags) tail;                                                                  /* 45 */ \
    virtual RvnObjectAnswer CreateUpdateInfoList() tail;                                                   /* 46 */ \
    virtual RvnObjectAnswer CreateProcessQuery() tail;                                                     /* 47 */ \
    virtual RvnObjectAnswer CreateFileQuery() tail;                                                        /* 48 */ \
    virtual RvnObjectAnswer CreateUrlQuery() tail;                                                         /* 49 */ \
    virtual RvnObjectAnswer StoryGraphOfPathWithDepth(const char16_t* path, const std::uint32_t* path_flags,         \
        std::uint32_t depth) tail;                                                                         /* 50 */ \
    virtual RvnObjectAnswer StoryGraphOfPath(const char16_t* path, const std::uint32_t* path_flags) tail; /* 51 */ \
    virtual RvnObjectAnswer CreateOnDemandFileScanEventForPathEx(std::uint32_t value, const Rvn::QPID* key,           \
        const char16_t* path, const std::uint32_t* path_flags, const void* context,                                   \
        const std::uint32_t* flags) tail;                                                                  /* 52 */ \
    virtual RvnObjectAnswer CreateProcessCreateExistingEventForImageEx(const Rvn::QPID* key, const char16_t* image,  \
        const std::uint32_t* path_flags, const void* context, const std::uint32_t* flags) tail;            /* 53 */ \
    virtual RvnObjectAnswer CreateAmsiBufferScanEvent(const Rvn::QPID* key, const void* buffer,                      \
        const std::uint8_t* sha256, const char16_t* name, const std::uint32_t* name_path_flags,                       \
        const void* context, const std::uint32_t* flags) tail;                                             /* 54 */ \
    virtual Rvn::RepErrorType MakeSectionRecordWithTextForm(const Rvn::FullEventRecord* source,                      \
        Rvn::FullEventRecord* destination) tail;                                                           /* 55 */ \
    virtual RvnObjectAnswer CreateOnDemandFileScanEvent(std::uint32_t value, const Rvn::FullEventRecord* record,     \
        const std::uint32_t* flags) tail;                                                                  /* 56 */ \
    virtual RvnObjectAnswer CreateProcessCreateExistingEvent(const Rvn::FullEventRecord* record,                     \
        const std::uint32_t* flags) tail; /* 57 */

// The provider's 66 operations in slot order (versions 1 to 5: slots 0 to 30; versions
// 6 to 8: 31 to 57; the internal extension: 58 to 65).
class IRvnProvider_Internal : public Rvn::ICounted {
public:
    using Target = IRvnProviderV1::Target;
    using Result = IRvnProviderV1::Result;
    using Update = Rvn::ReputationUpdateRecord;
    using RepErrorType = Rvn::RepErrorType;

    // Numbering starts at 2 because the counted base fills 0 and 1. The class adds 29 slots up to
    // 30, then 27 from the macro and 8 more, which makes 66; a line moved or removed shifts the
    // slots behind it.
    virtual std::uint32_t GetConnectivityState() = 0;                                          // 2
    virtual RepErrorType GetStatistics(IRvnProviderV1::RepStatisticList** out) = 0;             // 3
    // The block is passed untyped, so any pointer compiles. The layout meant is ConfigBlock, with
    // its 64 bytes as checked above.
    virtual RepErrorType Initialize(const void* config) = 0;                                     // 4
    virtual std::uint32_t GetInitStatus(std::uint32_t* result) = 0;                              // 5
    virtual RepErrorType ApplyConfiguration(const void* config) = 0;                             // 6
    // The older observer pair keeps its slots beside the newer one at 26 and 27. All four take an
    // untyped pointer, so the compiler cannot catch an observer passed to the wrong pair.
    virtual RepErrorType RegisterObserverV1(void* observer) = 0;                                 // 7
    virtual RepErrorType UnregisterObserverV1(void* observer) = 0;                               // 8
    virtual RepErrorType SetGatingMode(std::uint32_t value) = 0;                                 // 9
    virtual RepErrorType SetSystemState(std::uint32_t value) = 0;                                // 10
    virtual RepErrorType SetCacheHold(std::uint32_t value) = 0;                                  // 11
    virtual RepErrorType SetReputation(const Target* target, std::uint32_t reputation) = 0;      // 12
    virtual RepErrorType ClearReputation(const Target* target) = 0;                              // 13
    virtual RepErrorType FinalizeReputation(const Target* target) = 0;                           // 14
    // The flags are a plain value here, while the event-model slots take a pointer to them.
    virtual RepErrorType GetReputation(const Target* target, const void* event, std::uint32_t flags,
                                       Result** out) = 0;                                        // 15
    virtual RepErrorType UpdateTargetReputation(const Target* target, const Update* record,
                                                Result** out) = 0;                               // 16
    virtual RepErrorType ReportTarget(const Target* target) = 0;                                 // 17
    virtual RepErrorType UpdateTargetAttributes(const Target* target, std::uint32_t flags) = 0;  // 18
    virtual RepErrorType FlushCaches() = 0;                                                      // 19
    virtual void* GetInterface(std::uint32_t version) = 0;                                       // 20
    virtual RepErrorType SubmitTargetAttributes(std::uint32_t backend, const Target* target) = 0;  // 21
    virtual RepErrorType SaveCache(const char16_t* path) = 0;                                    // 22
    virtual RepErrorType PublishSystemEvent(const void* record, std::uint32_t flag) = 0;         // 23
    // A short form that supplies zero flags and goes on to slot 25, which in turn calls slot 28.
    // The list is an array of count pointers to records, not an array of the records themselves.
    virtual RepErrorType UpdateTargetReputationWithList(const Target* target, const Update* const* list,
                                                        std::uint64_t count, Result** out) {     // 24
        // The next slot takes its flags by address, so the zero needs a variable. Anything written
        // there is dropped when this call returns.
        std::uint32_t no_flags = 0;
        // This is a virtual call, so a class that overrides slot 25 changes the behaviour of slot
        // 24 as well.
        return UpdateTargetReputationWithListEx(target, list, count, &no_flags, out);
    }
    virtual RepErrorType UpdateTargetReputationWithListEx(const Target* target, const Update* const* list,
                                                          std::uint64_t count, std::uint32_t* update_flags,
                                                          Result** out) {                        // 25
        // The callee may write the flags; the caller does not see it. A null pointer reads 0.
        std::uint32_t copy = update_flags ? *update_flags : 0;
        // If the caller's flags hold 5 and slot 28 changes its copy to 7, the caller still reads
        // 5. The orchestrator bits are fixed at 0 on this path; a caller that needs them, or the
        // written flags, has to use slot 28 directly.
        return UpdateTargetReputationWithListEx2(target, list, count, &copy, 0, out);
    }
    virtual RepErrorType RegisterObserver(void* observer) = 0;                                   // 26
    virtual RepErrorType UnregisterObserver(void* observer) = 0;                                 // 27
    // The slot to which the default bodies of 24 and 25 lead. It is pure, so an implementation
    // that writes only this one of the three serves them all. Its flags pointer is writable, and a
    // direct caller sees what is written through it.
    virtual RepErrorType UpdateTargetReputationWithListEx2(const Target* target, const Update* const* list,
                                                           std::uint64_t count, std::uint32_t* update_flags,
                                                           std::uint32_t orchestrator_bits,
                                                           Result** out) = 0;                    // 28
    virtual RepErrorType SetCacheLimits(std::uint32_t kind, std::uint32_t low, std::uint32_t high,
                                        std::uint32_t extra) = 0;                                // 29
    // Holds slot 30 so that the event model starts at 31. Without it the slots from 31 on would
    // move up by one.
    virtual RepErrorType Reserved30() = 0;                                                       // 30
    // Versions 6 to 8: the event model (events, entities, queries, story-graph queries,
    // update-info lists). Flags and path flags are pointers to 32-bit words (null reads 0).
    RVN_EVENT_MODEL_SLOTS(= 0)
    virtual void DeletingDestructor() = 0;                                                       // 58
    // Answers nothing, so a caller cannot learn from the call whether the dump was written.
    virtual void DumpCacheState(const char16_t* path) = 0;                                       // 59
    virtual RepErrorType LoadCache(const char16_t* path, std::uint32_t save_switch) = 0;         // 60
    virtual void* GetCounters() = 0;                                                             // 61
    virtual void* GetServiceRegistry() = 0;                                                      // 62
    virtual IRvnBOServices* GetRvnBOServices() = 0;                                              // 63
    // The typed counterpart of slot 15: it takes a TargetEx and an owned EventRecordCopy where the
    // public slot takes a Target and an untyped event. Both pointers are not const, so the callee
    // may change what they point to.
    virtual RepErrorType ComputeReputation(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                           Result** out) = 0;                                    // 64
    // Takes the same list, count, flags and orchestrator bits as slot 28, but with a changeable
    // TargetEx. As the last slot it is the one behind which new operations can be added without
    // moving the others.
    virtual RepErrorType UpdateWithList(TargetEx* target, const Update* const* list, std::uint64_t count,
                                        std::uint32_t* update_flags, std::uint32_t orchestrator_bits,
                                        Result** out) = 0;                                       // 65

protected:
    ~IRvnProvider_Internal() = default;
};

// The export: a new factory with one reference, or null.
extern "C" using CreateFactoryFn = Rvn::IFactory* (*)();
