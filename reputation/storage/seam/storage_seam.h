// The provider's storage seam as the shipped library has it: the hash-path reputation
// cache (published module-wide), its file's place, the cache front, the disk checkpoints
// and the story graph on LMDB.
#pragma once

#include "reputation/provider/neighbours.h"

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
    // Sizes from the provider; the important processes from the configuration in force.
    std::shared_ptr<void> create_story_graph(const rvn_provider::StoryGraphSettings& settings) override;
};

StorageSeam& storage_seam();
// Installs `storage_seam()` unless a seam is installed already.
void install_storage_seam();

}  // namespace Rvn
