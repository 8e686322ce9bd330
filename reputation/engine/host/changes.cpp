// The change handler's side of the host: the enterprise server's changes reach the module's
// reputation cache through the cache front, the host's hash and certificate resets, and
// the observers. Each runs on the host under its lock (see with_current_host).
#include <cstring>
#include <span>

#include "reputation/engine/host/engine_host.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/targets.h"
#include "reputation/storage/hashpaths/hash_paths.h"
#include "reputation/storage/hashpaths/reputation_map.h"

namespace Rvn {
namespace {

constexpr std::size_t kKeySize = 20;

IRvnReputationMap* reputation_map(rvn_provider::ICacheControl* front) {
    return front ? front->reputation_map() : nullptr;
}

}  // namespace

std::set<std::u16string> RvnEngineHost::ChangeSide::paths_for(int kind, const std::uint8_t* key) {
    LinkedNames names;
    {
        std::lock_guard lock(host_.linked_names_mutex_);
        names = host_.linked_names_;
    }
    std::vector<std::u16string> linked;
    if (names) names(key, kKeySize, static_cast<std::uint32_t>(kind), linked);
    return {linked.begin(), linked.end()};
}

void RvnEngineHost::ChangeSide::store_hash_reputation(const std::uint8_t* key, std::uint16_t reputation,
                                                      const std::map<std::uint32_t, RvnComplexItem>& attributes) {
    // Class 2: the enterprise server's.
    if (IRvnReputationMap* map = reputation_map(host_.cache_front()))
        map->SetHashReputation(std::span<const std::uint8_t>(key, kKeySize), reputation, 2, attributes);
}

void RvnEngineHost::ChangeSide::remove_hash_reputation(const std::uint8_t* key) {
    if (IRvnReputationMap* map = reputation_map(host_.cache_front()))
        map->RemoveHashReputation(std::span<const std::uint8_t>(key, kKeySize));
}

void RvnEngineHost::ChangeSide::store_enterprise_reputation(const std::uint8_t* certificate, const std::uint8_t* file,
                                                            std::uint32_t reputation) {
    if (IRvnReputationMap* map = reputation_map(host_.cache_front()))
        map->SetCertFileReputation(certificate, file, static_cast<std::uint16_t>(reputation));
}

void RvnEngineHost::ChangeSide::clear_cache() {
    if (HashPaths* cache = HashPaths::published()) cache->clear();
    if (rvn_provider::ICacheControl* front = host_.cache_front()) front->flush();
}

void RvnEngineHost::ChangeSide::hash_changed(const std::uint8_t* key, bool) {
    // The files of the hash are rated again; the hash's own entry is the handler's to
    // update or drop.
    const RvnHashRecord hash{1, key};
    TargetEx target;
    target.kind = kTargetHash;
    target.identifier = reinterpret_cast<std::uintptr_t>(&hash);
    host_.ClearHashReputation(target, true, false);
}

void RvnEngineHost::ChangeSide::certificate_changed(const std::uint8_t* key) {
    std::uint8_t record[96] = {};
    std::memcpy(record, key, kKeySize);
    TargetEx target;
    target.kind = kTargetCert;
    target.identifier = reinterpret_cast<std::uintptr_t>(record);
    host_.ClearCertificateReputation(target);
}

// The provider hears of changed objects through its change sink, which names them to
// its observers.
void RvnEngineHost::ChangeSide::file_reputation_changed(const std::u16string& path) {
    RvnFileObject file(path.c_str(), host_.io_, 0, QPID{});
    host_.notify_change_sink(file);
}

void RvnEngineHost::ChangeSide::certificate_reputation_changed(const std::uint8_t* key) {
    RvnCertificateObject certificate(key);
    host_.notify_change_sink(certificate);
}

}  // namespace Rvn
