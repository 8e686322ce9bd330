/*
 * Serves attribute requests on reputation objects: a value the object lacks is computed by the
 * callback registered for its id, stored on the object and read back from there. Collect does the
 * work, and CollectRequired and CollectWithOptional forward to it with version 0. For each absent
 * item it goes through find, related_object when the kinds differ, and invoke_provider. The mutex
 * covers only the registration map and is never held during a callback, so a provider can call
 * back into the host without deadlocking on it.
 */
#include "reputation/engine/providers/host/data_provider_host.h"

#include <new>
#include <string_view>

#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"

namespace Rvn {
namespace {

constexpr unsigned long kHostTrace = 0x40;

// The object a registration of another kind works on: a process's image file; a file or
// a hash object stays itself.
IRvnBaseObject* related_object(IRvnBaseObject& object, std::uint64_t wanted) {
    const std::uint64_t kind = object.GetObjectType();
    // Tested before the wanted kind, so a hash object is accepted for a registration of any kind,
    // while file and process objects pass only for file or process registrations.
    if (kind == kObjectHash) return &object;
    if (wanted != kObjectFile && wanted != kObjectProcess) return nullptr;
    if (kind == kObjectFile) return &object;
    if (kind == kObjectProcess) {
        auto* process = dynamic_cast<IRvnProcessObject*>(&object);
        // Null when the process has no image object; Collect then answers kProviderNotServed.
        return process ? process->GetImageObject() : nullptr;
    }
    return nullptr;
}

}  // namespace

// Hands out a shared reference, so the record stays valid through the callback even if another
// thread unregisters the id meanwhile.
CRvnDataProviderHost::Registration CRvnDataProviderHost::find(std::uint32_t id) {
    std::lock_guard guard(mutex_);
    auto it = registrations_.find(id);
    return it == registrations_.end() ? nullptr : it->second;
}

std::uint32_t CRvnDataProviderHost::RegisterProvider(const RvnDataProviderRegistrationType* record) {
    if (record == nullptr || record->count == 0 || record->attributes == nullptr) {
        rvn_provider::trace_category(kHostTrace, 2, "provider registration refused");
        return kProviderBadArgument;
    }
    for (std::uint32_t i = 0; i < record->count; ++i) {
        // One copy per id, so ids can be removed one by one. The list pointer is cleared because
        // the caller's list may be gone later.
        auto copy = std::make_shared<RvnDataProviderRegistrationType>(*record);
        copy->attributes = nullptr;
        copy->count = 0;
        std::lock_guard guard(mutex_);
        // emplace leaves an existing entry alone, and a duplicate id is not reported: the call
        // still answers kProviderDone.
        registrations_.emplace(record->attributes[i].id, std::move(copy));
    }
    return kProviderDone;
}

std::uint32_t CRvnDataProviderHost::UnregisterProvider(const RvnDataProviderRegistrationType* record) {
    if (record == nullptr) return kProviderBadArgument;
    std::lock_guard guard(mutex_);
    // Ids that are not registered are passed over, and a null list removes nothing; both still
    // answer kProviderDone.
    for (std::uint32_t i = 0; record->attributes != nullptr && i < record->count; ++i)
        registrations_.erase(record->attributes[i].id);
    return kProviderDone;
}

std::uint32_t CRvnDataProviderHost::ClearRegistrations() {
    // Declared outside the locked block so that the old records are destroyed after the mutex is
    // released.
    std::map<std::uint32_t, Registration> old;
    {
        std::lock_guard guard(mutex_);
        old.swap(registrations_);
    }
    return kProviderDone;
}

std::uint32_t CRvnDataProviderHost::CollectRequired(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items,
                                                    std::uint32_t n) {
    if (object == nullptr) return kProviderBadArgument;
    return Collect(run, object, items, n, nullptr, 0, 0);
}

std::uint32_t CRvnDataProviderHost::CollectWithOptional(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* items,
                                                        std::uint32_t n, RvnItem* optional, std::uint32_t m) {
    if (object == nullptr) return kProviderBadArgument;
    return Collect(run, object, items, n, optional, m, 0);
}

std::uint32_t CRvnDataProviderHost::GetHostInfo(RuleRunRecord* run, RvnItem* items, std::uint32_t n) {
    if (run == nullptr) return kProviderBadArgument;
    // Items are filled in order up to the first unknown id. With a process id item followed by an
    // unknown one, the first already holds the pid when the call answers kProviderBadArgument.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (items[i].id == RVN_ITEM_ID_ACTOR_PROCESS_ID)
            items[i].value.set_uint32(run->actor.pid);
        else if (items[i].id == RVN_ITEM_ID_EVENT_ID)
            items[i].value.set_uint32(run->event_id);
        else
            return kProviderBadArgument;
    }
    return kProviderDone;
}

std::uint32_t CRvnDataProviderHost::Collect(RuleRunRecord* run, IRvnBaseObject* object, RvnItem* required,
                                            std::uint32_t n, RvnItem* optional, std::uint32_t m,
                                            std::uint64_t version) {
    if (object == nullptr) return kProviderBadArgument;
    std::uint32_t result = kProviderDone;
    for (std::uint32_t i = 0; i < n; ++i) {
        RvnItem& item = required[i];
        // A value already on the object wins; no provider is looked up for it.
        if (object->GetAttribute(item) == kObjectDone) continue;
        if (item.id == RVN_ITEM_ID_VERSION_CONTENT) {
            RvnItem stored;
            stored.id = RVN_ITEM_ID_VERSION_CONTENT;
            // The host serves this id itself. The value is stored on the object first and then
            // read through `item`, so the caller gets it the same way as any other attribute.
            stored.value.set_uint64(version != 0 ? version : GetContentVersion());
            if (object->SetAttribute(stored) != kObjectDone || object->GetAttribute(item) != kObjectDone)
                return kProviderNotServed;
            continue;
        }
        Registration registration = find(item.id);
        // This return, like the others inside the loop, leaves the optional items unread; a
        // failing provider only breaks out, and they are still read.
        if (!registration) {
            rvn_provider::trace_category(kHostTrace, 4, "no provider for 0x%x", item.id);
            return kProviderNotServed;
        }
        if (object->GetObjectType() != registration->object_kind) {
            IRvnBaseObject* related = related_object(*object, registration->object_kind);
            if (related == nullptr) {
                rvn_provider::trace_category(kHostTrace, 4, "provider %u: no usable object of kind %llu",
                                             registration->provider_number,
                                             static_cast<unsigned long long>(object->GetObjectType()));
                return kProviderNotServed;
            }
            // The switch lasts for the rest of the call: later required items and the optional
            // ones are read from the related object too, so the order of the items matters.
            object = related;
        }
        result = invoke_provider(*registration, run, *object);
        if (result != kProviderDone) break;
        // Success of the callback does not prove that it delivered this id; the second read
        // decides, and its status becomes the answer.
        result = object->GetAttribute(item);
        if (result != kProviderDone) break;
    }
    // Optional items never start a provider, and their read status is dropped, so an absent one
    // does not change the result.
    for (std::uint32_t j = 0; optional != nullptr && j < m; ++j) object->GetAttribute(optional[j]);
    return result;
}

std::uint32_t CRvnDataProviderHost::invoke_provider(const RvnDataProviderRegistrationType& registration,
                                                    RuleRunRecord* run, IRvnBaseObject& object) {
    if (registration.callback == nullptr) return kProviderBadArgument;
    RvnItem key;
    key.id = registration.key_id;
    // The low four bits of an id carry its value type: 0x2046A6 gives 6, a string, and 0x205CA4
    // gives 4, a 32-bit number.
    if (key.id != 0) key.value.set_type(static_cast<std::uint8_t>(key.id & 0xF));
    if (key.id == RVN_ITEM_ID_NAME) {
        const char16_t* name = object.GetName();
        const std::size_t chars = name ? std::u16string_view(name).size() : 0;
        // The size counts the terminator, two bytes per character: a 10-character name needs 22
        // bytes. A name over the limit leaves the key without a value, and the callback still
        // runs.
        if (name != nullptr && (chars + 1) * 2 <= kMaxPayloadBytes) {
            try {
                key.value.set_wstring(name);
            } catch (const std::bad_alloc&) {
                key.value.clear();
            }
        }
    }
    IRvnFileStream* stream = object.GetFileStream();
    // The object's own kind, which differs from the registration's when related_object let another
    // kind through.
    const std::uint64_t kind = object.GetObjectType();
    RvnProviderDetails details;
    std::uint32_t count = 0;
    RvnItem* items = nullptr;
    std::uint32_t result = registration.callback(registration.user_data, run, std::move(key), kind, &object, stream,
                                                 &details, &count, &items);
    // Items are taken over only on success, so a failing callback's block is neither read nor
    // released here.
    if (result != kProviderDone) return result;
    for (std::uint32_t i = 0; items != nullptr && i < count; ++i) {
        // A provider may return an item without a value for something it could not determine; it
        // is not stored.
        if (!items[i].value.has_value) continue;
        result = object.SetAttribute(items[i]);
        // Break rather than return, so the block is still released. Items stored before the
        // refused one stay on the object.
        if (result != kProviderDone) break;
    }
    ComplexItemArray::release(items);
    return result;
}

}  // namespace Rvn
