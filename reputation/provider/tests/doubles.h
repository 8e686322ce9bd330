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

#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/model/passthru/model.h"

namespace NSystemGraph {
// Lets provider tests choose how the provider's neighbours behave and see what was asked of them.
// A test sets fields in the shared control record before it drives the provider, and reads the log
// and recorded values afterwards; a reset between cases brings the steering fields back to their
// defaults. The log and the event model are guarded by the record's mutex, because more than one
// thread may reach them. Two pass-through classes let a test change a single operation of an
// engine host or of the seam that creates hosts: the seam passes each new host through a hook,
// where a derived class can put its own host around it. A small platform double answers library
// loading with success and loads nothing.
class InMemorySystemGraph;
}

namespace rvn_provider::testing {

// The service's block: its cloud-client settings text and its six event ids.
inline constexpr char16_t kSettings[] = u"scrambled client settings";
// Being inline, the array is one object shared by the translation units of an image, and its bound
// comes from the initializer, so std::size gives 6 and follows any change to the list.
inline constexpr std::uint32_t kEventIds[] = {4113, 4129, 4161, 4225, 4241, 4337};

// Values run on from None = 0, so MainReader is 1 and Publish is 17. None is what both selectors
// of the control record start with, which means that by default no step is picked. Inserting a
// name in the middle shifts the numbers after it, so a test and a doubles library that share the
// record have to be built from the same list.
enum class Step : int {
    None = 0, MainReader, OptionalReader, HostSettings, HashPaths, Pool, ObserverManager, CacheFront,
    CacheFrontStart, EngineHost, EngineStart, StoryGraph, CacheLoad, Reconfigure, Bag, CacheSave, Statistics,
    Publish
};

// The mutex, the condition variable and the atomic make this type neither copyable nor assignable,
// so it is passed around by pointer or reference and reset() restores it field by field. A new
// field needs a line in reset() as well, or its value leaks from one test into the next. Tests
// that load the doubles library reach the record through a plain pointer, so both sides must agree
// on its layout.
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
    // Zero is the default and also what reset() restores, so a test that cares about the time of
    // the last change has to set it after the reset.
    std::uint64_t engine_last_change = 0;
    // The engine configuration's story-graph reports (none unless set) and what the
    // cache's file read answers (the log notes the load step's calls).
    std::optional<Rvn::QBTSettings> story_reports;
    std::int32_t cache_read = 0;
    // Holds a provider's construction until released (the single-provider slot).
    bool hold_construction = false;
    // A std::condition_variable waits only with a std::unique_lock on a std::mutex. reset() clears
    // the construction flags without notifying, so a thread waiting here is not woken by a reset;
    // release a held construction before resetting.
    std::condition_variable held_changed;
    bool construction_entered = false;
    bool construction_released = false;
    // What happened.
    std::atomic<int> live{0};  // engine hosts, caches, cache fronts, pools, managers, bags alive
    // Not recursive: a thread that already holds it must not call note(), take_log() or reset(),
    // each of which locks it again.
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
        // These are process ids, unlike the atomic of the same name in the outer record, which
        // counts living double objects.
        std::set<std::uint32_t> live;
        std::map<std::uint32_t, std::uint32_t> reputations;
        // The defaults describe an image found in the cache with no running program, whose file
        // reputation is 85. Assigning a fresh EventModel brings this state back, so defaults added
        // here need no extra line in reset().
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
        // Weak, so the record does not prolong the generator's life: once its last owner lets go,
        // lock() yields null, and a test has to check for that. The graph above is held by a
        // shared_ptr instead and stays alive until the model is replaced.
        std::weak_ptr<Rvn::QBTGenerator> generator;
    } model;

    // Takes the text by value, so a temporary is moved into the log without a copy, and the string
    // is built by the caller before the lock is taken. Entries from several threads appear in the
    // order in which they got the mutex.
    void note(std::string what) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(what));
    }
    // Hands over the log and leaves an empty one in a single locked step, so an entry noted by
    // another thread lands either in this result or in the next, never in both. After note("a")
    // and note("b") the first call returns both entries and a second returns an empty vector.
    std::vector<std::string> take_log() {
        std::lock_guard lock(mutex);
        return std::exchange(log, {});
    }
    // Puts the steering fields and the recorded results back to their initial values. The counter
    // of living objects is left alone on purpose of its meaning: objects that outlast a reset
    // still exist and still have to be counted. The plain fields are written before the mutex is
    // taken, so call this only while no other thread is using the record.
    void reset() {
        fail = throws = Step::None;
        throw_bad_alloc = pool_waits = story_graph = optional_reader = on_pool_worker = false;
        // These two start as true, unlike the flags in the line above. A new flag belongs in the
        // group that matches its member initializer, otherwise the second test runs with a
        // different default from the first.
        engine_ready = communicator = true;
        engine_last_change = 0;
        story_reports.reset();
        cache_read = 0;
        saved_header_time = 0;
        read_version.clear();
        pool_stopped_waiting = false;
        pool_stops = 0;
        hold_construction = construction_entered = construction_released = false;
        // Called for its side effect of emptying the log; the returned entries are dropped. It
        // must come before the lock below, since it takes the same non-recursive mutex itself and
        // would otherwise block against its own thread.
        take_log();
        std::lock_guard lock(mutex);
        // Replaces the whole model under the lock, which also gives up the reference to the story
        // graph. If that was the last one, the graph is destroyed while the mutex is held, so
        // nothing in its destruction may call note().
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
    // Takes ownership of a host that must not be null, as the forwarding methods dereference it
    // without a check. Calls that the wrapped host makes on itself go to its own methods and not
    // to an override in a derived class; only callers holding the wrapper see the changed
    // behaviour. When IEngineHost gains a method with a default body, a forwarder is needed here
    // too, or the wrapper quietly runs that default instead of asking the wrapped host.
    explicit ForwardingHost(std::unique_ptr<IEngineHost> inner) : inner_(std::move(inner)) {}
    bool start(void* filter, void* cache_front) override { return inner_->start(filter, cache_front); }
    bool is_ready() override { return inner_->is_ready(); }
    // Both halves of a lock pair reach the same wrapped host, so the pairing holds across the
    // wrapper. A derived class that replaces one half has to keep it matched with the other; the
    // same goes for the shared pair further down.
    void lock_exclusive() override { inner_->lock_exclusive(); }
    void unlock_exclusive() override { inner_->unlock_exclusive(); }
    void signal_stop() override { inner_->signal_stop(); }
    std::uint64_t last_change_time() override { return inner_->last_change_time(); }
    IServerCommunication* server_communication() override { return inner_->server_communication(); }
    void set_change_sink(Rvn::IReputationChangeEvent* sink) override { inner_->set_change_sink(sink); }
    void set_story_graph(std::shared_ptr<void> graph) override { inner_->set_story_graph(std::move(graph)); }
    void data_provider_host(void* out) override { inner_->data_provider_host(out); }
    void lock_shared() override { inner_->lock_shared(); }
    void unlock_shared() override { inner_->unlock_shared(); }
    // The event handlers pass the record by reference and return the wrapped host's code
    // unchanged, so an override can note the event, call the base version and still leave the
    // result as it was.
    std::int32_t on_file_create(const EventRecordCopy& a) override { return inner_->on_file_create(a); }
    std::int32_t on_file_open(const EventRecordCopy& a) override { return inner_->on_file_open(a); }
    std::int32_t on_file_cleanup(const EventRecordCopy& a) override { return inner_->on_file_cleanup(a); }
    std::int32_t on_process_launched(const EventRecordCopy& a) override {
        return inner_->on_process_launched(a);
    }
    std::int32_t on_process_destroyed(const EventRecordCopy& a) override {
        return inner_->on_process_destroyed(a);
    }
    std::int32_t on_process_written(const EventRecordCopy& a) override {
        return inner_->on_process_written(a);
    }
    std::int32_t on_section_create(const EventRecordCopy& a) override { return inner_->on_section_create(a); }
    // The result object is passed by reference straight through, so the wrapped host works on the
    // caller's own object. An override that wants to alter the answer can call the base version
    // first and then change `c`.
    std::int32_t query_reputation(const Rvn::QPID& a, const char16_t* b, RvnResultImpl& c, bool d, bool e,
                                  const void* f) override {
        return inner_->query_reputation(a, b, c, d, e, f);
    }
    bool resolve_cached_reputation(const TargetEx& a, const EventRecordCopy& b, FileRepEntry& c,
                                   RvnResultImpl& d, bool e) override {
        return inner_->resolve_cached_reputation(a, b, c, d, e);
    }
    std::int32_t evaluate_path_query(const TargetEx& a, const EventRecordCopy& b, bool c, bool d, bool e,
                                     RvnResultImpl& f) override {
        return inner_->evaluate_path_query(a, b, c, d, e, f);
    }
    std::int32_t query_url(const TargetEx& a, RvnResultImpl& b, bool c) override {
        return inner_->query_url(a, b, c);
    }
    std::int32_t query_ip(const TargetEx& a, RvnResultImpl& b, bool c, bool d) override {
        return inner_->query_ip(a, b, c, d);
    }
    std::int32_t query_certificate(const TargetEx& a, RvnResultImpl& b, bool c, bool d) override {
        return inner_->query_certificate(a, b, c, d);
    }
    std::int32_t query_hash(const TargetEx& a, RvnResultImpl& b, bool c, bool d) override {
        return inner_->query_hash(a, b, c, d);
    }
    std::int32_t query_content_signature(const TargetEx& a, RvnResultImpl& b, bool c) override {
        return inner_->query_content_signature(a, b, c);
    }
    void drop_scan_program(const TargetEx& a) override { inner_->drop_scan_program(a); }
    std::uint32_t clear_target(const TargetEx& a) override { return inner_->clear_target(a); }
    std::uint32_t finalize_target(const TargetEx& a, std::uint32_t b, IRvnProviderV1::Result* c,
                                  bool& changed) override {
        return inner_->finalize_target(a, b, c, changed);
    }
    std::uint32_t apply_list(const TargetEx& a, const Rvn::ReputationUpdateRecord* const* b, std::uint64_t c,
                             std::uint32_t* d, std::uint32_t e, IRvnProviderV1::Result* f,
                             IRvnProviderV1::Result* g) override {
        return inner_->apply_list(a, b, c, d, e, f, g);
    }
    std::uint32_t take_attributes(const TargetEx& a) override { return inner_->take_attributes(a); }
    bool file_type(const char16_t* a, const void* b, std::uint64_t& c) override {
        return inner_->file_type(a, b, c);
    }
    void import_entry(const TargetEx& a, const FileRepEntry& b) override { inner_->import_entry(a, b); }
    void clear_scan_programs() override { inner_->clear_scan_programs(); }
    void clear_processes() override { inner_->clear_processes(); }
    bool program_attribute(const std::u16string& a, bool b, std::uint32_t c, CacheAttribute& d) override {
        return inner_->program_attribute(a, b, c, d);
    }
    void set_program_attribute(const std::u16string& a, bool b, const CacheAttribute& c) override {
        inner_->set_program_attribute(a, b, c);
    }
    std::unique_ptr<IFileObject> make_file_object(const char16_t* a, const void* b) override {
        return inner_->make_file_object(a, b);
    }
    std::uint32_t hash_file(const char16_t* a, std::vector<std::uint8_t>& b,
                            std::vector<std::uint8_t>& c) override {
        return inner_->hash_file(a, b, c);
    }
    std::shared_ptr<TargetEx> adapt_object(void* a, std::uint32_t& b) override {
        return inner_->adapt_object(a, b);
    }
    std::shared_ptr<Rvn::IRvnIOManager> file_access() override { return inner_->file_access(); }
    // The bag pointer's address goes through as it is: the wrapper takes and drops no reference,
    // so whatever ownership the wrapped host gives with the bag goes directly to the caller.
    bool resolve_cached_path(const std::u16string& a, std::uintptr_t b, const Rvn::QPID& c, std::uint16_t& d,
                             std::uint32_t& e, Rvn::IAttributeBag** f) override {
        return inner_->resolve_cached_path(a, b, c, d, e, f);
    }
    bool compute_path_reputation(const std::u16string& a, std::uintptr_t b, const Rvn::QPID& c,
                                 std::uint16_t& d, std::uint32_t& e, Rvn::IAttributeBag** f) override {
        return inner_->compute_path_reputation(a, b, c, d, e, f);
    }
    bool cached_file_type_mask(const std::u16string& a, std::uintptr_t b, std::uint64_t& c) override {
        return inner_->cached_file_type_mask(a, b, c);
    }
    void process_evaluation_started() override { inner_->process_evaluation_started(); }
    void process_evaluation_finished(std::uint64_t a) override { inner_->process_evaluation_finished(a); }
    // The handle is the wrapped host's own, not a duplicate, so the wrapper adds no second handle
    // to close.
    HANDLE engine_stop_event() override { return inner_->engine_stop_event(); }
    ScanProgramTable* scan_program_table() override { return inner_->scan_program_table(); }
    std::shared_ptr<Rvn::IRvnBaseObject> get_live_process_object(
        const Rvn::ProcessObjectRequest& a) override {
        return inner_->get_live_process_object(a);
    }
    std::shared_ptr<Rvn::IRvnBaseObject> find_process_for_request(
        const Rvn::ProcessObjectRequest& a) override {
        return inner_->find_process_for_request(a);
    }
    std::shared_ptr<Rvn::IRvnBaseObject> create_file_object(const char16_t* a, const void* b,
                                                            const Rvn::QPID& c) override {
        return inner_->create_file_object(a, b, c);
    }
    std::int32_t RunRulesForEvent(Rvn::RuleRunRecord& a, Rvn::IRvnBaseObject* b, Rvn::IRvnBaseObject& c,
                                  std::int32_t* d) override {
        return inner_->RunRulesForEvent(a, b, c, d);
    }
    void store_file_reputation(Rvn::IRvnBaseObject& a, const FileCacheKey& b,
                               HashPaths::FileRepEntryBuilder& c, std::uint8_t d) override {
        inner_->store_file_reputation(a, b, c, d);
    }
    std::uint32_t file_type_class(std::uint64_t a) override { return inner_->file_type_class(a); }
    bool lookup_file_reputation(const FileCacheKey& a, const std::u16string& b,
                                HashPaths::FileRepEntryBuilder& c, Rvn::RvnItem* d) override {
        return inner_->lookup_file_reputation(a, b, c, d);
    }
    bool lookup_parent(const std::u16string& a, HashPaths::FileParentRepEntry& b) override {
        return inner_->lookup_parent(a, b);
    }
    void watch_file(const FileCacheKey& a, std::uint32_t b) override { inner_->watch_file(a, b); }
    bool lookup_process(const std::u16string& a, std::uint16_t& b, HashPaths::AttributeMap& c) override {
        return inner_->lookup_process(a, b, c);
    }
    // Nothing is remembered between calls here or in the setting queries below: each call asks the
    // wrapped host again, so a change in its answer shows at once.
    std::uint32_t required_source_count() override { return inner_->required_source_count(); }
    bool host_setting(std::uint32_t a) override { return inner_->host_setting(a); }
    const Rvn::SourceRateTable* source_rate_table() override { return inner_->source_rate_table(); }
    std::uint32_t connectivity_level() override { return inner_->connectivity_level(); }
    bool second_version_mode() override { return inner_->second_version_mode(); }
    bool build_reputation_buffer(const ReputationSourceSet& a, Rvn::IRvnBaseObject& b,
                                 Rvn::RvnComplexItem& c) override {
        return inner_->build_reputation_buffer(a, b, c);
    }
    bool parse_reputation_buffer(const Rvn::RvnComplexItem& a, Rvn::IRvnBaseObject& b,
                                 ReputationSourceSet& c) override {
        return inner_->parse_reputation_buffer(a, b, c);
    }
    bool telemetry_selects(std::uint32_t a, Rvn::IRvnBaseObject& b) override {
        return inner_->telemetry_selects(a, b);
    }
    std::uint32_t telemetry_enqueue(Rvn::IRvnBaseObject& a, const ReportContext& b) override {
        return inner_->telemetry_enqueue(a, b);
    }
    std::uint32_t telemetry_report(Rvn::IRvnBaseObject& a, const ReportContext& b) override {
        return inner_->telemetry_report(a, b);
    }
    std::string local_verdict_text(const char* a, std::uint32_t b, std::uint32_t c) override {
        return inner_->local_verdict_text(a, b, c);
    }
    std::string generic_verdict_text(std::uint32_t a, const std::vector<std::uint8_t>& b) override {
        return inner_->generic_verdict_text(a, b);
    }
    bool image_cache_usable(const EventRecordCopy& a) override { return inner_->image_cache_usable(a); }
    bool image_has_scan_program(const EventRecordCopy& a) override {
        return inner_->image_has_scan_program(a);
    }
    bool compute_file_reputation_from_cache(const EventRecordCopy& a, const TargetEx& b, FileRepEntry& c,
                                            RvnResultImpl& d) override {
        return inner_->compute_file_reputation_from_cache(a, b, c, d);
    }
    bool read_file_reputation_from_program(const TargetEx& a, FileRepEntry& b, RvnResultImpl& c) override {
        return inner_->read_file_reputation_from_program(a, b, c);
    }
    std::uint32_t process_module_event(Rvn::IRvnBaseObject& a, std::uint32_t b, std::uint16_t c,
                                       const std::u16string& d) override {
        return inner_->process_module_event(a, b, c, d);
    }

  protected:
    // Owned here and reachable by derived classes for direct calls. As a base class member it is
    // destroyed after the derived class's own members, so the wrapped host must not use those
    // members while it is being torn down.
    std::unique_ptr<IEngineHost> inner_;
};

// An engine seam handing every operation to the one it wraps (`inner`); `wrap` dresses
// each engine host it makes (called also when none was made).
class ForwardingSeam : public IEngineHostSeam {
public:
    // Borrowed, not owned: the seam never deletes it, so it has to outlive this object. It starts
    // as null and is dereferenced unchecked, so set it before the first call.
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
        // The pool is passed as a copy because wrap() needs it afterwards; moving it here would
        // hand wrap() an empty pointer. The observer manager has no later use and can be moved.
        auto made = inner->create_engine_host(cb, ctx, std::move(o), p);
        return wrap(std::move(made), cb, ctx, std::move(p));
    }
    Rvn::IAttributeBag* create_attribute_bag() override { return inner->create_attribute_bag(); }
    // The pointer returned is exactly the one the wrapped seam gave; no reference is added or
    // released on the way.
    Rvn::IAttributeBag* copy_attribute_bag(Rvn::IAttributeBag* bag) override { return inner->copy_attribute_bag(bag); }
    void trace_statistics() override { inner->trace_statistics(); }
    void count_statistic(const char16_t* name) override { inner->count_statistic(name); }
    std::vector<std::pair<std::string, std::uint64_t>> statistics() override { return inner->statistics(); }
    std::vector<Rvn::RvnAttributeItem> bag_items(Rvn::IAttributeBag* bag) override { return inner->bag_items(bag); }
    bool story_graph_reports(Rvn::QBTSettings& out) override { return inner->story_graph_reports(out); }

protected:
    // Hook for derived seams; this default leaves the host as it is. An override must test `made`
    // first: a ForwardingHost built around null is itself non-null, so a failed creation would
    // look like a success and crash at the first forwarded call.
    virtual std::unique_ptr<IEngineHost> wrap(std::unique_ptr<IEngineHost> made, SampleCallback, void*,
                                              std::shared_ptr<Rvn::IThreadPool>) {
        // Returning a by-value parameter moves it, so ownership passes on without an explicit
        // std::move, and a null stays null.
        return made;
    }
};

// Platform libraries that bind and load without loading anything.
class AcceptingPlatform final : public IPlatformLibraries {
public:
    // Reports success as 0 and uses this object's own address as a handle that is sure to be
    // non-null. The address serves only as a marker: there is no filter behind it to call. `out`
    // must point to writable storage, as it is written without a check.
    std::uint32_t bind_filter(void** out) override {
        *out = this;
        return 0;
    }
    // Nothing was acquired in bind_filter(), so there is nothing to give back. The handle is this
    // object itself and must not be freed through it.
    void release_filter(void*) override {}
    bool load_mapped_file_library() override { return true; }
    void unload_mapped_file_library() override {}
    // As with the filter, a non-null address stands for a bound library, and the matching release
    // has nothing to undo.
    void* bind_trust_library() override { return this; }
    void release_trust_library() override {}
};

}  // namespace rvn_provider::testing

// What the doubles library exports for the tests that load it.
extern "C" using RvnProviderDoublesFn = rvn_provider::testing::Controls* (*)();
