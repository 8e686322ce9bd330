// A reputation cache for the engine host's tests: the provider's view and the providers'
// view, every operation a no-op or a miss; a test overrides what it watches.
#pragma once

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/interfaces/neighbours.h"

namespace engine_host_tests {

// Implements both cache interfaces in one stateless object, so code reaching the cache through
// either view finds the same permanently empty one. Lookups report a miss and leave their output
// arguments as the caller set them, while stores drop their data, so a store followed by a lookup
// still misses.
class QuietCache : public rvn_provider::IHashPaths, public Rvn::IReputationCache {
public:
    std::uint64_t entry_count() override { return 0; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    std::uint64_t last_change_time() override { return 0; }
    // Takes no mutex, so lock and unlock calls need not balance here. An override that records
    // calls from several threads has to bring its own synchronisation.
    void lock() override {}
    void unlock() override {}
    // Returns 0 without creating a file, so a test can't expect one at the given path.
    std::int32_t save_file(const std::u16string&, std::uint64_t) override { return 0; }
    bool set_limits(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
    void clear_entries() override {}
    bool store_file_items(const std::u16string&, const std::vector<rvn_provider::CacheAttribute>&) override {
        return false;
    }
    // The callback is never invoked, which agrees with an entry count of 0.
    void for_each_entry(const std::function<void(const rvn_provider::CacheEntryView&)>&) override {}
    // Returns 2, unlike the 0 of save_file, and doesn't write the 64-bit output.
    std::int32_t load_file(const std::u16string&, std::uint64_t&, std::uint32_t) override { return 2; }
    void rebuild_lists() override {}
    void prune_sets() override {}

    bool lookup_file(const std::vector<std::uint8_t>&, std::uint16_t&, std::uint32_t&, Rvn::AttributeMap&) override {
        return false;
    }
    void store_file(const std::vector<std::uint8_t>&, std::uint16_t, std::uint32_t, const Rvn::AttributeMap&) override {}
    bool lookup_certificate(const std::vector<std::uint8_t>&, std::uint16_t&, std::uint32_t&,
                            Rvn::AttributeMap&) override {
        return false;
    }
    void store_certificate(const std::vector<std::uint8_t>&, std::uint16_t, std::uint32_t,
                           const Rvn::AttributeMap&) override {}
    bool lookup_ip(const std::u16string&, std::uint16_t&, std::uint32_t&, Rvn::AttributeMap&) override {
        return false;
    }
    void store_ip(const std::u16string&, std::uint16_t, std::uint32_t, const Rvn::AttributeMap&) override {}
    bool GetHashReputation(const std::uint8_t*, std::uint16_t&) override { return false; }
    // The attribute map is a pointer here and is never dereferenced, so null works too.
    bool GetFileReputation(const std::u16string&, std::uint16_t&, std::uint32_t&, Rvn::AttributeMap*) override {
        return false;
    }
    void store_file_reputation(const std::u16string&, const Rvn::RvnItem*, std::uint32_t) override {}
    void AddCertificateFile(const std::uint8_t*, const std::u16string&) override {}
    bool GetCertFileReputation(const std::uint8_t*, const std::uint8_t*, std::uint16_t&) override { return false; }
    void SetCertFileReputation(const std::uint8_t*, const std::uint8_t*, std::uint16_t) override {}
};

}  // namespace engine_host_tests
