// The provider's storage seam as the shipped library has it: the hash-path reputation
// cache (published module-wide), its file's place, the cache front, the disk checkpoints
// and the story graph on LMDB.
#pragma once

#include "reputation/engine/config/records.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/graph/stored_graph.h"

namespace Rvn {

class StorageSeam : public rvn_provider::IStorageSeam {
public:
    // The cache is published while it lives (its destructor withdraws it).
    std::unique_ptr<rvn_provider::IHashPaths> create_hash_paths(rvn_provider::CloudLookup lookup,
                                                                void* provider) override;
    bool cache_file_path(std::u16string& out) override;
    std::unique_ptr<rvn_provider::ICacheControl> create_cache_front() override;
    // The start-up step of the disk checkpoint.
    void prepare_checkpoint_values() override;
    // The sensor's checkpoint event: the checkpoint is no longer trusted.
    void run_checkpoint(int index) override;
    // The store's settings of `graph_settings` over the configuration in force.
    std::shared_ptr<void> create_story_graph(const rvn_provider::StoryGraphSettings& settings) override;
};

// The story graph's sizes, delete delay and important processes: the configuration's
// (its delay in seconds) when there is one, else the provider's.
NSystemGraph::GraphSettings graph_settings(const rvn_provider::StoryGraphSettings& provider,
                                           const ConfigurationRecords* records);

StorageSeam& storage_seam();
// Installs `storage_seam()` unless a seam is installed already.
void install_storage_seam();

}  // namespace Rvn
