// Fuzzes the cache's load as the provider runs it: the input is the plain stream, which the
// harness scrambles and seals into a file; the cache loads it with its own entry readers,
// links the lists, prunes the sets and is then read and written like a running cache.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/path/drives.h"
#include "reputation/storage/cachefile/cache_file.h"
#include "reputation/storage/hashpaths/hash_paths.h"

namespace {

// The directory is made once per process, so each input overwrites the same file.
const std::string& file_path() {
    static const std::string path = [] {
        char dir[] = "/tmp/rvn-hash-paths-fuzz-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        return std::string(dir) + "/RvnVePaths.tmp";
    }();
    return path;
}

// Tiny capacities let a short input overflow the lists and reach the eviction paths. The order is
// that of CacheSettings::Capacity.
CacheSettingsStore& small_lists() {
    static CacheSettingsStore store;
    static const bool set = [] {
        CacheSettings s = CacheSettings::initial();
        s.capacities = {4, 2, 2, 2, 3, 1};
        store.publish(s);
        return true;
    }();
    (void)set;
    return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const CacheFileScrambleKey key = builtin_scramble_key();
    std::string disk(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at < disk.size(); at += 4096)
        CFileObfAdaptor::Apply(key, 0, reinterpret_cast<std::uint8_t*>(disk.data() + at),
                               std::min<std::size_t>(4096, disk.size() - at));
    // Computed over the scrambled bytes, so it must follow the loop; the seal itself is appended
    // unscrambled.
    const auto seal = cache_file_seal(builtin_seal_key(), disk.data(), disk.size());
    disk.append(reinterpret_cast<const char*>(seal.data()), seal.size());
    FILE* f = std::fopen(file_path().c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(disk.data(), 1, disk.size(), f);
    std::fclose(f);

    std::error_code ec;
    static const std::u16string path = host::path::to_windows(host::LinuxPath(file_path()), ec).str();
    HashPaths::Options options;
    options.settings = &small_lists();
    // Fails for each path, so no path taken from the input is looked up on the disk.
    options.usn_reader = [](const std::u16string&, std::uint64_t&) { return false; };
    HashPaths cache(options);
    std::uint64_t last_change = 0;
    {
        // One hold spans all three steps, because loaded entries are in the map but in no list
        // until rebuild_lists has run.
        std::lock_guard<std::recursive_mutex> hold(cache.mutex());
        if (cache.load_file(path, last_change, 0) != 0) {
            cache.clear();
            return 0;
        }
        cache.rebuild_lists();
        cache.prune_sets();
    }
    // In the order of list_count's indexes (file, attribute, parent, certificate, address, set),
    // which is not the order used in small_lists.
    const std::uint64_t capacities[] = {4, 1, 2, 2, 2, 3};
    for (int list = 0; list < 6; ++list)
        if (cache.list_count(list) > capacities[list]) std::abort();
    std::size_t seen = 0;
    cache.for_each_entry([&](const rvn_provider::CacheEntryView&) { ++seen; });
    // The walk must visit as many entries as the map reports.
    if (seen != cache.entry_count()) std::abort();
    HashPaths::FileRepEntryBuilder entry;
    // 60 lies within 50 to 85, so the put below also takes the path that writes a scan history
    // record.
    entry.block.reputation = 60;
    cache.put_file_reputation(u"C:\\fuzz.exe", entry, true);
    cache.remove_all_file_entries();
    cache.prune_sets();
    return 0;
}
