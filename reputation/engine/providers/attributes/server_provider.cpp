/*
 * Answers reputation attributes of files, certificates, URLs, IP addresses and content signatures
 * by asking a lookup service, with the reputation cache in front for file hashes, certificates and
 * addresses. The host calls server_attribute_callback, which marks the object as scanned and
 * passes on to Provide; that picks a lookup by object kind. Where a cache is used, a lock per key
 * is held from the cache check to the store, so a second request for the same key finds the first
 * one's entry. Answer arrays have one owner at a time: the request, then Answer, then the caller.
 * Register must come before the lookups, as it also fills the offline template.
 */
#include "reputation/engine/providers/attributes/server_provider.h"

#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/attributes/items.h"
#include "reputation/engine/providers/host/registrations.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kNoCommunicator = 5;
// Also returned when there is no memory for an answer.
constexpr std::uint32_t kLookupFailed = 7;
constexpr std::uint32_t kServerRefused = 13;
constexpr std::uint32_t kServerForbidden = 14;
constexpr std::uint32_t kFileMarker = 0x2802A4;
// Marks cached answers for IP addresses as well as for certificates.
constexpr std::uint32_t kCertificateMarker = 0x209BA4;
constexpr std::uint32_t kCertificateReputation = 0x202694;
constexpr std::uint32_t kUrlReputation = 0x401994;
constexpr std::uint32_t kIpReputation = 0x404B94;
constexpr std::uint32_t kContentSignatureReputation = 0x40EB94;
// Kept out of the certificate's cache entry, but still part of the answer the caller gets from the
// lookup.
constexpr std::uint32_t kCertificateUncached = 0x401292;
constexpr std::uint32_t kLookupFlags = 8;

using namespace registrations;
constexpr RvnProviderAttribute kFileServed[] = {
    {RVN_ITEM_ID_ZTK_REPUTATION, ATTR_TYPE_UINT32}, {0x200B94, ATTR_TYPE_UINT32}, {0x200A94, ATTR_TYPE_UINT32}};
constexpr RvnProviderAttribute kCertificateServed[] = {
    {kCertificateReputation, ATTR_TYPE_UINT32}, {0x200E94, ATTR_TYPE_UINT32}, {0x200D94, ATTR_TYPE_UINT32}};
constexpr RvnProviderAttribute kUrlServed[] = {{kUrlReputation, ATTR_TYPE_UINT32}, {0x401A94, ATTR_TYPE_UINT32}};
constexpr RvnProviderAttribute kIpServed[] = {{kIpReputation, ATTR_TYPE_UINT32}};
constexpr RvnProviderAttribute kContentSignatureServed[] = {{kContentSignatureReputation, ATTR_TYPE_UINT32}};

// Follows the key in a file request. Each of these is optional: one that cannot be collected still
// goes along, typed but without being required.
constexpr std::uint32_t kFileRequest[] = {RVN_ITEM_ID_FILE_MD5, RVN_ITEM_ID_NAME, RVN_ITEM_ID_FILE_SHA256,
                                          0x201DA8, RVN_ITEM_ID_FILE_SIZE_BYTES, RVN_ITEM_ID_VERSION_CONTENT,
                                          0x209EA6, RVN_ITEM_ID_FILE_SIGNED_BITS, RVN_ITEM_ID_FILE_TYPE_MASK};
// These are collected in one call, and a failure there ends the certificate lookup. The type comes
// from an id's low four bits: 0x2028A5 is type 5, 0x2021A8 type 8.
constexpr std::uint32_t kCertificateRequest[] = {0x2021A8, 0x201EA6, 0x2022A6, 0x2028A5,
                                                 0x2029A5, 0x2024A8, RVN_ITEM_ID_VERSION_CONTENT, RVN_ITEM_ID_NAME};
constexpr std::uint32_t kContentSignatureRequest[] = {0x40E5A8, 0x40E4A4, RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_ID,
                                                      RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_VERSION,
                                                      RVN_ITEM_ID_CONTENT_SIGNATURE_CONTENT_VERSION};

// Copies the payload, since the bytes serve as lock key and cache key. Without a payload the
// result is empty, which the callers refuse.
std::vector<std::uint8_t> key_bytes(const RvnItem& key) {
    const auto* p = static_cast<const std::uint8_t*>(key.value.payload_bytes());
    return p ? std::vector<std::uint8_t>(p, p + key.value.length) : std::vector<std::uint8_t>{};
}

// Later duplicates replace earlier ones.
AttributeMap answer_map(const RvnItem* items, std::uint32_t n, std::uint32_t left_out = 0) {
    AttributeMap map;
    // A null array gives an empty map whatever n says, as after a lookup that brought no answer.
    for (std::uint32_t i = 0; items && i < n; ++i) {
        // 0 means that nothing is left out.
        if (left_out && items[i].id == left_out) continue;
        map[items[i].id] = items[i];
    }
    return map;
}

// An id that was not answered counts as reputation 0, so an entry can be stored without it.
std::uint16_t answered_reputation(const AttributeMap& map, std::uint32_t id) {
    auto it = map.find(id);
    if (it == map.end()) return 0;
    return static_cast<std::uint16_t>(it->second.value.get_uint32());  // type-checked
}

// The request's answer, owned until handed to the host.
struct RequestGuard {
    ZtkLookupRequest request;
    // Frees the answer when a lookup fails or throws. After Answer::take the pointer is null, so
    // the array is not released twice.
    ~RequestGuard() { ComplexItemArray::release(request.answer); }
};

}  // namespace

// Holds the array a lookup produced until Provide gives it to the caller; on a failure or an
// exception the destructor releases it.
struct CZtkServerAttributeDataProvider::Answer {
    std::uint32_t count = 0;
    RvnItem* items = nullptr;
    ~Answer() { ComplexItemArray::release(items); }
    // Moves the array without a copy and clears the request, whose guard would otherwise free it
    // as well. Items already held are not released here, so it needs an empty Answer, such as the
    // new one Provide passes in.
    void take(ZtkLookupRequest& request) {
        count = request.answer_count;
        items = request.answer;
        request.answer = nullptr;
        request.answer_count = 0;
    }
    // The cache entry as an answer: its attributes, the network status of its class and
    // the marker; false when memory is short.
    bool cached(const AttributeMap& map, std::uint32_t connectivity, std::uint32_t marker) {
        // Two places more than the entry has attributes, for the network status and the marker: a
        // map of 3 makes 5 items.
        AnswerBlock block(map.size() + 2);
        if (!block) return false;
        std::uint64_t i = 0;
        for (const auto& [id, item] : map) block[i++] = item;
        type_item(block[i], RVN_ITEM_ID_ZTK_NETWORK_STATUS);
        // Turns class 0, 1 or 2 into status 3, 2 or 1. For a higher class the item keeps its type
        // but gets no value.
        if (connectivity <= 2) block[i].value.set_int32(static_cast<std::int32_t>(3 - connectivity));
        ++i;
        block[i].id = marker;
        block[i].value.set_uint32(1);
        // Has to come before hand_out, which overwrites the pointer.
        ComplexItemArray::release(items);
        block.hand_out(&count, &items);
        return true;
    }
    // One item with value 0, used where a failed lookup is to read as reputation 0 and not as an
    // error.
    bool single(std::uint32_t id) {
        AnswerBlock block(1);
        if (!block) return false;
        block[0].id = id;
        block[0].value.set_uint32(0);
        ComplexItemArray::release(items);
        block.hand_out(&count, &items);
        return true;
    }
};

RvnItem* copy_complex_item_array(const RvnItem* items, std::uint64_t n) { return ComplexItemArray::copy_of(items, n); }

// The cache, communicator and statistics may be null and connectivity may be empty; their uses are
// guarded. Without a communicator Provide refuses even what the cache could answer. keys_ locks
// both file hashes and certificate hashes, addresses_ locks the texts of IP addresses.
CZtkServerAttributeDataProvider::CZtkServerAttributeDataProvider(std::shared_ptr<IRvnDataProviderHost> host,
                                                                 IReputationCache* cache, IServerLookup* communicator,
                                                                 IProviderStatistics* statistics,
                                                                 ConnectivityClass connectivity)
    : RvnDataProviderBase(std::move(host)),
      keys_(RvnUtil::make_object_registry<std::vector<std::uint8_t>>()),
      addresses_(RvnUtil::make_object_registry<std::u16string>()),
      statistics_(statistics),
      communicator_(communicator),
      cache_(cache),
      connectivity_(std::move(connectivity)) {}

CZtkServerAttributeDataProvider::~CZtkServerAttributeDataProvider() = default;

bool CZtkServerAttributeDataProvider::Register() {
    struct Group {
        std::uint64_t kind;
        std::uint32_t key;
        const RvnProviderAttribute* served;
        std::uint32_t count;
    };
    const Group groups[] = {
        {kObjectFile, RVN_ITEM_ID_FILE_SHA1, kFileServed, count_of(kFileServed)},
        {kObjectCertificate, RVN_ITEM_ID_CERT_HASH, kCertificateServed, count_of(kCertificateServed)},
        {kObjectUrl, RVN_ITEM_ID_NAME, kUrlServed, count_of(kUrlServed)},
        {kObjectIp, RVN_ITEM_ID_NAME, kIpServed, count_of(kIpServed)},
        {kObjectContentSignature, RVN_ITEM_ID_NAME, kContentSignatureServed, count_of(kContentSignatureServed)},
    };
    // The first group the host refuses ends the registration with false, and the template below is
    // then not filled.
    for (const Group& g : groups) {
        auto record = registration(kServerProvider, g.key, g.kind, g.served, g.count);
        // Sends the host's calls through the check for the scanned mark before they reach Provide.
        record.callback = &server_attribute_callback;
        if (const std::uint32_t r = host().RegisterProvider(&record)) {
            rvn_provider::trace_category(kProviderTrace, 2, "server provider: kind %llu not registered (%u)",
                                         static_cast<unsigned long long>(g.kind), r);
            return false;
        }
    }
    try {
        offlineAnswerTemplate.resize(11);
        // The order matters: lookup_by_hash_key fills the copy by position, with reputation at 0,
        // prevalence at 2, 0x201395 at 4 and the network status at 5. Moving an id here means
        // changing those indexes too.
        const std::uint32_t ids[] = {RVN_ITEM_ID_ZTK_REPUTATION, 0x200B94, RVN_ITEM_ID_ZTK_PREVALENCE, 0x206594,
                                     0x201395, RVN_ITEM_ID_ZTK_NETWORK_STATUS, 0x400194, 0x204F94, 0x200A94};
        for (int i = 0; i < 9; ++i) {
            // Clears what an earlier Register may have left before the item is typed again.
            offlineAnswerTemplate[i] = RvnItem{};
            type_item(offlineAnswerTemplate[i], ids[i]);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::uint32_t CZtkServerAttributeDataProvider::server_attribute_callback(void* user, RuleRunRecord* run, RvnItem key,
                                                                         std::uint64_t kind, IRvnBaseObject* object,
                                                                         IRvnFileStream* stream,
                                                                         RvnProviderDetails* details,
                                                                         std::uint32_t* count, RvnItem** items) {
    if (!user) return kProviderNoProvider;
    // Comes before the mark is set, so a forbidden run leaves the object open to a lookup by
    // another run.
    if (run && run->flag) return kServerForbidden;
    if (!object) return kProviderBadArgument;
    RvnItem scanned;
    scanned.id = RVN_ITEM_ID_SERVER_SCANNED;
    scanned.value.set_type(ATTR_TYPE_UINT32);
    // An object that carries the mark gets success with no items, and the lookup service is not
    // asked again.
    if (object->GetAttribute(scanned) == 0 && scanned.value.has_value) {
        if (count) *count = 0;
        if (items) *items = nullptr;
        return 0;
    }
    scanned.value.set_uint32(1);
    object->SetAttribute(scanned);  // before the lookup: a failed one is not repeated
    // `user` must have been made from an IRvnDataProvider pointer, so it is cast back to that
    // first. Going straight from void* to the class would be wrong if the base lies at another
    // address.
    return static_cast<CZtkServerAttributeDataProvider*>(static_cast<IRvnDataProvider*>(user))
        ->Provide(run, std::move(key), kind, object, stream, details, count, items);
}

// Passes the request to the lookup for its kind and gives out the items only when that returns 0.
// On an error the caller's count and items stay as they were.
std::uint32_t CZtkServerAttributeDataProvider::Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind,
                                                       IRvnBaseObject* object, IRvnFileStream*, RvnProviderDetails*,
                                                       std::uint32_t* count, RvnItem** items) {
    if (!items) return kProviderBadArgument;
    if (!communicator_) return kNoCommunicator;
    Answer answer;
    std::uint32_t r;
    switch (kind) {
    case kObjectFile: r = lookup_file(run, key, object, answer); break;
    case kObjectUrl: r = lookup_url(key, answer); break;
    case kObjectIp: r = lookup_ip(key, answer); break;
    case kObjectCertificate: r = lookup_certificate(run, key, object, answer); break;
    case kObjectHash: r = lookup_hash_object(object, answer); break;
    case kObjectContentSignature: r = lookup_content_signature(run, key, object, answer); break;
    default: return kProviderNotServed;
    }
    if (r == 0) {
        if (count) *count = answer.count;
        *items = answer.items;
        // The caller owns the array now; without this the destructor of `answer` would free it on
        // return.
        answer.items = nullptr;
    }
    return r;
}

// Either part can be added alone. The lookups use this to count an attempt and its success at
// different places.
void CZtkServerAttributeDataProvider::ratio(const char* name, std::uint64_t numerator, std::uint64_t denominator) {
    if (statistics_) statistics_->add_ratio(name, numerator, denominator);
}

void CZtkServerAttributeDataProvider::time(const char* name, std::uint64_t start) {
    if (statistics_) statistics_->add_time(name, performance_ticks() - start, 1);
}

// Collects the key and up to nine further attributes, ten items in all, and leaves cache and
// lookup to lookup_by_hash_key. Only a missing key ends it.
std::uint32_t CZtkServerAttributeDataProvider::lookup_file(RuleRunRecord* run, RvnItem& key, IRvnBaseObject* object,
                                                           Answer& out) {
    if (const std::uint32_t r = host().CollectRequired(run, object, &key, 1)) return r;
    std::vector<RvnItem> request(1 + std::size(kFileRequest));
    // Copied after the collection above, so that the first item carries the collected hash.
    request[0] = key;
    for (std::size_t i = 0; i < std::size(kFileRequest); ++i) {
        type_item(request[i + 1], kFileRequest[i]);
        // The result is ignored on purpose of the request's form: asked one by one, an attribute
        // that is unavailable does not hold back the others.
        host().CollectRequired(run, object, &request[i + 1], 1);
    }
    return lookup_by_hash_key(key, request.data(), static_cast<std::uint32_t>(request.size()), out);
}

// For an object that is only a hash, the hash is both the key and the whole request. It is read
// from the object itself, without the host.
std::uint32_t CZtkServerAttributeDataProvider::lookup_hash_object(IRvnBaseObject* object, Answer& out) {
    RvnItem hash;
    hash.id = RVN_ITEM_ID_OBJECT_HASH;
    if (const std::uint32_t r = object->GetAttribute(hash)) return r;
    return lookup_by_hash_key(hash, &hash, 1, out);
}

std::uint32_t CZtkServerAttributeDataProvider::lookup_by_hash_key(RvnItem& key, RvnItem* items, std::uint32_t n,
                                                                  Answer& out) {
    const std::uint64_t start = performance_ticks();
    key.value.check_type(ATTR_TYPE_BUFFER);
    // A key without bytes names no file: all such keys would share one lock and one entry.
    const std::vector<std::uint8_t> bytes = key_bytes(key);
    if (bytes.empty()) return kProviderBadArgument;

    std::uint32_t result = 0;
    bool hit = false;
    RequestGuard guard{};
    {
        // Held through cache check, lookup and store. Without it two requests for one new hash
        // would both miss and both go to the servers.
        auto held = keys_->Acquire(bytes);
        std::uint16_t reputation = 0;
        std::uint32_t connectivity = 0;
        AttributeMap map;
        if (cache_ && cache_->lookup_file(bytes, reputation, connectivity, map)) {
            hit = true;
            // Leaves before any ratio is counted, so this request does not appear in the hit rate.
            if (!out.cached(map, connectivity, kFileMarker)) return kLookupFailed;
            ratio("FileCacheHit", 1, 0);
        } else {
            ZtkLookupRequest& request = guard.request;
            request.count = n;
            request.items = items;
            request.kind = kObjectFile;
            std::uint32_t status = 0;
            result = communicator_->Lookup(1, &request, kLookupFlags, &status);
            // A result of 0 alone does not mean that a server answered; the status bit tells that.
            const bool by_server = result == 0 && (status & kAnsweredByServer);
            ratio("OnlineServerFileExchange", by_server ? 1 : 0, 1);
            if (by_server) time("QueryServerFileAttrs", start);
            // Built before out.take below, which empties the request.
            const AttributeMap answered =
                answer_map(result == 0 ? request.answer : nullptr, result == 0 ? request.answer_count : 0);
            // An entry the servers did not answer is a local one: kept under class 0, so
            // it expires as local knowledge, never as an online answer.
            if (cache_)
                cache_->store_file(bytes, answered_reputation(answered, RVN_ITEM_ID_ZTK_REPUTATION),
                                   by_server && connectivity_ ? connectivity_() : 0, answered);
            if (result == 0) out.take(request);
        }
    }
    // Each request adds 1 to the denominator, and a hit has already added 1 to the numerator: a
    // hit counts as 1/1, a miss as 0/1.
    ratio("FileCacheHit", 0, 1);
    if (hit || result == 0) return 0;
    // These results become an answer built from the offline template and count as success. Result
    // 9 gives reputation 0, prevalence 1 and network status 2; results 2 and 3 give network status
    // 3.
    if (result == 9 || result == 2 || result == 3) {
        // The caller will own and free the array, so the shared template is copied and stays as it
        // is for the next request.
        RvnItem* copy = copy_complex_item_array(offlineAnswerTemplate.data(), offlineAnswerTemplate.size());
        if (!copy) return kLookupFailed;
        copy[0].value.set_uint32(0);
        copy[2].value.set_uint32(1);
        copy[4].value.set_uint64(0);
        copy[5].value.set_int32(result == 9 ? 2 : 3);
        ComplexItemArray::release(out.items);
        out.items = copy;
        out.count = static_cast<std::uint32_t>(offlineAnswerTemplate.size());
        return 0;
    }
    // Result 16 keeps a code of its own; the other failures share one.
    if (result == 16) return kServerRefused;
    return kLookupFailed;
}

std::uint32_t CZtkServerAttributeDataProvider::lookup_certificate(RuleRunRecord* run, RvnItem& key,
                                                                  IRvnBaseObject* object, Answer& out) {
    // The hash is read from the object directly; without it nothing further is collected.
    if (const std::uint32_t r = object->GetAttribute(key)) return r;
    // Taken before the collection, so the time of a server query includes gathering the
    // attributes.
    const std::uint64_t start = performance_ticks();
    std::vector<RvnItem> request(1 + std::size(kCertificateRequest));
    request[0] = key;
    for (std::size_t i = 0; i < std::size(kCertificateRequest); ++i) type_item(request[i + 1], kCertificateRequest[i]);
    if (const std::uint32_t r = host().CollectRequired(run, object, &request[1],
                                                        static_cast<std::uint32_t>(std::size(kCertificateRequest)))) {
        rvn_provider::trace_category(kProviderTrace, 2, "server provider: certificate request incomplete (%u)", r);
        return kLookupFailed;
    }
    key.value.check_type(ATTR_TYPE_BUFFER);
    const std::vector<std::uint8_t> bytes = key_bytes(key);
    if (bytes.empty()) return kProviderBadArgument;

    std::uint32_t result = 0;
    RequestGuard guard{};
    {
        // The same registry as for file hashes, now with the certificate's hash as key.
        auto held = keys_->Acquire(bytes);
        std::uint16_t reputation = 0;
        std::uint32_t connectivity = 0;
        AttributeMap map;
        if (cache_ && cache_->lookup_certificate(bytes, reputation, connectivity, map)) {
            if (!out.cached(map, connectivity, kCertificateMarker)) return kLookupFailed;
            ratio("CertCacheHit", 1, 0);
        } else {
            ZtkLookupRequest& r = guard.request;
            r.count = request.size();
            r.items = request.data();
            r.kind = kObjectCertificate;
            std::uint32_t status = 0;
            result = communicator_->Lookup(1, &r, kLookupFlags, &status);
            // Counts the attempt; the numerator follows below only if a server answered.
            ratio("OnlineServerCertExchange", 0, 1);
            // Only a server's answer is stored, so a failed or local one is looked up again at the
            // next request.
            if (result == 0 && (status & kAnsweredByServer)) {
                ratio("OnlineServerCertExchange", 1, 0);
                time("QueryServerCertAttrs", start);
                // The left-out attribute is missing from the cache entry only; take below hands
                // over the full array.
                const AttributeMap answered = answer_map(r.answer, r.answer_count, kCertificateUncached);
                if (cache_)
                    cache_->store_certificate(bytes, answered_reputation(answered, kCertificateReputation),
                                              connectivity_ ? connectivity_() : 0, answered);
            }
            if (result == 0) out.take(r);
        }
    }
    ratio("CertCacheHit", 0, 1);
    // A failed lookup still succeeds for the caller, with certificate reputation 0 as its only
    // item.
    if (result != 0 && !out.single(kCertificateReputation)) return kLookupFailed;
    return 0;
}

std::uint32_t CZtkServerAttributeDataProvider::lookup_ip(RvnItem& key, Answer& out) {
    key.value.check_type(ATTR_TYPE_WSTRING);
    const char16_t* text = key.value.has_value ? key.value.get_wstring() : nullptr;
    // An empty address is refused, as it would give all such requests one lock and one cache
    // entry.
    if (!text || !*text) return kProviderBadArgument;
    // This copy is the key for the lock, the cache check and the store.
    const std::u16string address = text;
    std::uint32_t result = 0;
    RequestGuard guard{};
    {
        auto held = addresses_->Acquire(address);
        std::uint16_t reputation = 0;
        std::uint32_t connectivity = 0;
        AttributeMap map;
        if (cache_ && cache_->lookup_ip(address, reputation, connectivity, map)) {
            if (!out.cached(map, connectivity, kCertificateMarker)) return kLookupFailed;
        } else {
            ZtkLookupRequest& r = guard.request;
            r.count = 1;
            r.items = &key;
            r.kind = kObjectIp;
            std::uint32_t status = 0;
            result = communicator_->Lookup(1, &r, kLookupFlags, &status);
            // The map is built only if it will be stored: with a cache, and for an answer that
            // came from a server.
            if (result == 0 && (status & kAnsweredByServer) && cache_) {
                const AttributeMap answered = answer_map(r.answer, r.answer_count);
                cache_->store_ip(address, answered_reputation(answered, kIpReputation),
                                 connectivity_ ? connectivity_() : 0, answered);
            }
            if (result == 0) out.take(r);
        }
    }
    // As for certificates, a failure turns into reputation 0, and only a lack of memory is
    // reported.
    if (result != 0 && !out.single(kIpReputation)) return kLookupFailed;
    return 0;
}

// Goes to the service each time, without cache or lock. The guard frees the answer if it is not
// taken, and a failed lookup answers with URL reputation 0.
std::uint32_t CZtkServerAttributeDataProvider::lookup_url(RvnItem& key, Answer& out) {
    RequestGuard guard{};
    guard.request.count = 1;
    guard.request.items = &key;
    guard.request.kind = kObjectUrl;
    std::uint32_t status = 0;
    const std::uint32_t result = communicator_->Lookup(1, &guard.request, kLookupFlags, &status);
    if (result == 0) {
        out.take(guard.request);
        return 0;
    }
    return out.single(kUrlReputation) ? 0 : kLookupFailed;
}

std::uint32_t CZtkServerAttributeDataProvider::lookup_content_signature(RuleRunRecord* run, RvnItem& key,
                                                                        IRvnBaseObject* object, Answer& out) {
    std::vector<RvnItem> request(1 + std::size(kContentSignatureRequest));
    request[0] = key;
    for (std::size_t i = 0; i < std::size(kContentSignatureRequest); ++i) {
        type_item(request[i + 1], kContentSignatureRequest[i]);
        // Optional, like the file attributes: the result is ignored, and all six items go into the
        // request.
        host().CollectRequired(run, object, &request[i + 1], 1);
    }
    RequestGuard guard{};
    guard.request.count = request.size();
    // Points into the vector, which therefore must not be resized or destroyed before Lookup
    // returns.
    guard.request.items = request.data();
    guard.request.kind = kObjectContentSignature;
    std::uint32_t status = 0;
    const std::uint32_t result = communicator_->Lookup(1, &guard.request, kLookupFlags, &status);
    if (result == 0) {
        out.take(guard.request);
        return 0;
    }
    // The reputation 0 given here is not stored in the cache, so another object with the same
    // signature asks the service again.
    return out.single(kContentSignatureReputation) ? 0 : kLookupFailed;
}

}  // namespace Rvn
