/*
 * Joins the provider's storage interface to the concrete cache, cache front, checkpoint and graph.
 * Graph and checkpoint settings come from the configuration store's current records, held by a
 * shared pointer while they are read. One process-wide seam object is handed out by reference and
 * placed in the provider's neighbours only if that slot is empty.
 */
#include "reputation/storage/seam/storage_seam.h"

#include <algorithm>

#include "reputation/engine/config/configuration_store.h"
#include "reputation/server/cache_path.h"
#include "reputation/storage/checkpoint/disk_checkpoint.h"
#include "reputation/storage/front/cache_control.h"
#include "reputation/storage/hashpaths/provider_cache.h"

namespace Rvn {

std::unique_ptr<rvn_provider::IHashPaths> StorageSeam::create_hash_paths(rvn_provider::CloudLookup lookup,
                                                                         void* provider) {
    std::unique_ptr<HashPaths> cache = make_provider_hash_paths(lookup, provider, HashPaths::Options{});
    // Publishing hands out a bare pointer; the caller owns the cache, and its lifetime decides how
    // long the pointer is good.
    if (cache) HashPaths::publish(cache.get());
    return cache;
}

bool StorageSeam::cache_file_path(std::u16string& out) { return rvn_server::get_cache_file_path(out); }

std::unique_ptr<rvn_provider::ICacheControl> StorageSeam::create_cache_front() {
    return std::make_unique<CCacheControl>();
}

void StorageSeam::prepare_checkpoint_values() {
    // The settings go in before the initialisation that follows; with no configuration loaded this
    // step is skipped.
    if (std::shared_ptr<const ConfigurationRecords> records = configuration_store().current())
        rvn_checkpoint::set_checkpoint_settings({records->checkpoint_age_limit, records->checkpoint_judges_unnumbered});
    rvn_checkpoint::init_disk_checkpoint();
}

void StorageSeam::run_checkpoint(int index) { rvn_checkpoint::invalidate_checkpoint(index); }

NSystemGraph::GraphSettings graph_settings(const rvn_provider::StoryGraphSettings& provider,
                                           const ConfigurationRecords* records) {
    NSystemGraph::GraphSettings graph;
    if (records) {
        const StoryGraphStorage& s = records->storage;
        // Negative limits become 0 first, because a direct conversion would turn -1 into an
        // enormous unsigned size.
        graph.map_size = static_cast<std::uint64_t>(std::max(s.max_size, 0));
        graph.high_water = static_cast<std::uint64_t>(std::max(s.high_water, 0));
        graph.low_water = static_cast<std::uint64_t>(std::max(s.low_water, 0));
        // Widened before the multiplication, so a large number of seconds cannot overflow int; 7
        // becomes 7000.
        graph.delete_delay_ms = static_cast<std::uint64_t>(std::max(s.delete_delay, 0)) * 1000;
        graph.important_processes = s.important_processes;
    } else {
        graph.map_size = provider.max_size;
        graph.high_water = provider.high_water;
        graph.low_water = provider.low_water;
        graph.delete_delay_ms = provider.delete_delay_ms;
    }
    return graph;
}

std::shared_ptr<void> StorageSeam::create_story_graph(const rvn_provider::StoryGraphSettings& settings) {
    std::shared_ptr<const ConfigurationRecords> records = configuration_store().current();
    // The pointer becomes the base type before its type is erased, because a reader casts the void
    // pointer back to CSystemGraph and must get the same address. The control block still destroys
    // the full CStoredGraph.
    return std::static_pointer_cast<NSystemGraph::CSystemGraph>(
        std::make_shared<NSystemGraph::CStoredGraph>(graph_settings(settings, records.get())));
}

StorageSeam& storage_seam() {
    // Built on first use, so a static initialiser elsewhere can call this whatever the
    // initialisation order.
    static StorageSeam seam;
    return seam;
}

void install_storage_seam() {
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
    if (!n.storage) n.storage = &storage_seam();
}

}  // namespace Rvn
