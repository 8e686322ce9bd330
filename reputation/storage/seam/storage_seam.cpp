#include "reputation/storage/seam/storage_seam.h"

#include "reputation/engine/config/configuration_store.h"
#include "reputation/server/cache_path.h"
#include "reputation/storage/checkpoint/disk_checkpoint.h"
#include "reputation/storage/front/cache_control.h"
#include "reputation/storage/graph/stored_graph.h"
#include "reputation/storage/hashpaths/provider_cache.h"

namespace Rvn {

std::unique_ptr<rvn_provider::IHashPaths> StorageSeam::create_hash_paths(rvn_provider::CloudLookup lookup,
                                                                         void* provider) {
    std::unique_ptr<HashPaths> cache = make_provider_hash_paths(lookup, provider, HashPaths::Options{});
    if (cache) HashPaths::publish(cache.get());
    return cache;
}

bool StorageSeam::cache_file_path(std::u16string& out) { return rvn_server::get_cache_file_path(out); }

std::unique_ptr<rvn_provider::ICacheControl> StorageSeam::create_cache_front() {
    return std::make_unique<CCacheControl>();
}

void StorageSeam::prepare_checkpoint_values() {
    if (std::shared_ptr<const ConfigurationRecords> records = configuration_store().current())
        rvn_checkpoint::set_checkpoint_settings({records->checkpoint_age_limit, records->checkpoint_judges_unnumbered});
    rvn_checkpoint::init_disk_checkpoint();
}

void StorageSeam::run_checkpoint(int index) { rvn_checkpoint::invalidate_checkpoint(index); }

std::shared_ptr<void> StorageSeam::create_story_graph(const rvn_provider::StoryGraphSettings& settings) {
    NSystemGraph::GraphSettings graph;
    graph.map_size = settings.max_size;
    graph.high_water = settings.high_water;
    graph.low_water = settings.low_water;
    graph.delete_delay_ms = settings.delete_delay_ms;
    if (std::shared_ptr<const ConfigurationRecords> records = configuration_store().current())
        graph.important_processes = records->storage.important_processes;
    return std::static_pointer_cast<NSystemGraph::CSystemGraph>(
        std::make_shared<NSystemGraph::CStoredGraph>(std::move(graph)));
}

StorageSeam& storage_seam() {
    static StorageSeam seam;
    return seam;
}

void install_storage_seam() {
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
    if (!n.storage) n.storage = &storage_seam();
}

}  // namespace Rvn
