// The engine host: the file access, the data provider host with the attribute providers,
// the rules host and the live-process table behind the provider's `IEngineHost`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <shared_mutex>
#include <vector>

#include "host/sync/sync.h"
#include "host/win/types.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/host/statistics_communicator_queries/queries.h"
#include "reputation/engine/io/io_managers.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/model/process/engine_worker.h"
#include "reputation/provider/model/programs/scan_program_table.h"
#include "reputation/server/change_handler.h"
#include "reputation/server/oats/oats.h"

namespace Rvn {

class IRvnHashCalculator;

class RvnEngineHost final : public rvn_provider::IEngineHost {
public:
    // Throws std::bad_alloc (or std::system_error: no worker thread) with nothing left.
    RvnEngineHost(rvn_provider::SampleCallback callback, void* context, std::shared_ptr<IObserverManager> observers,
                  std::shared_ptr<IThreadPool> pool);
    ~RvnEngineHost() override;
    RvnEngineHost(const RvnEngineHost&) = delete;
    RvnEngineHost& operator=(const RvnEngineHost&) = delete;

    bool start(void* filter, void* cache_front) override;
    bool is_ready() override { return ready_.load(std::memory_order_acquire); }
    void lock_exclusive() override { lock_.lock(); }
    void unlock_exclusive() override { lock_.unlock(); }
    void lock_shared() override { lock_.lock_shared(); }
    void unlock_shared() override { lock_.unlock_shared(); }
    bool try_lock_shared() { return lock_.try_lock_shared(); }
    bool try_lock_exclusive() { return lock_.try_lock(); }
    void signal_stop() override { SetEvent(stop_event_); }
    // The last reputation-change time the enterprise server's changes were taken up to.
    std::uint64_t last_change_time() override { return change_handler_.last_change_time(); }
    // The bound communicator with a reference added, or null when none is bound.
    rvn_provider::IServerCommunication* server_communication() override;
    void set_change_sink(IReputationChangeEvent* sink) override { change_sink_ = sink; }
    void set_story_graph(std::shared_ptr<void> graph) override { std::atomic_store(&graph_, std::move(graph)); }
    void data_provider_host(void* out) override;
    HANDLE engine_stop_event() override { return stop_event_; }

    // Published events: 0 done, 5 not ready (or no cache front), 7 no process object or
    // an exception, 8 nothing to record.
    std::int32_t on_file_create(const EventRecordCopy& event) override;
    std::int32_t on_file_open(const EventRecordCopy& event) override;
    std::int32_t on_file_cleanup(const EventRecordCopy& event) override;
    std::int32_t on_process_launched(const EventRecordCopy& event) override;
    std::int32_t on_process_destroyed(const EventRecordCopy& event) override;
    std::int32_t on_process_written(const EventRecordCopy& event) override;
    std::int32_t on_section_create(const EventRecordCopy& event) override;
    std::shared_ptr<IRvnIOManager> file_access() override { return io_; }

    // Typed reputation queries over the data provider host; with no cache front nothing is
    // cached, so a query that forbids the server answers 11.
    std::int32_t query_url(const TargetEx& target, RvnResultImpl& result, bool no_server) override;
    std::int32_t query_ip(const TargetEx& target, RvnResultImpl& result, bool server, bool no_server) override;
    std::int32_t query_certificate(const TargetEx& target, RvnResultImpl& result, bool server,
                                   bool no_server) override;
    std::int32_t query_hash(const TargetEx& target, RvnResultImpl& result, bool server, bool no_server) override;
    std::int32_t query_content_signature(const TargetEx& target, RvnResultImpl& result, bool no_server) override;
    // Telemetry selection (reputation/server/oats), the process-wide one this host starts:
    // the selector chain, and reports queued for its sender thread (0 queued or dropped
    // by a filter, 5 not started, 7 no message).
    bool telemetry_selects(std::uint32_t reputation, IRvnBaseObject& object) override;
    std::uint32_t telemetry_enqueue(IRvnBaseObject& object, const rvn_provider::ReportContext& context) override;
    std::uint32_t telemetry_report(IRvnBaseObject& object, const rvn_provider::ReportContext& context) override;
    // The rules host's answer, 5 before the start.
    std::int32_t RunRulesForEvent(RuleRunRecord& record, IRvnBaseObject* actor, IRvnBaseObject& target,
                                  std::int32_t* connectivity) override;
    std::uint32_t connectivity_level() override;
    // The configuration in force: how many sources make a verdict final, its switches.
    std::uint32_t required_source_count() override;
    bool host_setting(std::uint32_t id) override;

    // The host's scan program table, made at the start and stopped right after the stop
    // event at teardown.
    ScanProgramTable* scan_program_table() override { return table_.get(); }
    // A file evaluation under the actor's identity through the table: 5 not ready, 16 the
    // actor cannot reach the path, 0 the program finished, else 7.
    std::int32_t evaluate_path_query(const TargetEx& target, const EventRecordCopy& event, bool flag4, bool first,
                                     bool second, RvnResultImpl& result) override;
    // A process key's reputation from its live process object: 5 not ready, else 0 with
    // the result's code 0 (reputation, cached flag and attributes) or 0x40300001 (none).
    std::int32_t query_reputation(const QPID& key, const char16_t* image, RvnResultImpl& result, bool cache_only,
                                  bool being_launched, const void* context) override;
    std::shared_ptr<IRvnBaseObject> get_live_process_object(const ProcessObjectRequest& request) override;
    std::shared_ptr<IRvnBaseObject> find_process_for_request(const ProcessObjectRequest& request) override;
    // A file scan program's object: the path over the host's file access, the sensor's key
    // (the target's context), opened as the actor; null before the start.
    std::shared_ptr<IRvnBaseObject> create_file_object(const char16_t* path, const void* context,
                                                       const QPID& actor) override;

    // A list of reputation updates for a path or process target: each record is checked
    // against its content signature first, then the target's scan program takes them.
    // 5 not ready, 1 another kind or a failed evaluation, 7 no memory, else the table's.
    std::uint32_t apply_list(const TargetEx& target, const ReputationUpdateRecord* const* list, std::uint64_t count,
                             std::uint32_t* flags, std::uint32_t option, IRvnProviderV1::Result* result,
                             IRvnProviderV1::Result* previous) override;
    // Finishes a path's running calculation into `result` (the attributes it answers with
    // a set switch): 5 not ready, 10 not a path, 12 nothing running; `changed` when the
    // reputation became final or moved.
    std::uint32_t finalize_target(const TargetEx& target, std::uint32_t with_history, IRvnProviderV1::Result* result,
                                  bool& changed) override;
    // One update record checked against its content signature (when lookups are on, the
    // record asks for one and its reputation is bad, 1 to 49): 0x80 when the signature is
    // known bad, 0x10000000 when the lookup failed.
    void evaluate_update_record(ReputationUpdateRecord& out, const TargetEx& target,
                                const ReputationUpdateRecord& entry);

    // Resets (resets.cpp): 0 done, 1 bad request, 3 no cache front, 7 the cache front did
    // not reset the file, 10 a kind without a reset (1 file, 3 IP, 4 certificate, 5 hash,
    // 9 process have one). The provider holds the lock shared around them.
    std::uint32_t clear_target(const TargetEx& target) override;
    std::uint32_t ClearFileReputation(const TargetEx& target, bool note_graph);
    std::uint32_t ClearIpReputation(const TargetEx& target);
    // 1 without the certificate's key.
    std::uint32_t ClearCertificateReputation(const TargetEx& target);
    std::uint32_t ClearHashReputation(const TargetEx& target, bool keep_entry, bool note_graph);
    std::uint32_t ClearProcessReputation(const TargetEx& target);
    // The files of a hash (3) or certificate (4) key: those the reputation cache links to
    // it and those whose running scan program carries it, each reset once.
    std::uint32_t clear_reputation_by_key(const std::uint8_t* key, std::size_t size, int kind, bool note_graph);
    // The process programs that loaded the image and the process objects of the image.
    std::uint32_t RemoveProcessesByImage(const std::u16string& path);
    // The reputation-change handler's resets: a 20-byte SHA-1 or certificate key, others
    // ignored (false). Run through the module's current host, so under its lock.
    static bool clear_hash_from_change(const std::uint8_t* key, std::size_t size);
    static bool clear_certificate_from_change(const std::uint8_t* key, std::size_t size);
    // A file's attributes: the running scan program takes them, else the reputation
    // cache's entry of the path. 5 not ready, 1 not a path or no usable bag, 11 no cache.
    std::uint32_t take_attributes(const TargetEx& target) override;
    // Starts (or joins) the scan program of a path: the program and 0, `created` when this
    // call started it; 5 not ready, 10 not a path, 12 no program could be started.
    std::pair<ScanProgramTable::Program, std::uint32_t> StartFileEvaluation(const TargetEx& target, bool& created);
    void drop_scan_program(const TargetEx& target) override;
    void clear_scan_programs() override;
    void clear_processes() override;
    // The reputation cache's names linked to a key (kind 3 file hash, 4 certificate).
    using LinkedNames = std::function<void(const std::uint8_t* key, std::size_t size, std::uint32_t kind,
                                           std::vector<std::u16string>& out)>;
    void set_linked_names(LinkedNames names);

    // Through the cache front (cache_events.cpp, cache_checks.cpp).
    // A cached record applied to a file object: stored through the front (`mode` its
    // history flag), then its reputation and scan history set on the object; the file's
    // SHA-1 is linked to its name.
    void ApplyCachedFileReputation(const std::shared_ptr<IRvnBaseObject>& object, const void* context,
                                   HashPaths::FileRepEntry& entry, std::uint8_t mode);
    // Drops the cached hash reputation of the target's file (its SHA-1 read or computed).
    void read_file_sha1(const TargetEx& target, const FullEventRecord& event);
    // A process object of the live-process table, never made here (null: none).
    std::shared_ptr<IRvnBaseObject> find_process(const QPID& qpid, const char16_t* path, const void* key);
    std::shared_ptr<IRvnBaseObject> find_process_for_event(const FullEventRecord& event);
    // True when the running scan program's result or a usable cached record answers the
    // file target (`parent` gets the path's parent block); a stale record makes the host
    // forget the file; without an answer a program is started when asked.
    bool resolve_cached_reputation(const TargetEx& target, const FullEventRecord& event, HashPaths::FileRepEntry& entry,
                                   HashPaths::FileParentRepEntry& parent, IRvnProviderV1::Result& result,
                                   bool start_program);
    bool resolve_cached_reputation(const TargetEx& target, const EventRecordCopy& event, HashPaths::FileRepEntry& entry,
                                   RvnResultImpl& result, bool start_program) override;
    bool lookup_cached_file_reputation(const FullEventRecord& event, const TargetEx& target,
                                       HashPaths::FileRepEntry& entry, IRvnProviderV1::Result& result);
    bool accept_program_result(const FullEventRecord& event, const TargetEx& target, HashPaths::FileRepEntry& entry,
                               IRvnProviderV1::Result& result);
    bool probe_cached_file_reputation(const TargetEx& target);
    bool has_scan_program(const TargetEx& target);
    bool image_cache_usable(const EventRecordCopy& event) override;
    bool image_has_scan_program(const EventRecordCopy& event) override;
    bool compute_file_reputation_from_cache(const EventRecordCopy& event, const TargetEx& target,
                                            HashPaths::FileRepEntry& entry, RvnResultImpl& result) override;
    bool read_file_reputation_from_program(const TargetEx& target, HashPaths::FileRepEntry& entry,
                                           RvnResultImpl& result) override;
    bool lookup_file_reputation(const rvn_provider::FileCacheKey& key, const std::u16string& path,
                                HashPaths::FileRepEntryBuilder& entry, RvnItem* attribute) override;
    bool lookup_parent(const std::u16string& path, HashPaths::FileParentRepEntry& parent) override;
    void watch_file(const rvn_provider::FileCacheKey& key, std::uint32_t flag) override;
    void store_file_reputation(IRvnBaseObject& object, const rvn_provider::FileCacheKey& key,
                               HashPaths::FileRepEntryBuilder& entry, std::uint8_t flag) override;
    bool resolve_cached_path(const std::u16string& path, std::uintptr_t context, const QPID& process,
                             std::uint16_t& reputation, std::uint32_t& flags, IAttributeBag** bag) override;
    bool cached_file_type_mask(const std::u16string& path, std::uintptr_t context, std::uint64_t& mask) override;

    // The provider's services (provider_services.cpp).
    // A forced entry reaches the target's running program, so its finish keeps it.
    void import_entry(const TargetEx& target, const HashPaths::FileRepEntry& entry) override;
    // The content type of the path's file (false: no file or not classified).
    bool file_type(const char16_t* path, const void* context, std::uint64_t& type) override;
    std::unique_ptr<rvn_provider::IFileObject> make_file_object(const char16_t* path, const void* context) override;
    // SHA-1 and SHA-256 through the hash calculator: 5 not ready, 1 no path, else its status.
    std::uint32_t hash_file(const char16_t* path, std::vector<std::uint8_t>& sha1,
                            std::vector<std::uint8_t>& sha256) override;
    // An attribute of the object of the path's running file program under either key
    // generation ("__F]", "V2F]").
    bool program_attribute(const std::u16string& path, bool second_generation, std::uint32_t id,
                           rvn_provider::CacheAttribute& out) override;
    void set_program_attribute(const std::u16string& path, bool second_generation,
                               const rvn_provider::CacheAttribute& attribute) override;
    // The notification target of a file (its path), process (its pid) or certificate
    // object; throws std::invalid_argument for other kinds.
    std::shared_ptr<TargetEx> adapt_object(void* object, std::uint32_t& reputation) override;
    // Tells the provider's change sink (when set) that the object's reputation changed.
    void notify_change_sink(IRvnBaseObject& object);
    // An image the cache does not know: evaluated by its scan program, which is finished.
    bool compute_path_reputation(const std::u16string& path, std::uintptr_t context, const QPID& process,
                                 std::uint16_t& reputation, std::uint32_t& flags, IAttributeBag** bag) override;
    // On once the provider of the event model was made.
    bool second_version_mode() override;
    std::string local_verdict_text(const char* scanner, std::uint32_t reputation, std::uint32_t rule_id) override;
    std::string generic_verdict_text(std::uint32_t reputation, const std::vector<std::uint8_t>& md5) override;
    std::uint32_t file_type_class(std::uint64_t mask) override;
    // The cached entry of a process image: its reputation and attributes.
    bool lookup_process(const std::u16string& image, std::uint16_t& reputation,
                        HashPaths::AttributeMap& attributes) override;
    // The reputation I/O manager's source records (reputations on the object).
    bool build_reputation_buffer(const ReputationSourceSet& set, IRvnBaseObject& object, RvnComplexItem& out) override;
    bool parse_reputation_buffer(const RvnComplexItem& item, IRvnBaseObject& object, ReputationSourceSet& out) override;
    // Process evaluations of the live-process table: counted, and timed when finished.
    void process_evaluation_started() override;
    void process_evaluation_finished(std::uint64_t ticks) override;
    // A module event of a live process object: 5 not ready, 1 not one of the table's
    // objects, else 0 (whether or not it changed the process).
    std::uint32_t process_module_event(IRvnBaseObject& process, std::uint32_t event_id, std::uint16_t reputation,
                                       const std::u16string& path) override;
    // The configured provider weights in force as the programs' rate table; a table stays
    // valid for the life of the host.
    const SourceRateTable* source_rate_table() override;

    bool stopping() const { return WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0; }
    EngineWorker* live_processes() { return worker_.get(); }
    RvnEventManager* event_manager() { return events_.get(); }
    std::size_t provider_count() const { return providers_.size(); }
    std::shared_ptr<IRvnDataProviderHost> data_providers() const { return data_host_; }

private:
    // What the communicator binding needs of the host; the context of the connectivity
    // callback, so it lives until the communicator is unloaded.
    class CommunicatorSide final : public ICommunicatorHost {
    public:
        explicit CommunicatorSide(RvnEngineHost& host) : host_(host) {}
        bool stopping() override { return host_.stopping(); }
        void set_last_change_time(std::uint64_t time, bool force) override;
        bool catch_up(IZtkServerCommunication& communicator) override;

    private:
        RvnEngineHost& host_;
    };
    // The cache front tells the live processes of every stored reputation of an image.
    class StoredReputations final : public rvn_provider::IReputationListeners {
    public:
        explicit StoredReputations(RvnEngineHost& host) : host_(host) {}
        void file_reputation_stored(const char16_t* path, std::uint32_t reputation) override;

    private:
        RvnEngineHost& host_;
    };
    // What the change handler changes: the reputation cache (the published `HashPaths`
    // through the cache front), the host's resets and the observers.
    class ChangeSide final : public ChangeTargets {
    public:
        explicit ChangeSide(RvnEngineHost& host) : host_(host) {}
        bool stopping() override { return host_.stopping(); }
        std::set<std::u16string> paths_for(int kind, const std::uint8_t* key) override;
        void store_hash_reputation(const std::uint8_t* key, std::uint16_t reputation,
                                   const std::map<std::uint32_t, RvnComplexItem>& attributes) override;
        void remove_hash_reputation(const std::uint8_t* key) override;
        void store_enterprise_reputation(const std::uint8_t* certificate, const std::uint8_t* file,
                                         std::uint32_t reputation) override;
        void clear_cache() override;
        void hash_changed(const std::uint8_t* key, bool pushed) override;
        void certificate_changed(const std::uint8_t* key) override;
        void file_reputation_changed(const std::u16string& path) override;
        void certificate_reputation_changed(const std::uint8_t* key) override;

    private:
        RvnEngineHost& host_;
    };
    // The host lock as the telemetry sender takes it (shared around each send).
    class TelemetryLock final : public IRWLockable {
    public:
        explicit TelemetryLock(RvnEngineHost& host) : host_(host) {}
        void LockShared() override { host_.lock_.lock_shared(); }
        void LockExclusive() override { host_.lock_.lock(); }
        void UnlockShared() override { host_.lock_.unlock_shared(); }
        void UnlockExclusive() override { host_.lock_.unlock(); }
    private:
        RvnEngineHost& host_;
    };
    // Configures and starts the process-wide selection with the bound communicator.
    void start_telemetry(const ConfigurationRecords& configuration);
    // The communicator's reputation-change callback: (host, change record).
    static void change_callback(void* context, const void* notice);

    bool bind_communicator();
    bool create_data_providers();
    ReputationQueries queries();
    // The process object of a live process by the lookup record's values; false: none.
    rvn_provider::ICacheControl* cache_front() const;
    // Removes the live process objects of that identity.
    void remove_processes(const QPID& process);
    bool find_or_create_process(const QPID& qpid, const char16_t* image, std::uint8_t create,
                                std::uint8_t second, std::uint32_t flags, std::uint8_t flag_byte,
                                const void* key, const QPID& parent);
    // The running program's result of a file target: 1 taken while the file keeps its
    // marks (or is a network file), -1 taken but the marks are gone (result cleared), 0
    // no program.
    int running_program_answer(const TargetEx& target, HashPaths::FileRepEntry& entry,
                               IRvnProviderV1::Result& result);
    // Forgets a file whose record went stale: its program, marks and record, its hash.
    void forget_file(const TargetEx& target, const FullEventRecord& event);

    std::shared_mutex lock_;
    HANDLE stop_event_ = nullptr;
    std::shared_ptr<IThreadPool> pool_;
    std::shared_ptr<IObserverManager> observers_;
    rvn_provider::SampleCallback callback_;
    void* callback_context_;
    void* cache_front_ = nullptr;
    std::shared_ptr<void> graph_;
    IReputationChangeEvent* change_sink_ = nullptr;
    std::shared_ptr<RvnIOManager> io_;
    std::unique_ptr<RvnEventManager> events_;
    std::shared_ptr<IRvnDataProviderHost> data_host_;
    std::vector<std::unique_ptr<IRvnDataProvider>> providers_;
    std::unique_ptr<EngineWorker> worker_;
    std::unique_ptr<ScanProgramTable> table_;
    std::atomic<bool> ready_{false};
    std::mutex rates_mutex_;
    std::shared_ptr<const ConfigurationRecords> rates_from_;
    std::vector<std::unique_ptr<SourceRateTable>> rates_;
    std::mutex linked_names_mutex_;
    LinkedNames linked_names_;
    // hash_file's calculator, bound to the trust library at its first use and kept: each
    // bind is a verified load of that library (its signature checked again).
    std::once_flag file_hasher_once_;
    std::unique_ptr<IRvnHashCalculator> file_hasher_;
    ChangeSide change_side_{*this};
    ReputationChangeHandler change_handler_{change_side_};
    CommunicatorSide communicator_side_{*this};
    StoredReputations stored_reputations_{*this};
    TelemetryLock telemetry_lock_{*this};
    CommunicatorBinding binding_;
};

// The cache front's key of an event's target file (its sensor key, else its path) and of a
// path target (its context, else its path).
rvn_provider::NameCacheTarget event_cache_key(const FullEventRecord& event);
rvn_provider::NameCacheTarget target_cache_key(const TargetEx& target);
// The object's file type mask from a cached record (set on the object), else the object's.
bool file_type_mask_from_cache(IRvnBaseObject& object, const HashPaths::FileRepEntry& entry, std::uint64_t& out);

// Runs `call` on the module's current host under its lock held shared, unless there is
// none or it is stopping (false then). Callers outside the provider's own calls (the
// change handler, the communicator's callbacks) reach the host only this way: the
// host leaves the module before it is taken apart, after the calls running on it.
bool with_current_host(const std::function<void(RvnEngineHost&)>& call);

}  // namespace Rvn
