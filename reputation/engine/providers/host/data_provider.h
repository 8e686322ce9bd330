// How attributes are collected on demand: providers register, per attribute id, a static
// entry function for one object kind; the data provider host calls the one registered
// for a missing attribute, stores what it returns on the object and reads the value back.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "reputation/engine/values.h"

namespace Rvn {

class IRvnBaseObject;
class IRvnFileStream;
struct RuleRunRecord;

// The event id a run record carries, answered by GetHostInfo.
inline constexpr std::uint32_t RVN_ITEM_ID_EVENT_ID = 0x2035A4;

// What the host and the providers answer. Any other number is a provider's own failure,
// passed on unchanged.
inline constexpr std::uint32_t kProviderDone = 0;
// No object, no run record for host information, no or an empty registration record, a
// registration without callback.
inline constexpr std::uint32_t kProviderBadArgument = 1;
// No provider for a required id, no usable related object, or the content version could
// not be stored or read back.
inline constexpr std::uint32_t kProviderNotServed = 2;
// A provider entry without its provider.
inline constexpr std::uint32_t kProviderNoProvider = 3;
// Still absent after the provider ran.
inline constexpr std::uint32_t kProviderStillMissing = 4;

// The record a provider may write to during one call; the host never reads it.
struct RvnProviderDetails {
    std::uint32_t value = 0;
    std::uint32_t reserved[7] = {};
};

// A provider's static entry: user data, run record (may be null), key item (the callee's
// copy), object kind, object, the object's stream (may be null), details, count out (0 on
// entry), items out (null on entry; on success a `ComplexItemArray` block of count items
// from RvnAlloc, which the host releases).
using RvnDataProviderCallback = std::uint32_t (*)(void* user, RuleRunRecord* run, RvnItem key, std::uint64_t kind,
                                                  IRvnBaseObject* object, IRvnFileStream* stream,
                                                  RvnProviderDetails* details, std::uint32_t* count, RvnItem** items);

// One attribute a registration serves; the host reads only the id.
struct RvnProviderAttribute {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
};

// What a provider hands to RegisterProvider. The host keeps copies without the attribute
// list, so the record and its list may go away after the call.
struct RvnDataProviderRegistrationType {
    std::uint32_t provider_number = 0;
    RvnDataProviderCallback callback = nullptr;
    std::uint32_t key_id = 0;  // 0: no key item
    std::uint64_t object_kind = 0;
    std::uint32_t reserved = 2;
    const RvnProviderAttribute* attributes = nullptr;
    std::uint32_t count = 0;
    void* user_data = nullptr;
};

class IRvnDataProviderHost {
public:
    virtual ~IRvnDataProviderHost() = default;
    // Reads each required item from the object, having the registered provider compute
    // it when absent; then reads the optional items. `version` 0: the host's content
    // version answers RVN_ITEM_ID_VERSION_CONTENT.
    virtual std::uint32_t Collect(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* required, std::uint32_t n,
                                  RvnItem* optional, std::uint32_t m, std::uint64_t version) = 0;
    virtual std::uint32_t CollectRequired(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items,
                                          std::uint32_t n) = 0;
    // The actor's process id and the event id, from the run record.
    virtual std::uint32_t GetHostInfo(RuleRunRecord* run, RvnItem* items, std::uint32_t n) = 0;
    virtual std::uint32_t CollectWithOptional(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items,
                                              std::uint32_t n, RvnItem* optional, std::uint32_t m) = 0;
    // The first registration of an id keeps it.
    virtual std::uint32_t RegisterProvider(const RvnDataProviderRegistrationType* record) = 0;
    // Removes the ids of the record's list, whoever registered them.
    virtual std::uint32_t UnregisterProvider(const RvnDataProviderRegistrationType* record) = 0;
    virtual std::uint64_t GetContentVersion() = 0;
    virtual void SetContentVersion(std::uint64_t version) = 0;
    virtual std::uint32_t ClearRegistrations() = 0;
};

class IRvnDataProvider {
public:
    virtual ~IRvnDataProvider() = default;
    // Registers the provider's record(s); true when every registration was taken.
    virtual bool Register() = 0;
    // The callback's work, with the same arguments but the user data.
    virtual std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                                  IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                                  RvnItem** items) = 0;
};

// What every provider shares: a reference to the host, kept for the provider's life, and
// the static entry its registrations name.
class RvnDataProviderBase : public IRvnDataProvider {
public:
    explicit RvnDataProviderBase(std::shared_ptr<IRvnDataProviderHost> host) : host_(std::move(host)) {}

    // User data null: 3 without calling any provider.
    static std::uint32_t entry(void* user, RuleRunRecord* run, RvnItem key, std::uint64_t kind,
                               IRvnBaseObject* object, IRvnFileStream* stream, RvnProviderDetails* details,
                               std::uint32_t* count, RvnItem** items) {
        if (user == nullptr) return kProviderNoProvider;
        return static_cast<IRvnDataProvider*>(user)->Provide(run, std::move(key), kind, object, stream, details,
                                                             count, items);
    }

protected:
    // A record naming this provider and `entry`.
    RvnDataProviderRegistrationType registration(std::uint32_t number, std::uint32_t key_id, std::uint64_t kind,
                                                 const RvnProviderAttribute* attributes, std::uint32_t count) {
        RvnDataProviderRegistrationType record;
        record.provider_number = number;
        record.callback = &RvnDataProviderBase::entry;
        record.key_id = key_id;
        record.object_kind = kind;
        record.attributes = attributes;
        record.count = count;
        record.user_data = static_cast<IRvnDataProvider*>(this);
        return record;
    }
    IRvnDataProviderHost& host() const { return *host_; }
    const std::shared_ptr<IRvnDataProviderHost>& host_pointer() const { return host_; }

private:
    std::shared_ptr<IRvnDataProviderHost> host_;
};

}  // namespace Rvn
