// What the cache front asks of the reputation cache: its file, scan-history and parent
// records and its reputation map. `published_cache_store` reaches the module's
// `HashPaths` (none while it is not published); tests give their own.
#pragma once

#include <cstdint>
#include <string>

#include "reputation/storage/file_rep_entry.h"

namespace Rvn {
class IRvnReputationMap;
struct RvnItem;
}

class CacheStore {
public:
    virtual ~CacheStore() = default;
    virtual Rvn::IRvnReputationMap& map() = 0;
    virtual bool get_file_entry(const std::u16string& path, HashPaths::FileRepEntry& out) = 0;
    // True with the recorded USN and the scan-history item while the file still has it.
    virtual bool get_scan_history(const std::u16string& path, std::uint64_t& usn, Rvn::RvnItem& item) = 0;
    virtual bool put_file_reputation(const std::u16string& path, HashPaths::FileRepEntry& entry, bool history) = 0;
    virtual void remove_file_reputation(const std::u16string& path) = 0;
    virtual void remove_scan_history(const std::u16string& path) = 0;
    virtual void remove_all_file_entries() = 0;
    // Drops the file records whose 7-bit reputation lies in low..high, then asks for a prune.
    virtual void purge_file_entries(std::uint8_t low, std::uint8_t high) = 0;
    virtual bool get_parent_reputation(const std::u16string& path, HashPaths::FileParentBlock& out) = 0;
    virtual void put_parent_reputation(const std::u16string& path, const HashPaths::FileParentRepEntry& entry) = 0;
    virtual void remove_hash_set(const std::uint8_t* hash, std::size_t length, std::uint32_t kind) = 0;
    // The file's update sequence number (false: none can be read).
    virtual bool read_file_usn(const std::u16string& path, std::uint64_t& usn) = 0;
};

// The published `HashPaths` seen as a store; null while none is published.
CacheStore* published_cache_store();
