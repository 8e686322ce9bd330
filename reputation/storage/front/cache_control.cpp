/*
 * Answers whether a file's cached reputation still holds, by checking a record stored under its
 * path against marks the name cache keeps on the file itself. A lookup reads the record, then the
 * marks, and falls back on the file's USN when the marks are missing; a record that fails is wiped
 * and the entry is prepared for a new scan. A store sets the marks first, compares the USN taken
 * at that lookup, and only then writes the record. File marks, lookups and stores need a
 * successful init. The certificate, address and hash calls go straight to the store's map, and a
 * missing store is a miss or a no-op.
 */
#include "reputation/storage/front/cache_control.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "host/fs/fileapi.h"
#include "host/text/utf.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/item_ids.h"
#include "reputation/interfaces/connectivity.h"
#include "reputation/interfaces/module_trace.h"

using rvn_provider::trace_category;

namespace {

// Tested in reason_bits: the override exempts a record from the connectivity check, the other bit
// becomes a mark.
constexpr std::uint32_t kRepSetOverride = 0x4000000;
constexpr std::uint32_t kRepContentInterpreter = 0x8000;
// Tested in file_type_mask. Three of them choose a type mark; kTypePortableExecutable only decides
// whether listeners hear of a store.
constexpr std::uint64_t kTypeExecutable = 0x02;
constexpr std::uint64_t kTypeDll = 0x80;
constexpr std::uint64_t kTypePortableExecutable = 0x10;
constexpr std::uint64_t kTypeScript = 0x1000000;

// The zero default serves twice: as a blank slot to be filled by a query, and as the value that
// clears a mark.
NameCacheAttribute item(std::uint32_t id, std::uint64_t value = 0) {
    NameCacheAttribute a{};
    a.id = id;
    a.value = value;
    return a;
}

// Zero is outside the range, so a file without a reputation is not suspect; 1 and 49 are, 50 is
// not.
bool suspect(const HashPaths::FileRepEntry& entry) {
    const std::uint8_t r = entry.reputation_value();
    return r >= 1 && r <= 49;
}

// Such records skip the marks and the USN check in both lookup and store.
bool network_file(const HashPaths::FileRepEntry& entry) {
    return (entry.block.state & HashPaths::kStateNetworkFile) != 0;
}

void count_lookup(bool hit) {
    Rvn::get_stats_provider().add_ratio(Rvn::RvnVeStatsProvider::kCacheHit, hit ? 1 : 0, 1);
}


void trace_target(const char* what, const Rvn::NameCacheKey& target, std::uint32_t status) {
    if (target.kind == 1 && target.path) {
        trace_category(0, 2, "cache front: %s of %s: 0x%08X", what, host::text::to_utf8(target.path).c_str(), status);
    } else {
        std::uint64_t key = 0;
        // Logs only the first eight bytes of the key, enough to tell entries apart in a trace.
        std::memcpy(&key, target.file_key, sizeof key);
        trace_category(0, 2, "cache front: %s of key 0x%llX: 0x%08X", what, static_cast<unsigned long long>(key),
                       status);
    }
}

}  // namespace

CCacheControl::CCacheControl(StoreSource store) : store_(std::move(store)) {}

CCacheControl::~CCacheControl() = default;

bool CCacheControl::init() {
    std::shared_ptr<Rvn::INameCache> cache;
    // A registry that throws is treated like one without a name cache: init fails and the object
    // stays usable, with lookups missing.
    try {
        cache = Rvn::get_component_registry().create<Rvn::INameCache>();
    } catch (const std::exception& e) {
        trace_category(0, 1, "cache front: no name cache: %s", e.what());
        return false;
    }
    return init(std::move(cache));
}

// Declares both attributes before adopting the cache. If either is refused, name_cache_ keeps its
// former value, so a fresh object stays switched off rather than working with half its marks.
bool CCacheControl::init(std::shared_ptr<Rvn::INameCache> cache) {
    if (!cache) return false;
    // Kind 1 keeps a byte, kind 2 a 32-bit value; both last until the file changes.
    const NameCacheAttributeDescriptor known{1, 0, {}, 1, 1, 1, 0};
    const NameCacheAttributeDescriptor flags{2, 8, {}, 1, 1, 1, 0};
    const std::vector<std::uint32_t> values{1, 3};
    for (const auto& [id, descriptor] : {std::pair{kAttributeKnown, &known}, std::pair{kAttributeFlags, &flags}}) {
        if (const std::uint32_t status = cache->ConfigureAttribute(id, descriptor, values); status != 0) {
            trace_category(0, 1, "cache front: attribute %u not declared: 0x%08X", id, status);
            return false;
        }
    }
    name_cache_ = std::move(cache);
    return true;
}

// From here on lookups miss and file stores are refused until init succeeds again; the stored
// records are not touched.
void CCacheControl::reset() { name_cache_.reset(); }

// ---- marks

bool CCacheControl::query_marks(const Target& target, std::uint32_t& flags, std::uint32_t& status) {
    // False has two meanings that the lookup tells apart by status: zero means the file was
    // reached but carries no marks, nonzero means the query failed. Without a name cache, status
    // is left alone.
    if (!name_cache_) return false;
    NameCacheAttribute items[2] = {item(kAttributeKnown), item(kAttributeFlags)};
    status = name_cache_->GetAttributesEx(target, 2, items);
    if (status != 0) return false;
    flags = static_cast<std::uint32_t>(items[1].value);
    // Either mark is enough. Only the low byte of the flags counts: a value of 0x100 without the
    // known mark is not known, while 0x101 is.
    return (items[1].value & 0xFF) != 0 || items[0].value != 0;
}

// Type marks are given from 85 up, and at most one of them: a reputation of 90 with mask 0x82 has
// both the DLL and the executable bit and gets kMarkDll alone. The lookup relies on this limit
// when it compares a record with its marks.
std::uint32_t CCacheControl::mark_flags(const FileRepEntry& entry) {
    const std::uint8_t r = entry.reputation_value();
    const std::uint64_t type = entry.block.file_type_mask;
    std::uint32_t flags = 0;
    if (r >= 85) {
        if (type & kTypeDll)
            flags |= kMarkDll;
        else if (type & kTypeScript)
            flags |= kMarkScript;
        else if (type & kTypeExecutable)
            flags |= kMarkExecutable;
    }
    // Exactly 100 is needed; 99 gets a type mark but not this one. The two marks below follow the
    // reason bits whatever the reputation.
    if (r == 100) flags |= kMarkTrusted;
    if (entry.block.reason_bits & kRepContentInterpreter) flags |= kMarkContentInterpreter;
    if (entry.block.reason_bits & kRepTrackInternetFiles) flags |= kMarkTrackInternetFiles;
    return flags;
}

bool CCacheControl::mark_file(const Target& target, const FileRepEntry& entry, std::uint32_t& status) {
    if (!name_cache_) return false;
    NameCacheAttribute items[3] = {item(kAttributeKnown, 1), item(kAttributeMarked, 1),
                                   item(kAttributeFlags, mark_flags(entry))};
    // The flags come last in the array so that a count of 2 leaves them out when the file type is
    // unknown.
    const std::uint32_t count = entry.block.file_type_mask != 0 ? 3 : 2;
    status = name_cache_->SetAttributes(target, count, items);
    if (status != 0) trace_target("mark", target, status);
    return status == 0;
}

// Clears all three marks and drops the record. The result speaks for the marks only.
bool CCacheControl::unmark_file(const Target& target, const char16_t* path) {
    if (!name_cache_) return false;
    NameCacheAttribute items[3] = {item(kAttributeKnown), item(kAttributeMarked), item(kAttributeFlags)};
    const std::uint32_t status = name_cache_->SetAttributes(target, 3, items);
    if (status != 0) trace_target("unmark", target, status);
    // Runs even if the marks could not be cleared, so a stale record does not survive a locked or
    // missing file.
    if (CacheStore* cache = store(); cache && path) cache->remove_file_reputation(path);
    return status == 0;
}

bool CCacheControl::MarkFileKnown(const Target& target) {
    if (!name_cache_) return false;
    const NameCacheAttribute known = item(kAttributeKnown, 1);
    return name_cache_->SetAttributes(target, 1, &known) == 0;
}

// Does not set the known mark, yet query_marks still reports the file as known if the low byte of
// value is nonzero.
bool CCacheControl::MarkFileType(const Target& target, std::uint32_t value) {
    if (!name_cache_) return false;
    const NameCacheAttribute items[2] = {item(kAttributeMarked, 1), item(kAttributeFlags, value)};
    return name_cache_->SetAttributes(target, 2, items) == 0;
}

// Unlike MarkFileType, sets the known mark as well, so the file counts as known even with a value
// of zero.
bool CCacheControl::MarkFileWatched(const Target& target, std::uint32_t value) {
    if (!name_cache_) return false;
    const NameCacheAttribute items[3] = {item(kAttributeKnown, 1), item(kAttributeMarked, 1),
                                         item(kAttributeFlags, value)};
    return name_cache_->SetAttributes(target, 3, items) == 0;
}

// Turns a rejected record into a blank entry for the next scan and removes what was kept for the
// file: marks, record and scan history. The USN is left alone, so the lookup follows up with
// take_scan_start.
void CCacheControl::reset_file_entry(const Target& target, const char16_t* path, FileRepEntry& entry,
                                     bool& invalidated) {
    // Only the kFinal part outlives the reset; the old reputation value must not pass for a new
    // verdict.
    entry.block.reputation &= HashPaths::kFinal;
    entry.block.state &= static_cast<std::uint8_t>(~HashPaths::kStateClass);
    entry.block.file_type_mask = 0;
    entry.block.mark_failed = 0;
    unmark_file(target, path);
    if (CacheStore* cache = store(); cache && path) cache->remove_scan_history(path);
    invalidated = true;
}

// Asked after the marks have been accepted, so a record can agree with its marks and still be
// rejected here. The override bit settles the matter without looking at connectivity.
bool CCacheControl::entry_is_current(const FileRepEntry& entry) {
    if (entry.block.reason_bits & kRepSetOverride) return true;
    return Rvn::is_connectivity_at_least(entry.connectivity_class());
}

bool CCacheControl::file_unreadable(const char16_t* path) {
    // Gone, locked or out of reach: whatever the error, the file cannot be examined.
    return !path || GetFileAttributesW(reinterpret_cast<LPCWSTR>(path)) == INVALID_FILE_ATTRIBUTES;
}

// ---- lookups

void CCacheControl::take_scan_start(CacheStore& cache, const std::u16string& path, FileRepEntry& entry) {
    std::uint64_t usn = 0;
    // Zero stands for "no USN known". Both places that compare USNs test for it first, so a failed
    // read never counts as a match.
    entry.block.usn = cache.read_file_usn(path, usn) ? usn : 0;
}

bool CCacheControl::changed_since_scan_start(const char16_t* path, const FileRepEntry& entry) {
    CacheStore* cache = store();
    // Without a starting USN there is nothing to compare, and the file is taken as unchanged.
    if (entry.block.usn == 0 || !cache || !path) return false;
    std::uint64_t usn = 0;
    // A USN that can no longer be read counts as a change: after a start of 500, both 520 and a
    // failed read return true.
    return !cache->read_file_usn(path, usn) || usn != entry.block.usn;
}

bool CCacheControl::lookup_file_reputation(const Target& target, const char16_t* path, FileRepEntry& entry,
                                           bool& invalidated, bool with_history, Rvn::RvnItem* history) {
    // Set before the early returns, so the caller never sees a value left from an earlier call.
    invalidated = false;
    CacheStore* cache = store();
    if (!name_cache_ || !cache || !path) {
        count_lookup(false);
        return false;
    }
    const std::u16string wide(path);
    if (!cache->get_file_entry(wide, entry)) {
        // History is fetched only when no record exists, and before take_scan_start replaces the
        // entry's USN, which is passed along here.
        if (with_history && history) {
            std::uint64_t usn = entry.block.usn;
            cache->get_scan_history(wide, usn, *history);
        }
        // The caller should hand this same entry to StoreFileReputation, which compares the USN
        // taken here with the file's USN after the scan.
        take_scan_start(*cache, wide, entry);
        count_lookup(false);
        return false;
    }
    // No marks were set when this record was stored, so there are none to check.
    if (network_file(entry)) return true;

    std::uint32_t flags = 0, status = 0;
    const bool known = query_marks(target, flags, status);
    // The record was stored when its file could not be marked. Marks found now were set by someone
    // else later, so they do not vouch for this record.
    if (entry.block.mark_failed && known && status == 0) {
        reset_file_entry(target, path, entry, invalidated);
        take_scan_start(*cache, wide, entry);
        return false;
    }

    bool acceptable = false;
    if (known) {
        // Type marks are given only from 85 up, so a lower record beside one contradicts it. A
        // record of 60 on a file marked kMarkDll is rejected; the same record with only the known
        // mark passes.
        acceptable = !(entry.reputation_value() < 85 && (flags & (kMarkDll | kMarkExecutable | kMarkScript)));
    } else {
        bool keep = false;
        // A nonzero status is required: if the query succeeded, the file was reachable and its
        // missing marks mean something. A suspect verdict is kept here because there is no way to
        // judge the file again.
        if (suspect(entry) && status != 0 && file_unreadable(path)) {
            trace_category(0, 4, "cache front: suspect %u kept, its file cannot be examined",
                           entry.reputation_value());
            keep = true;
        }
        std::uint64_t usn = 0;
        // An unchanged USN shows the file was not written since the record was made, so the marks
        // are renewed: 700 in the record and 700 now passes, 701 does not. If marking fails, only
        // the suspect rule above can save the record.
        if (entry.block.usn != 0 && cache->read_file_usn(wide, usn) && usn == entry.block.usn) {
            std::uint32_t mark_status = 0;
            if (mark_file(target, entry, mark_status))
                keep = true;
            else
                trace_category(0, 2, "cache front: USN 0x%llX unchanged, remark failed",
                               static_cast<unsigned long long>(usn));
        }
        acceptable = keep;
    }

    if (acceptable && entry_is_current(entry)) {
        count_lookup(true);
        return true;
    }
    trace_category(0, 4, "cache front: record %u rejected", entry.reputation_value());
    // The reset comes first because it keeps the old USN; the next call replaces that with the
    // current one, so the new scan is not measured against the rejected record.
    reset_file_entry(target, path, entry, invalidated);
    take_scan_start(*cache, wide, entry);
    count_lookup(false);
    return false;
}

bool CCacheControl::LookupFile(const Target& target, const char16_t* path, FileRepEntry& entry, bool& invalidated) {
    return lookup_file_reputation(target, path, entry, invalidated, false, nullptr);
}

// History is filled only when no record was found. If a record was rejected, its history has been
// removed with it.
bool CCacheControl::LookupFileWithHistory(const Target& target, const char16_t* path, FileRepEntry& entry,
                                          Rvn::RvnItem& history) {
    bool invalidated = false;
    return lookup_file_reputation(target, path, entry, invalidated, true, &history);
}

// Only the invalidated flag is hidden: a rejected record is still removed, its marks cleared and
// the miss counted.
bool CCacheControl::LookupFileQuiet(const Target& target, const char16_t* path, FileRepEntry& entry) {
    bool invalidated = false;
    return lookup_file_reputation(target, path, entry, invalidated, false, nullptr);
}

// ---- stores

bool CCacheControl::StoreFileReputation(const Target& target, const char16_t* path, FileRepEntry& entry,
                                        std::uint8_t history) {
    if (!name_cache_) {
        trace_category(0, 2, "cache front: no name cache, nothing stored");
        return false;
    }
    // Marks come before the record, so a record is not written for a file that refused them,
    // except for suspect files.
    if (!network_file(entry)) {
        std::uint32_t status = 0;
        if (!mark_file(target, entry, status)) {
            // A suspect file that is gone or locked is still worth remembering; it cannot
            // carry marks, so a later lookup that finds marks on it rejects the record.
            if (!suspect(entry) || status == 0) return false;
            if (file_unreadable(path)) {
                trace_category(0, 4, "cache front: suspect %u stored unmarked", entry.reputation_value());
                // With a USN of zero a later lookup cannot renew marks by a USN match, and
                // mark_failed makes it reject the record once marks turn up. A reputation of 30
                // for a missing file is stored this way; a 60 is not stored at all.
                entry.block.usn = 0;
                entry.block.mark_failed = 1;
            }
        } else if (changed_since_scan_start(path, entry)) {
            // Marked after a write during its scan: the marks would vouch for content nobody
            // judged. Checked after marking, so a write before the mark cannot slip past.
            trace_category(0, 4, "cache front: file changed during its scan, %u not stored", entry.reputation_value());
            // Takes back the marks just set and also removes any older record for the path.
            unmark_file(target, path);
            return false;
        }
    }
    // Without a path the marks alone are kept and the call still succeeds.
    if (path) {
        if (CacheStore* cache = store()) cache->put_file_reputation(path, entry, history != 0);
        const std::uint8_t r = entry.reputation_value();
        // Loaded once, so the null test and the call use the same pointer even if another thread
        // changes it in between.
        rvn_provider::IReputationListeners* listeners = listeners_.load(std::memory_order_acquire);
        if ((entry.block.file_type_mask & kTypePortableExecutable) && r != 0 && listeners)
            listeners->file_reputation_stored(path, r);
    }
    return true;
}

bool CCacheControl::flush() {
    if (!name_cache_) {
        trace_category(0, 2, "cache front: no name cache to flush");
        return false;
    }
    bool ok = true;
    // A failed reset does not stop the loop; it only makes the result false.
    for (std::uint32_t id : {kAttributeKnown, kAttributeFlags}) {
        if (const std::uint32_t status = name_cache_->ResetAttribute(id); status != 0) {
            trace_category(0, 2, "cache front: attribute %u not reset: 0x%08X", id, status);
            ok = false;
        }
    }
    // Resetting the marks alone would not be enough: the next lookup would find a record whose USN
    // still matches, mark the file again and go on using it.
    if (CacheStore* cache = store()) cache->remove_all_file_entries();
    return ok;
}

bool CCacheControl::purge_file_reputations(std::uint16_t low, std::uint16_t high) {
    CacheStore* cache = store();
    if (!cache) return false;
    // Limits are checked at 16 bits before they are narrowed; a bare cast would turn 300 into 44
    // and purge the wrong range. A low above the maximum or above high removes nothing and still
    // returns true.
    if (low <= HashPaths::kReputationBits && low <= high)
        cache->purge_file_entries(static_cast<std::uint8_t>(low),
                                  static_cast<std::uint8_t>(std::min<std::uint16_t>(high, HashPaths::kReputationBits)));
    return true;
}

// ---- parents

bool CCacheControl::GetParentReputation(const char16_t* path, HashPaths::FileParentRepEntry& out) {
    CacheStore* cache = store();
    if (!cache || !path) return false;
    return cache->get_parent_reputation(path, out.block);
}

bool CCacheControl::PutParentReputation(const void*, const char16_t* path, std::uint16_t reputation,
                                        const std::uint8_t* md5, const std::uint8_t* sha1, std::uint32_t flags) {
    CacheStore* cache = store();
    if (!cache || !path) return false;
    HashPaths::FileParentRepEntry parent;
    // Masks off everything but the reputation value, so flag bits in the argument are not stored.
    parent.block.reputation = static_cast<std::uint8_t>(reputation & HashPaths::kReputationBits);
    parent.block.parent_flags = flags;
    // Either digest may be null and is then skipped. One that is given must be as long as the
    // whole field, since the copy takes its size from there.
    if (sha1) std::memcpy(parent.block.parent_sha1, sha1, sizeof parent.block.parent_sha1);
    if (md5) std::memcpy(parent.block.parent_md5, md5, sizeof parent.block.parent_md5);
    cache->put_parent_reputation(path, parent);
    return true;
}

// ---- the provider's keyed view

bool CCacheControl::read_file_entry(const rvn_provider::FileCacheKey& key, const std::u16string& path,
                                    FileRepEntry& out) {
    return LookupFileQuiet(rvn_provider::name_cache_target(key, path), path.c_str(), out);
}

bool CCacheControl::store_file_entry(const rvn_provider::FileCacheKey& key, const std::u16string& path,
                                     const FileRepEntry& entry) {
    // StoreFileReputation may change the USN and mark_failed of the entry it gets, so it works on
    // a copy and the caller's stays as it was.
    FileRepEntry copy;
    copy.copy_reputation(entry, false);
    return StoreFileReputation(rvn_provider::name_cache_target(key, path), path.c_str(), copy, 0);
}

bool CCacheControl::read_file_attribute(const rvn_provider::FileCacheKey&, const std::u16string& path,
                                        std::uint32_t id, rvn_provider::CacheAttribute& out) {
    // The submission marker is the record's own: no marks are consulted.
    CacheStore* cache = store();
    FileRepEntry entry;
    // The key is not used; the path alone selects the record. If the record or the attribute is
    // missing, out is left untouched.
    if (!cache || !cache->get_file_entry(path, entry)) return false;
    const Rvn::RvnComplexItem* value = entry.attributes.find(id);
    if (!value) return false;
    out = rvn_provider::CacheAttribute{};
    out.id = id;
    out.type = value->type;
    out.has_value = value->has_value;
    if (const auto* bytes = static_cast<const std::uint8_t*>(value->payload_bytes())) {
        // The length is in bytes, so it is halved for wide text: 20 bytes give 10 characters.
        if (value->type == Rvn::ATTR_TYPE_WSTRING)
            out.wide.assign(reinterpret_cast<const char16_t*>(bytes), value->length / sizeof(char16_t));
        else if (value->type == Rvn::ATTR_TYPE_CSTRING)
            out.narrow.assign(reinterpret_cast<const char*>(bytes), value->length);
        else
            out.bytes.assign(bytes, bytes + value->length);
    } else {
        // No payload means the value, if there is one, sits in the scalar; has_value tells an
        // unset attribute from a zero.
        out.scalar = value->scalar;
    }
    return true;
}

// ---- the reputation map

bool CCacheControl::GetCertReputation(const std::uint8_t* sha1, std::uint16_t& reputation, std::int32_t& cls,
                                      Rvn::ReputationAttributeMap& map) {
    // Like the other map calls below, this works without a name cache. False covers both a missing
    // store and an unknown certificate.
    CacheStore* cache = store();
    return cache && cache->map().GetCertReputation(sha1, reputation, cls, map);
}

void CCacheControl::SetCertReputation(const std::uint8_t* sha1, std::uint16_t reputation, std::int32_t cls,
                                      const Rvn::ReputationAttributeMap& map) {
    // Without a store the value is dropped silently; the setters below do the same.
    if (CacheStore* cache = store()) cache->map().SetCertReputation(sha1, reputation, cls, map);
}

bool CCacheControl::GetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                                          std::uint16_t& value) {
    CacheStore* cache = store();
    return cache && cache->map().GetCertFileReputation(cert_sha1, file_sha1, value);
}

void CCacheControl::SetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                                          std::uint16_t value) {
    if (CacheStore* cache = store()) cache->map().SetCertFileReputation(cert_sha1, file_sha1, value);
}

void CCacheControl::RemoveCertReputation(const std::uint8_t* sha1) {
    CacheStore* cache = store();
    if (!cache) return;
    // The certificate's hash set is kept apart from the map, so both have to be cleared. 20 is the
    // length of a SHA-1 in bytes.
    if (sha1) cache->remove_hash_set(sha1, 20, 4);
    cache->map().RemoveCertReputation(sha1);
}

bool CCacheControl::GetIpReputation(const std::u16string& address, std::uint16_t& reputation, std::int32_t& cls,
                                    Rvn::ReputationAttributeMap& map) {
    CacheStore* cache = store();
    return cache && cache->map().GetIpReputation(address, reputation, cls, map);
}

void CCacheControl::SetIpReputation(const std::u16string& address, std::uint16_t reputation, std::int32_t cls,
                                    const Rvn::ReputationAttributeMap& map) {
    if (CacheStore* cache = store()) cache->map().SetIpReputation(address, reputation, cls, map);
}

void CCacheControl::RemoveIpReputation(const std::u16string& address) {
    if (CacheStore* cache = store()) cache->map().RemoveIpReputation(address);
}

// Asks the map directly, with no check of marks, USN or connectivity; use LookupFile when the
// answer must still fit the file. The attribute map is a pointer here, not a reference as in the
// other getters.
bool CCacheControl::GetFileReputation(const std::u16string& path, std::uint16_t& reputation, std::int32_t& cls,
                                      Rvn::ReputationAttributeMap* map) {
    CacheStore* cache = store();
    return cache && cache->map().GetFileReputation(path, reputation, cls, map);
}

bool CCacheControl::HasHashReputation(std::span<const std::uint8_t> hash) {
    CacheStore* cache = store();
    return cache && cache->map().HasHashReputation(hash);
}

bool CCacheControl::GetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t& reputation,
                                      std::int32_t& cls, Rvn::ReputationAttributeMap& map) {
    CacheStore* cache = store();
    return cache && cache->map().GetHashReputation(hash, reputation, cls, map);
}

void CCacheControl::SetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation,
                                      std::int32_t cls, const Rvn::ReputationAttributeMap& map) {
    if (CacheStore* cache = store()) cache->map().SetHashReputation(hash, reputation, cls, map);
}

void CCacheControl::UpdateHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation,
                                         std::int32_t cls, const Rvn::ReputationAttributeMap& map) {
    if (CacheStore* cache = store()) cache->map().UpdateHashReputation(hash, reputation, cls, map);
}

void CCacheControl::RemoveHashReputation(std::span<const std::uint8_t> hash) {
    CacheStore* cache = store();
    if (!cache) return;
    // The same two-step removal as for certificates, but the length comes from the span and the
    // last argument differs; keep 3 and 4 apart.
    cache->remove_hash_set(hash.data(), hash.size(), 3);
    cache->map().RemoveHashReputation(hash);
}

bool CCacheControl::GetDownloadReputation(const std::uint8_t* sha1, std::uint16_t& reputation) {
    CacheStore* cache = store();
    return cache && cache->map().GetDownloadReputation(sha1, reputation);
}

// The hash comes as a bare pointer without a length, unlike the span calls above.
void CCacheControl::AddHashPath(const std::uint8_t* hash, std::uint32_t kind, const std::u16string& path) {
    if (CacheStore* cache = store()) cache->map().AddHashPath(hash, kind, path);
}
