// Brings the enterprise server's reputation changes into the provider: pushed changes
// (the communicator's callback) and the catch-up fetch when the server comes up update or
// drop cached reputations and tell the host and the observers what changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "reputation/engine/values.h"
#include "reputation/interfaces/communicator_interface.h"

namespace Rvn {

// What the handler changes and tells; the engine host provides it. Keys are 20 bytes.
class ChangeTargets {
public:
    virtual ~ChangeTargets() = default;
    virtual bool stopping() = 0;
    // The paths the hash-path cache records for a file hash (kind 3) or certificate (4).
    virtual std::set<std::u16string> paths_for(int kind, const std::uint8_t* key) = 0;
    virtual void store_hash_reputation(const std::uint8_t* key, std::uint16_t reputation,
                                       const std::map<std::uint32_t, RvnComplexItem>& attributes) = 0;
    virtual void remove_hash_reputation(const std::uint8_t* key) = 0;
    // The file's enterprise reputation under its certificate's entry.
    virtual void store_enterprise_reputation(const std::uint8_t* certificate, const std::uint8_t* file,
                                             std::uint32_t reputation) = 0;
    // Drops the whole hash-path cache and flushes the cache front.
    virtual void clear_cache() = 0;
    virtual void hash_changed(const std::uint8_t* key, bool pushed) = 0;
    virtual void certificate_changed(const std::uint8_t* key) = 0;
    // The observers hear of a file's or a certificate's new reputation.
    virtual void file_reputation_changed(const std::u16string& path) = 0;
    virtual void certificate_reputation_changed(const std::uint8_t* key) = 0;
};

class ReputationChangeHandler {
public:
    explicit ReputationChangeHandler(ChangeTargets& targets) : targets_(targets) {}

    // Unless stopping: keeps the time and passes it to the communicator (when given).
    std::uint32_t SetLastChangeTime(std::uint64_t time, bool force, IZtkServerCommunication* communicator);
    // The smaller of the own time and the communicator's.
    std::uint64_t GetSinceTime(IZtkServerCommunication* communicator);
    // The catch-up when the enterprise server comes up; never throws.
    void FetchChanges(IZtkServerCommunication* communicator) noexcept;
    // A pushed change; never throws.
    void OnChange(const ZtkReputationChange* change, IZtkServerCommunication* communicator) noexcept;

    std::uint64_t last_change_time() const { return last_change_.load(std::memory_order_acquire); }

private:
    void apply_file_change(const ZtkReputationChange& change, std::set<std::u16string>& paths);
    void update_hash_reputation(const std::uint8_t* key, const ZtkItemList& attributes);
    void notify_paths(const std::set<std::u16string>& paths);

    ChangeTargets& targets_;
    // The callback and the catch-up run on different threads.
    std::atomic<std::uint64_t> last_change_{0};
};

}  // namespace Rvn
