// Name-cache targets of provider keys and engine objects, and provider results of cached
// records.
#include <cstring>
#include <vector>

#include "host/sync/sync.h"
#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/storage/front/cache_control.h"
#include "reputation/utils/module_paths.h"

namespace rvn_provider {

// A form 0 key with a nonzero file key is matched by its bytes. A form 0 key holding zero falls
// back to the path argument, while form 1 uses the text inside the key. The returned target only
// borrows that string's characters, so the key and the path must outlive it.
NameCacheTarget name_cache_target(const FileCacheKey& key, const std::u16string& path) {
    NameCacheTarget target;
    if (key.form == 0 && key.file_key != 0) {
        target.kind = 0;
        std::memcpy(target.file_key, &key.file_key, sizeof target.file_key);
        return target;
    }
    target.kind = 1;
    target.path = key.form == 1 ? key.text.c_str() : path.c_str();
    return target;
}

}  // namespace rvn_provider

void make_name_cache_target(Rvn::IRvnBaseObject* object, NameCacheTargetHold& out) {
    // Emptied first, so a reused hold cannot keep an earlier object's key, and each early return
    // below leaves kind 0 with a null path.
    out.key = Rvn::NameCacheKey{};
    out.key.kind = 0;
    out.key.path = nullptr;
    out.storage.clear();
    if (!object) return;
    if (object->GetObjectType() == Rvn::kObjectFile) {
        if (auto* file = dynamic_cast<Rvn::RvnFileObject*>(object)) {
            const Rvn::FileNameCacheKey key = file->name_cache_key();
            if (key.form == 0) {
                std::memcpy(out.key.file_key, &key.native_key, sizeof out.key.file_key);
                return;
            }
            out.storage = key.path;
        } else {
            const char16_t* name = object->GetName();
            if (!name) return;
            out.storage = name;
        }
        out.key.kind = 1;
        // Taken only once the storage has its final text, since assigning to the string may move
        // its characters.
        out.key.path = out.storage.c_str();
        return;
    }
    if (object->GetObjectType() == Rvn::kObjectProcess) {
        auto* process = dynamic_cast<Rvn::IRvnProcessObject*>(object);
        Rvn::QPID qpid{};
        if (!process || process->GetQpid(qpid).pid == 0) return;
        HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, qpid.pid);
        if (!handle) return;
        std::u16string image;
        if (!Rvn::GetProcessImagePath(handle, image) || image.empty()) return;  // closes the handle
        out.storage = std::move(image);
        out.key.kind = 1;
        out.key.path = out.storage.c_str();
    }
}

void fill_result_from_entry(IRvnProviderV1::Result& result, const HashPaths::FileRepEntry& entry) {
    const std::uint64_t type = entry.block.file_type_mask;
    result.final_mark = entry.is_final();
    result.flags = 0x1000000;  // from the cache
    // Tested in this order, so the first matching bit wins: 0x1000080 gives 3, 0x82 gives 2, 0x02
    // gives 1, another nonzero mask such as 0x10 gives 4, and 0 gives 0.
    result.file_type_class = type & 0x1000000 ? 3 : type & 0x80 ? 2 : type & 0x02 ? 1 : type != 0 ? 4 : 0;
    result.reputation = entry.reputation_value();
    result.code = 0;
    // Only a builder record carries sources; for a plain record the scanner ids already in the
    // result stay. The result owns the array, so the old one is freed before its replacement, and
    // an empty list leaves null with count 0.
    if (const auto* builder = dynamic_cast<const HashPaths::FileRepEntryBuilder*>(&entry)) {
        const std::vector<std::uint32_t> ids = builder->sources.distinct_ids();
        delete[] result.scanner_ids;
        result.scanner_ids = nullptr;
        result.scanner_id_count = 0;
        if (!ids.empty()) {
            result.scanner_ids = new std::uint32_t[ids.size()];
            std::memcpy(result.scanner_ids, ids.data(), ids.size() * sizeof(std::uint32_t));
            result.scanner_id_count = static_cast<std::uint32_t>(ids.size());
        }
    }
    // An existing bag is kept whole, though the fields above have been overwritten by then.
    if (result.bag) return;
    std::vector<Rvn::RvnItem> items(2);
    const std::uint32_t cls = entry.connectivity_class();
    items[0].id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
    // Class 0 becomes status 3, class 1 becomes 2 and all others become 1.
    items[0].value.set_int32(cls == 0 ? 3 : cls == 1 ? 2 : 1);
    items[1].id = RVN_ITEM_ID_FILE_TYPE_MASK;
    items[1].value.set_uint64(type);
    for (const auto& [id, value] : entry.attributes) {
        // Both ids already sit in the first two items, so copying them from the record would enter
        // them twice. A record with one other attribute yields three items.
        if (id == RVN_ITEM_ID_ZTK_NETWORK_STATUS || id == RVN_ITEM_ID_FILE_TYPE_MASK) continue;
        Rvn::RvnItem item;
        item.id = id;
        item.value = value;
        items.push_back(std::move(item));
    }
    Rvn::create_attribute_bag_from_items(items.data(), items.size(), result.bag);
}
