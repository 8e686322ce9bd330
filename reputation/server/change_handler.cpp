/*
 * Applies reputation changes to the targets and tells them which file paths are affected.
 * FetchChanges pulls a batch of everything since GetSinceTime, while OnChange takes one pushed
 * record; both look up the paths of a key before reporting the key as changed, so the lookup sees
 * the cache as it stood before. The two entry points share last_change_, which SetLastChangeTime
 * writes and the next fetch starts from. Exceptions end inside either entry point as a trace line.
 */
#include "reputation/server/change_handler.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "reputation/interfaces/module_trace.h"
#include "reputation/runtime/rvn_rts.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kCertificateHash = 0x2020A8;
constexpr std::size_t kKeySize = 20;

// Returns the first entry with the id, or null. A null items pointer counts as an empty list
// whatever the count says.
const RvnItem* find(const ZtkItemList& list, std::uint32_t id) {
    for (std::uint64_t i = 0; list.items && i < list.count; ++i)
        if (list.items[i].id == id) return &list.items[i];
    return nullptr;
}

// A change's key: a buffer of 20 bytes, else the type-check error (a shorter buffer is
// none of ours to notify).
const std::uint8_t* key_of(const RvnItem& item) {
    item.value.check_type(ATTR_TYPE_BUFFER);
    // Null tells the caller to skip this entry and go on with the next; a buffer without data ends
    // the same way.
    if (item.value.length != kKeySize) return nullptr;
    return static_cast<const std::uint8_t*>(item.value.get_buffer());
}

}  // namespace

// Returns 0 when stopping or without a communicator, otherwise the communicator's own result. The
// time is stored as given, without comparing it to the old one.
std::uint32_t ReputationChangeHandler::SetLastChangeTime(std::uint64_t time, bool force,
                                                         IZtkServerCommunication* communicator) {
    if (targets_.stopping()) return 0;
    last_change_.store(time, std::memory_order_release);
    return communicator ? communicator->SetLastChangeTime(time, force) : 0;
}

// Taking the smaller time means the fetch covers what either side may lack: own 500 and
// communicator 300 ask for changes since 300. The own time starts at 0, so a first fetch asks from
// 0.
std::uint64_t ReputationChangeHandler::GetSinceTime(IZtkServerCommunication* communicator) {
    const std::uint64_t own = last_change_time();
    return communicator ? std::min(own, communicator->GetLastReputationChangeTime()) : own;
}

void ReputationChangeHandler::FetchChanges(IZtkServerCommunication* communicator) noexcept {
    if (targets_.stopping() || !communicator) {
        rvn_provider::trace(4, "change handler: no catch-up (stopping or no communicator)");
        return;
    }
    // Owned here: freed on every path, a hostile list included.
    ComplexItemArray files;
    ComplexItemArray certificates;
    try {
        std::uint64_t new_time = 0;
        // Starts as 1 so that a call which succeeds without setting the flag is handled as
        // truncated and clears the cache, rather than trusting a partial list.
        std::uint8_t truncated = 1;
        const std::uint32_t r =
            communicator->GetReputationChanges(GetSinceTime(communicator), &files, &certificates, &new_time, &truncated);
        if (r != 0) {
            rvn_provider::trace(2, "change handler: fetching the changes failed (%u)", r);
            return;
        }
        // The lists are incomplete here, so their entries are not applied one by one; dropping the
        // whole cache covers the changes that did not fit.
        if (truncated) {
            SetLastChangeTime(new_time, false, communicator);
            rvn_provider::trace(3, "change handler: too many changes, the cache is cleared");
            targets_.clear_cache();
            return;
        }
        std::set<std::u16string> file_paths;
        for (std::uint64_t i = 0; i < files.count; ++i) {
            const std::uint8_t* key = key_of(files.items[i]);
            if (!key) continue;
            file_paths.merge(targets_.paths_for(3, key));
            targets_.hash_changed(key, false);
        }
        std::set<std::u16string> certificate_paths;
        for (std::uint64_t i = 0; i < certificates.count; ++i) {
            const std::uint8_t* key = key_of(certificates.items[i]);
            if (!key) continue;
            certificate_paths.merge(targets_.paths_for(4, key));
            targets_.certificate_changed(key);
        }
        // A path reached through both its file hash and its certificate is in the merged set once,
        // so it is notified once.
        file_paths.merge(certificate_paths);
        notify_paths(file_paths);
        // Stored last: an exception in the loops above skips this line, and the next fetch asks
        // for the same changes again.
        SetLastChangeTime(new_time, false, communicator);
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "change handler: the changes were not taken up: %s", e.what());
    } catch (...) {
        rvn_provider::trace(2, "change handler: the changes were not taken up");
    }
}

void ReputationChangeHandler::OnChange(const ZtkReputationChange* change,
                                       IZtkServerCommunication* communicator) noexcept {
    if (!change) {
        rvn_provider::trace(2, "change handler: a change without a record");
        return;
    }
    try {
        // An update time of 0 leaves the stored time alone. A record of a kind not handled below
        // still moves the time.
        if (change->update_time != 0) SetLastChangeTime(change->update_time, false, communicator);
        if (targets_.stopping()) return;
        std::set<std::u16string> paths;
        if (change->kind == 1) {
            apply_file_change(*change, paths);
        } else if (change->kind == 8 && change->hash) {
            paths = targets_.paths_for(4, change->hash);
            targets_.certificate_changed(change->hash);
            targets_.certificate_reputation_changed(change->hash);
        }
        notify_paths(paths);
        if (!paths.empty()) {
            // The communicator checks this path for a submission, then frees it.
            const std::u16string& first = *paths.begin();
            const std::size_t bytes = (first.size() + 1) * sizeof(char16_t);
            if (auto* copy = static_cast<char16_t*>(RvnAlloc(bytes))) {
                std::memcpy(copy, first.c_str(), bytes);
                // The copy outlives the local set. It holds the first path in set order with its
                // terminator, so 3 characters take 8 bytes; when allocation fails the record's
                // path stays as it was.
                const_cast<ZtkReputationChange*>(change)->path = copy;
            }
        }
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "change handler: a pushed change was not taken up: %s", e.what());
    } catch (...) {
        rvn_provider::trace(2, "change handler: a pushed change was not taken up");
    }
}

void ReputationChangeHandler::apply_file_change(const ZtkReputationChange& change, std::set<std::u16string>& paths) {
    if (!change.hash) return;
    paths = targets_.paths_for(3, change.hash);
    update_hash_reputation(change.hash, change.second);
    const RvnItem* certificate = find(change.third, kCertificateHash);
    const RvnItem* enterprise = find(change.second, RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION);
    // Type, length and presence are tested here instead of through check_type, so an unsuitable
    // certificate entry just skips this store after the hash update has been done.
    if (certificate && enterprise && certificate->value.type == ATTR_TYPE_BUFFER &&
        certificate->value.length == kKeySize && certificate->value.has_value)
        targets_.store_enterprise_reputation(static_cast<const std::uint8_t*>(certificate->value.get_buffer()),
                                             change.hash, enterprise->value.get_uint32());
}

// An attribute list without a reputation entry means the cached one is removed. Past that check,
// find has proved the items pointer non-null, which the loop below relies on.
void ReputationChangeHandler::update_hash_reputation(const std::uint8_t* key, const ZtkItemList& attributes) {
    targets_.hash_changed(key, true);
    if (!find(attributes, RVN_ITEM_ID_ZTK_REPUTATION)) {
        targets_.remove_hash_reputation(key);
        return;
    }
    std::map<std::uint32_t, RvnComplexItem> map;
    for (std::uint64_t i = 0; i < attributes.count; ++i) map[attributes.items[i].id] = attributes.items[i].value;
    // The last entry of an id wins, the reputation's too.
    targets_.store_hash_reputation(key, static_cast<std::uint16_t>(map[RVN_ITEM_ID_ZTK_REPUTATION].get_uint32()), map);
}

void ReputationChangeHandler::notify_paths(const std::set<std::u16string>& paths) {
    for (const std::u16string& path : paths) {
        rvn_provider::trace(5, "change handler: a file's reputation changed");
        targets_.file_reputation_changed(path);
    }
}

}  // namespace Rvn
