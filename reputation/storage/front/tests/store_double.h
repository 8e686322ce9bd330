// A reputation cache for the cache front's tests: file and parent records by path, USNs
// the test sets, the calls that reach it, and the engine host tests' reputation map.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "reputation/storage/front/cache_store.h"
#include "reputation/engine/host/tests/front_double.h"

namespace front_test {

// Tests fill the maps directly, run the front against this store, then check the maps and the call
// log. Paths are compared exactly as strings, with no folding of case.
class StoreDouble final : public CacheStore {
public:
    std::map<std::u16string, HashPaths::FileRepEntry> files;
    std::map<std::u16string, HashPaths::FileParentBlock> parents;
    // Kept apart from the USN inside a file record, so a test can move a file's current USN while
    // its stored record keeps the old one. A path with no entry makes read_file_usn fail.
    std::map<std::u16string, std::uint64_t> usns;
    // In call order. Reads and put_parent_reputation leave no trace here.
    std::vector<std::string> calls;

    Rvn::IRvnReputationMap& map() override { return reputations; }
    bool get_file_entry(const std::u16string& path, HashPaths::FileRepEntry& out) override {
        auto it = files.find(path);
        if (it == files.end()) return false;
        out.copy_reputation(it->second, false);
        // Set from the stored record explicitly, so the mark handed out does not depend on what
        // copy_reputation carries.
        out.block.usn = it->second.block.usn;
        return true;
    }
    // The same fixed item for whatever path is asked; the 64-bit output is left untouched.
    bool get_scan_history(const std::u16string&, std::uint64_t&, Rvn::RvnItem& item) override {
        item.id = 0x3FFFA8;
        item.value.set_uint64(7);
        return true;
    }
    bool put_file_reputation(const std::u16string& path, HashPaths::FileRepEntry& entry, bool history) override {
        // The history flag changes the logged text and nothing else.
        calls.push_back(history ? "put history" : "put");
        files[path].copy_reputation(entry, false);
        files[path].block.usn = entry.block.usn;
        return true;
    }
    void remove_file_reputation(const std::u16string& path) override {
        // Logged even when the path has no record.
        calls.push_back("remove file");
        files.erase(path);
    }
    void remove_scan_history(const std::u16string&) override { calls.push_back("remove history"); }
    void remove_all_file_entries() override {
        calls.push_back("remove all");
        files.clear();
        // Parent records go too, while usns stays, as it stands for the files themselves.
        parents.clear();
    }
    void purge_file_entries(std::uint8_t low, std::uint8_t high) override {
        // Logs the band and removes nothing: 1 and 49 give "purge 1-49".
        calls.push_back("purge " + std::to_string(low) + "-" + std::to_string(high));
    }
    bool get_parent_reputation(const std::u16string& path, HashPaths::FileParentBlock& out) override {
        auto it = parents.find(path);
        if (it == parents.end()) return false;
        out = it->second;
        return true;
    }
    void put_parent_reputation(const std::u16string& path, const HashPaths::FileParentRepEntry& entry) override {
        parents[path] = entry.block;
    }
    void remove_hash_set(const std::uint8_t*, std::size_t length, std::uint32_t kind) override {
        // Kind comes before length: kind 2 with 32 bytes gives "remove set 2/32".
        calls.push_back("remove set " + std::to_string(kind) + "/" + std::to_string(length));
    }
    bool read_file_usn(const std::u16string& path, std::uint64_t& usn) override {
        auto it = usns.find(path);
        if (it == usns.end()) return false;
        usn = it->second;
        return true;
    }

    engine_host_tests::MapDouble reputations;
};

}  // namespace front_test
