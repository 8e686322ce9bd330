// RvnScanner: the reputation provider object, its start-up, configuration and teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/win/types.h"
#include "reputation/interfaces/module_state.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/model/passthru/model.h"

namespace rvn_provider {

class BOServices;

// The module's own file version text (four dotted numbers).
const char16_t* module_version_text();

// The 16 teardown steps, for the trace (and the tests that follow them).
enum class TeardownStep : int {
    SignalStop = 1, DropStoryGraph, CountEntries, SaveCache, StopEngineHost, ReleaseFilter, UnloadMappedFile,
    StopCache, DestroyCacheFront, TraceStatistics, ReleaseTrust, ShutDownObservers, StopPool, DestroyServices,
    DestroyCache, ResetPhase
};
// Called at each step when set (tests).
extern void (*teardown_observer)(TeardownStep step);
// Called with each refusal text of a published event when set (tests).
extern void (*refusal_observer)(const char* text);

class RvnScanner : public IRvnProvider_Internal, public Rvn::IReputationChangeEvent {
public:
    RvnScanner();
    RvnScanner(const RvnScanner&) = delete;
    RvnScanner& operator=(const RvnScanner&) = delete;

    // Slots 0 to 30 and 58 to 65.
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    std::uint32_t GetConnectivityState() override;
    RepErrorType GetStatistics(IRvnProviderV1::RepStatisticList** out) override;
    RepErrorType Initialize(const void* config) override;
    std::uint32_t GetInitStatus(std::uint32_t* result) override;
    RepErrorType ApplyConfiguration(const void* config) override;
    RepErrorType RegisterObserverV1(void* observer) override;
    RepErrorType UnregisterObserverV1(void* observer) override;
    RepErrorType SetGatingMode(std::uint32_t value) override;
    RepErrorType SetSystemState(std::uint32_t value) override;
    RepErrorType SetCacheHold(std::uint32_t value) override;
    RepErrorType SetReputation(const Target* target, std::uint32_t reputation) override;
    RepErrorType ClearReputation(const Target* target) override;
    RepErrorType FinalizeReputation(const Target* target) override;
    RepErrorType GetReputation(const Target* target, const void* event, std::uint32_t flags, Result** out) override;
    RepErrorType UpdateTargetReputation(const Target* target, const Update* record, Result** out) override;
    RepErrorType ReportTarget(const Target* target) override;
    RepErrorType UpdateTargetAttributes(const Target* target, std::uint32_t flags) override;
    RepErrorType FlushCaches() override;
    void* GetInterface(std::uint32_t version) override;
    RepErrorType SubmitTargetAttributes(std::uint32_t backend, const Target* target) override;
    RepErrorType SaveCache(const char16_t* path) override;
    RepErrorType PublishSystemEvent(const void* record, std::uint32_t flag) override;
    RepErrorType RegisterObserver(void* observer) override;
    RepErrorType UnregisterObserver(void* observer) override;
    RepErrorType UpdateTargetReputationWithListEx2(const Target* target, const Update* const* list,
                                                   std::uint64_t count, std::uint32_t* update_flags,
                                                   std::uint32_t orchestrator_bits, Result** out) override;
    RepErrorType SetCacheLimits(std::uint32_t kind, std::uint32_t low, std::uint32_t high,
                                std::uint32_t extra) override;
    RepErrorType Reserved30() override;
    // Versions 6 to 8: RvnScanner answers 0xC030002D (and no object); RvnScanner2 serves them.
    RVN_EVENT_MODEL_SLOTS(override)
    void DeletingDestructor() override;
    void DumpCacheState(const char16_t* path) override;
    RepErrorType LoadCache(const char16_t* path, std::uint32_t save_switch) override;
    void* GetCounters() override;
    void* GetServiceRegistry() override;
    IRvnBOServices* GetRvnBOServices() override;
    RepErrorType ComputeReputation(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                   Result** out) override;
    RepErrorType UpdateWithList(TargetEx* target, const Update* const* list, std::uint64_t count,
                                std::uint32_t* update_flags, std::uint32_t orchestrator_bits, Result** out) override;

    // Rvn::IReputationChangeEvent (its destructor slot is never called: the provider goes
    // through its own release).
    void OnReputationChange(void* object, std::uint32_t kind) override;

    // The cache-file hooks.
    std::int32_t load_cache_file(const char16_t* path);
    std::int32_t save_cache_file(const char16_t* path);

    const Rvn::ConfigBlock& configuration() const { return config_; }
    IEngineHost* engine_host() const { return engine_.get(); }
    std::uint32_t init_result() const { return result_.load(); }
    std::uint32_t init_phase() const { return phase_.load(); }

protected:
    virtual ~RvnScanner();
    friend class RvnScanner2;

private:
    RepErrorType start_up();
    RepErrorType build_components();
    RepErrorType read_configuration();
    std::int32_t save_cache(const char16_t* path, std::uint64_t header_time);
    bool switch_story_graph();
    void teardown();
    RepErrorType recompute_gating();
    // The cache state document (JSON text).
    std::string cache_state_text();
    // Updates: start-up finished with success (engine host built).
    bool started() const;
    void notify_local_change(const TargetEx& target);
    RepErrorType clear_target(const Target* target);
    std::pair<IRvnProviderV1::Result*, RepErrorType> finalize_target(TargetEx& target, std::uint32_t sw);
    static std::uint32_t cloud_lookup(void* provider, const char16_t* key, std::uint32_t* reputation,
                                      std::uint32_t* ttl);
    static void sample_submission(void* provider, const char16_t* path);

    // Published events.
    RepErrorType HandlePyxEvent(const EventRecordCopy& record);
    void record_file_create(const EventRecordCopy& record);
    bool is_file_event_a_create(const EventRecordCopy& record);

    // Reputation queries.
    RepErrorType compute_for_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                    RvnResultImpl* result);
    RepErrorType compute_file_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                     RvnResultImpl* result);
    RepErrorType resolve_file_from_cache(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                         RvnResultImpl* result, FileRepEntry& entry);
    RepErrorType compute_process_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                        RvnResultImpl* result);
    RepErrorType compute_url_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                    RvnResultImpl* result);
    RepErrorType compute_ip_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                   RvnResultImpl* result);
    RepErrorType compute_certificate_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                            RvnResultImpl* result);
    RepErrorType compute_hash_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                     RvnResultImpl* result);
    RepErrorType compute_content_signature_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                                  RvnResultImpl* result);

    std::atomic<std::uint32_t> refs_{1};
    std::unique_ptr<IEngineHost> engine_;
    std::shared_ptr<void> story_graph_;
    std::shared_ptr<void> report_generator_;
    std::uint32_t own_pid_ = 0;
    std::atomic<bool> cache_save_{true};
    void* filter_ = nullptr;
    Rvn::ConfigBlock config_{};
    ConfigurationReading reading_{};
    std::shared_ptr<Rvn::IThreadPool> pool_;
    std::shared_ptr<Rvn::IObserverManager> observers_;
    std::unique_ptr<ICacheControl> cache_front_;
    std::unique_ptr<IHashPaths> cache_;
    std::atomic<std::uint32_t> result_{Rvn::kRepNotInitialised};
    std::atomic<std::uint32_t> phase_{0};
    HANDLE stop_event_ = nullptr;
    bool mapped_file_loaded_ = false;
    std::atomic<bool> cache_loaded_{false};  // the cache file went through this provider's cache
    bool trust_bound_ = false;
    // Recent file creations (routing of published events).
    std::size_t recent_limit_ = 150;
    std::deque<std::u16string> recent_creates_;
    std::recursive_mutex recent_mutex_;
    std::unique_ptr<BOServices> services_;
    std::mutex services_mutex_;
};

// The provider of versions 205 to 207: the event model's slots, its two object registries
// and the services its objects call back.
class RvnScanner2 final : public RvnScanner, public NReputation::IEventModelProvider {
public:
    RvnScanner2();
    RVN_EVENT_MODEL_SLOTS(override)

    IRvnProvider_Internal& provider() override { return *this; }
    RvnResultImpl* compute_file_reputation(const EventRecordCopy& record, const TargetEx& target) override;
    RvnResultImpl* read_live_file_reputation(const EventRecordCopy& record, const TargetEx& target) override;
    RvnResultImpl* evaluate_target(const EventRecordCopy& record, const TargetEx& target, bool a, bool b) override;
    std::shared_ptr<Rvn::IRvnBaseObject> find_initiating_process(const EventRecordCopy& record) override;
    std::shared_ptr<Rvn::IRvnBaseObject> find_target_process(const EventRecordCopy& record) override;
    bool image_known_to_cache(const EventRecordCopy& record) override;
    bool image_scan_running(const EventRecordCopy& record) override;
    std::pair<IRvnProviderV1::Result*, Rvn::RepErrorType> finalize_for_entity(TargetEx& target) override;
    Rvn::RepErrorType publish_event(const EventRecordCopy& record) override;
    std::int32_t query_process_reputation(const Rvn::QPID& key, const char16_t* image, RvnResultImpl& result) override;
    bool story_graph_on() override;
    std::shared_ptr<RvnUtil::ProcessRegistry> process_registry() override { return processes_; }
    std::u16string process_name(Rvn::IRvnBaseObject& process) override;
    std::uint32_t module_event(Rvn::IRvnBaseObject& process, std::uint32_t event_id, std::uint16_t reputation,
                               const std::u16string& module_path) override;

    std::shared_ptr<RvnUtil::FileRegistry> file_registry() const { return files_; }
    // 0xC030002C before a successful start-up, 0xC0300020 without an engine host, else 0.
    Rvn::RepErrorType check_ready() const;

    // A live process object raises it when a module's reputation re-rates the process.
    static void raise_process_pe_rescanned(const Rvn::QPID& key, std::uint16_t old_reputation,
                                           std::uint16_t new_reputation, const std::u16string& module_path,
                                           std::uint16_t module_reputation, const void* context);

private:
    template <class Make>
    RvnObjectAnswer event_slot(const char* name, Make&& make);
    std::shared_ptr<Rvn::IRvnBaseObject> find_process(const EventRecordCopy& record, bool target);
    RvnObjectAnswer story_graph_slot(const Rvn::QPID* key, const std::u16string* path, std::int32_t depth);
    NReputation::GraphRef graph_port() const;
    NReputation::GeneratorRef generator_port() const;
    // Settles a file result from the entry the engine host filled.
    void settle_file_result(const TargetEx& target, const FileRepEntry& entry, RvnResultImpl& result);

    std::shared_ptr<RvnUtil::ProcessRegistry> processes_;
    std::shared_ptr<RvnUtil::FileRegistry> files_;
};
RvnScanner* make_provider2();

// The factory's type 1: claims the module's single-provider slot first, so two creations
// that overlap cannot both succeed; nullptr (with the slot left free) when it is taken.
RvnScanner* create_provider(std::uint32_t version);

// Runs `body` as an interface slot: an exception never crosses the interface
// (std::bad_alloc: no resources; std::invalid_argument: a caller's record the provider
// refuses, invalid parameter; anything else: general failure).
template <class F>
Rvn::RepErrorType guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Rvn::kRepNoResources;
    } catch (const std::invalid_argument&) {
        return Rvn::kRepInvalidParameter;
    } catch (...) {
        return Rvn::kRepGeneralFailure;
    }
}

// An engine-host status as the interface's code (the event model's table).
using NReputation::to_result_code;

}  // namespace rvn_provider
