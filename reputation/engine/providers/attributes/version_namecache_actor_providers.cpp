/*
 * Answers the host's requests for three sets of attributes: the strings of a file's version
 * resource, the name cache's trust facts on a file packed into one mask, and the acting process's
 * reputation with its MD5 and SHA-1. Each provider registers one record with the host; its Provide
 * checks the arguments, zeroes the count, fills an AnswerBlock and hands that over only once the
 * answer is ready. The version and actor providers look in the reputation cache first and store
 * what they had to work out, so a later request can skip the parsing or collecting.
 */
#include "reputation/engine/providers/attributes/version_namecache_actor_providers.h"

#include <cstring>
#include <mutex>

#include "host/text/utf.h"
#include "reputation/engine/io/io_managers.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/attributes/items.h"
#include "reputation/engine/providers/attributes/version_resource.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/engine/providers/host/registrations.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/utils/file_version_info.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kNoHost = 5;
// Turns a null name or path into an empty string, so the trace calls can pass the result to %s
// without checking first.
std::string narrow(const char16_t* text) { return text ? host::text::to_utf8(text) : std::string(); }
// Answered both when the event is not kActorEvent and when the acting process cannot be looked up.
constexpr std::uint32_t kActorOnly = 11;
constexpr std::uint32_t kActorEvent = 0x2100;

struct VersionKey {
    std::uint32_t id;
    const char16_t* key;
};
// The position matters: entry i describes slot i of the answer block, in the cached pass as well
// as the parsed one.
constexpr VersionKey kVersionKeys[] = {
    {RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, u"CompanyName"},
    {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, u"ProductName"},
    {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, u"ProductVersion"},
    {RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, u"FileVersion"},
    {0x20CCA6, u"OriginalFilename"},
};
// Must equal the number of entries in kVersionKeys: the loops index the table up to this count,
// and it sizes the answer blocks and the cache writes.
constexpr std::uint32_t kVersionCount = 5;

}  // namespace

// --- version resource

CVersionResourceAttributeDataProvider::CVersionResourceAttributeDataProvider(
    std::shared_ptr<IRvnDataProviderHost> host, IReputationCache* cache)
    : RvnDataProviderBase(std::move(host)), cache_(cache) {}

bool CVersionResourceAttributeDataProvider::Register() {
    using namespace registrations;
    const auto record = registration(kVersionResourceProvider, RVN_ITEM_ID_NAME, kObjectFile,
                                     kVersionResourceAttributes, count_of(kVersionResourceAttributes));
    return host().RegisterProvider(&record) == 0;
}

// Tries the cache, then parses the file. A file without a readable version resource is still a
// success: it gets five typed items with no text, and these are cached too, so the absence is
// remembered like a find.
std::uint32_t CVersionResourceAttributeDataProvider::Provide(RuleRunRecord*, RvnItem, std::uint64_t,
                                                             IRvnBaseObject* object, IRvnFileStream* stream,
                                                             RvnProviderDetails*, std::uint32_t* count,
                                                             RvnItem** items) {
    if (!host_pointer()) return kNoHost;
    if (!count || !items || !object) return kProviderBadArgument;
    *count = 0;

    // Known to the cache, found or not.
    if (stream && cache_) {
        std::uint16_t reputation = 0;
        std::uint32_t connectivity = 0;
        AttributeMap map;
        if (cache_->GetFileReputation(stream->GetPath() ? stream->GetPath() : u"", reputation, connectivity, &map)) {
            // If this block cannot be allocated, the loop does not run and the request falls
            // through to parsing.
            AnswerBlock cached(kVersionCount);
            std::uint32_t held = 0;
            for (std::uint32_t i = 0; i < kVersionCount && cached; ++i) {
                auto it = map.find(kVersionKeys[i].id);
                if (it == map.end()) continue;
                cached[i].id = kVersionKeys[i].id;
                cached[i].value = it->second.value;
                // Set as each string is met, so a partial hit leaves its strings on the object
                // even though the file is then parsed for the full set.
                object->SetAttribute(cached[i]);
                ++held;
            }
            // Only a complete set counts as a hit; with four of the five strings cached, the file
            // is parsed again.
            if (cached && held == kVersionCount) {
                rvn_provider::trace_category(kProviderTrace, 5, "version resource of %s from the cache",
                                             narrow(stream->GetPath()).c_str());
                cached.hand_out(count, items);
                return 0;
            }
        }
    }

    AnswerBlock answer(kVersionCount);
    if (!answer) return 0;  // no items: the attributes read as missing
    // Ids and types are set before the walk, so a string that is not found still goes out and into
    // the cache as a typed item without text.
    for (std::uint32_t i = 0; i < kVersionCount; ++i) type_item(answer[i], kVersionKeys[i].id);

    VersionBlock block;
    bool root_read = false;
    VersionWalk walk = VersionWalk::none;
    {
        StreamUse held(*object);
        // Without a stream the walk stays at none and root_read stays false, which leads to the
        // branch below that records all five strings as missing.
        if (stream) walk = read_version_block(*stream, block, root_read);
        if (walk == VersionWalk::found) {
            for (std::uint32_t i = 0; i < kVersionCount; ++i) {
                // The reader gets the whole buffer, including the zeroed tail that
                // read_version_block adds after the resource. It is given up through Release, not
                // delete, once the text has been copied out.
                auto* info = new FileVersionInfoImpl(block.bytes.data(), static_cast<std::uint32_t>(block.bytes.size()));
                std::u16string text;
                const bool found = info->GetString(text, kVersionKeys[i].key);
                info->Release();
                if (found) {
                    answer[i].value.set_wstring(text.c_str());
                } else {
                    // Only a missing string is noted on the object here; a found one travels in
                    // the answer block.
                    object->SetAttribute(answer[i]);
                }
                if (rvn_provider::trace_enabled(kProviderTrace, 5))
                    rvn_provider::trace_category(kProviderTrace, 5, "version resource %s of %s: %s",
                                                 narrow(kVersionKeys[i].key).c_str(), narrow(stream->GetPath()).c_str(),
                                                 found ? narrow(text.c_str()).c_str() : "(none)");
            }
            // All five slots are stored, those without text included, so that a file lacking some
            // strings can still pass the all-five test on the next request.
            if (cache_) cache_->store_file_reputation(stream->GetPath() ? stream->GetPath() : u"", answer.get(),
                                                      kVersionCount);
            stream->Close();
        } else {
            rvn_provider::trace_category(kProviderTrace, 4, "no version resource in %s",
                                         narrow(object->GetName()).c_str());
            for (std::uint32_t i = 0; i < kVersionCount; ++i) object->SetAttribute(answer[i]);
            if (cache_) cache_->store_file_reputation(object->GetName() ? object->GetName() : u"", answer.get(),
                                                      kVersionCount);
            // root_read can be true only if a stream was walked, so no null check is needed. When
            // the walk gave up before the root directory was read, the stream is left as it is.
            if (root_read) stream->Close();
        }
    }
    answer.hand_out(count, items);
    return 0;
}

// --- name cache

TrustBitsQuery name_cache_trust_query(std::shared_ptr<INameCache> cache) {
    // The returned function shares ownership of the cache, so the cache lives at least as long as
    // the query does.
    return [cache = std::move(cache)](const FileNameCacheKey& key, std::uint32_t& mask) -> std::uint32_t {
        constexpr std::uint32_t kFirst = 102, kFacts = 28;
        std::vector<NameCacheAttribute> records(kFacts);
        // Slot i asks for attribute 102 + i, and the loop that builds the mask relies on the same
        // order.
        for (std::uint32_t i = 0; i < kFacts; ++i) records[i].id = kFirst + i;
        NameCacheKey k;
        if (key.form == 0) {
            k.kind = 0;
            std::memcpy(k.file_key, &key.native_key, sizeof k.file_key);
        } else {
            // Borrows the text of the caller's key, which outlives the request below because the
            // call is made before this function returns.
            k.path = key.path.c_str();
        }
        // A failure is passed back with the caller's mask untouched.
        if (const std::uint32_t r = cache->GetAttributes(k, records)) return r;
        std::uint32_t bits = 0;
        for (std::uint32_t i = 0; i < kFacts; ++i)
            if (records[i].value) bits |= 1u << i;
        // 28 facts shifted by 4 just fill 32 bits: attribute 102 ends up as 0x10, attribute 105 (i
        // = 3) as 0x80 and attribute 129 as 0x80000000. The low four bits stay clear.
        mask = bits << 4;
        return 0;
    };
}

CNameCacheDataProvider::CNameCacheDataProvider(std::shared_ptr<IRvnDataProviderHost> host, TrustBitsQuery query)
    : RvnDataProviderBase(std::move(host)), query_(std::move(query)) {}

bool CNameCacheDataProvider::Register() {
    using namespace registrations;
    const auto record = registration(kNameCacheProvider, RVN_ITEM_ID_NAME, kObjectFile, kNameCacheAttributes,
                                     count_of(kNameCacheAttributes));
    const std::uint32_t r = host().RegisterProvider(&record);
    if (r != 0) rvn_provider::trace_category(kProviderTrace, 2, "name cache provider not registered (%u)", r);
    return r == 0;
}

std::uint32_t CNameCacheDataProvider::Provide(RuleRunRecord*, RvnItem, std::uint64_t kind, IRvnBaseObject* object,
                                              IRvnFileStream* stream, RvnProviderDetails*, std::uint32_t* count,
                                              RvnItem** items) {
    if (kind != kObjectFile || !items || !count || !stream) return kProviderBadArgument;
    *count = 0;
    // The name cache key belongs to the file class, so the cast is needed; a null object also
    // fails here and is refused.
    auto* file = dynamic_cast<RvnFileObject*>(object);
    if (!file) {
        rvn_provider::trace_category(kProviderTrace, 3, "name cache provider: not a file object");
        return kProviderBadArgument;
    }
    std::uint32_t mask = 0;
    // An empty query and a failed one end alike, as kProviderStillMissing; the query's own code
    // appears only in the trace.
    const std::uint32_t r = query_ ? query_(file->name_cache_key(), mask) : kProviderStillMissing;
    if (r != 0) {
        rvn_provider::trace_category(kProviderTrace, 4, "name cache trust bits of %s: failed (0x%x)",
                                     narrow(file->GetName()).c_str(), r);
        return kProviderStillMissing;
    }
    rvn_provider::trace_category(kProviderTrace, 5, "name cache trust bits of %s: 0x%x", narrow(file->GetName()).c_str(),
                                 mask);
    AnswerBlock answer(1);
    if (!answer) return 0;
    answer[0].id = 0x20CEA4;
    answer[0].value.set_uint32(mask);
    answer.hand_out(count, items);
    return 0;
}

// --- the actor

CActorDataProvider::CActorDataProvider(std::shared_ptr<IRvnDataProviderHost> host, LiveProcessLookup processes,
                                       IReputationCache* cache)
    : RvnDataProviderBase(std::move(host)), processes_(std::move(processes)), cache_(cache) {}

bool CActorDataProvider::Register() {
    using namespace registrations;
    const auto record = registration(kActorProvider, RVN_ITEM_ID_NAME, kObjectProcess, kActorAttributes,
                                     count_of(kActorAttributes));
    const std::uint32_t r = host().RegisterProvider(&record);
    if (r != 0) rvn_provider::trace_category(kProviderTrace, 2, "actor provider not registered (%u)", r);
    return r == 0;
}

// Answers three items: the reputation, the MD5 and the SHA-1 of the acting process. The reputation
// alone is not enough: without both digests nothing is handed out.
std::uint32_t CActorDataProvider::Provide(RuleRunRecord* run, RvnItem, std::uint64_t, IRvnBaseObject* object,
                                          IRvnFileStream*, RvnProviderDetails*, std::uint32_t* count,
                                          RvnItem** items) {
    if (!run || !count || !items) return kProviderBadArgument;
    *count = 0;
    if (run->event_id != kActorEvent) return kActorOnly;
    // The key counts as absent only when both parts are zero; one non-zero part is enough to try
    // the lookup.
    if (run->actor.pid == 0 && run->actor.value == 0) return kProviderBadArgument;
    std::shared_ptr<IRvnBaseObject> process = processes_ ? processes_(run->actor) : nullptr;
    if (!process) return kActorOnly;

    AnswerBlock answer(3);
    if (!answer) return 6;
    answer[0].id = RVN_ITEM_ID_ACTOR_LOCAL_REPUTATION;
    answer[0].value.set_type(ATTR_TYPE_UINT32);
    // A value already held by the object wins; the process's own reputation is used only when
    // there is no object or it has no such attribute.
    if (!object || object->GetAttribute(answer[0]) != 0) answer[0].value.set_uint32(process->GetReputation());

    // The digests carry the file ids while they are looked up, collected and stored, because the
    // cache entry is a file's, under the process's name. The actor ids replace them at the end.
    type_item(answer[1], RVN_ITEM_ID_FILE_MD5);
    type_item(answer[2], RVN_ITEM_ID_FILE_SHA1);
    const std::u16string name = process->GetName() ? process->GetName() : u"";
    AttributeMap cached;
    std::uint16_t reputation = 0;
    std::uint32_t connectivity = 0;
    if (cache_) cache_->GetFileReputation(name, reputation, connectivity, &cached);
    bool complete = true, computed = false;
    for (int i = 1; i <= 2; ++i) {
        // Each digest is settled on its own: from the cache if it is there, otherwise through the
        // host, which collects it for the process object rather than for the object of the
        // request.
        if (auto it = cached.find(answer[i].id); it != cached.end()) {
            answer[i].value = it->second.value;
        } else if (host().CollectRequired(run, process.get(), &answer[i], 1) != 0) {
            // The loop goes on after a failure, so the other digest is still requested, but the
            // call then ends as still missing and stores nothing.
            complete = false;
        } else {
            computed = true;
        }
    }
    if (!complete) return kProviderStillMissing;
    // Written only if at least one digest had to be collected, and then both together. This must
    // come before the ids change below, or the entry would be stored under the actor ids and
    // missed by the next lookup.
    if (computed && cache_) cache_->store_file_reputation(name, &answer[1], 2);
    answer[1].id = RVN_ITEM_ID_ACTOR_MD5;
    answer[2].id = RVN_ITEM_ID_ACTOR_SHA1;
    answer.hand_out(count, items);
    return 0;
}

}  // namespace Rvn
