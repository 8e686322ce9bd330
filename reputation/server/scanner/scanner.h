// The reputation scanner: its own rules host, the outside profiler (registered with the
// provider's data provider host, which calls it back while rules run), its own I/O
// manager and three rule-id sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "reputation/server/profiler/profiler.h"
#include "host/win/types.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/interfaces/records.h"
#include "reputation/provider/model/passthru/model.h"
#include "reputation/server/scanner/results.h"
#include "reputation/server/scanner/ztk_scanner.h"

class IRvnBOServices;
class IRvnProvider_Internal;

namespace Ztk::Client {

class ZtkIOManager;

class ZtkScannerException : public std::exception {
public:
    explicit ZtkScannerException(std::uint32_t code) : code_(code) {}
    std::uint32_t code() const { return code_; }
    const char* what() const noexcept override { return "reputation scanner failure"; }

private:
    std::uint32_t code_;
};

// One scan's context: its request and whether the profiler ran for it.
struct ZtkScanContext {
    EventRecordCopy request;
    std::atomic<bool> profiled{false};
};

// The scans' contexts by target object; its lock is always taken inside the scanner's.
class ContextMap {
public:
    // Insert or overwrite.
    void insert(Rvn::IRvnBaseObject* object, std::shared_ptr<ZtkScanContext> context);
    void erase(Rvn::IRvnBaseObject* object);
    // The entry, or null.
    std::shared_ptr<ZtkScanContext> get(Rvn::IRvnBaseObject* object) const;
    // Marks the object's entry profiled (absent: no entry; already: it was).
    enum class Mark { marked, absent, already };
    Mark mark_profiled(Rvn::IRvnBaseObject* object);

private:
    mutable std::shared_mutex lock_;
    std::map<Rvn::IRvnBaseObject*, std::shared_ptr<ZtkScanContext>> entries_;
};

// The scanner as built by the factory; the two-stage status keeps scans out while
// Initialize loads.
class ZtkScanner final : public IZtkScanner, public NReputation::IZtkScannerEvaluation {
public:
    // Throws std::runtime_error when the filter control cannot be had.
    ZtkScanner();
    ZtkScanner(const ZtkScanner&) = delete;
    ZtkScanner& operator=(const ZtkScanner&) = delete;

    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    std::uint32_t Initialize(Rvn::IReferenceCounted* provider, const ZtkScanConfiguration* configuration) override;
    std::uint32_t Scan(const ZtkScanRequest* request, const ZtkScanOptions* options, ScannerResult** result,
                       EvalRule** evaluations) override;
    std::uint32_t ScanEx(const ZtkScanRequest* request, const ZtkScanOptions* options, ScannerResultList** list,
                         ProfilerResult** profile) override;
    std::uint32_t Profile(const ZtkScanRequest* request, const ZtkScanOptions* options,
                          ProfilerResult** profile) override;
    std::uint32_t Evaluate(const ZtkScanRequest* request, const ZtkScanOptions* options, ScannerResult** result,
                           EvalRule** evaluations) override;
    IZtkScanner* GetInterface(std::uint32_t version) override;
    // The event model's evaluation of an event's record (what the back-office services
    // hold): the scan's list and the target's and actor's attributes; nothing goes back
    // to the provider.
    void EvaluateEvent(NReputation::ZtkScannerAnswer& answer, const NReputation::EventDataStore& store,
                       const Rvn::Target& target) override;
    virtual ~ZtkScanner();

    // The scan outcome of a request copy; nothing goes back to the provider.
    struct Outcome {
        ScannerResultList* list = nullptr;
        Rvn::IAttributeBag* target_bag = nullptr;
        ScannerResultList* second_list = nullptr;
        Rvn::IAttributeBag* actor_bag = nullptr;
        std::uint32_t status = 0;
    };
    virtual Outcome ScanWithAttributes(const EventRecordCopy& request, const ZtkScanOptions& options);

    // The data provider callback (registered with a token, never the scanner's address).
    static std::uint32_t provider_callback(void* user, Rvn::RuleRunRecord* run, Rvn::RvnItem key, std::uint64_t kind,
                                           Rvn::IRvnBaseObject* object, Rvn::IRvnFileStream* stream,
                                           Rvn::RvnProviderDetails* details, std::uint32_t* count,
                                           Rvn::RvnItem** items);

    // Tests: called inside the callback once it holds its pass, and when teardown begins
    // to wait for callbacks in flight.
    static void (*callback_entered_hook)();
    static void (*teardown_waits_hook)();

private:
    struct Objects;

    std::uint32_t initialize(Rvn::IReferenceCounted* provider, const ZtkScanConfiguration& configuration);
    void init_event_manager(const ZtkScanConfiguration& configuration);
    void load_profiler();
    void unload_profiler();
    void register_features(bool process);
    void read_versions();

    Objects build_objects(const EventRecordCopy& request, const ZtkScanOptions& options);
    void seed(Objects& objects, bool actor_side, const EventRecordCopy& request);
    // With the scanner's lock held shared (the caller holds it to the end of the scan).
    void scan_core(Objects& objects, const EventRecordCopy& request, const ZtkScanOptions& options,
                   ScannerResult*& result, EvalRule** evaluations);
    void run_rules(const EventRecordCopy& request, Rvn::IRvnBaseObject* actor, Rvn::IRvnBaseObject* target,
                   ScannerResult* result, EvalRule** evaluations);
    std::uint32_t choose_event(const EventRecordCopy& request, Rvn::IRvnBaseObject& target);
    Rvn::RvnItem* run_profiler(const EventRecordCopy& request, Rvn::IRvnBaseObject& object, std::uint64_t& count);
    void update_provider(Objects& objects, const EventRecordCopy& request, const ZtkScanOptions& options,
                         ScannerResult* result, EvalRule* evaluations, ScannerResultList* list);
    void update_actor(Objects& objects, const EventRecordCopy& request, const ZtkScanOptions& options);
    void check_status() const;
    // The lock a scan holds to its end; a scan that meets an initialisation answers its
    // status at once instead of waiting for it.
    std::shared_lock<std::shared_mutex> hold_for_scan() const;
    std::uint32_t callback(Rvn::IRvnBaseObject* object, std::uint32_t* count, Rvn::RvnItem** items);

    std::atomic<std::uint32_t> refs_{1};
    ZtkVersionRecord profiler_version_;
    ZtkVersionRecord content_version_;
    std::u16string content_path_;
    std::u16string profiler_path_;
    std::string module_version_text_;
    HMODULE profiler_module_ = nullptr;
    Rvn::CreateIRvnProfilerFn profiler_creator_ = nullptr;
    IRvnProvider_Internal* provider_ = nullptr;
    Rvn::IRvnProfiler* profiler_ = nullptr;
    std::unique_ptr<Rvn::RvnEventManager> rules_;
    std::shared_ptr<ZtkIOManager> io_;
    std::set<std::uint32_t> forced_on_;
    std::set<std::uint32_t> disabled_;
    std::set<std::uint32_t> forced_evaluation_;
    mutable std::shared_mutex lock_;
    // Written under the exclusive lock; read without it by scans that meet an initialisation.
    std::atomic<std::uint32_t> status_{kZtkNotInitialised};
    ContextMap contexts_;
    IRvnBOServices* services_ = nullptr;
    std::list<Rvn::RvnDataProviderRegistrationType> registrations_;
    std::list<std::vector<Rvn::RvnProviderAttribute>> feature_arrays_;
    // What the registrations carry as their user data: the key of the live-scanner table.
    std::uint64_t token_ = 0;
};

}  // namespace Ztk::Client
