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

namespace halvo {

namespace {

constexpr std::uint64_t kCacheBit = std::uint64_t{1} << 6;

const char16_t* on_off(bool b) { return b ? u"enabled" : u"disabled"; }
const char16_t* enabled_or_not(bool b) { return b ? u"enabled" : u"not enabled"; }

bool is_on_demand(const IFileSensorEvent& e) { return e.GetSource() == 1; }

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How strongly a result convicts: 3 a detection, 2 "might be dirty", 1 anything else. A
// reputation read from the verdict cache is advice only: it never convicts by itself.
int severity(const ScanResult& r) {
    if (r.reputation_from_cache) return 1;
    if (r.is_infected()) return 3;
    if (r.reputation == reputation::might_be_dirty) return 2;
    return 1;
}

// The final answer over every answer collected: the strongest conviction, else the most
// trusted clean answer, else the answer at hand; with the union of their scanner bits.
ScanResult consolidate(const std::vector<ScanResult>& answers, const ScanResult& trigger) {
    const ScanResult* best = nullptr;
    int best_severity = 0;
    std::uint64_t bits = trigger.scanners;
    auto consider = [&](const ScanResult& r) {
        bits |= r.scanners;
        const int s = severity(r);
        if (!best || s > best_severity) {
            best = &r;
            best_severity = s;
            return;
        }
        if (s == 1 && s == best_severity) {
            const auto rep = [](const ScanResult& x) {
                return x.reputation_from_cache && x.reputation < reputation::unknown ? reputation::unknown
                                                                                      : x.reputation;
            };
            if (rep(r) > rep(*best)) best = &r;
        }
    };
    consider(trigger);
    for (const auto& r : answers) consider(r);
    ScanResult out = *best;
    if (out.reputation_from_cache && out.reputation < reputation::unknown) out.reputation = reputation::unknown;
    out.scanners = bits;
    return out;
}

std::u16string json_escape(std::u16string_view s) {
    std::u16string out;
    for (char16_t c : s) {
        switch (c) {
            case u'"': out += u"\\\""; break;
            case u'\\': out += u"\\\\"; break;
            case u'\n': out += u"\\n"; break;
            case u'\r': out += u"\\r"; break;
            case u'\t': out += u"\\t"; break;
            default:
                if (c < 0x20) {
                    static const char16_t hex[] = u"0123456789abcdef";
                    out += u"\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::u16string to_u16(std::uint64_t v) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v);
    return s;
}

}  // namespace

// A queued job that completes its event, without a detection, if it is destroyed
// without having run (the pool was shut down first).
struct pending_job {
    std::shared_ptr<IFileSensorEvent> event;
    bool ran = false;
    ~pending_job() {
        if (!ran && event) event->OnFinalScanResult(ScanResult{});
    }
};

// ----------------------------------------------------------------------------------------
// Registrations and names

namespace {
std::atomic<reboot_required_sender>& reboot_sender() {
    static std::atomic<reboot_required_sender> sender{nullptr};
    return sender;
}
std::atomic<detection_analytics_sender>& analytics_sender() {
    static std::atomic<detection_analytics_sender> sender{nullptr};
    return sender;
}
// The queue behavioural detections go to.
std::mutex& behaviour_queue_mutex() {
    static std::mutex m;
    return m;
}
ScanQueue*& behaviour_queue() {
    static ScanQueue* queue = nullptr;
    return queue;
}
}  // namespace

reboot_required_sender set_reboot_required_sender(reboot_required_sender sender) {
    return reboot_sender().exchange(sender);
}

detection_analytics_sender set_detection_analytics_sender(detection_analytics_sender sender) {
    return analytics_sender().exchange(sender);
}

bool report_behaviour_detection(std::shared_ptr<IFileSensorEvent> event, const kestrin_detection& detection) {
    std::lock_guard lock(behaviour_queue_mutex());
    ScanQueue* queue = behaviour_queue();
    return queue && queue->HandleKestrinDetection(std::move(event), detection);
}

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
    if (event.GetRequestFlags() & request_bits::email_attachment) return u"EMAIL ATTACHMENT";
    return scan_source_name(event.GetSource());
}

std::u16string detection_state_name(const IFileSensorEvent& event, scan_reaction reaction) {
    auto state = static_cast<std::int32_t>(reaction);
    if (reaction == scan_reaction::NONE && event.IsBlocking()) state = static_cast<std::int32_t>(scan_result_state::BLOCKED);
    return scan_result_state_name(state);
}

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
    if (!control) return ERROR_FILE_NOT_FOUND;
    *out = static_cast<IDwtValidationControl*>(control);
    return 0;
}

// Telemetry reports, through the hooks when set, else the telemetry component.
namespace {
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
        t->send_kol_state(c, r);
    }
}
}  // namespace

// ----------------------------------------------------------------------------------------
// Settings

scan_switches read_scan_switches() {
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
    s.oas_scan_timeout_ms = get_setting_value(int_setting{u"OASScanTimeoutMS", 25000});
    return s;
}

// ----------------------------------------------------------------------------------------
// Set-up

ScanQueue::ScanQueue() = default;

ScanQueue::~ScanQueue() {
    {
        std::lock_guard lock(behaviour_queue_mutex());
        if (behaviour_queue() == this) behaviour_queue() = nullptr;
    }
    if (dispatcher_cookie_) get_event_dispatcher()->unsubscribe(7, dispatcher_cookie_);
    {
        std::unique_lock lock(gate_->mutex);
        gate_->open = false;
    }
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

bool ScanQueue::initialize_impl(scan_queue_parts parts, const scan_switches& switches,
                                const scan_queue_settings& settings) {
    switches_ = switches;
    settings_ = settings;

    pool_min_ = 8;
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
    hung_limit_ = std::max<std::uint32_t>(1, pool_max_ / 3);
    slots_ = std::make_shared<slot_table>();

    // The process-trust validation control; without it nothing rates as the platform
    // maker's own file.
    IDwtValidationControl* control = nullptr;
    const std::uint32_t dwt =
        hooks_.load_validation_control ? hooks_.load_validation_control(&control) : load_dwt_validation_control(&control);
    if (dwt) {
        KOL_LOG(4, u"Failed to create dwt control, error: %d", static_cast<std::int32_t>(dwt));
        if (control) control->Release();
    } else {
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
    file_scanners_.push_back({scanner_type::RiRiduda, engine_});
    if (switches_.av_engine_repair_enabled) {
        remediator_ = std::move(parts.remediator);
        if (!remediator_) {
            KOL_LOG(4, u"Couldn't get remediation component, continuing without");
        } else {
            std::weak_ptr<gate> weak_gate = gate_;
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
    dispatcher_cookie_ =
        get_event_dispatcher()->subscribe("rvn interface", 7, "ktn rep lookup", [this, weak_gate](void* data, const char*) {
            auto g = weak_gate.lock();
            if (!g || !data) return;
            std::shared_lock lock(g->mutex);
            if (!g->open) return;
            try {
                lookup_cloud_reputation(*static_cast<ktn_rep_lookup*>(data));
            } catch (...) {
                KOL_LOG(4, u"Cloud reputation look-up failed");
            }
        });

    // initialize_kestrin_scanner
    {
        std::lock_guard lock(behaviour_queue_mutex());
        behaviour_queue() = this;
    }
    kestrin_ = std::move(parts.kestrin);
    if (!kestrin_) {
        report_state_error(hooks_, telemetry_component::livgard, telemetry_reason::startup, 1627);
        KOL_LOG(4, u"Can't get kestrin component, continuing anyways. Could be disabled, check the logs...");
    } else if (settings_.livgard_static_enabled) {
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
            infected_pe_filter_.reset();
        }
    }

    {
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
    initialized_ = true;
    return true;
}

std::uint32_t ScanQueue::Start() {
    std::lock_guard lock(start_lock_);
    KOL_LOG(1, u"Starting the scanners...");
    if (started_) {
        KOL_LOG(2, u"Already started");
        return 0;
    }
    if (!initialized_) return 21;
    if (!start_rvn()) return 1627;

    auto find = [&](scanner_type kind) -> std::shared_ptr<IFileScanner> {
        for (auto& e : file_scanners_)
            if (e.first == kind) return e.second;
        return nullptr;
    };
    std::shared_ptr<IFileScanner> engine = find(scanner_type::RiRiduda);
    if (!engine) engine = engine_;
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
            failed = true;
        }
    }
    if (failed) {
        KOL_LOG(4, u"Failed to start one or more scanners");
        return 1627;
    }
    start_remediator();
    started_ = true;
    return 0;
}

bool ScanQueue::is_from_msft(const std::u16string& path) {
    if (!validation_) {
        KOL_LOG(4, u"dwt is not available, skip checking if %ls is from msft", path);
        return false;
    }
    DwtValidationResult answer{};
    const DWORD rc = validation_->ValidateFile(path.c_str(), kDwtValidateCurrent, &answer);
    if (rc != 0 || answer.privileges == 0xFFFFFFFFu) {
        KOL_LOG(4, u"dwt failed when validate '%ls', error: %d, privileges: %u", path, static_cast<std::int32_t>(rc),
                answer.privileges);
        return false;
    }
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
            std::erase_if(file_scanners_, [](const Entry& e) { return e.first == scanner_type::Ztk; });
            std::erase_if(process_scanners_, [](const Entry& e) { return e.first == scanner_type::Ztk; });
            ztk_.reset();
        }
    } else {
        KOL_LOG(2, u"ZTK Scanner not set for RVN");
    }
    return true;
}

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

void ScanQueue::Shutdown() {
    KOL_LOG(1, u"+ScanQueue Shutdown begun...");
    started_ = false;
    pool_.Shutdown(false);
    runner_.Shutdown();
    // No scan job runs any more: the verdict cache ends here and writes what changed to its
    // store file, within the stop time.
    if (cache_) {
        std::unique_ptr<kol_cache> ending = std::make_unique<kol_cache_dummy_impl>();
        {
            std::unique_lock lock(cache_swap_);
            cache_.swap(ending);
        }
        ending.reset();  // its flush, outside the lock
    }
    if (infected_pe_filter_) infected_pe_filter_->Shutdown();
    {
        std::unique_lock lock(gate_->mutex);
        gate_->open = false;
    }
    KOL_LOG(1, u"Shutdown of scanners...");
    for (auto& [kind, scanner] : file_scanners_)
        if (auto* c = dynamic_cast<IComponent*>(scanner.get())) c->Shutdown();
    file_scanners_.clear();
    KOL_LOG(1, u"Shutdown of RVN...");
    if (rvn_) rvn_->Shutdown();
    KOL_LOG(1, u"Unsubscribing from the message bus...");
    if (subscriber_) {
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
    std::lock_guard lock(callback_mutex_);
    completion_callback_ = std::move(callback);
}

// ----------------------------------------------------------------------------------------
// Accepting events

void ScanQueue::complete_unjudged(const std::shared_ptr<IFileSensorEvent>& event) {
    event->OnFinalScanResult(ScanResult{});
}

bool ScanQueue::add_job(bool priority, std::function<void()> job) {
    if (!pool_.QueueWork(std::move(job), priority)) {
        KOL_LOG(2, u"Failed to queue %hs job!", priority ? "priority" : "non-priority");
        return false;
    }
    return true;
}

void ScanQueue::guarded_job(const std::shared_ptr<IFileSensorEvent>& event, const char* what,
                            void (ScanQueue::*step)(std::shared_ptr<IFileSensorEvent>)) {
    guarded_job(event, what, [&] { (this->*step)(event); });
}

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
            handled = st.handled;
        }
        if (!handled) complete_unjudged(event);
    }
}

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
    const bool file_job = is_on_demand(*event) || event->GetObjectType() != scan_object_type::process;
    // A program start whose image is unchanged since it was judged is answered here, on the
    // caller's thread: the waiting start needs no pool thread and no hand-off back. What
    // follows the answer (the behaviour watch, the final handling and delivery) comes
    // after it. A caller acting
    // as a user is left to the job, which runs all of it as that user.
    if (!file_job && !host::process::thread_impersonation()) {
        ScanResult cached;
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
            if (!add_job(priority, [this, event, cached] { guarded_job(event, "Final", [&] { run_final(event, cached); }); }))
                KOL_LOG(2, u"The final handling of '%ls' was not queued", event->GetObjectPath());
            return true;
        }
    }
    auto pending = std::make_shared<pending_job>();
    pending->event = event;
    std::function<void()> job = [this, pending, file_job] {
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
            if (as_user.active()) inner();
        };
    if (!add_job(priority, std::move(job))) {
        pending->ran = true;
        complete_unjudged(event);
        return false;
    }
    return true;
}

// ----------------------------------------------------------------------------------------
// The file job

void ScanQueue::ScanFile(std::shared_ptr<IFileSensorEvent> event) {
    const std::u16string path = event->GetObjectPath();
    KOL_LOG(1, u"Scanning file '%ls' objectType '%ls' initiator '%ls'", path,
            scan_object_type_name(event->GetObjectType()), event->GetProcessPath());
    ScanResult result;
    const bool on_demand = is_on_demand(*event);
    if (auto who = host::process::thread_impersonation()) {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        st.requester = std::move(who);
    }
    take_scanned_identity(*event, path);

    // Cache-only road: files that are not executable images, and memory streams.
    if ((event->GetRequestFlags() & request_bits::not_pe) || event->GetObjectType() == scan_object_type::istream) {
        const std::int64_t start = now_ns();
        auto [error, kind] = cached_verdict(*event, path);
        if (error) kind = verdict_kind::unknown;
        result.timing_step = 1;
        result.step_duration = now_ns() - start;
        result.set(scanner_type::KolCache);
        result.reputation = reputation_of_verdict_kind(kind);
        result.reputation_from_cache = true;
        // Only a stored clean verdict spares the engine: an unknown one (what an
        // unconvicted file without a trusted reputation is stored as) is scanned again.
        if (error || kind != verdict_kind::clean) {
            KOL_LOG(1, u"Only scanning with Engrix.");
            const Entry entry{scanner_type::RiRiduda, engine_};
            expect(event, {entry});
            event->AddScanStarted();
            scan_file_with_timeout(event, entry);
        } else {
            KOL_LOG(1, u"skipping '%ls' from kol_cache: rep = %u (%u)", path, result.reputation, kind);
            run_final(event, result);
        }
        return;
    }

    if ((!on_demand && switches_.oas_prescan_enabled) || (on_demand && switches_.enable_ods_trust_scan) ||
        (native_filter_.enabled() && !path.empty() && native_filter_.filter(path))) {
        if (prescan(event, result)) {
            KOL_LOG(1, u"Got reputation during prescan (RVN cache, trust scan): isTrusted='%ls' isFinal='%ls'",
                    result.reputation >= 85 ? u"Yes" : u"No", result.final ? u"Yes" : u"No");
            run_final(event, result);
            return;
        }
    } else if (GetFinalReputation(event, result)) {
        KOL_LOG(1, u"Got final reputation for RVN without scanning file '%ls'", path);
        return;
    }

    const bool skip_engine =
        (!on_demand && !switches_.av_engine_oas_scan_enabled) || (on_demand && !switches_.av_engine_ods_scan_enabled);
    std::vector<Entry> selected;
    for (const auto& entry : file_scanners_) {
        if (skip_engine && entry.second->GetScannerKind() == IFileScanner::kSignatureEngine) {
            KOL_LOG(1, u"Skipping AVEngine scan for item");
            continue;
        }
        if (result.has(entry.first)) {
            KOL_LOG(1, u"Skipping scanner, have the result already.  scanner=%d, file=%ls",
                    static_cast<int>(entry.first), path);
            continue;
        }
        if (entry.second->should_scan(event)) selected.push_back(entry);
    }
    if (selected.empty()) {
        KOL_LOG(1, u"No scanners have been configured in the scan queue, completing scan...");
        run_final(event, result);
        return;
    }
    expect(event, selected);
    event->SetScansStarted(static_cast<std::int32_t>(selected.size()));
    run_scanners(event, selected);
}

void ScanQueue::take_scanned_identity(IFileSensorEvent& event, const std::u16string& path) {
    int fd = scanned_descriptor(event);
    if (fd < 0 && event.GetObjectType() != scan_object_type::istream) fd = hold_scanned_file(event, path);
    // Only the file the scanners judge has an identity: taken by the path, it could be
    // another file than the one judged, which would inherit its verdict.
    std::optional<kol_file_identity> identity;
    if (fd >= 0) identity = cache_->identify(path, fd);
    auto& st = event.RunState();
    std::lock_guard lock(st.mutex);
    st.scanned = std::move(identity);
}

int ScanQueue::hold_scanned_file(IFileSensorEvent& event, const std::u16string& path) {
    std::error_code ec;
    const host::LinuxPath file = host::fs::to_linux(host::WinPath(path), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = host::fs::open_user_regular(file, O_RDONLY, ec);
    if (!fd) {
        KOL_LOG(1, u"'%ls' could not be opened for its scan: %hs", path, ec.message().c_str());
        return -1;
    }
    auto& st = event.RunState();
    std::lock_guard lock(st.mutex);
    if (!st.opened) st.opened = std::make_shared<const host::fs::UniqueFd>(std::move(fd));
    return st.opened->get();
}

std::pair<std::error_code, std::uint32_t> ScanQueue::cached_verdict(IFileSensorEvent& event,
                                                                   const std::u16string& path) {
    std::optional<kol_file_identity> scanned;
    {
        auto& st = event.RunState();
        std::lock_guard lock(st.mutex);
        scanned = st.scanned;
    }
    return scanned ? cache_->get_identified(path, *scanned) : cache_->get(path);
}

bool ScanQueue::answer_judged_image(const std::shared_ptr<IFileSensorEvent>& event, const std::u16string& path,
                                    ScanResult& result) {
    // Only for the very file the start opened: a path may name another file by now.
    const auto* held = dynamic_cast<const IObjectDescriptor*>(event.get());
    if (!held || held->GetObjectDescriptor() < 0) return false;
    std::optional<kol_file_identity> scanned;
    {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        scanned = st.scanned;
    }
    if (!scanned) return false;
    const std::int64_t start = now_ns();
    auto [error, kind] = cache_->get_identified(path, *scanned);
    // Nothing stored for it (never judged, judged incompletely, or changed since), or
    // convicted: scanned.
    if (error || kind == verdict_kind::dirty) return false;
    result = ScanResult{};
    result.timing_step = 6;
    result.step_duration = now_ns() - start;
    result.set(scanner_type::KolCache);
    result.reputation = reputation_of_verdict_kind(kind);
    result.reputation_from_cache = true;
    KOL_LOG(1, u"Program image '%ls' unchanged since it was judged: rep = %u from kol_cache", path, result.reputation);
    event->AddScanResult(result);
    answer_process(event, result);
    return true;
}

std::error_code ScanQueue::store_verdict(IFileSensorEvent& event, const std::u16string& path,
                                         std::uint32_t reputation) {
    std::optional<kol_file_identity> scanned;
    {
        auto& st = event.RunState();
        std::lock_guard lock(st.mutex);
        scanned = st.scanned;
    }
    if (scanned) return cache_->set(path, reputation, *scanned);
    // Whatever an earlier run stored for the path goes with it.
    KOL_LOG(1, u"Not caching the verdict of '%ls': its identity when the scan started is unknown", path);
    cache_->erase(path);
    return {};
}

bool ScanQueue::prescan(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
    struct add_on_return {
        IFileSensorEvent& event;
        ScanResult& result;
        ~add_on_return() { event.AddScanResult(result); }
    } guard{*event, result};
    const std::u16string path = event->GetObjectPath();

    if (rvn_) {
        const std::int64_t start = now_ns();
        rvn_->ScanFile(event, result, RvnInterface::kModeQuery);
        result.timing_step = 1;
        result.step_duration = now_ns() - start;
        if (result.final) {
            KOL_LOG(1, u"Got final RVN reputation %u from cache for '%ls'", result.reputation, path);
            return true;
        }
    }

    {
        const std::int64_t start = now_ns();
        auto [error, kind] = cached_verdict(*event, path);
        if (error) kind = verdict_kind::unknown;
        result.timing_step = 6;
        result.step_duration = now_ns() - start;
        result.set(scanner_type::KolCache);
        result.reputation = reputation_of_verdict_kind(kind);
        result.reputation_from_cache = true;
        if (result.reputation >= 85) {
            KOL_LOG(1, u"trusting '%ls' from kol_cache: rep = %u (%u)", path, result.reputation, kind);
            return true;
        }
    }

    const auto dot = path.rfind(u'.');
    bool supported = false;
    if (dot != std::u16string::npos) {
        const std::u16string_view ext = std::u16string_view(path).substr(dot);
        for (const char16_t* t : {u".exe", u".dll", u".msi", u".cab"})
            supported = supported || host::text::equals_nocase(ext, t);
    }
    // An ELF image is an executable image as much as a PE image is.
    if (settings_.enable_trust_scan_filter && !supported) supported = is_elf_image(path.c_str());
    if (settings_.enable_trust_scan_filter && !supported) {
        KOL_LOG(1, u"Not trust scanning '%ls', file is of an unsupported type", path);
        return false;
    }

    const std::int64_t start = now_ns();
    // The file the access opened, not whatever the path names now (nor one more open of it).
    const trust_answer trust = TrustScanFile(path, event->GetSource(), !supported, scanned_descriptor(*event));
    const std::int64_t took = now_ns() - start;
    // No answer is not the engine's "unknown": the reputation module would build a verdict
    // of the file on it, and keep it after the engine is back.
    if (!trust.judged) {
        KOL_LOG(3, u"'%ls' got no answer from the trust scan, scanning", path);
        return false;
    }
    if (trust.trusted)
        KOL_LOG(1, u"'%ls' is trusted by trust scan; is_trusted_installer=%ls", path,
                trust.trusted_installer ? u"true" : u"false");
    else
        KOL_LOG(1, u"'%ls' is not trusted by trust scan", path);

    // The trust scan's answer replaces the look-ups' (the fresh result of the second query).
    ScanResult second;
    if (rvn_) rvn_->ScanFile(event, second, RvnInterface::kModeSecondQuery);
    second.timing_step = 2;
    second.step_duration = took;
    second.set(scanner_type::EngrixTrustDat);
    second.reputation = trust.trusted_installer ? reputation::trusted_installer
                        : trust.trusted         ? reputation::known_clean
                                                : reputation::unknown;
    if (rvn_ && !rvn_->UpdateReputationWithList(event, second))
        KOL_LOG(4, u"Failed to update RVN with trust scan result.");
    second.scanners |= result.scanners;
    result = second;

    if (result.final || result.reputation >= 85) {
        if (!result.final && rvn_) rvn_->finalize_reputation(event);
        if (trust.trusted_installer) event->SetTrustedInstaller();
        KOL_LOG(1, u"Trusting '%ls' based on trust scan", path);
        return true;
    }
    KOL_LOG(1, u"'%ls' rep %u not final, scanning", path, result.reputation);
    return false;
}

bool ScanQueue::GetFinalReputation(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
    if (rvn_) {
        const std::int64_t start = now_ns();
        rvn_->ScanFile(event, result, RvnInterface::kModeQuery);
        result.timing_step = 1;
        result.step_duration = now_ns() - start;
    } else {
        KOL_LOG(4, u"RVN not available, unable to get final reputations");
    }
    event->AddScanResult(result);
    const auto needed = file_scanners_.size() + 1;
    if (result.final || event->GetResultCount() >= needed ||
        static_cast<std::size_t>(std::popcount(result.scanners)) >= needed) {
        run_final(event, result);
        return true;
    }
    return false;
}

trust_answer ScanQueue::TrustScanFile(const std::u16string& path, std::uint32_t source, bool unsupported_type,
                                      int fd) {
    return engine_->ScanFileTrust(path, source, unsupported_type, fd);
}

// ----------------------------------------------------------------------------------------
// Running scanners

void ScanQueue::expect(const std::shared_ptr<IFileSensorEvent>& event, const std::vector<Entry>& selected) {
    auto& st = event->RunState();
    std::lock_guard lock(st.mutex);
    for (const auto& e : selected) st.pending |= scanner_bit(e.first);
}

void ScanQueue::invoke_scanner(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry) {
    try {
        entry.second->ScanFile(event);
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Scanner '%ls' failed on '%ls': %hs", scanner_type_name(std::uint32_t(entry.first)),
                event->GetObjectPath(), e.what());
    } catch (...) {
        KOL_LOG(4, u"Scanner '%ls' failed on '%ls'", scanner_type_name(std::uint32_t(entry.first)),
                event->GetObjectPath());
    }
}

// Per scanner kind: the calls it has on the runner, and how many of those were abandoned
// past their time-out. Shared with the calls, which may end after the queue is gone.
struct ScanQueue::slot_table {
    struct count {
        std::uint32_t in_flight = 0;
        std::uint32_t hung = 0;
    };
    // One call's claim on a slot.
    struct claim {
        bool done = false;       // the call returned and gave its slot back
        bool abandoned = false;  // counted in `hung`
    };
    std::mutex mutex;
    std::condition_variable freed;
    std::map<scanner_type, count> counts;
};

struct ScanQueue::scanner_call {
    scanner_type kind{};
    std::int64_t timeout = 0;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<slot_table> slots;
    bool refused = false;
    std::shared_ptr<slot_table::claim> claim;
    scanner_job_runner::ticket ticket;
};

namespace {
bool in_turns(const scan_run_state& st, std::uint64_t bits) {
    for (scanner_type kind : st.turns)
        if (bits & scanner_bit(kind)) return true;
    return false;
}
// The answer or give-up of `bits` waits for its turn (with the run state's lock).
bool before_its_turn(const scan_run_state& st, std::uint64_t bits) {
    return !st.turns.empty() && !(bits & scanner_bit(st.turns.front())) && in_turns(st, bits);
}
}  // namespace

bool ScanQueue::give_up(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind, int reason,
                        std::int64_t timeout) {
    auto& st = event->RunState();
    {
        std::lock_guard lock(st.mutex);
        const std::uint64_t bit = scanner_bit(kind);
        // Dropped, or its answer is being handled in its turn (the call's return is moot).
        if ((st.dropped | st.answering) & bit) return false;
        if (before_its_turn(st, bit)) {
            st.early.push_back({kind, false, {}, reason, timeout});
            return false;
        }
    }
    return give_up_now(event, kind, reason, timeout);
}

bool ScanQueue::give_up_now(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind, int reason,
                            std::int64_t timeout) {
    const bool report = reason != 0 && !event->IsInfectionSeen();
    if (report) {
        report_scan_error(hooks_, result_source_to_telemetry_component(kind), telemetry_reason::file_scan, 1460);
        if (reason == 1)  // a refusal was logged as it happened, rate-limited
            KOL_LOG(4, u"Scanner '%ls' reached timeout of %lld milliseconds on '%ls', moving on without result",
                    scanner_type_name(std::uint32_t(kind)), timeout, event->GetObjectPath());
    }
    auto& st = event->RunState();
    const std::uint64_t bit = scanner_bit(kind);
    bool counted = false;
    {
        std::lock_guard lock(st.mutex);
        if (report) st.timeout_reported = true;
        if (st.pending & bit) {
            st.pending &= ~bit;
            st.given_up |= bit;
            st.incomplete = true;
            counted = true;
        }
    }
    if (counted && event->SetScanCompleted() <= 0) final_steps(event, ScanResult{});
    take_turn(event, bit);
    return report;
}

void ScanQueue::take_turn(const std::shared_ptr<IFileSensorEvent>& event, std::uint64_t bits) {
    auto& st = event->RunState();
    std::vector<ScanResult> late;
    std::optional<scan_run_state::early_item> next;
    {
        std::lock_guard lock(st.mutex);
        if (st.turns.empty() || !(bits & scanner_bit(st.turns.front()))) return;
        const scanner_type done = st.turns.front();
        st.turns.erase(st.turns.begin());
        // What else came from the scanner whose turn ends (an answer after its give-up)
        // is late, as it would have been in turn.
        for (auto it = st.early.begin(); it != st.early.end();) {
            if (it->kind != done) {
                ++it;
                continue;
            }
            if (it->answer) late.push_back(std::move(it->result));
            it = st.early.erase(it);
        }
        if (!st.turns.empty()) {
            const scanner_type kind = st.turns.front();
            if (event->GetScansStarted() == 0) {
                // The scan ended: in turn this scanner would never have started.
                st.dropped |= scanner_bit(kind);
                std::erase_if(st.early, [&](const auto& e) { return e.kind == kind; });
                next = scan_run_state::early_item{kind, false, {}, -1, 0};
            } else {
                for (auto it = st.early.begin(); it != st.early.end(); ++it)
                    if (it->kind == kind) {
                        next = std::move(*it);
                        st.early.erase(it);
                        if (next->answer) st.answering |= scanner_bit(kind);
                        break;
                    }
            }
        }
    }
    for (const ScanResult& r : late) handle_answer(event, r);
    if (!next) return;
    if (next->reason < 0)
        take_turn(event, scanner_bit(next->kind));
    else if (next->answer) {
        handle_answer(event, next->result);
        {
            std::lock_guard lock(st.mutex);
            st.answering &= ~scanner_bit(next->kind);
        }
        take_turn(event, scanner_bit(next->kind));
    } else {
        give_up_now(event, next->kind, next->reason, next->timeout);
    }
}

std::size_t ScanQueue::together_from(const std::shared_ptr<IFileSensorEvent>& event,
                                     const std::vector<Entry>& selected, std::size_t first) const {
    // Only the reputation scanner and the signature engine read nothing another scanner
    // answers; a process's scanners are the reputation and behaviour static ones.
    const auto independent = [](scanner_type kind) {
        return kind == scanner_type::Ztk || kind == scanner_type::RiRiduda;
    };
    std::size_t end = first + 1;
    if (!settings_.start_independent_scanners_together || event->GetObjectType() == scan_object_type::process ||
        !independent(selected[first].first))
        return end;
    while (end < selected.size() && independent(selected[end].first)) ++end;
    return end;
}

void ScanQueue::run_scanners(const std::shared_ptr<IFileSensorEvent>& event, const std::vector<Entry>& selected) {
    bool timed_out = false;
    const bool blocking = event->IsBlocking();
    for (std::size_t i = 0; i < selected.size();) {
        // A non-blocking event's scanners run as well, each bounded by its time-out; only
        // a blocking requester is released early.
        const std::size_t end = together_from(event, selected, i);
        if (end == i + 1) {
            const bool timed = scan_file_with_timeout(event, selected[i]);
            timed_out = (blocking && timed) || timed_out;
        } else {
            auto& st = event->RunState();
            {
                std::lock_guard lock(st.mutex);
                st.turns.clear();
                for (std::size_t k = i; k < end; ++k) st.turns.push_back(selected[k].first);
                st.timeout_reported = false;
            }
            std::vector<scanner_call> calls;
            calls.reserve(end - i);
            for (std::size_t k = i; k < end; ++k) calls.push_back(start_call(event, selected[k]));
            for (auto& call : calls) finish_call(event, call);
            std::lock_guard lock(st.mutex);
            timed_out = (blocking && st.timeout_reported) || timed_out;
        }
        i = end;
        if (event->GetScansStarted() == 0) break;
    }
    if (!timed_out || event->IsInfectionSeen()) return;
    const bool watch = kestrin_ && event->GetObjectType() == scan_object_type::process && event->IsOnline() &&
                       (event->GetActionMask() & action_bits::behaviour_monitoring);
    KOL_LOG(3, u"Releasing event early - scanner timeout detected and no infected results so far.");
    // A scanner timed out: the image is not judged.
    release_then_watch(event, [&] { event->SignalCompletion(); },
                       watch ? [this](const auto& e) { watch_process(e, {}, false, false); }
                             : std::function<void(const std::shared_ptr<IFileSensorEvent>&)>());
}

bool ScanQueue::scan_file_with_timeout(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry) {
    scanner_call call = start_call(event, entry);
    return finish_call(event, call);
}

ScanQueue::scanner_call ScanQueue::start_call(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry) {
    scanner_call out;
    const scanner_type kind = out.kind = entry.first;
    const std::int64_t timeout = out.timeout = std::max<std::int64_t>(entry.second->GetTimeout(), 0);
    const auto deadline = out.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    const std::shared_ptr<slot_table> slots = out.slots = slots_;

    // A slot of this scanner's share of the runner.
    bool& refused = out.refused;
    {
        std::unique_lock lock(slots->mutex);
        slot_table::count& c = slots->counts[kind];
        const bool got = slots->freed.wait_until(lock, deadline, [&] {
            return c.in_flight < hung_limit_ || c.hung >= hung_limit_;
        });
        if (got && c.in_flight < hung_limit_) {
            ++c.in_flight;
        } else {
            refused = true;
            // Each refusal leaves the access to the other scanners (the requester counts it
            // as a time-out); a saturated scanner refuses many, so the log is rate-limited.
            static host::sensor::EpisodeLimiter refusals;
            std::uint64_t held_back = 0;
            if (refusals.due(held_back))
                KOL_LOG(4, u"Scanner '%ls' has %lu jobs running past their time-out; not scanning '%ls' with it (%llu "
                        u"more not logged)",
                        scanner_type_name(std::uint32_t(kind)), c.hung, event->GetObjectPath(),
                        static_cast<unsigned long long>(held_back));
        }
    }
    if (!refused) {
        auto claim = out.claim = std::make_shared<slot_table::claim>();
        std::weak_ptr<gate> weak_gate = gate_;
        // The call keeps what it uses alive and reaches this queue only through the gate:
        // an abandoned call may return after the queue is gone.
        auto call = [this, weak_gate, slots, claim, event, entry] {
            invoke_scanner(event, entry);
            {
                std::lock_guard lock(slots->mutex);
                slot_table::count& c = slots->counts[entry.first];
                --c.in_flight;
                if (claim->abandoned) --c.hung;
                claim->done = true;
            }
            slots->freed.notify_all();
            if (auto g = weak_gate.lock()) {
                std::shared_lock lock(g->mutex);
                // A scanner that returned without answering has answered with nothing.
                if (g->open) give_up(event, entry.first);
            }
        };
        out.ticket = runner_.Submit(std::move(call));
    }
    return out;
}

bool ScanQueue::finish_call(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& c) {
    const scanner_type kind = c.kind;
    const std::shared_ptr<slot_table>& slots = c.slots;
    if (!c.refused) {
        const scanner_job_runner::ticket& ticket = c.ticket;
        const std::shared_ptr<slot_table::claim>& claim = c.claim;
        const scanner_job_runner::outcome outcome =
            ticket ? runner_.Wait(ticket, c.deadline) : scanner_job_runner::outcome::cancelled;
        if (outcome == scanner_job_runner::outcome::finished) return false;
        if (outcome == scanner_job_runner::outcome::cancelled) {
            // The call never ran and never will: its slot is free again.
            if (!ticket) KOL_LOG(2, u"Failed to queue %hs job!", "priority");
            {
                std::lock_guard lock(slots->mutex);
                --slots->counts[kind].in_flight;
            }
            slots->freed.notify_all();
        } else {
            {
                std::lock_guard lock(slots->mutex);
                if (!claim->done) {
                    claim->abandoned = true;
                    ++slots->counts[kind].hung;
                }
            }
            slots->freed.notify_all();
            if (outcome == scanner_job_runner::outcome::abandoned)
                KOL_LOG(4,
                        u"Scanner '%ls' still runs on '%ls' past its time-out; its thread is left to it and "
                        u"replaced (%lu threads left to hung scans)",
                        scanner_type_name(std::uint32_t(kind)), event->GetObjectPath(), runner_.abandoned());
            else
                KOL_LOG(4,
                        u"Scanner '%ls' still runs on '%ls' past its time-out; its thread is left to it and not "
                        u"replaced: %lu threads are left to hung scans",
                        scanner_type_name(std::uint32_t(kind)), event->GetObjectPath(), runner_.abandoned());
        }
    }
    return give_up(event, kind, c.refused ? 2 : 1, c.timeout);
}

void ScanQueue::HandleOASProcessEvent(std::shared_ptr<IFileSensorEvent> event) {
    ScanResult cached;
    if (start_answered_from_cache(event, cached))
        run_final(event, cached);
    else
        scan_process(event);
}

bool ScanQueue::start_answered_from_cache(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& cached) {
    KOL_LOG(1, u"Handling OAS Process Event");
    if (rvn_) event->SetOnline(rvn_->update_online_status());
    // The image's verdict is stored against the file as the start found it, and only an
    // image changed since it was judged is scanned again.
    const std::u16string path = event->GetObjectPath();
    take_scanned_identity(*event, path);
    return answer_judged_image(event, path, cached);
}

void ScanQueue::scan_process(std::shared_ptr<IFileSensorEvent> event) {
    std::vector<Entry> selected;
    for (const auto& entry : process_scanners_)
        if (entry.second->should_scan(event)) selected.push_back(entry);
    if (selected.empty()) {
        KOL_LOG(1, u"No process scanners have been configured in the scan queue, completing scan...");
        run_final(event, ScanResult{});
        return;
    }
    expect(event, selected);
    event->SetScansStarted(static_cast<std::int32_t>(selected.size()));
    run_scanners(event, selected);
}

// ----------------------------------------------------------------------------------------
// Answers

bool ScanQueue::should_update_rvn_reputation(const std::shared_ptr<IFileSensorEvent>& event,
                                             const ScanResult& result) {
    if (event->GetObjectType() == scan_object_type::istream) return false;
    // An answer that judged nothing is no input for a reputation: the module would keep a
    // verdict of the file built on it, and later opens would be answered from that.
    if (result.not_judged && !result.is_infected()) {
        KOL_LOG(1, u"Not updating RVN with an answer that judged nothing for '%ls'", event->GetObjectPath());
        return false;
    }
    if (result.get_rvn_update_flags() & 1) {
        KOL_LOG(3, u"Forcing RVN update due to RefreshRvnReputation flag");
        return true;
    }
    if (event->GetRequestFlags() & request_bits::not_pe) return result.is_infected();
    return true;
}

void ScanQueue::OnScanResult(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& answer) {
    if (!event) return;
    {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        if (answer.scanners & st.dropped) return;  // in turn its scanner would never have run
        if (before_its_turn(st, answer.scanners)) {
            for (scanner_type kind : st.turns)
                if (answer.has(kind)) {
                    st.early.push_back({kind, true, answer, 0, 0});
                    break;
                }
            return;
        }
    }
    handle_answer(event, answer);
    take_turn(event, answer.scanners);
}

void ScanQueue::handle_answer(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& answer) {
    if (answer.is_infected()) {
        if (scan_log_) scan_log_->OnResult(event, answer);
        event->SetInfectionSeen();
    }
    // From here on the answer is what the reputation module concludes from every record it
    // holds for the object (rules, cloud, finality), merged into the scanner's answer. The
    // scanners it lists are its records' scanners, not answers: only the scanner that
    // answered is counted.
    ScanResult result = answer;
    if (rvn_ && should_update_rvn_reputation(event, result)) rvn_->UpdateReputationWithList(event, result);
    // The conclusion convicts, or settles with a final answer, what the scanners passed. It
    // never clears what a scanner convicted, and an open "unknown" leaves the scanner's own
    // judgement standing (the module answers its local verdict over other scanners' clean
    // records).
    const bool conclusive = result.is_infected() || result.final;
    if (answer.is_infected() ? !result.is_infected() : !conclusive) result = answer;
    const bool infected = result.is_infected();
    event->AddScanResult(result);

    auto& st = event->RunState();
    bool counted = false;
    bool handled = false;
    if (result.not_judged && !infected)
        KOL_LOG(2, u"Scanner '%ls' could not judge '%ls'; no clean verdict is kept", answer.scanner_names_joined(),
                event->GetObjectPath());
    {
        std::lock_guard lock(st.mutex);
        // An answer that judged nothing leaves the run as incomplete as a missing one.
        if (result.not_judged && !infected) st.incomplete = true;
        if (answer.scanners & st.pending) {
            st.pending &= ~answer.scanners;
            counted = true;
        }
        handled = st.handled;
    }
    const std::int32_t remaining = counted ? event->SetScanCompleted() : event->GetScansStarted();
    KOL_LOG(1,
            u"File scanned: '%ls', scanners: %ls, source: %ls, is_infected: %u, rvn_consolidated_rep: %u, "
            u"remaining_scans: %d",
            event->GetObjectPath(), result.scanner_names_joined(), scan_source_name(event->GetSource()),
            infected ? 1u : 0u, result.reputation, remaining);
    if (!counted) {
        // An answer after its scanner was given up, or after an early finish: handled
        // again only if it makes the verdict worse.
        if (handled) run_final(event, result);
        return;
    }

    const scan_object_type type = event->GetObjectType();
    const bool process = type == scan_object_type::process;
    bool dont_wait = false;
    if (event->IsDeepDetection()) {
        dont_wait = false;
    } else if (process && (reputation::is_dirty(result.reputation) || result.reputation > 50)) {
        event->OnFinalScanResult(result);
        dont_wait = true;
    } else if (!process && result.final) {
        dont_wait = true;
    } else if (switches_.deep_detection_enabled && !process && remaining == 1 && result.has(scanner_type::RiRiduda) &&
               result.has(scanner_type::Ztk) && !result.has(scanner_type::KestrinStatic)) {
        dont_wait = true;
    }
    const bool eligible =
        type == scan_object_type::section ||
        (is_on_demand(*event) && !(event->GetRequestFlags() & request_bits::not_pe) && type != scan_object_type::istream);
    const bool deep = switches_.deep_detection_enabled && remaining > 0 && event->IsInfectionSeen() && eligible;
    auto finish_now = [&] {
        event->SetScansStarted(0);
        {
            std::lock_guard lock(st.mutex);
            st.given_up |= st.pending;
            st.pending = 0;
        }
        run_final(event, result);
    };
    if (!deep) {
        if (dont_wait) return finish_now();
    } else if (dont_wait) {
        if (event->IsDeepDetection()) return finish_now();
        event->SetDeepDetection();
        KOL_LOG(3, u"Entering deep detection mode. Remaining scanners would not have otherwise run.");
    }
    if (remaining <= 0) final_steps(event, result);
}

void ScanQueue::final_steps(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) {
    const scan_object_type type = event->GetObjectType();
    if (type == scan_object_type::section && rvn_) {
        // A run some scanner did not judge (the engine could not start, say) finalizes
        // nothing: the module would answer its record as final at the next open, the
        // scanners would never be asked again, and the file would stay allowed for good.
        bool judged;
        {
            auto& st = event->RunState();
            std::lock_guard lock(st.mutex);
            judged = !st.incomplete;
        }
        if (judged)
            rvn_->finalize_reputation(event);
        else
            KOL_LOG(1, u"Not finalizing the reputation of '%ls': a scanner gave no answer", event->GetObjectPath());
    }
    if (type == scan_object_type::process) answer_process(event, result);
    run_final(event, result);
}

void ScanQueue::answer_process(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) {
    const ScanResult r = consolidate(event->GetScanResults(), result);
    const bool unknown = r.reputation == 0 || (r.reputation >= 16 && r.reputation <= 50);
    const std::uint32_t pid = event->GetObjectProcessId();
    bool watch = false;
    if (!event->IsOnline() && (unknown || !kestrin_)) {
        KOL_LOG(1, u"Not monitoring with kestrin for PID %u '%ls' (offline)", pid, event->GetObjectPath());
    } else if (kestrin_ && kestrin_->able_to_scan() && unknown &&
               (event->GetActionMask() & action_bits::behaviour_monitoring)) {
        watch = true;
    }
    if (r.is_infected() && remediator_ && (event->GetActionMask() & action_bits::block_or_first_repair)) {
        KOL_LOG(3, u"Trying to suspend process with pid %u", pid);
        // Through the pidfd taken when the process was seen: its number may name
        // another process by now.
        const int pidfd = event->GetObjectProcessDescriptor();
        if (hooks_.suspend_process)
            hooks_.suspend_process(pid, pidfd);
        else
            ProcessUtil::suspend_process(pid, pidfd);  // a failure is reported by the helper
    }
    // The start's answer waits for none of it; the children the process may start before
    // the watch begins are taken in at the engine's first look at it.
    release_then_watch(event, [&] { event->OnFinalScanResult(r); },
                       watch ? [this](const auto& e) { watch_process(e, e->GetMonitorData(), true, true); }
                             : std::function<void(const std::shared_ptr<IFileSensorEvent>&)>());
}

void ScanQueue::release_then_watch(const std::shared_ptr<IFileSensorEvent>& event,
                                   const std::function<void()>& release,
                                   std::function<void(const std::shared_ptr<IFileSensorEvent>&)> watch) {
    // Kept before the result goes out: the requester it wakes may answer at once, and what
    // it hands on at its answer (the hand-over to the ransomware model) follows the watch.
    const bool kept = watch && keep_until_answered(event, watch);
    release();
    if (watch && !kept) watch(event);
}

namespace {
// Whether the process a pidfd holds has ended; false without one (it cannot be told).
bool process_ended(int pidfd) {
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}
}  // namespace

void ScanQueue::watch_process(const std::shared_ptr<IFileSensorEvent>& event, std::list<std::u16string> monitor_data,
                              bool ask_cloud, bool judged) {
    const std::u16string path = event->GetObjectPath();
    const std::uint32_t pid = event->GetObjectProcessId();
    const int pidfd = event->GetObjectProcessDescriptor();
    if (process_ended(pidfd)) {
        KOL_LOG(3, u"Not monitoring with kestrin for PID %u '%ls': it ended before its watch began", pid, path);
        return;
    }
    KOL_LOG(3, u"Starting kestrin monitor PID %u '%ls'", pid, path);
    report_state(hooks_, telemetry_component::livgard, telemetry_reason::startup);
    std::uint32_t ktn = 0;
    if (ask_cloud && (!rvn_ || !rvn_->scan_cache_for_ktn_rep(event, ktn)))
        KOL_LOG(1, u"No KTN rep found for '%ls'", path);
    kestrin_->MonitorProcess(pid, path, monitor_data, ktn);
    if (judged) {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        judged = !st.incomplete;
    }
    if (!judged) {
        withhold_clean_assumption(event);
    } else if (process_ended(pidfd)) {
        // Its exit may have been told before its pending scan was recorded: a record nobody
        // ends would mark an image assumed clean that ran unwatched.
        KOL_LOG(3, u"PID %u '%ls' ended while its watch began; nothing is assumed of it", pid, path);
        if (hooks_.withdraw_pending_behaviour)
            hooks_.withdraw_pending_behaviour(path, pid);
        else
            pending_kestrin_scans::instance().remove(true, path, pid);
    }
}

bool ScanQueue::keep_until_answered(const std::shared_ptr<IFileSensorEvent>& event,
                                    std::function<void(const std::shared_ptr<IFileSensorEvent>&)>& work) {
    auto& st = event->RunState();
    std::lock_guard lock(st.mutex);
    if (!st.answer_awaited) return false;
    st.after_answer.push_back(std::move(work));
    return true;
}

void ScanQueue::answered(const std::shared_ptr<IFileSensorEvent>& event, std::function<void()> then) {
    std::vector<std::function<void(const std::shared_ptr<IFileSensorEvent>&)>> work;
    {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        st.answer_awaited = false;
        work.swap(st.after_answer);
    }
    if (then) work.push_back([then = std::move(then)](const auto&) { then(); });
    if (work.empty()) return;
    std::function<void()> job = [event, work = std::move(work)] {
        for (const auto& step : work) {
            try {
                step(event);
            } catch (const std::exception& e) {
                KOL_LOG(4, u"Work after the answer for '%ls' failed: %hs", event->GetObjectPath(), e.what());
            } catch (...) {
                KOL_LOG(4, u"Work after the answer for '%ls' failed", event->GetObjectPath());
            }
        }
    };
    // Without a pool (the queue stops) it is done here, late rather than never.
    if (!add_job(true, job)) job();
}

void ScanQueue::withhold_clean_assumption(const std::shared_ptr<IFileSensorEvent>& event) {
    const std::u16string path = event->GetObjectPath();
    const std::uint32_t pid = event->GetObjectProcessId();
    KOL_LOG(3, u"Watching PID %u '%ls' without assuming it clean afterwards: its image was not judged", pid, path);
    if (hooks_.withdraw_pending_behaviour)
        hooks_.withdraw_pending_behaviour(path, pid);
    else
        pending_kestrin_scans::instance().remove(true, path, pid);
}

// ----------------------------------------------------------------------------------------
// Final handling

void ScanQueue::run_final(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& trigger) {
    auto& st = event->RunState();
    std::lock_guard final_lock(st.final_mutex);
    ScanResult r = consolidate(event->GetScanResults(), trigger);
    const int sev = severity(r);
    {
        std::lock_guard lock(st.mutex);
        if (st.handled && sev <= st.handled_rank) {
            KOL_LOG(1, u"Later answer for '%ls' does not change its verdict", event->GetObjectPath());
            return;
        }
        if (st.handled) KOL_LOG(3, u"Later answer escalates the verdict for '%ls'", event->GetObjectPath());
        st.handled = true;
        st.handled_rank = sev;
    }
    HandleFinalResult(event, std::move(r));
}

void ScanQueue::HandleFinalResult(const std::shared_ptr<IFileSensorEvent>& event, ScanResult result) {
    const std::u16string path = event->GetObjectPath();
    const bool on_demand = is_on_demand(*event);
    event->SetFinalReputationValue(result.reputation);

    const bool unknown = result.reputation == 0 || (result.reputation >= 16 && result.reputation <= 50);
    if (kestrin_ && unknown && result.monitoring_requested == 1 && !on_demand &&
        (event->GetActionMask() & action_bits::behaviour_monitoring)) {
        if (settings_.livgard_initialize_during_section_execute) {
            if (event->IsOnline()) {
                KOL_LOG(1, u"Livgard required to monitor unknown file: '%ls'", path);
                kestrin_->MonitorProcess(0, path, {}, 0);
            } else {
                KOL_LOG(2, u"Livgard can not monitor: '%ls' because it appears the system is offline.", path);
            }
        } else {
            KOL_LOG(1, u"Livgard required to monitor unknown file: '%ls' (monitoring deferred to process create).",
                    path);
        }
    }

    const bool infected = result.is_infected();
    const std::uint64_t mask = event->GetActionMask();
    if (infected && !(result.reputation_flags & rep_flags::silent) &&
        (mask & (action_bits::block_or_first_repair | action_bits::second_repair)) && remediator_ &&
        remediator_->check_remediator()) {
        const int attempts = event->GetObjectType() == scan_object_type::process ? 3 : 1;
        const std::int64_t start = now_ns();
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            KOL_LOG(1, u"Repair attempt %d out of %d for object '%ls'", attempt, attempts, path);
            remediator_->RemediateFile(event, result);
            if (result.reaction != scan_reaction::REPAIR_FAILED) break;
        }
        result.repair_duration = now_ns() - start;
        KOL_LOG(3, u"Actual reaction for '%ls' : '%ls'", path, scan_reaction_name(result.reaction));
        if (result.reaction == scan_reaction::COMPLETE_REPAIR && rvn_) rvn_->ClearReputation(event);
        if (result.repair_status == 2 || result.repair_status == 4) {
            bool exists;
            {
                // Read as the requesting user where the path needs it (network paths).
                std::optional<ImpersonateForProcess> as_user;
                if (ImpersonateForProcess::impersonate_as_user(path)) as_user.emplace(event->GetInitiatorProcessId());
                exists = hooks_.file_exists ? hooks_.file_exists(path) : Keelbase::file_exists(path.c_str());
            }
            // A file already gone needs no restart message, but its detection is still
            // delivered below (alert, logs, history) with the repair's outcome.
            if (!exists) {
                KOL_LOG(3,
                        u"Reboot requested but file doesn't exist; check for multiple repair attempts. Not "
                        u"handling.");
            } else if (!on_demand) {
                KOL_LOG(2, u"Emitting Core.Antivirus.ThreatNotCleaned message as a result of failed OAS file "
                           u"remediation.");
                publish_not_cleaned_msg(event, result);
                publish_reboot_msg();
            }
        }
    }

    // Stored before the waiting open is released: a write right after that open must find
    // the verdict there to erase, not have it stored late against the new content.
    if (result.scanners != kCacheBit) {
        bool incomplete;
        {
            auto& st = event->RunState();
            std::lock_guard lock(st.mutex);
            incomplete = st.incomplete;
        }
        if (result.is_infected()) {
            // Replaces a clean verdict a first, earlier run may have stored.
            if (auto e = store_verdict(*event, path, result.reputation))
                KOL_REPORT(e, (u"unable to set rep for '" + path + u"' in kol cache").c_str());
        } else if (incomplete) {
            KOL_LOG(1, u"Not caching the verdict of '%ls': a scanner gave no answer", path);
        } else {
            const std::uint32_t rep = result.reputation ? result.reputation : reputation::unknown;
            if (auto e = store_verdict(*event, path, rep)) {
                KOL_REPORT(e, (u"unable to set rep " + to_u16(rep) + u" for '" + path + u"' in kol cache").c_str());
            }
        }
    }

    event->OnFinalScanResult(result);

    if (on_demand) {
        std::function<void(std::shared_ptr<IFileSensorEvent>)> callback;
        {
            std::lock_guard lock(callback_mutex_);
            callback = completion_callback_;
        }
        if (callback) callback(event);
    }
    if (infected_pe_filter_ && infected_pe_filter_->FilterEvent(event)) {
        KOL_LOG(1, u"not handling event, event filtered");
        return;
    }
    if (result.reaction == scan_reaction::IGNORED) {
        KOL_LOG(2, u"Not handling event due to IGNORED reaction, target = '%ls'", path);
        return;
    }
    DeliverFinalResult(event);
}

void ScanQueue::DeliverFinalResult(const std::shared_ptr<IFileSensorEvent>& event) {
    if (event->IsInfected()) {
        std::function<void(const std::u16string&, const std::u16string&, const std::u16string&,
                           const std::u16string&)>
            send = hooks_.detection_analytics;
        if (!send) {
            if (const detection_analytics_sender registered = analytics_sender().load()) send = registered;
        }
        if (send) {
            const std::u16string path = event->GetObjectPath();
            try {
                send(event->GetThreatName(), detection_source_name(*event),
                     detection_state_name(*event, event->GetReaction()), TelemetryHelper::file_extension(path));
            } catch (...) {
                KOL_LOG(4, u"Sending the detection analytics event for '%ls' failed", path);
            }
        }
    }
    if (result_queue_) result_queue_->HandleScanResult(event);
}

bool ScanQueue::publish_not_cleaned_msg(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) {
    const std::uint32_t id = static_cast<std::uint32_t>(result.identity[0]) |
                             (static_cast<std::uint32_t>(result.identity[1]) << 8) |
                             (static_cast<std::uint32_t>(result.identity[2]) << 16) |
                             (static_cast<std::uint32_t>(result.identity[3]) << 24);
    const bool restart = result.repair_status == 2 || result.repair_status == 4;
    const std::u16string payload = u"{\"type\":\"virus\",\"scanner\":\"OAS\",\"id\":" + to_u16(id) +
                                   u",\"names\":[\"" + json_escape(result.detection_name) + u"\"],\"locations\":[\"" +
                                   json_escape(event->GetObjectPath()) + u"\"],\"restart\":" +
                                   (restart ? u"true" : u"false") + u"}";
    const std::u16string topic = u"Core.Antivirus.ThreatNotCleaned";
    bool published;
    if (hooks_.publish) {
        published = hooks_.publish(topic, payload);
    } else {
        auto publisher = get_typed_component<IMessageBusPublisher>(u"Message Bus Publisher Component");
        if (!publisher) {
            KOL_LOG(4, u"Failed to get message bus publisher component.");
            return false;
        }
        published = publisher->Publish(topic, payload);
    }
    if (!published) {
        KOL_LOG(4, u"Failed to publish ThreatNotCleaned message.");
        return false;
    }
    return true;
}

bool ScanQueue::publish_reboot_msg() {
    bool stored = false;
    if (hooks_.publish_reboot) {
        stored = hooks_.publish_reboot();
    } else if (const reboot_required_sender send = reboot_sender().load()) {
        stored = send();
    }
    if (!stored) {
        KOL_LOG(4, u"Failed to put ThreatNotCleaned.RebootRequired in the Nodvex settings manager.");
        return false;
    }
    return true;
}

}  // namespace halvo

namespace halvo {
namespace {
const RegisterSingletonClass<ScanQueue> kRegisterScanQueue(u"Scan Queue Component");
}  // namespace
}  // namespace halvo
