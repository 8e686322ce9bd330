// The engine host's file and section events through the cache front: creator records of
// created files, cached reputations of opened files and mapped modules, changed files; and
// the small steps the provider, the event model and the scan programs take through it
// (cached records applied to file objects, file objects, process look-ups, hash resets).
#include <cstring>

#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/storage/hashpaths/reputation_map.h"

namespace Rvn {
namespace {

using rvn_provider::trace;

constexpr std::uint32_t kItemTrackInternetFiles = 0x20C8A4;
constexpr std::uint32_t kItemContentInterpreter = 0x20C9A4;
constexpr std::uint32_t kItemOpenedFiles = 0x20CAA4;
// Bits 14, 21 and 28 of the file type mask. on_file_cleanup acts when at least one is set: a mask
// of 0x4000 passes, while 0x8000 gives 0 and the change is ignored.
constexpr std::uint64_t kChangeWorthyTypes = 0x10204000;
constexpr std::uint32_t kFileChanged = 32;

// The exception ends in the catch blocks of the event handlers, which return 7.
// ApplyCachedFileReputation and read_file_sha1 have no catch, so there it goes on to their caller.
// With two eight-digit values the message is 90 characters long, which fits the 96-byte buffer.
[[noreturn]] void type_check_failed(std::uint32_t expected, std::uint32_t actual) {
    char text[96];
    std::snprintf(text, sizeof text, "RvnComplexItem TypeCheck Failed: ExpectedDataType[ 0x%x], ActualDataType[0x%x]",
                  expected, actual);
    throw std::runtime_error(text);
}

// A UINT32 attribute of the object that is present with value 1; another type throws.
bool attribute_is_one(IRvnBaseObject& object, std::uint32_t id) {
    RvnItem item;
    item.id = id;
    // A failed read or an absent value counts as not set and does not throw; only a value that is
    // present with the wrong type does.
    if (object.GetAttribute(item) != 0 || !item.value.has_value) return false;
    if (item.value.type != ATTR_TYPE_UINT32) type_check_failed(ATTR_TYPE_UINT32, item.value.type);
    return item.value.scalar == 1;
}

// A collected BUFFER item's bytes when it has `size` of them; another type throws.
const std::uint8_t* buffer_of(const RvnItem& item, std::size_t size) {
    if (!item.value.has_value) return nullptr;
    // The type is checked before the length, so a value of another type throws even if its length
    // would not have matched. A buffer of the wrong size gives null: 16 bytes where 20 are asked
    // for count as no hash.
    if (item.value.type != ATTR_TYPE_BUFFER) type_check_failed(ATTR_TYPE_BUFFER, item.value.type);
    if (item.value.length != size) return nullptr;
    // The pointer leads into the item's own payload, so the item must stay alive and unchanged
    // while the bytes are in use.
    return static_cast<const std::uint8_t*>(item.value.payload_bytes());
}

}  // namespace

// Null means that no process object was found for the event's initiator, and the handlers then
// stop with 7. File create and file open pass 0 and 2 for the last two arguments, section create
// passes 1 and 0.
std::shared_ptr<IRvnBaseObject> event_actor_process(EngineWorker& worker, const FullEventRecord& event,
                                                    std::uint8_t second, std::uint32_t flags);
std::shared_ptr<IRvnBaseObject> find_live_process(EngineWorker& worker, const QPID& qpid, const char16_t* path,
                                                  const void* key);
void hand_file_open(EngineWorker& worker, IRvnBaseObject& process, const FullEventRecord& event,
                    std::uint16_t reputation);
void hand_module_load(EngineWorker& worker, IRvnBaseObject& process, const FullEventRecord& event);

// The event's counterpart of target_cache_key: a sensor value other than 0 gives a kind 0 key even
// if a path is there too, and the path is used only when that value is 0.
rvn_provider::NameCacheTarget event_cache_key(const FullEventRecord& event) {
    rvn_provider::NameCacheTarget key;
    if (event.actor_sensor_value != 0) {
        key.kind = 0;
        std::memcpy(key.file_key, &event.actor_sensor_value, sizeof key.file_key);
    } else if (event.object_path) {
        key.kind = 1;
        key.path = event.object_path;
    } else {
        key.kind = 0;
        std::memset(key.file_key, 0, sizeof key.file_key);
    }
    return key;
}

// Records for a new file who created it: the creator's reputation, the hashes of its image and two
// flags go to the cache front as the file's parent record. Returns 0 when done or when there is
// nothing to record, 5 when the host or cache front is not available, 7 for a missing process
// object or an exception, and 8 when the image or its hashes are missing.
std::int32_t RvnEngineHost::on_file_create(const EventRecordCopy& event) {
    trace(5, "engine host: file create");
    if (!is_ready()) return 5;
    const std::uint64_t start = performance_ticks();
    try {
        // The hold lasts to the end of the try block. When something throws, it is destroyed
        // before the catch block runs, so the handler's trace is written without it.
        rvn_provider::SharedHold hold(this);
        rvn_provider::ICacheControl* cache = cache_front();
        if (!cache) {
            trace(3, "engine host: file create without a cache front");
            return 5;
        }
        std::shared_ptr<IRvnBaseObject> process = event_actor_process(*worker_, event, 0, 2);
        if (!process) {
            trace(3, "engine host: file create: no process object for %u", event.initiator.pid);
            return 7;
        }
        // Nothing to pass on while the creator's reputation is not known.
        if (const std::uint16_t reputation = process->GetReputation(); reputation != 0) {
            // An object that is not a process and a process without an image object both end as a
            // null image, and so as 8.
            auto* as_process = dynamic_cast<IRvnProcessObject*>(process.get());
            IRvnBaseObject* image = as_process ? as_process->GetImageObject() : nullptr;
            if (!image) {
                trace(3, "engine host: file create: no image of %u (start %llu)", event.initiator.pid,
                      static_cast<unsigned long long>(event.initiator.value));
                return 8;
            }
            // One run record serves both collections below, so the two hashes are gathered under
            // the same event id.
            RuleRunRecord run;
            run.event_id = 0x1001;
            RvnItem sha1, md5;
            sha1.id = RVN_ITEM_ID_FILE_SHA1;
            md5.id = RVN_ITEM_ID_FILE_MD5;
            // Both items are typed as buffers before they are collected; buffer_of throws if one
            // comes back with a value of another type.
            sha1.value.set_type(ATTR_TYPE_BUFFER);
            md5.value.set_type(ATTR_TYPE_BUFFER);
            data_host_->CollectRequired(&run, image, &sha1, 1);
            data_host_->CollectRequired(&run, image, &md5, 1);
            const std::uint8_t* sha1_bytes = buffer_of(sha1, 20);
            const std::uint8_t* md5_bytes = buffer_of(md5, 16);
            // Both hashes must be there in full, 20 and 16 bytes; one alone is not stored.
            if (sha1_bytes && md5_bytes) {
                std::uint32_t flags = 0;
                // The two attributes add separate bits, so a process with both set to 1 passes
                // 0x18 and one with neither passes 0.
                if (attribute_is_one(*process, kItemTrackInternetFiles)) flags |= 0x8;
                if (attribute_is_one(*process, kItemContentInterpreter)) flags |= 0x10;
                const rvn_provider::NameCacheTarget key = event_cache_key(event);
                cache->PutParentReputation(&key, event.object_path, reputation, md5_bytes, sha1_bytes, flags);
            } else {
                const char16_t* name = image->GetName();
                // Only an image named exactly SYSTEM, in capitals, may lack hashes. The event then
                // counts as handled with 0, though no parent record is written.
                if (!name || std::u16string_view(name) != u"SYSTEM") {
                    trace(3, "engine host: file create: the creator's image has no hashes");
                    return 8;
                }
            }
        }
        // Early returns and exceptions skip this line, so the statistic holds only the time of
        // events that ended with 0, including those whose creator has no reputation yet.
        get_stats_provider().add_time(RvnVeStatsProvider::kHandleEventFileCreatePost, performance_ticks() - start);
        return 0;
    } catch (const std::exception& e) {
        trace(2, "engine host: file create failed: %s", e.what());
        return 7;
    }
}

// Marks the opening process and, if the cache front knows the opened file, hands the file's
// reputation on to it. A file without a cached record is no error: the handler still returns 0.
std::int32_t RvnEngineHost::on_file_open(const EventRecordCopy& event) {
    trace(5, "engine host: file open");
    if (!is_ready()) return 5;
    // A process opening its own image: nothing to learn.
    if (event.first_text && event.object_path &&
        std::u16string_view(event.first_text) == std::u16string_view(event.object_path))
        return 0;
    try {
        rvn_provider::SharedHold hold(this);
        rvn_provider::ICacheControl* cache = cache_front();
        if (!cache) {
            trace(3, "engine host: file open without a cache front");
            return 5;
        }
        std::shared_ptr<IRvnBaseObject> process = event_actor_process(*worker_, event, 0, 2);
        if (!process) {
            trace(3, "engine host: file open: no process object for %u", event.initiator.pid);
            return 7;
        }
        // The mark is set before the look-up, so the process carries it whether or not the opened
        // file has a record.
        RvnItem opened;
        opened.id = kItemOpenedFiles;
        opened.value.set_uint32(1);
        process->SetAttribute(opened);
        HashPaths::FileRepEntryBuilder entry;
        if (event.object_path && cache->LookupFileQuiet(event_cache_key(event), event.object_path, entry)) {
            hand_file_open(*worker_, *process, event, entry.reputation_value());
        }
        return 0;
    } catch (const std::exception& e) {
        trace(2, "engine host: file open failed: %s", e.what());
        return 7;
    }
}

// Marks a file as changed once it is closed, but only for the chosen file types. Without a path,
// or when the type cannot be found out, the answer is 8; a type outside the mask gives 0 and
// leaves the cache untouched.
std::int32_t RvnEngineHost::on_file_cleanup(const EventRecordCopy& event) {
    trace(5, "engine host: file cleanup");
    if (!is_ready()) return 5;
    try {
        rvn_provider::SharedHold hold(this);
        rvn_provider::ICacheControl* cache = cache_front();
        if (!cache) {
            trace(3, "engine host: file cleanup without a cache front");
            return 5;
        }
        if (!event.object_path) return 8;
        // This object exists only for the call below, which works out the type mask from it.
        RvnFileObject file(event.object_path, io_, static_cast<std::uintptr_t>(event.actor_sensor_value),
                           qpid_of(event.initiator));
        std::uint64_t mask = 0;
        if (!RvnBaseObject::get_file_type_mask(file, mask)) return 8;
        if ((mask & kChangeWorthyTypes) == 0) return 0;
        trace(4, "engine host: file changed");
        // The mark written here makes the file read as known again: a file that lost its
        // marks (changed since its record was stored) must not get its old record back.
        const rvn_provider::NameCacheTarget key = event_cache_key(event);
        std::uint32_t flags = 0, status = 0;
        // The reset has to come before MarkFileType: once the new mark is written, query_marks
        // could no longer tell that the old ones were lost. A file that still has its marks keeps
        // its record.
        if (!cache->query_marks(key, flags, status)) cache->reset_file(key, event.object_path);
        return cache->MarkFileType(key, kFileChanged) ? 0 : 7;
    } catch (const std::exception& e) {
        trace(2, "engine host: file cleanup failed: %s", e.what());
        return 7;
    }
}

// Passes a mapped module on to the process that mapped it. The process is looked up before the
// path is checked, so a missing process gives 7 even for an event without a path, which otherwise
// gives 0.
std::int32_t RvnEngineHost::on_section_create(const EventRecordCopy& event) {
    trace(5, "engine host: section execute");
    if (!is_ready()) return 5;
    try {
        rvn_provider::SharedHold hold(this);
        rvn_provider::ICacheControl* cache = cache_front();
        if (!cache) {
            trace(3, "engine host: section execute without a cache front");
            return 5;
        }
        std::shared_ptr<IRvnBaseObject> process = event_actor_process(*worker_, event, 1, 0);
        if (!process) {
            trace(3, "engine host: section execute: no process object for %u", event.initiator.pid);
            return 7;
        }
        if (!event.object_path) return 0;
        HashPaths::FileRepEntryBuilder entry;
        // The return value is not checked because the entry serves only the trace line; the module
        // is handed over with or without a cached record.
        cache->LookupFileQuiet(event_cache_key(event), event.object_path, entry);
        trace(5, "engine host: section of a module with cached reputation %u", entry.reputation_value());
        hand_module_load(*worker_, *process, event);
        return 0;
    } catch (const std::exception& e) {
        trace(2, "engine host: section execute failed: %s", e.what());
        return 7;
    }
}

// Stores the entry in the cache front and, if that succeeds, brings the object into line with it:
// reputation first, then scan history. After that a file object's SHA-1 is tied to its path in the
// reputation map, even when the store failed.
void RvnEngineHost::ApplyCachedFileReputation(const std::shared_ptr<IRvnBaseObject>& object, const void* context,
                                              HashPaths::FileRepEntry& entry, std::uint8_t mode) {
    rvn_provider::ICacheControl* cache = cache_front();
    if (!cache || !object) {
        trace(3, "engine host: cached reputation without a cache front");
        return;
    }
    // Read before the store so that SetReputation is called only when the entry's value differs,
    // for instance not when both are already 50.
    const std::uint16_t reputation = object->GetReputation();
    if (reputation == 0) trace(4, "engine host: applying a cached reputation to an object without one");
    const char16_t* path = object->GetName();
    rvn_provider::NameCacheTarget target;
    // The same choice as in target_cache_key: the context's value if there is one, otherwise the
    // object's name.
    if (context) {
        target.kind = 0;
        const auto value = reinterpret_cast<std::uintptr_t>(context);
        std::memcpy(target.file_key, &value, sizeof target.file_key);
    } else {
        target.kind = 1;
        target.path = path;
    }
    if (cache->StoreFileReputation(target, path, entry, mode)) {
        if (entry.reputation_value() != reputation) object->SetReputation(entry.reputation_value());
        RvnItem history;
        history.id = RVN_ITEM_ID_SCAN_HISTORY;
        if (const RvnComplexItem* kept = entry.attributes.find(RVN_ITEM_ID_SCAN_HISTORY))
            history.value = *kept;
        else
            history.value.set_type(ATTR_TYPE_BUFFER);  // an empty buffer removes the attribute
        // Objects with the extended interface take the history through SetAttributeEx; the others
        // get it through the plain setter.
        if (auto* extended = dynamic_cast<IRvnBaseObjectEx*>(object.get()))
            extended->SetAttributeEx(history, true);
        else
            object->SetAttribute(history);
    } else {
        trace(4, "engine host: no cached reputation applied");
    }
    IRvnReputationMap* map = cache->reputation_map();
    if (!map || object->GetObjectType() != kObjectFile) return;
    RvnItem sha1;
    sha1.id = RVN_ITEM_ID_FILE_SHA1;
    if (object->GetAttribute(sha1) != 0) return;
    // Only a SHA-1 of exactly 20 bytes on an object with a name is added. A value of another type
    // throws out of this method, after the reputation and history have already been applied.
    if (const std::uint8_t* bytes = buffer_of(sha1, 20); bytes && path) map->AddHashPath(bytes, 3, path);
}

// A mask of 0 in the entry means it is not known, and the object is asked instead; only that path
// can return false. A known mask is also written to the object, so that later reads of the
// attribute can find it there.
bool file_type_mask_from_cache(IRvnBaseObject& object, const HashPaths::FileRepEntry& entry, std::uint64_t& out) {
    if (entry.block.file_type_mask == 0) return RvnBaseObject::get_file_type_mask(object, out);
    RvnItem item;
    item.id = RVN_ITEM_ID_FILE_TYPE_MASK;
    item.value.set_uint64(entry.block.file_type_mask);
    object.SetAttribute(item);
    out = entry.block.file_type_mask;
    return true;
}

// Finds the file's SHA-1 and removes the reputation kept under it from the map; the hash itself is
// not returned. Without a map or a program table nothing is done, not even the hashing.
void RvnEngineHost::read_file_sha1(const TargetEx& target, const FullEventRecord& event) {
    rvn_provider::ICacheControl* cache = cache_front();
    IRvnReputationMap* map = cache ? cache->reputation_map() : nullptr;
    if (!map || !table_) return;
    std::vector<std::uint8_t> bytes;
    if (std::shared_ptr<IRvnBaseObject> object = table_->create_object(target, event)) {
        RvnItem sha1;
        sha1.id = RVN_ITEM_ID_FILE_SHA1;
        if (object->GetAttribute(sha1) == 0 && sha1.value.has_value) {
            if (sha1.value.type != ATTR_TYPE_BUFFER) type_check_failed(ATTR_TYPE_BUFFER, sha1.value.type);
            // The bytes are copied because the item that owns them is gone when this block ends,
            // while the removal comes after it.
            if (const auto* p = static_cast<const std::uint8_t*>(sha1.value.payload_bytes()))
                bytes.assign(p, p + sha1.value.length);
        }
    }
    // The file is hashed only when the object gave no bytes, since that means reading the whole
    // file. hash_file also fills a SHA-256, which is not used here.
    if (bytes.empty() && target.kind == kTargetPath && target.identifier) {
        std::vector<std::uint8_t> sha256;
        hash_file(reinterpret_cast<const char16_t*>(target.identifier), bytes, sha256);
    }
    // Any length but 20 is not a SHA-1, so a failed hash or an odd attribute leaves the map as it
    // is.
    if (bytes.size() == 20) map->RemoveHashReputation(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// Null stands for no worker, no such process and a failed look-up alike, so callers need no catch
// for standard exceptions but cannot tell the cases apart.
std::shared_ptr<IRvnBaseObject> RvnEngineHost::find_process(const QPID& qpid, const char16_t* path, const void* key) {
    try {
        return worker_ ? find_live_process(*worker_, qpid, path, key) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<IRvnBaseObject> RvnEngineHost::find_process_for_request(const ProcessObjectRequest& request) {
    return find_process(request.identity, request.name, reinterpret_cast<const void*>(request.value));
}

// Looks for the event's target process, whereas the file handlers above work with its initiator.
std::shared_ptr<IRvnBaseObject> RvnEngineHost::find_process_for_event(const FullEventRecord& event) {
    return find_process(qpid_of(event.target), event.object_path,
                        reinterpret_cast<const void*>(event.actor_sensor_value));
}

}  // namespace Rvn
