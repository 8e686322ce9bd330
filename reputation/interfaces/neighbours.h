// What the provider uses of the subsystems around it, one seam per subsystem: the engine
// host and its configuration readers, the caches and story graph, the data providers, the
// event model, the server client, and the provider's own worker pool and observer manager.
// A seam that nobody installed is a subsystem that is not built into this library: the
// step that needs it fails with its own code. No operation has a default: a seam that
// lacks one does not build. Tests install doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/base/observer_manager.h"
#include "reputation/provider/base/records.h"
#include "reputation/provider/base/thread_pool.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/provider/model/story/system_graph.h"
#include "reputation/storage/file_rep_entry.h"
#include "reputation/storage/hashpaths/cache_view.h"

class ScanProgramTable;

namespace Rvn {
class IReputationChangeEvent;
class IRvnReputationMap;
struct NameCacheKey;
struct ReputationUpdateRecord;
class IRvnIOManager;
class IRvnBaseObject;
struct QBTSettings;
}
struct TargetEx;
struct EventRecordCopy;
class RvnResultImpl;

namespace rvn_provider {

// A file's entry in the reputation cache (reputation/storage).
using FileRepEntry = HashPaths::FileRepEntry;
struct FileCacheKey;

// What the main configuration reader decides.
struct ConfigurationReading {
    bool optional_readers[3] = {false, false, false};
    bool pool_waits = false;        // setting 68
    bool story_graph = false;       // setting 71
};

// The communicator as the engine host hands it out.
class IServerCommunication {
public:
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;
    virtual std::uint32_t Reconfigure(const void* host_settings) = 0;
    // A synchronous cloud lookup: 0 when the server answered.
    virtual std::uint32_t LookupUrl(const char16_t* key, std::uint32_t* reputation, std::uint32_t* ttl) = 0;
    // Sends the items to a back-end (0x201 the enterprise reputation server): 0 accepted.
    virtual std::uint32_t CallBackend(std::uint32_t backend, const Rvn::RvnAttributeItem* items, std::uint64_t count) = 0;

    // Story-graph reports (model/process): sends a report's narrow JSON text (no answer read).
    virtual void SendReport(const std::string& json) = 0;

protected:
    ~IServerCommunication() = default;
};

// A file object of the engine (its attributes by `RVN_ITEM_ID`), as a report carries it.
class IFileObject {
public:
    virtual ~IFileObject() = default;
    virtual void set_attribute(const CacheAttribute& attribute) = 0;
    // False when the object lacks it.
    virtual bool get_attribute(std::uint32_t id, CacheAttribute& out) = 0;
    // The size its data source reports (false: it has none).
    virtual bool data_source_size(std::uint64_t& size) = 0;
    // The file type mask from the file's content (false: it cannot be read).
    virtual bool content_type_mask(std::uint64_t& mask) = 0;
    // The engine's reputation object behind it, as the telemetry selection reports it.
    virtual Rvn::IRvnBaseObject& engine_object() = 0;
};

// The context a downloaded-file report goes out with.
struct ReportContext {
    std::uint64_t reserved = 0;
    std::uint8_t process_key[16] = {};
    std::uint32_t event = 0x2090;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

// One engine host (subsystem 15). Every operation is the host's own, none has a default:
// a host that lacks one does not build.
class IEngineHost {
public:
    virtual ~IEngineHost() = default;
    virtual bool start(void* filter, void* cache_front) = 0;
    virtual bool is_ready() = 0;
    virtual void lock_exclusive() = 0;
    virtual void unlock_exclusive() = 0;
    virtual void signal_stop() = 0;
    virtual std::uint64_t last_change_time() = 0;
    // With one reference added, or null when no communicator is bound.
    virtual IServerCommunication* server_communication() = 0;
    virtual void set_change_sink(Rvn::IReputationChangeEvent* sink) = 0;
    virtual void set_story_graph(std::shared_ptr<void> graph) = 0;
    // The data provider host as a shared reference (16 bytes) written to `out`.
    virtual void data_provider_host(void* out) = 0;

    // The host's reader/writer lock taken shared (queries).
    virtual void lock_shared() = 0;
    virtual void unlock_shared() = 0;

    // Published events; the router ignores the statuses (5 before the host is ready).
    virtual std::int32_t on_file_create(const EventRecordCopy&) = 0;
    virtual std::int32_t on_file_open(const EventRecordCopy&) = 0;
    virtual std::int32_t on_file_cleanup(const EventRecordCopy&) = 0;
    virtual std::int32_t on_process_launched(const EventRecordCopy&) = 0;
    virtual std::int32_t on_process_destroyed(const EventRecordCopy&) = 0;
    virtual std::int32_t on_process_written(const EventRecordCopy&) = 0;
    virtual std::int32_t on_section_create(const EventRecordCopy&) = 0;

    // Reputation queries (statuses: 0 done, 5 not ready, 7 resources, ...).
    virtual std::int32_t query_reputation(const Rvn::QPID& /*key*/, const char16_t* /*image*/, RvnResultImpl&,
                                          bool /*cache_only*/, bool /*being_launched*/, const void* /*context*/) = 0;
    // True when a usable cache entry filled the result; `entry` receives the entry.
    virtual bool resolve_cached_reputation(const TargetEx&, const EventRecordCopy&, FileRepEntry& /*entry*/,
                                           RvnResultImpl&, bool /*flag2*/) = 0;
    virtual std::int32_t evaluate_path_query(const TargetEx&, const EventRecordCopy&, bool /*flag4*/,
                                             bool /*first*/, bool /*second*/, RvnResultImpl&) = 0;
    virtual std::int32_t query_url(const TargetEx&, RvnResultImpl&, bool /*flag4*/) = 0;
    virtual std::int32_t query_ip(const TargetEx&, RvnResultImpl&, bool /*server*/, bool /*flag4*/) = 0;
    virtual std::int32_t query_certificate(const TargetEx&, RvnResultImpl&, bool /*server*/, bool /*flag4*/) = 0;
    virtual std::int32_t query_hash(const TargetEx&, RvnResultImpl&, bool /*server*/, bool /*flag4*/) = 0;
    virtual std::int32_t query_content_signature(const TargetEx&, RvnResultImpl&, bool /*flag4*/) = 0;
    virtual void drop_scan_program(const TargetEx&) = 0;
    // Updates and cache control. Each answers an engine-host status (0 success, 1 bad
    // argument, 5 not ready, 10 not a path target, 11 no entry, 12 no calculation running,
    // 15 calculation exists).
    // Drops the target's scan program and cached reputation (by kind).
    virtual std::uint32_t clear_target(const TargetEx&) = 0;
    // Finishes the target's calculation into `result`; `changed` when its reputation moved.
    virtual std::uint32_t finalize_target(const TargetEx&, std::uint32_t, IRvnProviderV1::Result*, bool& changed) = 0;
    // Hands the checked records to the target's scan program; `before` gets the state first.
    virtual std::uint32_t apply_list(const TargetEx&, const Rvn::ReputationUpdateRecord* const*, std::uint64_t,
                                     std::uint32_t*, std::uint32_t, IRvnProviderV1::Result*,
                                     IRvnProviderV1::Result*) = 0;
    // A running scan program takes the bag, else the path's cache entry does.
    virtual std::uint32_t take_attributes(const TargetEx&) = 0;
    // The file type of a path as the engine's file object gives it (false: unknown).
    virtual bool file_type(const char16_t*, const void*, std::uint64_t&) = 0;
    // Hands a forced entry to the target's running scan program, if any.
    virtual void import_entry(const TargetEx&, const FileRepEntry&) = 0;
    virtual void clear_scan_programs() = 0;
    virtual void clear_processes() = 0;

    // Submissions and change reports.
    // An attribute of the object of the path's running file scan program (false: none
    // runs or it lacks the attribute); `second_generation` selects the table's second key.
    virtual bool program_attribute(const std::u16string&, bool, std::uint32_t, CacheAttribute&) = 0;
    virtual void set_program_attribute(const std::u16string&, bool, const CacheAttribute&) = 0;
    // A file object for the path with the engine's file access (null: none made).
    virtual std::unique_ptr<IFileObject> make_file_object(const char16_t*, const void* /*context*/) = 0;
    // SHA-1 and SHA-256 of the file through the hash service: 5 not ready, 1 no path.
    virtual std::uint32_t hash_file(const char16_t*, std::vector<std::uint8_t>&, std::vector<std::uint8_t>&) = 0;
    // The notification target of an engine object and its reputation (null: none).
    virtual std::shared_ptr<TargetEx> adapt_object(void*, std::uint32_t&) = 0;

    // Live processes (model/process).
    // The file-access part of new reputation objects.
    virtual std::shared_ptr<Rvn::IRvnIOManager> file_access() = 0;
    // The reputation of an image or module path (with the file's context and the identity of
    // the process it belongs to) from the reputation cache; false without a usable entry.
    // `flags` gets the entry's store flags; `bag`, when given, a new bag of its attributes
    // (null when it has none) that the caller releases.
    virtual bool resolve_cached_path(const std::u16string& /*path*/, std::uintptr_t /*context*/,
                                     const Rvn::QPID& /*process*/, std::uint16_t& /*reputation*/,
                                     std::uint32_t& /*flags*/, Rvn::IAttributeBag** /*bag*/) = 0;
    // The same computed by the path's scan program, which is then finished.
    virtual bool compute_path_reputation(const std::u16string& /*path*/, std::uintptr_t /*context*/,
                                         const Rvn::QPID& /*process*/, std::uint16_t& /*reputation*/,
                                         std::uint32_t& /*flags*/, Rvn::IAttributeBag** /*bag*/) = 0;
    // The file type mask kept in the path's cached record (false: not known).
    virtual bool cached_file_type_mask(const std::u16string& /*path*/, std::uintptr_t /*context*/,
                                       std::uint64_t& /*mask*/) = 0;
    // Statistics of process evaluations: one begun; one finished, with its counter ticks.
    virtual void process_evaluation_started() = 0;
    virtual void process_evaluation_finished(std::uint64_t /*ticks*/) = 0;
    // Scan programs and their table (model/programs); rule runs answer 5 before the start.
    virtual HANDLE engine_stop_event() = 0;
    virtual ScanProgramTable* scan_program_table() = 0;
    virtual std::shared_ptr<Rvn::IRvnBaseObject> get_live_process_object(const Rvn::ProcessObjectRequest&) = 0;
    // The live process object of a provider request (its identity, image path and key),
    // never made nor evaluated here; null when none.
    virtual std::shared_ptr<Rvn::IRvnBaseObject> find_process_for_request(const Rvn::ProcessObjectRequest&) = 0;
    virtual std::shared_ptr<Rvn::IRvnBaseObject> create_file_object(const char16_t* /*path*/, const void* /*context*/,
                                                                    const Rvn::QPID& /*actor*/) = 0;
    virtual std::int32_t RunRulesForEvent(Rvn::RuleRunRecord&, Rvn::IRvnBaseObject* /*actor*/, Rvn::IRvnBaseObject&,
                                          std::int32_t* /*connectivity*/) = 0;
    virtual void store_file_reputation(Rvn::IRvnBaseObject&, const FileCacheKey&, HashPaths::FileRepEntryBuilder&,
                                       std::uint8_t /*flag*/) = 0;
    virtual std::uint32_t file_type_class(std::uint64_t /*mask*/) = 0;
    // Cache front: true when the cached entry may be used; `attribute` may receive an item.
    virtual bool lookup_file_reputation(const FileCacheKey&, const std::u16string& /*path*/,
                                        HashPaths::FileRepEntryBuilder&, Rvn::RvnItem* /*attribute*/) = 0;
    virtual bool lookup_parent(const std::u16string& /*path*/, HashPaths::FileParentRepEntry&) = 0;
    // Marks the file known and of the type `flag`, in one write of the name cache.
    virtual void watch_file(const FileCacheKey&, std::uint32_t /*flag*/) = 0;
    virtual bool lookup_process(const std::u16string& /*image*/, std::uint16_t& /*reputation*/,
                                HashPaths::AttributeMap& /*attributes*/) = 0;
    // Host settings: the number of sources that must answer, boolean settings by id, rates.
    virtual std::uint32_t required_source_count() = 0;
    virtual bool host_setting(std::uint32_t /*id*/) = 0;
    virtual const Rvn::SourceRateTable* source_rate_table() = 0;
    virtual std::uint32_t connectivity_level() = 0;
    virtual bool second_version_mode() = 0;
    // The reputation I/O manager's 424-byte source records.
    virtual bool build_reputation_buffer(const ReputationSourceSet&, Rvn::IRvnBaseObject&, Rvn::RvnComplexItem&) = 0;
    // The records of the buffer; their reputations are read from the object they came from.
    virtual bool parse_reputation_buffer(const Rvn::RvnComplexItem&, Rvn::IRvnBaseObject&, ReputationSourceSet&) = 0;
    // Telemetry selection: the selector chain, a file's hash collection and queueing, a
    // process's report (statuses: 0 queued, 5 not started, 7 no message).
    virtual bool telemetry_selects(std::uint32_t /*reputation*/, Rvn::IRvnBaseObject&) = 0;
    virtual std::uint32_t telemetry_enqueue(Rvn::IRvnBaseObject&, const ReportContext&) = 0;
    virtual std::uint32_t telemetry_report(Rvn::IRvnBaseObject&, const ReportContext&) = 0;
    // Verdict texts of the server client ("RVN/Trusted.7", "Suspect!0123456789ab").
    virtual std::string local_verdict_text(const char* /*scanner*/, std::uint32_t /*reputation*/,
                                           std::uint32_t /*rule_id*/) = 0;
    virtual std::string generic_verdict_text(std::uint32_t /*reputation*/, const std::vector<std::uint8_t>& /*md5*/) = 0;

    // Event model (versions 6 to 8): live processes, image tests, file reputations of event
    // objects.
    // The cache front holds a usable entry for the record's object path (a stale one is cleared).
    virtual bool image_cache_usable(const EventRecordCopy&) = 0;
    virtual bool image_has_scan_program(const EventRecordCopy&) = 0;
    // The file reputation of an event object, from the cache or the running scan program
    // and its parent entry (false: none); `entry` receives the entry.
    virtual bool compute_file_reputation_from_cache(const EventRecordCopy&, const TargetEx&, FileRepEntry&,
                                                    RvnResultImpl&) = 0;
    virtual bool read_file_reputation_from_program(const TargetEx&, FileRepEntry&, RvnResultImpl&) = 0;
    // A module event of a live process object (the process's reputation from its modules): 0 done.
    virtual std::uint32_t process_module_event(Rvn::IRvnBaseObject&, std::uint32_t /*event_id*/,
                                               std::uint16_t /*reputation*/, const std::u16string& /*path*/) = 0;
};

// The engine host's lock held shared for a scope.
struct SharedHold {
    explicit SharedHold(IEngineHost* host) : host_(host) { host_->lock_shared(); }
    ~SharedHold() { host_->unlock_shared(); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    IEngineHost* host_;
};

using SampleCallback = void (*)(void* provider, const char16_t* path);

// Subsystem 15: the engine host, its configuration readers, attribute bags, statistics.
class IEngineHostSeam {
public:
    virtual ~IEngineHostSeam() = default;
    virtual bool read_main_configuration(const Rvn::ConfigBlock& block, const char16_t* version,
                                         ConfigurationReading& out) = 0;
    virtual bool read_optional(int index, const Rvn::ConfigBlock& block, const char16_t* version) = 0;
    virtual bool apply_host_settings(const Rvn::ConfigBlock& block, const char16_t* version) = 0;
    virtual bool check_configuration(const Rvn::ConfigBlock& block, const char16_t* version) = 0;
    // The host settings record, first word the event switch.
    virtual const void* host_settings() = 0;
    virtual std::unique_ptr<IEngineHost> create_engine_host(SampleCallback callback, void* context,
                                                            std::shared_ptr<Rvn::IObserverManager> observers,
                                                            std::shared_ptr<Rvn::IThreadPool> pool) = 0;
    virtual Rvn::IAttributeBag* create_attribute_bag() = 0;
    // A new bag holding copies of all the bag's attributes, or null when it holds none.
    virtual Rvn::IAttributeBag* copy_attribute_bag(Rvn::IAttributeBag* bag) = 0;
    virtual void trace_statistics() = 0;
    // Counts one event of a module statistic ("ProcessesMonitored").
    virtual void count_statistic(const char16_t* name) = 0;
    // The bag's items (views into the bag; none without items).
    virtual std::vector<Rvn::RvnAttributeItem> bag_items(Rvn::IAttributeBag*) = 0;
    // The module's statistics, in order.
    virtual std::vector<std::pair<std::string, std::uint64_t>> statistics() = 0;
    // Event model: the story-graph report settings of the engine configuration (false:
    // none published yet, reports off).
    virtual bool story_graph_reports(Rvn::QBTSettings& out) = 0;
};

inline constexpr std::uint8_t kFinalMark = 0x80;
inline constexpr std::uint64_t kRepSetOverride = 0x4000000;

// A file's cache key: form 0 with the sensor's file key, else form 1 with the path. A
// target's context is that key: an opaque 64-bit value, never text (the engine host and
// the file objects read it so; reading it as text would run past its end).
struct FileCacheKey {
    std::uint32_t form = 1;
    std::u16string text;  // form 1: the path
    std::uint64_t file_key = 0;  // form 0
};
inline FileCacheKey file_cache_key(const char16_t* path, const void* context) {
    if (context) return {0, {}, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context))};
    return {1, path ? path : u""};
}

// The cache front (reputation/storage/front): cached file reputations guarded by marks
// in the filter's name cache, and the reputation map of the reputation cache.
// The name cache's view of a file: the sensor's 8-byte file key or the path.
using NameCacheTarget = Rvn::NameCacheKey;

// Told of every stored reputation of a portable executable (the engine host's listeners).
class IReputationListeners {
public:
    virtual void file_reputation_stored(const char16_t* path, std::uint32_t reputation) = 0;

protected:
    ~IReputationListeners() = default;
};

class ICacheControl {
public:
    virtual ~ICacheControl() = default;
    // Attaches the name cache and declares the marks (false: the provider cannot start).
    virtual bool start() = 0;
    // Lets the name cache go (a start that failed later on).
    virtual void reset() = 0;

    // The provider's view, keyed by its file keys.
    // False when the cache holds no usable entry for the file.
    virtual bool read_file_entry(const FileCacheKey&, const std::u16string&, FileRepEntry&) = 0;
    // False when not stored.
    virtual bool store_file_entry(const FileCacheKey&, const std::u16string&, const FileRepEntry&) = 0;
    // One attribute of the file's cache entry (false: no entry or no such attribute).
    virtual bool read_file_attribute(const FileCacheKey&, const std::u16string&, std::uint32_t, CacheAttribute&) = 0;
    // Drops every file mark and every file and parent record (the cache file is not written).
    virtual bool flush() = 0;
    // Removes the cached file reputations in low..high (marks stay); false without a cache.
    virtual bool purge_file_reputations(std::uint16_t low, std::uint16_t high) = 0;

    // The reputation map of the reputation cache (certificates, IPs, hashes, downloads);
    // null when there is no cache.
    virtual Rvn::IRvnReputationMap* reputation_map() = 0;
    // The engine host's view, by name-cache target. A path may be null where noted.
    // A usable record: marked (or its USN unchanged) and current. `invalidated` when the
    // record was rejected and reset.
    virtual bool LookupFile(const NameCacheTarget&, const char16_t* path, FileRepEntry&, bool& invalidated) = 0;
    // As LookupFile; on a miss `history` may receive the path's scan history.
    virtual bool LookupFileWithHistory(const NameCacheTarget&, const char16_t*, FileRepEntry&,
                                       Rvn::RvnItem& history) = 0;
    virtual bool LookupFileQuiet(const NameCacheTarget&, const char16_t*, FileRepEntry&) = 0;
    virtual bool GetParentReputation(const char16_t*, HashPaths::FileParentRepEntry&) = 0;
    virtual bool MarkFileKnown(const NameCacheTarget&) = 0;
    // Marks the file and stores the record under the path (when given); the record may
    // come back with its USN cleared and `mark_failed` set.
    virtual bool StoreFileReputation(const NameCacheTarget&, const char16_t* path, FileRepEntry&,
                                     std::uint8_t history) = 0;
    virtual bool MarkFileType(const NameCacheTarget&, std::uint32_t value) = 0;
    // MarkFileKnown and MarkFileType together: one write, so no state with one of them
    // alone is ever kept.
    virtual bool MarkFileWatched(const NameCacheTarget&, std::uint32_t value) = 0;
    // The parent block of a created file: its creator's reputation, MD5 and SHA-1 (either
    // may be null) and the parent flags.
    virtual bool PutParentReputation(const void* unused, const char16_t* path, std::uint16_t reputation,
                                     const std::uint8_t* md5, const std::uint8_t* sha1, std::uint32_t flags) = 0;
    // The file's marks: true when the name cache answered and the file carries them;
    // `flags` gets the mark flags, `status` the name cache's status.
    virtual bool query_marks(const NameCacheTarget&, std::uint32_t& flags, std::uint32_t& status) = 0;
    // Unmarks the file and drops its cached record (true when the marks were cleared).
    virtual bool reset_file(const NameCacheTarget&, const char16_t* path) = 0;
    // The engine host's listeners (null: detached).
    virtual void attach_listeners(IReputationListeners*) = 0;
};

// The name-cache target of a provider file key: the sensor's file key (the first eight
// bytes of its text) or, without one, the path. The target points into `key` or `path`.
NameCacheTarget name_cache_target(const FileCacheKey& key, const std::u16string& path);

using CloudLookup = std::uint32_t (*)(void* provider, const char16_t* key, std::uint32_t* reputation,
                                      std::uint32_t* ttl);

// Story-graph settings as the configuration reader fills them.
struct StoryGraphSettings {
    std::uint64_t max_size = 209715200;
    std::uint64_t high_water = 104857600;
    std::uint64_t low_water = 83886080;
    std::uint64_t delete_delay_ms = 300000;
};

// Subsystem 19: the reputation cache, the cache front, the checkpoints, the story graph.
class IStorageSeam {
public:
    virtual ~IStorageSeam() = default;
    virtual std::unique_ptr<IHashPaths> create_hash_paths(CloudLookup lookup, void* provider) = 0;
    virtual bool cache_file_path(std::u16string& out) = 0;
    virtual std::unique_ptr<ICacheControl> create_cache_front() = 0;
    virtual void prepare_checkpoint_values() = 0;
    // Runs disk checkpoint 0 or 1.
    virtual void run_checkpoint(int index) = 0;
    virtual std::shared_ptr<void> create_story_graph(const StoryGraphSettings& settings) = 0;
};

// Subsystem 13: the cache load step and the report generator.
class IEventModelSeam {
public:
    virtual ~IEventModelSeam() = default;
    virtual std::int32_t load_cache(IHashPaths& cache, const std::u16string& path) = 0;
    virtual std::shared_ptr<void> create_report_generator(IServerCommunication* communicator,
                                                          std::shared_ptr<void> graph) = 0;
};
// The event model's own (the default): model/programs' load step, model/process's
// report generator.
IEventModelSeam& own_event_model();

// Subsystem 14: the data providers (the name cache's creator joins the service registry
// when a provider is made).
class IDataProvidersSeam {
public:
    virtual ~IDataProvidersSeam() = default;
    virtual void register_name_cache_creator() = 0;
    // The image path of a process ("KERNEL" for 0, "SYSTEM" for 4); false when it cannot
    // be named.
    virtual bool process_image_name(std::uint32_t pid, std::u16string& out) = 0;

    // Live processes (model/process): the data provider host's collection of one required
    // item of an object into `item` (its id and type set); 0 when collected, 10 without a host.
    virtual std::uint32_t collect_item(void* context, Rvn::IRvnBaseObject& object, Rvn::RvnItem& item) = 0;
};

// Subsystem 20: the reputation scanner of the factory's type 2.
class IServerClientSeam {
public:
    virtual ~IServerClientSeam() = default;
    virtual void* create_scanner() = 0;
    // The telemetry selection's report of an object (its two switches): a status.
    virtual std::uint32_t report_object(IFileObject&, const ReportContext&, bool, bool) = 0;

    // Live processes (model/process): the telemetry selection's report of a process whose
    // reputation a module changed (its selector by flags may decline it); a status.
    virtual std::uint32_t report_process(Rvn::IRvnBaseObject&, const ReportContext&) = 0;

    // Story-graph reports (model/process): the selectors' decision on an entity's
    // telemetry-selection record, with the rate.
    virtual bool select_by_reputation(const NSystemGraph::TelemetryRecord& record, double& rate) = 0;
};

// The provider's worker pool and observer manager (null pointers: none could be made).
class IProviderPartsSeam {
public:
    virtual ~IProviderPartsSeam() = default;
    virtual std::shared_ptr<Rvn::IThreadPool> create_pool(std::uint32_t idle_threads) = 0;
    virtual std::shared_ptr<Rvn::IObserverManager> create_observer_manager(std::shared_ptr<Rvn::IThreadPool> pool) = 0;
    virtual void shut_down_observers(Rvn::IObserverManager& observers) = 0;
    virtual bool on_pool_worker(Rvn::IThreadPool& pool) = 0;
    virtual void stop_pool(Rvn::IThreadPool& pool, bool wait) = 0;
};
// The provider's own (the default).
IProviderPartsSeam& provider_parts();

// The outside libraries of the platform: vyravfa, vyrhida, vyrdwta. By default they are
// loaded with platform/core's verified loader from the system core's folder, else beside
// this library.
class IPlatformLibraries {
public:
    virtual ~IPlatformLibraries() = default;
    // 0 and the "AvFiltControl6" interface with a reference, or the refusal.
    virtual std::uint32_t bind_filter(void** out) = 0;
    virtual void release_filter(void* filter) = 0;
    virtual bool load_mapped_file_library() = 0;
    virtual void unload_mapped_file_library() = 0;
    // Once per process; null when it cannot be bound.
    virtual void* bind_trust_library() = 0;
    virtual void release_trust_library() = 0;
};
IPlatformLibraries& verified_platform_libraries();

struct Neighbours {
    IEngineHostSeam* engine = nullptr;
    IStorageSeam* storage = nullptr;
    IEventModelSeam* event_model = nullptr;  // null: the event model's own
    IServerClientSeam* server_client = nullptr;
    IDataProvidersSeam* data = nullptr;
    IProviderPartsSeam* parts = nullptr;    // null: the provider's own
    IPlatformLibraries* platform = nullptr;  // null: the verified loader's
};

// The seams in force (set before a provider is made).
Neighbours& neighbours();

}  // namespace rvn_provider
