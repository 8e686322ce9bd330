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

inline constexpr RepErrorType kRepNotFound = 0x40300001;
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

class IFactory : public ICounted {
public:
    virtual RepErrorType CreateObject(std::uint32_t type_id, std::uint32_t version, void** out) = 0;
    virtual void DeletingDestructor() = 0;

protected:
    ~IFactory() = default;
};

inline constexpr std::uint32_t TypeId_RvnProvider = 1;
inline constexpr std::uint32_t TypeId_ReputationScanner = 2;
inline constexpr std::uint32_t TypeId_AttributeBag = 3;
inline constexpr std::uint32_t RvnProviderApiVersion_5 = 204;

// The 64-byte configuration block of Initialize and ApplyConfiguration.
struct ConfigBlock {
    std::uint64_t size;
    std::uint32_t product_id;
    std::uint32_t reserved0;
    const char16_t* client_settings;  // the cloud client's settings: never traced
    const char16_t* host_version;
    const std::uint32_t* event_ids;
    std::uint32_t event_id_count;
    std::uint32_t reserved1;
    IAttributeBag* settings;
    std::uint64_t reserved2;
};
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
static_assert(sizeof(RvnAttributeItem) == 24);
static_assert(offsetof(RvnAttributeItem, value) == 8);
static_assert(sizeof(RvnComplexItem) == 16);

}  // namespace Rvn

class IRvnProvider_Internal;

class IRvnProviderV1 {
public:
    using Target = Rvn::Target;

    // A reputation answer; callers read its members directly.
    class Result : public Rvn::ICounted {
    public:
        virtual void Clear() = 0;
        virtual void DeletingDestructor() = 0;

        std::uint32_t code = 0xC0300020;
        std::uint64_t flags = 0;
        std::uint32_t reputation = 0;
        bool final_mark = false;
        std::uint32_t file_type_class = 0;
        char* detection = nullptr;
        std::uint32_t* scanner_ids = nullptr;
        std::uint32_t scanner_id_count = 0;
        Rvn::IAttributeBag* bag = nullptr;

    protected:
        ~Result() = default;
    };

    struct RepStatisticList;
};
// Callers read the members at these offsets (behind the table pointer).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(IRvnProviderV1::Result, code) == 8);
static_assert(offsetof(IRvnProviderV1::Result, flags) == 16);
static_assert(offsetof(IRvnProviderV1::Result, reputation) == 24);
static_assert(offsetof(IRvnProviderV1::Result, bag) == 64);
#pragma GCC diagnostic pop

namespace Rvn {
struct ReputationUpdateRecord;  // 1120 bytes, see the update-record header
}
struct TargetEx;
struct EventRecordCopy;

// What an event-model slot of versions 6 to 8 answers when it makes an object.
struct RvnObjectAnswer {
    Rvn::RepErrorType code;
    void* object;
};

// The back-office services: what other parts of the module learn of the provider.
class IRvnBOServices {
public:
    virtual void DeletingDestructor() = 0;
    // Slot 1: a shared reference (16 bytes) to the engine's data provider host, or empty.
    virtual void DataProviderHost(void* out_shared_reference) = 0;
    virtual void StorePointer(void* value) = 0;
    virtual void* FetchPointer() = 0;
    virtual std::uint32_t ProductIdentifier() = 0;
    virtual const char16_t* HostVersion() = 0;

protected:
    ~IRvnBOServices() = default;
};

// The provider's 66 operations in slot order (versions 1 to 5: slots 0 to 30; versions
// 6 to 8: 31 to 57; the internal extension: 58 to 65).
class IRvnProvider_Internal : public Rvn::ICounted {
public:
    using Target = IRvnProviderV1::Target;
    using Result = IRvnProviderV1::Result;
    using Update = Rvn::ReputationUpdateRecord;
    using RepErrorType = Rvn::RepErrorType;

    virtual std::uint32_t GetConnectivityState() = 0;                                          // 2
    virtual RepErrorType GetStatistics(IRvnProviderV1::RepStatisticList** out) = 0;             // 3
    virtual RepErrorType Initialize(const void* config) = 0;                                     // 4
    virtual std::uint32_t GetInitStatus(std::uint32_t* result) = 0;                              // 5
    virtual RepErrorType ApplyConfiguration(const void* config) = 0;                             // 6
    virtual RepErrorType RegisterObserverV1(void* observer) = 0;                                 // 7
    virtual RepErrorType UnregisterObserverV1(void* observer) = 0;                               // 8
    virtual RepErrorType SetGatingMode(std::uint32_t value) = 0;                                 // 9
    virtual RepErrorType SetSystemState(std::uint32_t value) = 0;                                // 10
    virtual RepErrorType SetCacheHold(std::uint32_t value) = 0;                                  // 11
    virtual RepErrorType SetReputation(const Target* target, std::uint32_t reputation) = 0;      // 12
    virtual RepErrorType ClearReputation(const Target* target) = 0;                              // 13
    virtual RepErrorType FinalizeReputation(const Target* target) = 0;                           // 14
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
    virtual RepErrorType UpdateTargetReputationWithList(const Target* target, const Update* const* list,
                                                        std::uint64_t count, Result** out) {     // 24
        std::uint32_t no_flags = 0;
        return UpdateTargetReputationWithListEx(target, list, count, &no_flags, out);
    }
    virtual RepErrorType UpdateTargetReputationWithListEx(const Target* target, const Update* const* list,
                                                          std::uint64_t count, std::uint32_t* update_flags,
                                                          Result** out) {                        // 25
        // The callee may write the flags; the caller does not see it. A null pointer reads 0.
        std::uint32_t copy = update_flags ? *update_flags : 0;
        return UpdateTargetReputationWithListEx2(target, list, count, &copy, 0, out);
    }
    virtual RepErrorType RegisterObserver(void* observer) = 0;                                   // 26
    virtual RepErrorType UnregisterObserver(void* observer) = 0;                                 // 27
    virtual RepErrorType UpdateTargetReputationWithListEx2(const Target* target, const Update* const* list,
                                                           std::uint64_t count, std::uint32_t* update_flags,
                                                           std::uint32_t orchestrator_bits,
                                                           Result** out) = 0;                    // 28
    virtual RepErrorType SetCacheLimits(std::uint32_t kind, std::uint32_t low, std::uint32_t high,
                                        std::uint32_t extra) = 0;                                // 29
    virtual RepErrorType Reserved30() = 0;                                                       // 30
    // Versions 6 to 8: the event model (events, entities, queries, story-graph queries,
    // update-info lists).
#define RVN_EVENT_MODEL_SLOT(n) \
    virtual RvnObjectAnswer EventModel##n(const void* a, const void* b, const void* c) = 0;
    RVN_EVENT_MODEL_SLOT(31) RVN_EVENT_MODEL_SLOT(32) RVN_EVENT_MODEL_SLOT(33) RVN_EVENT_MODEL_SLOT(34)
    RVN_EVENT_MODEL_SLOT(35) RVN_EVENT_MODEL_SLOT(36) RVN_EVENT_MODEL_SLOT(37)
    virtual RepErrorType EventModel38(const void* a, const void* b, const void* c) = 0;
    RVN_EVENT_MODEL_SLOT(39) RVN_EVENT_MODEL_SLOT(40) RVN_EVENT_MODEL_SLOT(41) RVN_EVENT_MODEL_SLOT(42)
    RVN_EVENT_MODEL_SLOT(43) RVN_EVENT_MODEL_SLOT(44) RVN_EVENT_MODEL_SLOT(45) RVN_EVENT_MODEL_SLOT(46)
    RVN_EVENT_MODEL_SLOT(47) RVN_EVENT_MODEL_SLOT(48) RVN_EVENT_MODEL_SLOT(49) RVN_EVENT_MODEL_SLOT(50)
    RVN_EVENT_MODEL_SLOT(51) RVN_EVENT_MODEL_SLOT(52) RVN_EVENT_MODEL_SLOT(53) RVN_EVENT_MODEL_SLOT(54)
    virtual RepErrorType EventModel55(const void* a, const void* b, const void* c) = 0;
    RVN_EVENT_MODEL_SLOT(56) RVN_EVENT_MODEL_SLOT(57)
#undef RVN_EVENT_MODEL_SLOT
    virtual void DeletingDestructor() = 0;                                                       // 58
    virtual void DumpCacheState(const char16_t* path) = 0;                                       // 59
    virtual RepErrorType LoadCache(const char16_t* path, std::uint32_t save_switch) = 0;         // 60
    virtual void* GetCounters() = 0;                                                             // 61
    virtual void* GetServiceRegistry() = 0;                                                      // 62
    virtual IRvnBOServices* GetRvnBOServices() = 0;                                              // 63
    virtual RepErrorType ComputeReputation(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                           Result** out) = 0;                                    // 64
    virtual RepErrorType UpdateWithList(TargetEx* target, const Update* const* list, std::uint64_t count,
                                        std::uint32_t* update_flags, std::uint32_t orchestrator_bits,
                                        Result** out) = 0;                                       // 65

protected:
    ~IRvnProvider_Internal() = default;
};

// The export: a new factory with one reference, or null.
extern "C" using CreateFactoryFn = Rvn::IFactory* (*)();
