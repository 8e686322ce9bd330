// Doubles of the provider's neighbours, steered by one control record: which step fails
// or throws, and a log of what the provider asked of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reputation/provider/model/passthru/model.h"
#include "reputation/provider/neighbours.h"

namespace NSystemGraph {
class InMemorySystemGraph;
}

namespace rvn_provider::testing {

// The service's block: its cloud-client settings text and its six event ids.
inline constexpr char16_t kSettings[] = u"scrambled client settings";
inline constexpr std::uint32_t kEventIds[] = {4113, 4129, 4161, 4225, 4241, 4337};

enum class Step : int {
    None = 0, MainReader, OptionalReader, HostSettings, HashPaths, Pool, ObserverManager, CacheFront,
    CacheFrontStart, EngineHost, EngineStart, StoryGraph, CacheLoad, Reconfigure, Bag, CacheSave, Statistics,
    Publish
};

struct Controls {
    Step fail = Step::None;
    Step throws = Step::None;
    bool throw_bad_alloc = false;
    bool pool_waits = false;
    bool story_graph = false;
    bool optional_reader = false;
    bool engine_ready = true;
    bool communicator = true;
    bool on_pool_worker = false;
    std::uint64_t engine_last_change = 0;
    // The engine configuration's story-graph reports (none unless set) and what the
    // cache's file read answers (the log notes the load step's calls).
    std::optional<Rvn::QBTSettings> story_reports;
    std::int32_t cache_read = 0;
    // Holds a provider's construction until released (the single-provider slot).
    bool hold_construction = false;
    std::condition_variable held_changed;
    bool construction_entered = false;
    bool construction_released = false;
    // What happened.
    std::atomic<int> live{0};  // engine hosts, caches, cache fronts, pools, managers, bags alive
    std::mutex mutex;
    std::vector<std::string> log;
    std::uint64_t saved_header_time = 0;
    std::u16string read_version;  // the version text the main reader was given
    bool pool_stopped_waiting = false;
    int pool_stops = 0;

    // The event model's view of the engine host and the story graph (under `mutex`):
    // processes with a live object and their reputations by pid; an update list sets the
    // process's reputation to its lowest entry; a published launch makes its target live.
    struct EventModel {
        std::set<std::uint32_t> live;
        std::map<std::uint32_t, std::uint32_t> reputations;
        bool image_cached = true;
        bool image_program = false;
        // What the cache entry (or the running program) of an image holds, final.
        std::uint32_t file_reputation = 85;
        // An evaluated path: the file reputation, flags 0x1000010, and a bag holding this
        // value under RVN_ITEM_ID_KTN_FILE_REPUTATION (0x200A94) unless it is 0.
        std::uint32_t evaluated_item = 0;
        // And, unless empty, this name under RVN_ITEM_ID_NAME.
        std::u16string evaluated_name;
        std::vector<std::uint32_t> update_flags, update_bits;
        std::vector<std::uint64_t> update_counts;
        // The story graph and report generator the provider made (the graph keeps what
        // events submit; its snapshot knows the keys a test puts).
        std::shared_ptr<NSystemGraph::InMemorySystemGraph> graph;
        std::weak_ptr<Rvn::QBTGenerator> generator;
    } model;

    void note(std::string what) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(what));
    }
    std::vector<std::string> take_log() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
    void reset() {
        fail = throws = Step::None;
        throw_bad_alloc = pool_waits = story_graph = optional_reader = on_pool_worker = false;
        engine_ready = communicator = true;
        engine_last_change = 0;
        story_reports.reset();
        cache_read = 0;
        saved_header_time = 0;
        read_version.clear();
        pool_stopped_waiting = false;
        pool_stops = 0;
        hold_construction = construction_entered = construction_released = false;
        take_log();
        std::lock_guard lock(mutex);
        model = EventModel{};
    }
};

// The controls of the doubles of this image, and its neighbours set to them (the
// platform libraries stay the verified loader's unless `platform` is given).
Controls& controls();
void install_doubles(IPlatformLibraries* platform = nullptr);

// An engine host handing every operation it does not override to the one it wraps.
class ForwardingHost : public IEngineHost {
public:
    explicit ForwardingHost(std::unique_ptr<IEngineHost> inner) : inner_(std::move(inner)) {}
    bool start(void* f, void* c) override { return inner_->start(f, c); }
    bool is_ready() override { return inner_->is_ready(); }
    void lock_exclusive() override { inner_->lock_exclusive(); }
    void unlock_exclusive() override { inner_->unlock_exclusive(); }
    void lock_shared() override { inner_->lock_shared(); }
    void unlock_shared() override { inner_->unlock_shared(); }
    void signal_stop() override { inner_->signal_stop(); }
    std::uint64_t last_change_time() override { return inner_->last_change_time(); }
    IServerCommunication* server_communication() override { return inner_->server_communication(); }
    void set_change_sink(Rvn::IReputationChangeEvent* s) override { inner_->set_change_sink(s); }
    void set_story_graph(std::shared_ptr<void> g) override { inner_->set_story_graph(std::move(g)); }
    void data_provider_host(void* out) override { inner_->data_provider_host(out); }

protected:
    std::unique_ptr<IEngineHost> inner_;
};

// An engine seam handing every operation to the one it wraps (`inner`); `wrap` dresses
// each engine host it makes (called also when none was made).
class ForwardingSeam : public IEngineHostSeam {
public:
    IEngineHostSeam* inner = nullptr;

    bool read_main_configuration(const Rvn::ConfigBlock& b, const char16_t* v, ConfigurationReading& o) override {
        return inner->read_main_configuration(b, v, o);
    }
    bool read_optional(int i, const Rvn::ConfigBlock& b, const char16_t* v) override {
        return inner->read_optional(i, b, v);
    }
    bool apply_host_settings(const Rvn::ConfigBlock& b, const char16_t* v) override {
        return inner->apply_host_settings(b, v);
    }
    bool check_configuration(const Rvn::ConfigBlock& b, const char16_t* v) override {
        return inner->check_configuration(b, v);
    }
    const void* host_settings() override { return inner->host_settings(); }
    std::unique_ptr<IEngineHost> create_engine_host(SampleCallback cb, void* ctx,
                                                    std::shared_ptr<Rvn::IObserverManager> o,
                                                    std::shared_ptr<Rvn::IThreadPool> p) override {
        auto made = inner->create_engine_host(cb, ctx, std::move(o), p);
        return wrap(std::move(made), cb, ctx, std::move(p));
    }
    Rvn::IAttributeBag* create_attribute_bag() override { return inner->create_attribute_bag(); }
    Rvn::IAttributeBag* copy_attribute_bag(Rvn::IAttributeBag* bag) override { return inner->copy_attribute_bag(bag); }
    void trace_statistics() override { inner->trace_statistics(); }
    void count_statistic(const char16_t* name) override { inner->count_statistic(name); }
    bool story_graph_reports(Rvn::QBTSettings& out) override { return inner->story_graph_reports(out); }

protected:
    virtual std::unique_ptr<IEngineHost> wrap(std::unique_ptr<IEngineHost> made, SampleCallback, void*,
                                              std::shared_ptr<Rvn::IThreadPool>) {
        return made;
    }
};

// Platform libraries that bind and load without loading anything.
class AcceptingPlatform final : public IPlatformLibraries {
public:
    std::uint32_t bind_filter(void** out) override {
        *out = this;
        return 0;
    }
    void release_filter(void*) override {}
    bool load_mapped_file_library() override { return true; }
    void unload_mapped_file_library() override {}
    void* bind_trust_library() override { return this; }
    void release_trust_library() override {}
};

}  // namespace rvn_provider::testing

// What the doubles library exports for the tests that load it.
extern "C" using RvnProviderDoublesFn = rvn_provider::testing::Controls* (*)();
