// The published reputation cache as the cache front's store.
#include "reputation/storage/front/cache_store.h"

namespace {

// Holds no data of its own: each call fetches the published cache afresh, so a single instance
// serves across a withdrawal and a later publication.
class HashPathsStore final : public CacheStore {
public:
    Rvn::IRvnReputationMap& map() override { return cache(); }
    bool get_file_entry(const std::u16string& path, HashPaths::FileRepEntry& out) override {
        return cache().get_file_entry(path, out);
    }
    bool get_scan_history(const std::u16string& path, std::uint64_t& usn, Rvn::RvnItem& item) override {
        return cache().get_scan_history(path, usn, item);
    }
    bool put_file_reputation(const std::u16string& path, HashPaths::FileRepEntry& entry, bool history) override {
        return cache().put_file_reputation(path, entry, history);
    }
    void remove_file_reputation(const std::u16string& path) override { cache().remove_file_reputation(path); }
    void remove_scan_history(const std::u16string& path) override { cache().remove_scan_history(path); }
    void remove_all_file_entries() override { cache().remove_all_file_entries(); }
    void purge_file_entries(std::uint8_t low, std::uint8_t high) override {
        cache().remove_file_entries_in(low, high);
        cache().request_prune();
    }
    bool get_parent_reputation(const std::u16string& path, HashPaths::FileParentBlock& out) override {
        return cache().get_parent_reputation(path, out);
    }
    void put_parent_reputation(const std::u16string& path, const HashPaths::FileParentRepEntry& entry) override {
        cache().put_parent_reputation(path, entry);
    }
    void remove_hash_set(const std::uint8_t* hash, std::size_t length, std::uint32_t kind) override {
        cache().remove_hash_set(hash, length, kind);
    }
    // The leading :: selects the free function; without it the name would resolve to this member,
    // which has the same parameters, and the call would recurse endlessly.
    bool read_file_usn(const std::u16string& path, std::uint64_t& usn) override { return ::read_file_usn(path, usn); }

private:
    // Published at the provider's start and withdrawn at its end, while no lookup runs.
    HashPaths& cache() { return *HashPaths::published(); }
};

}  // namespace

// This is the only null check: the members dereference the published pointer as it is. A caller
// therefore asks again for each operation and tests the result, rather than keeping the pointer
// past a withdrawal. The static instance is shared and owned here, so callers must not delete it.
CacheStore* published_cache_store() {
    static HashPathsStore store;
    return HashPaths::published() ? &store : nullptr;
}
