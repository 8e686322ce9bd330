/*
 * Accepts sensor events, runs their scans on a thread pool and joins the scanners, the reputation
 * client, the repair component and the verdict cache behind one queue. Initialize fetches the
 * parts and initialize_impl wires them; Start then starts the scanners and opens the queue to
 * events, which HandleFileEvent answers from the cache or hands to the pool. An event that cannot
 * be scanned is completed with an empty result. Callbacks given to other components hold only a
 * weak pointer to gate_ and run under its shared lock, so closing the gate with the exclusive lock
 * waits for those inside and turns away later ones.
 */
#include "service/onaccess/scan_queue.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <exception>

#include <fcntl.h>
#include <poll.h>

#include "host/dwta/dwta.h"
#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/process/impersonation.h"
#include "host/sensor/episode_limiter.h"
#include "host/text/case.h"
#include "platform/core/fs_utils.h"
#include "platform/core/verified_loader.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/impersonate_for_process.h"
#include "service/Utils/process_control.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/pending_behaviour.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/onaccess/scan_queue_stages.h"

namespace halvo {

using namespace scan_queue_stage;

namespace {

const char16_t* on_off(bool b) { return b ? u"enabled" : u"disabled"; }
const char16_t* enabled_or_not(bool b) { return b ? u"enabled" : u"not enabled"; }

}  // namespace

// A queued job that completes its event, without a detection, if it is destroyed
// without having run (the pool was shut down first).
struct pending_job {
    std::shared_ptr<IFileSensorEvent> event;
    // Set before the scan step runs, and also when the pool refuses the job, because in both cases
    // other code answers for the event and the destructor must not complete it a second time.
    bool ran = false;
    ~pending_job() {
        if (!ran && event) event->OnFinalScanResult(ScanResult{});
    }
};

// ----------------------------------------------------------------------------------------
// Registrations and names

namespace scan_queue_stage {
// The function-local static is made on first use, so a registration made during static
// initialisation of another module finds it ready.
std::atomic<reboot_required_sender>& reboot_sender() {
    static std::atomic<reboot_required_sender> sender{nullptr};
    return sender;
}
std::atomic<detection_analytics_sender>& analytics_sender() {
    static std::atomic<detection_analytics_sender> sender{nullptr};
    return sender;
}
}  // namespace scan_queue_stage

namespace {
// The queue behavioural detections go to.
std::mutex& behaviour_queue_mutex() {
    static std::mutex m;
    return m;
}
// Read and written only under behaviour_queue_mutex().
ScanQueue*& behaviour_queue() {
    static ScanQueue* queue = nullptr;
    return queue;
}
}  // namespace

// Returns the sender that was set before, so that a caller can put it back; null takes the sender
// away.
reboot_required_sender set_reboot_required_sender(reboot_required_sender sender) {
    return reboot_sender().exchange(sender);
}

detection_analytics_sender set_detection_analytics_sender(detection_analytics_sender sender) {
    return analytics_sender().exchange(sender);
}

bool report_behaviour_detection(std::shared_ptr<IFileSensorEvent> event, const kestrin_detection& detection) {
    // Held across the call into the queue: the destructor clears the pointer under the same mutex,
    // so the queue cannot go away while it handles the detection. Without a queue the answer is
    // false.
    std::lock_guard lock(behaviour_queue_mutex());
    ScanQueue* queue = behaviour_queue();
    return queue && queue->HandleKestrinDetection(std::move(event), detection);
}

// RiRiduda and EngrixTrustDat share one component. A kind without a case is logged and counted
// under vyr_av_svc, so the caller gets a component for it as well.
telemetry_component result_source_to_telemetry_component(scanner_type kind) {
    switch (kind) {
        case scanner_type::Rvn: return telemetry_component::rvn_scanner;
        case scanner_type::RiRiduda:
        case scanner_type::EngrixTrustDat: return telemetry_component::riri_duda;
        case scanner_type::Kestrin: return telemetry_component::livgard;
        case scanner_type::Ztk: return telemetry_component::ztk_scanner;
        case scanner_type::KestrinStatic: return telemetry_component::livgard_static;
        default: break;
    }
    KOL_LOG(4, u"Unexpected result source");
    return telemetry_component::vyr_av_svc;
}

std::u16string detection_source_name(const IFileSensorEvent& event) {
    // The attachment flag outranks the event's own source.
    if (event.GetRequestFlags() & request_bits::email_attachment) return u"EMAIL ATTACHMENT";
    return scan_source_name(event.GetSource());
}

std::u16string detection_state_name(const IFileSensorEvent& event, scan_reaction reaction) {
    auto state = static_cast<std::int32_t>(reaction);
    // A blocking event for which no reaction was taken is named BLOCKED; with any other reaction
    // the reaction's own name stands, blocking or not.
    if (reaction == scan_reaction::NONE && event.IsBlocking()) state = static_cast<std::int32_t>(scan_result_state::BLOCKED);
    return scan_result_state_name(state);
}

// Asks for the newer interface first and falls back to the older one, whose return code is then
// the one reported. A return of 0 means that *out is set; on failure it is null.
std::uint32_t load_dwt_validation_control(IDwtValidationControl** out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    void* control = nullptr;
    DWORD rc = NotComDllGetInterface(u"vyrdwta.dll", "DwtValidationControl2", &control, nullptr);
    if (rc != 0 || !control) {
        control = nullptr;
        rc = NotComDllGetInterface(u"vyrdwta.dll", "DwtValidationControl", &control, nullptr);
    }
    if (rc != 0) return rc;
    // A call that reports success but gives no object becomes an error here, which keeps the rule
    // that 0 comes with a control.
    if (!control) return ERROR_FILE_NOT_FOUND;
    *out = static_cast<IDwtValidationControl*>(control);
    return 0;
}

namespace scan_queue_stage {
// A hook, when set, takes the place of the telemetry helper; it does not run in addition to it.
void report_scan_error(const scan_queue_hooks& h, telemetry_component c, telemetry_reason r, std::uint32_t code) {
    if (h.telemetry_scan_error)
        h.telemetry_scan_error(c, r, code);
    else
        TelemetryHelper::send_kol_scan_error(c, r, code);
}
void report_state_error(const scan_queue_hooks& h, telemetry_component c, telemetry_reason r, std::uint32_t code) {
    if (h.telemetry_state_error)
        h.telemetry_state_error(c, r, code);
    else
        TelemetryHelper::send_kol_state_error(c, r, code);
}
void report_state(const scan_queue_hooks& h, telemetry_component c, telemetry_reason r) {
    if (h.telemetry_state) {
        h.telemetry_state(c, r);
    } else if (ITelemetry* t = TelemetryHelper::get_telemetry()) {
        // With neither a hook nor a telemetry object the state report is dropped.
        t->send_kol_state(c, r);
    }
}
}  // namespace scan_queue_stage

// ----------------------------------------------------------------------------------------
// Settings

scan_switches read_scan_switches() {
    // A switch that is not configured counts as on.
    scan_switches s;
    s.av_engine_oas_scan_enabled = read_service_bool_setting({u"av_engine_oas_scan_enabled", true});
    s.av_engine_ods_scan_enabled = read_service_bool_setting({u"av_engine_ods_scan_enabled", true});
    s.av_engine_repair_enabled = read_service_bool_setting({u"av_engine_repair_enabled", true});
    s.enable_ods_trust_scan = read_service_bool_setting({u"enable_ods_trust_scan", true});
    s.oas_prescan_enabled = read_service_bool_setting({u"oas_prescan_enabled", true});
    s.ZtkScanEnabled = read_service_bool_setting({u"ZtkScanEnabled", true});
    s.deep_detection_enabled = read_service_bool_setting({u"deep_detection_enabled", true});
    return s;
}

scan_queue_settings read_scan_queue_settings() {
    scan_queue_settings s;
    s.enable_trust_scan_filter = read_service_bool_setting({u"enable_trust_scan_filter", false});
    s.livgard_static_enabled = read_service_bool_setting({u"livgard_static_enabled", false});
    s.livgard_initialize_during_section_execute =
        read_service_bool_setting({u"livgard_initialize_during_section_execute", true});
    s.pool_size = get_setting_value(int_setting{u"pool_size", 32});
    // Zero or less also makes Initialize fetch the infected-file filter, which initialize_impl
    // then installs.
    s.oas_scan_timeout_ms = get_setting_value(int_setting{u"OASScanTimeoutMS", 25000});
    return s;
}

// ----------------------------------------------------------------------------------------
// Set-up

ScanQueue::ScanQueue() = default;

ScanQueue::~ScanQueue() {
    {
        // Done first, so that no behavioural detection enters a queue that is being taken down.
        // The pointer is cleared only if it still names this object, since a queue initialised
        // later may have replaced it.
        std::lock_guard lock(behaviour_queue_mutex());
        if (behaviour_queue() == this) behaviour_queue() = nullptr;
    }
    if (dispatcher_cookie_) get_event_dispatcher()->unsubscribe(7, dispatcher_cookie_);
    {
        // The exclusive lock is granted only when no callback holds the shared one. Callbacks
        // reach the members through a plain this, so this must come before the members are
        // destroyed.
        std::unique_lock lock(gate_->mutex);
        gate_->open = false;
    }
    // Pool jobs do not pass the gate but use the members too, so both pools end before the members
    // do.
    pool_.Shutdown(false);
    runner_.Shutdown();
    if (validation_) validation_->Release();
}

namespace {
std::atomic<scan_log_handler_maker>& scan_log_maker() {
    static std::atomic<scan_log_handler_maker> maker{nullptr};
    return maker;
}
}  // namespace

scan_log_handler_maker set_scan_log_handler_maker(scan_log_handler_maker maker) {
    return scan_log_maker().exchange(maker);
}

// Only collects the parts; apart from the manager itself nothing is checked here, and
// initialize_impl decides which missing part is fatal. The switches are read once and passed on,
// so what is fetched here and what is demanded there rest on the same values.
bool ScanQueue::Initialize(ManagerRef manager) {
    KOL_LOG(1, u"ScanQueue initialization starting...");
    const scan_switches switches = read_scan_switches();
    const scan_queue_settings settings = read_scan_queue_settings();
    auto m = manager.lock();
    if (!m) {
        KOL_LOG(4, u"Invalid settings manager");
        return false;
    }
    scan_queue_parts parts;
    parts.rvn = get_typed_component<RvnInterface>(u"RvnComponent", *m);
    if (switches.ZtkScanEnabled) parts.ztk = get_typed_component<ZtkScanner>(u"ZtkScannerComponent", *m);
    parts.engine = get_typed_component<RIRidudaScanner>(u"RIRidudaScannerComponent", *m);
    if (switches.av_engine_repair_enabled)
        parts.remediator = get_typed_component<Remediator>(u"RemediatorComponent", *m);
    parts.result_queue = get_typed_component<IScanResultQueue>(u"ScanResultQueueComponent", *m);
    parts.subscriber = get_typed_component<IMessageBusSubscriber>(u"Message Bus Subscriber Component", *m);
    parts.kestrin = get_typed_component<KestrinScan>(u"KestrinScannerComponent", *m);
    if (settings.oas_scan_timeout_ms <= 0)
        parts.infected_pe_filter = get_typed_component<InfectedPEFilter>(u"InfectedPEFilterComponent", *m);
    return initialize_impl(std::move(parts), switches, settings);
}

// Fails without the reputation client, the engine, the result queue or the subscriber, and without
// the Ztk scanner when its switch is on. The validation control, the remediator, the Kestrin
// scanner, the scan log and the infected-file filter may be missing, and the queue then works
// without them.
bool ScanQueue::initialize_impl(scan_queue_parts parts, const scan_switches& switches,
                                const scan_queue_settings& settings) {
    switches_ = switches;
    settings_ = settings;

    pool_min_ = 8;
    // The larger value is chosen before the cast, so a negative setting gives 8 and not a huge
    // unsigned number: -1 gives 8, 4 gives 8, 32 gives 32.
    pool_max_ = static_cast<std::uint32_t>(std::max<std::int32_t>(settings.pool_size, 8));
    if (const std::uint32_t r = pool_.Initialize(pool_min_, pool_max_)) {
        KOL_LOG(4, u"Could not initialize thread pool err=%lu", r);
        return false;
    }
    // As many scanner threads as the pool may have; as many again may be left to hung
    // scanner calls before a hung call's thread is no longer replaced.
    if (!runner_.Initialize(pool_max_, pool_max_)) {
        KOL_LOG(4, u"Could not initialize thread pool err=%lu", std::uint32_t{ERROR_NOT_ENOUGH_MEMORY});
        return false;
    }
    // A third of the pool, rounded down: 32 threads give 10, the smallest pool of 8 gives 2.
    hung_limit_ = std::max<std::uint32_t>(1, pool_max_ / 3);
    slots_ = std::make_shared<slot_table>();

    // The process-trust validation control; without it nothing rates as the platform
    // maker's own file.
    IDwtValidationControl* control = nullptr;
    const std::uint32_t dwt =
        hooks_.load_validation_control ? hooks_.load_validation_control(&control) : load_dwt_validation_control(&control);
    if (dwt) {
        KOL_LOG(4, u"Failed to create dwt control, error: %d", static_cast<std::int32_t>(dwt));
        // A failing loader may still have handed out an object, and its reference would otherwise
        // be lost.
        if (control) control->Release();
    } else {
        // The queue owns one reference. A repeated initialisation gives back the old control only
        // once it has a new one; when loading fails, the old one stays in use.
        if (validation_) validation_->Release();
        validation_ = control;
    }

    // LoadRvn.
    KOL_LOG(1, u"Load the RVN/ZTK components...");
    rvn_ = std::move(parts.rvn);
    if (!rvn_) {
        KOL_LOG(4, u"Can't get RVN component");
        return false;
    }
    KOL_LOG(1, u"ZTK scanner (ScanFile) is %ls.", enabled_or_not(switches_.ZtkScanEnabled));
    if (switches_.ZtkScanEnabled) {
        ztk_ = std::move(parts.ztk);
        if (!ztk_) {
            KOL_LOG(4, u"Couldn't get ZTK file scanner component");
            return false;
        }
        // Inserted at the front while the others are appended: starting from an empty list with
        // all of them on, the file order is Ztk, RiRiduda, KestrinStatic.
        file_scanners_.insert(file_scanners_.begin(), {scanner_type::Ztk, ztk_});
        process_scanners_.insert(process_scanners_.begin(), {scanner_type::Ztk, ztk_});
    }

    // LoadAvEngine.
    KOL_LOG(1, u"Loading the AV Engine...");
    engine_ = std::move(parts.engine);
    if (!engine_) {
        KOL_LOG(4, u"Could not load AVEngine scanner");
        return false;
    }
    KOL_LOG(1, u"RIRiduda OAS scan (ScanFile) is %ls.", enabled_or_not(switches_.av_engine_oas_scan_enabled));
    KOL_LOG(1, u"RIRiduda ODS scan (ScanFile) is %ls.", enabled_or_not(switches_.av_engine_ods_scan_enabled));
    // Added even when both engine scan switches are off; the switches do not decide whether the
    // engine is listed. It is not added to the process scanners here.
    file_scanners_.push_back({scanner_type::RiRiduda, engine_});
    if (switches_.av_engine_repair_enabled) {
        remediator_ = std::move(parts.remediator);
        // Not fatal: scanning goes on, only without repair.
        if (!remediator_) {
            KOL_LOG(4, u"Couldn't get remediation component, continuing without");
        } else {
            std::weak_ptr<gate> weak_gate = gate_;
            // The engine keeps this function and may hold it longer than the queue lives. With the
            // gate gone or closed the answer is false, the same as for a file that is not rated as
            // the platform maker's own.
            engine_->set_msft_predicate([this, weak_gate](const std::u16string& path) {
                auto g = weak_gate.lock();
                if (!g) return false;
                std::shared_lock lock(g->mutex);
                return g->open && is_from_msft(path);
            });
        }
    }
    if (remediator_ || !switches_.av_engine_repair_enabled)
        KOL_LOG(1, u"AVEngine loaded successfully. Remediation %ls", enabled_or_not(remediator_ != nullptr));

    result_queue_ = std::move(parts.result_queue);
    if (!result_queue_) {
        KOL_LOG(4, u"Failed to get the Scan Result Queue component.");
        return false;
    }
    subscriber_ = std::move(parts.subscriber);
    if (!subscriber_) {
        KOL_LOG(4, u"Failed to create the message bus subscriber.");
        return false;
    }
    // The rootkit commands are served only for allowed senders: the stop command cancels
    // every running engine scan.
    std::weak_ptr<gate> weak_gate = gate_;
    // Builds both topic handlers from one body; start tells them apart. The message text is not
    // used, and the sender goes on to on_rootkit_topic.
    auto handler = [this, weak_gate](bool start) {
        return [this, weak_gate, start](const std::optional<host::bus::SenderIdentity>& sender,
                                        const std::u16string&) {
            auto g = weak_gate.lock();
            if (!g) return;
            std::shared_lock lock(g->mutex);
            if (g->open) on_rootkit_topic(start, sender);
        };
    };
    if (!subscriber_->SubscribeVerified(u"kol.start_rootkit_scan", handler(true))) {
        KOL_LOG(4, u"Could not listen for RootKit start SCAN");
        subscriber_.reset();
        return false;
    }
    if (!subscriber_->SubscribeVerified(u"kol.stop_rootkit_scan", handler(false))) {
        KOL_LOG(4, u"Could not listen for RootKit stop scan");
        subscriber_.reset();
        return false;
    }

    // Cloud look-ups of other modules of the process (dispatcher channel 7).
    if (dispatcher_cookie_) get_event_dispatcher()->unsubscribe(7, dispatcher_cookie_);
    // The cookie is kept so that the subscription can be ended; an earlier one is ended first, or
    // a second initialisation would have each look-up handled twice.
    dispatcher_cookie_ =
        get_event_dispatcher()->subscribe("rvn interface", 7, "ktn rep lookup", [this, weak_gate](void* data, const char*) {
            auto g = weak_gate.lock();
            if (!g || !data) return;
            std::shared_lock lock(g->mutex);
            if (!g->open) return;
            try {
                // The cast checks nothing: whoever raises this event on channel 7 must pass the
                // address of a ktn_rep_lookup. The exception stops here and does not run through
                // the dispatcher into the module that asked.
                lookup_cloud_reputation(*static_cast<ktn_rep_lookup*>(data));
            } catch (...) {
                KOL_LOG(4, u"Cloud reputation look-up failed");
            }
        });

    // initialize_kestrin_scanner
    {
        // From here on report_behaviour_detection reaches this object; the queue initialised last
        // takes the detections.
        std::lock_guard lock(behaviour_queue_mutex());
        behaviour_queue() = this;
    }
    kestrin_ = std::move(parts.kestrin);
    if (!kestrin_) {
        // The missing scanner is reported to telemetry and logged, but initialisation goes on.
        report_state_error(hooks_, telemetry_component::livgard, telemetry_reason::startup, 1627);
        KOL_LOG(4, u"Can't get kestrin component, continuing anyways. Could be disabled, check the logs...");
    } else if (settings_.livgard_static_enabled) {
        // Static scans of files need both settings, those of processes only
        // livgard_static_enabled: with deep detection off, kestrin_ joins the process list alone.
        if (switches_.deep_detection_enabled) file_scanners_.push_back({scanner_type::KestrinStatic, kestrin_});
        process_scanners_.push_back({scanner_type::KestrinStatic, kestrin_});
    }
    // CreateScanLogHandler: a handler given in the parts, else the registered maker's.
    scan_log_ = std::move(parts.scan_log);
    if (!scan_log_)
        if (scan_log_handler_maker make = scan_log_maker().load()) scan_log_ = make();

    // InitInfectedPEFilter: only when on-access scans do not block.
    if (settings_.oas_scan_timeout_ms <= 0) {
        infected_pe_filter_ = std::move(parts.infected_pe_filter);
        if (!infected_pe_filter_) {
            KOL_LOG(4, u"Couldn't get filter component");
        } else if (!infected_pe_filter_->SetFilterFunction([this, weak_gate](std::shared_ptr<IFileSensorEvent> e) {
                       auto g = weak_gate.lock();
                       if (!g) return;
                       std::shared_lock lock(g->mutex);
                       if (g->open) DeliverFinalResult(e);
                   })) {
            KOL_LOG(4, u"initialization failed.  not filtering infected events");
            // A filter that did not accept the function could not hand its events back, so it is
            // dropped and the queue runs as if there were none.
            infected_pe_filter_.reset();
        }
    }

    {
        // The cache is built before the lock is taken, so threads answering starts from the cache
        // wait only for the pointer to change.
        auto cache = parts.cache ? std::move(parts.cache) : make_kol_cache(make_kol_cache_config());
        std::unique_lock lock(cache_swap_);
        cache_ = std::move(cache);
    }

    KOL_LOG(1, u"ScanQueue initialized successfully.");
    KOL_LOG(1, u"================= Scan Queue Configuration =================");
    KOL_LOG(1, u"OAS Prescan: %ls.", on_off(switches_.oas_prescan_enabled));
    KOL_LOG(1, u"ZTK scanner: %ls.", on_off(switches_.ZtkScanEnabled));
    KOL_LOG(1, u"RIRiduda OAS scan: %ls.", on_off(switches_.av_engine_oas_scan_enabled));
    KOL_LOG(1, u"RIRiduda ODS scan: %ls.", on_off(switches_.av_engine_ods_scan_enabled));
    KOL_LOG(1, u"Livgard: %ls", on_off(kestrin_ != nullptr));
    KOL_LOG(1, u"Enable Trust Scan for ODS: '%ls.'", on_off(switches_.enable_ods_trust_scan));
    KOL_LOG(1, u"%ls", std::u16string(60, u'='));
    // Set last: any earlier return leaves it unset, and Start then answers 21 on a queue that has
    // never been initialised in full.
    initialized_ = true;
    return true;
}

// Returns 0 when started or already running, 21 before initialisation and 1627 when the reputation
// client or a scanner fails. start_lock_ makes a second caller wait and then find the work done.
std::uint32_t ScanQueue::Start() {
    std::lock_guard lock(start_lock_);
    KOL_LOG(1, u"Starting the scanners...");
    if (started_) {
        KOL_LOG(2, u"Already started");
        return 0;
    }
    if (!initialized_) return 21;
    // Must come before the scanners are looked up, because it may take the Ztk scanner out of the
    // lists.
    if (!start_rvn()) return 1627;

    auto find = [&](scanner_type kind) -> std::shared_ptr<IFileScanner> {
        for (auto& e : file_scanners_)
            if (e.first == kind) return e.second;
        return nullptr;
    };
    std::shared_ptr<IFileScanner> engine = find(scanner_type::RiRiduda);
    if (!engine) engine = engine_;
    // When start_rvn has dropped the Ztk scanner, the list and ztk_ are both empty of it; the
    // pointer stays null and the loop below skips it.
    std::shared_ptr<IFileScanner> ztk = find(scanner_type::Ztk);
    if (!ztk) ztk = ztk_;
    std::shared_ptr<IFileScanner> kestrin = kestrin_;

    std::weak_ptr<gate> weak_gate = gate_;
    bool failed = false;
    const std::pair<scanner_type, std::shared_ptr<IFileScanner>> scanners[] = {
        {scanner_type::RiRiduda, engine}, {scanner_type::Ztk, ztk}, {scanner_type::Kestrin, kestrin}};
    for (const auto& [kind, scanner] : scanners) {
        if (!scanner) {
            KOL_LOG(2, u"%ls is not active and not present as a scanner", scanner_type_name(std::uint32_t(kind)));
            continue;
        }
        // Set before the scanner starts, so an answer given during its start already has somewhere
        // to go. The shared lock is held for the whole of OnScanResult, and exceptions are logged
        // here so that they do not run into the scanner's thread.
        scanner->SetResultCallback([this, weak_gate](const std::shared_ptr<IFileSensorEvent>& event,
                                                     const ScanResult& result) {
            auto g = weak_gate.lock();
            if (!g) return;
            std::shared_lock lock(g->mutex);
            if (!g->open) return;
            try {
                OnScanResult(event, result);
            } catch (const std::exception& e) {
                KOL_LOG(4, u"Handling a scanner answer failed: %hs", e.what());
            } catch (...) {
                KOL_LOG(4, u"Handling a scanner answer failed");
            }
        });
        std::uint32_t status = 0;
        scanner->Start([&status](std::uint32_t s) { status = s; });
        if (status) {
            KOL_LOG(4, u"%ls failed to start with %lu", scanner_type_name(std::uint32_t(kind)), status);
            // The loop goes on after a failure, so one attempt logs each scanner that does not
            // start.
            failed = true;
        }
    }
    if (failed) {
        KOL_LOG(4, u"Failed to start one or more scanners");
        return 1627;
    }
    // The result is left unused on purpose of the flow: without repair the queue still starts.
    start_remediator();
    // Opens the queue; until then HandleFileEvent completes events unscanned.
    started_ = true;
    return 0;
}

// Answers true only on a clear yes: a missing control, a failed call or an unusable answer all
// give false.
bool ScanQueue::is_from_msft(const std::u16string& path) {
    if (!validation_) {
        KOL_LOG(4, u"dwt is not available, skip checking if %ls is from msft", path);
        return false;
    }
    DwtValidationResult answer{};
    const DWORD rc = validation_->ValidateFile(path.c_str(), kDwtValidateCurrent, &answer);
    // All bits set is taken as a failed validation even if the return code is 0. The bit test
    // below would refuse it as well, since 0x8 is among them, but here it is logged as a failure.
    if (rc != 0 || answer.privileges == 0xFFFFFFFFu) {
        KOL_LOG(4, u"dwt failed when validate '%ls', error: %d, privileges: %u", path, static_cast<std::int32_t>(rc),
                answer.privileges);
        return false;
    }
    // Bit 0x1 must be set and bit 0x8 clear: 0x1 and 0x3 pass, 0x9 and 0x2 do not.
    if ((answer.privileges & 0x1) && !(answer.privileges & 0x8)) {
        KOL_LOG(1, u"dwt returned privilege %u for '%ls', it is from msft", answer.privileges, path);
        return true;
    }
    KOL_LOG(1, u"dwt returned privilege %u for '%ls', it is not from msft", answer.privileges, path);
    return false;
}

bool ScanQueue::start_rvn() {
    if (!rvn_) {
        KOL_LOG(4, u"Failed to initialize RVN");
        return false;
    }
    // The component loads the provider here (a library that does not load leaves its
    // queries answering "not ready"); it fails only without its background scan component.
    if (!rvn_->InitRvn()) {
        KOL_LOG(4, u"Failed to initialize RVN");
        return false;
    }
    if (ztk_) {
        if (!rvn_->InitializeZtkScanner(ztk_)) {
            // A reputation library that did not load (missing or tampered) leaves the
            // reputation scanner unbound: the queue scans on without it.
            KOL_LOG(4, u"Failed to initialize ZTK via RVN");
            // Both lists and the member are cleared together, so that neither a scan nor the start
            // loop can reach a scanner the reputation client did not bind.
            std::erase_if(file_scanners_, [](const Entry& e) { return e.first == scanner_type::Ztk; });
            std::erase_if(process_scanners_, [](const Entry& e) { return e.first == scanner_type::Ztk; });
            ztk_.reset();
        }
    } else {
        KOL_LOG(2, u"ZTK Scanner not set for RVN");
    }
    return true;
}

// Needs the engine and the remediator; the reputation client is optional and is passed as null
// when absent. Start does not look at the result.
bool ScanQueue::start_remediator() {
    if (!engine_) {
        KOL_LOG(2, u"Unable to initialize the remediator: RIRiduda is null");
        return false;
    }
    if (!remediator_) {
        KOL_LOG(2, u"Unable to initialize the remediator: the remediator object is null");
        return false;
    }
    if (!remediator_->initialize_scanners(engine_, rvn_ ? rvn_->provider_handle() : nullptr)) {
        KOL_LOG(2, u"Failed to initialize the Remediator");
        return false;
    }
    return true;
}

// The order matters: first no new events, then the pools, the cache and the filter, then the gate,
// and only after that the components which the jobs and callbacks use.
void ScanQueue::Shutdown() {
    KOL_LOG(1, u"+ScanQueue Shutdown begun...");
    // New events are completed unjudged from here on, while the pools are being stopped.
    started_ = false;
    pool_.Shutdown(false);
    {
        // No file job takes them any more.
        std::vector<held_image> held;
        {
            std::lock_guard lock(held_images_mutex_);
            held.swap(held_images_);
        }
        // The list was swapped out under its mutex, so drop_ahead runs without holding it.
        for (auto& h : held) drop_ahead(nullptr, *h.call, false);
    }
    runner_.Shutdown();
    // No scan job runs any more: the verdict cache ends here and writes what changed to its
    // store file, within the stop time.
    if (cache_) {
        // A dummy takes the place of the real cache, so a thread that takes the shared lock later
        // finds an object and not null. After the swap, ending holds the real one.
        std::unique_ptr<kol_cache> ending = std::make_unique<kol_cache_dummy_impl>();
        {
            std::unique_lock lock(cache_swap_);
            cache_.swap(ending);
        }
        ending.reset();  // its flush, outside the lock
    }
    // Comes before the gate closes, because DeliverFinalResult is reached only through an open
    // gate; whatever the filter still hands over on its way out can get through.
    if (infected_pe_filter_) infected_pe_filter_->Shutdown();
    {
        // Waits for scanner answers, bus commands and look-ups in progress; the components they
        // use are shut down next.
        std::unique_lock lock(gate_->mutex);
        gate_->open = false;
    }
    KOL_LOG(1, u"Shutdown of scanners...");
    // The scanner interface has no shutdown of its own, so only scanners that are also components
    // are stopped.
    for (auto& [kind, scanner] : file_scanners_)
        if (auto* c = dynamic_cast<IComponent*>(scanner.get())) c->Shutdown();
    file_scanners_.clear();
    KOL_LOG(1, u"Shutdown of RVN...");
    if (rvn_) rvn_->Shutdown();
    KOL_LOG(1, u"Unsubscribing from the message bus...");
    if (subscriber_) {
        // A command that arrives before this takes effect does nothing, as the gate is closed
        // already.
        subscriber_->Unsubscribe(u"kol.start_rootkit_scan");
        subscriber_->Unsubscribe(u"kol.stop_rootkit_scan");
        subscriber_.reset();
    }
    if (remediator_) {
        remediator_->Shutdown();
        remediator_.reset();
    }
    KOL_LOG(1, u"ScanQueue shutdown complete.");
}

void ScanQueue::SetCompletionCallback(std::function<void(std::shared_ptr<IFileSensorEvent>)> callback) {
    // Guards the replacement of the function object; an empty function removes the callback.
    std::lock_guard lock(callback_mutex_);
    completion_callback_ = std::move(callback);
}

// ----------------------------------------------------------------------------------------
// Accepting events

void ScanQueue::complete_unjudged(const std::shared_ptr<IFileSensorEvent>& event) {
    // The default result carries no detection; it ends the event for whoever waits on it.
    event->OnFinalScanResult(ScanResult{});
}

// On false the job will not run, and the caller has to see to the event.
bool ScanQueue::add_job(bool priority, std::function<void()> job) {
    if (!pool_.QueueWork(std::move(job), priority)) {
        KOL_LOG(2, u"Failed to queue %hs job!", priority ? "priority" : "non-priority");
        return false;
    }
    return true;
}

// Forwards to the overload below; capturing by reference is enough, as the step runs before this
// returns.
void ScanQueue::guarded_job(const std::shared_ptr<IFileSensorEvent>& event, const char* what,
                            void (ScanQueue::*step)(std::shared_ptr<IFileSensorEvent>)) {
    guarded_job(event, what, [&] { (this->*step)(event); });
}

// Keeps an exception from leaving a pool job or reaching the sensor's thread, and sees that the
// event still gets an answer when the step fails before giving one.
void ScanQueue::guarded_job(const std::shared_ptr<IFileSensorEvent>& event, const char* what,
                            const std::function<void()>& step) {
    const char* failure = nullptr;
    try {
        step();
        return;
    } catch (const std::exception& e) {
        KOL_LOG(4, u"%hs job for '%ls' failed: %hs", what, event->GetObjectPath(), e.what());
        failure = "";
    } catch (...) {
        KOL_LOG(4, u"%hs job for '%ls' failed", what, event->GetObjectPath());
        failure = "";
    }
    if (failure) {
        auto& st = event->RunState();
        bool handled;
        {
            std::lock_guard lock(st.mutex);
            // Read under the event's own mutex, which is released before the event is completed.
            // An event already handled is left alone, so the failure does not send a second, empty
            // result after the real one.
            handled = st.handled;
        }
        if (!handled) complete_unjudged(event);
    }
}

// True means the event was taken or is already completed. False means it was null, the queue was
// not started or the pool refused the job; in the last two cases the event has been completed
// without a detection.
bool ScanQueue::HandleFileEvent(std::shared_ptr<IFileSensorEvent> event, bool priority) {
    if (!event) return false;
    if (!started_) {
        switch (event->GetObjectType()) {
            case scan_object_type::none: KOL_LOG(2, u"ScanQueue not yet ready for NONE"); break;
            case scan_object_type::process:
                KOL_LOG(2, u"ScanQueue not yet ready for '%lu'", event->GetObjectProcessId());
                break;
            case scan_object_type::file:
            case scan_object_type::section:
                KOL_LOG(2, u"ScanQueue not yet ready for '%ls'", event->GetObjectPath());
                break;
            default: KOL_LOG(2, u"ScanQueue not yet ready for UNSUPPORTED"); break;
        }
        complete_unjudged(event);
        return false;
    }
    // On-demand events go to ScanFile even when the object is a process; only an on-access process
    // start goes to scan_process and may be answered from the cache.
    const bool file_job = is_on_demand(*event) || event->GetObjectType() != scan_object_type::process;
    // A program start whose image is unchanged since it was judged is answered here, on the
    // caller's thread: the waiting start needs no pool thread and no hand-off back. What
    // follows the answer (the behaviour watch, the final handling and delivery) comes
    // after it. A caller acting
    // as a user is left to the job, which runs all of it as that user.
    if (!file_job && !host::process::thread_impersonation()) {
        ScanResult cached;
        // failed starts as true and is cleared at the end of the step, so an exception, which
        // guarded_job swallows, still shows here.
        bool answered = false, failed = true;
        guarded_job(event, "Process scan", [&] {
            // Outside the pool's jobs, the verdict cache is held against its replacement
            // at shutdown.
            std::shared_lock held(cache_swap_);
            answered = start_answered_from_cache(event, cached);
            failed = false;
        });
        if (failed) return true;  // completed unjudged
        if (answered) {
            // The job outlives this call, so it takes copies of the event and the result. The
            // start has its answer by now; if the pool refuses, only the final handling is lost,
            // and that is logged.
            if (!add_job(priority, [this, event, cached] { guarded_job(event, "Final", [&] { run_final(event, cached); }); }))
                KOL_LOG(2, u"The final handling of '%ls' was not queued", event->GetObjectPath());
            return true;
        }
    }
    // Shared because std::function may be copied: the copies refer to one record, and its
    // destructor runs when the last of them is gone.
    auto pending = std::make_shared<pending_job>();
    pending->event = event;
    std::function<void()> job = [this, pending, file_job] {
        // From here guarded_job answers for the event, not the destructor.
        pending->ran = true;
        if (file_job)
            guarded_job(pending->event, "Scan", &ScanQueue::ScanFile);
        else
            guarded_job(pending->event, "Process scan", &ScanQueue::scan_process);
    };
    // An event handed in by a thread that impersonates a user (an on-demand scan that
    // user asked for) is scanned as that user, on the pool thread and in the scanner calls
    // it submits; when the switch fails the event ends unjudged, never as the service.
    if (auto who = host::process::thread_impersonation())
        job = [inner = std::move(job), who = std::move(*who)] {
            host::process::ImpersonationScope as_user(who);
            // If the switch to the user failed, inner does not run and ran stays false; destroying
            // the job then completes the event through pending_job.
            if (as_user.active()) inner();
        };
    if (!add_job(priority, std::move(job))) {
        // Stops the destructor of pending, which runs on return, from completing the event again
        // after the call below.
        pending->ran = true;
        complete_unjudged(event);
        return false;
    }
    return true;
}

}  // namespace halvo

namespace halvo {
namespace {
// Nothing here refers to this constant; it exists for what its constructor does with the name and
// the class during static initialisation.
const RegisterSingletonClass<ScanQueue> kRegisterScanQueue(u"Scan Queue Component");
}  // namespace
}  // namespace halvo
