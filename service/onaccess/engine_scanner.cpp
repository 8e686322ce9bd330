/*
 * Runs file, trust and rootkit scans through one engine API object, which Start creates from the
 * factory and initialises. Until then, scan calls find no API and return without a verdict. Calls
 * into the engine for scanning are bracketed as operations on the engine monitor, when there is
 * one. A file scan starts the engine service if the shared started flag is clear; the monitor's
 * tear-down callback clears that flag again. Results of file scans reach the result callback,
 * while trust and rootkit results go straight back to the caller.
 */
#include "service/onaccess/engine_scanner.h"

#include <chrono>

#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"

namespace halvo {

namespace {

// The steady clock is used because only differences matter and wall-clock changes must not distort
// them.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The engine's "invalid argument", with which it refuses to trust-scan some files.
constexpr std::uint32_t kEngineInvalidArgument = 0xa7f40209u;

// Source and reason together choose the item type: source 2 with kMemoryScan gives kAmsiMemory,
// source 0 with kEmailScan gives kOasEmail. Source 1 ignores the reason, and an unlisted source
// gives kUnknownItem.
std::uint32_t item_type(std::uint32_t source, std::uint32_t reason) {
    using namespace engine_telemetry;
    switch (source) {
        case 0: return reason == kEmailScan ? kOasEmail : kOasItem;
        case 1: return kOdsItem;
        case 2: return reason == kMemoryScan ? kAmsiMemory : reason == kEmailScan ? kAmsiEmail : kAmsiItem;
    }
    return kUnknownItem;
}

}  // namespace

ScopedRoZidiziOperation::ScopedRoZidiziOperation(RoZidiziMonitor* monitor, rozidizi_operation kind,
                                                 std::u16string name)
    : monitor_(monitor), kind_(kind), name_(std::move(name)) {
    // Without a monitor the operation is only logged and the work goes on unbracketed. The pointer
    // is not owned, so the monitor must outlive this object.
    if (monitor_)
        monitor_->begin_operation(kind_, name_);
    else
        KOL_LOG(2, u"RoZidiziMonitor is null for '%s'", name_);
}

ScopedRoZidiziOperation::~ScopedRoZidiziOperation() {
    if (monitor_) monitor_->end_operation(kind_, name_);
}

RIRidudaScannerComponent::RIRidudaScannerComponent(ApiFactory factory) : factory_(std::move(factory)) {}

RIRidudaScannerComponent::~RIRidudaScannerComponent() { Shutdown(); }

// A missing monitor is not a failure: the component then keeps its default time-outs of 10000 and
// 20000 ms and gets no tear-down notice.
bool RIRidudaScannerComponent::Initialize(ManagerRef) {
    auto* monitor = get_typed_singleton_component<RoZidiziMonitor>(u"RoZidiziMonitorComponent");
    if (!monitor) {
        KOL_LOG(3, u"Failed to get qvduvide monitor -- continuing anyway");
        return true;
    }
    return initialize_with(monitor, get_setting_value(int_setting{u"engrix_async_scan_timeout_ms", 10000}),
                           get_setting_value(int_setting{u"engrix_async_dat_load_timeout_ms", 20000}));
}

bool RIRidudaScannerComponent::initialize_with(RoZidiziMonitor* monitor, std::int32_t scan_timeout_ms,
                                               std::int32_t dat_load_timeout_ms) {
    monitor_ = monitor;
    if (!monitor_) {
        KOL_LOG(3, u"Failed to get qvduvide monitor -- continuing anyway");
        return true;
    }
    // The callback captures this and is registered under GetName(); Shutdown removes it by the
    // same name, which must happen before the component is gone.
    if (!monitor_->add_teardown_callback(GetName(), [this] { return NotifyRoZidiziStopped(); }))
        KOL_LOG(3, u"Failed to add teardown callback -- continuing anyway");
    scan_timeout_ms_ = scan_timeout_ms;
    dat_load_timeout_ms_ = dat_load_timeout_ms;
    return true;
}

void RIRidudaScannerComponent::set_msft_predicate(MsftPredicate predicate) { predicate_ = std::move(predicate); }

void RIRidudaScannerComponent::SetResultCallback(ResultCallback callback) { result_callback_ = std::move(callback); }

// Runs synchronously and reports through the callback before returning. set_msft_predicate has to
// come first, since the predicate is handed over here. A repeated Start keeps the existing API
// object and initialises it again.
void RIRidudaScannerComponent::Start(StatusCallback callback) {
    start_callback_ = std::move(callback);
    if (!api_ && factory_) api_ = factory_();
    // This error stands if there is no factory or it returned null, so the callback then never
    // sees 0.
    std::error_code e = std::make_error_code(std::errc::resource_unavailable_try_again);
    {
        ScopedRoZidiziOperation op(monitor_, rozidizi_operation::av_init, u"init am engine");
        // The engine client binds a running engine service: start it first (as a scan
        // would), so the service's start does not depend on someone else having done so.
        if (api_ && !service_started_.load()) StartRoZidizi(u"init am engine");
        if (api_) e = api_->Initialize(predicate_);
    }
    // Only the numeric value is passed on, without its error category; 0 means success. The
    // monitor operation has already ended at this point.
    if (start_callback_) start_callback_(static_cast<std::uint32_t>(e.value()));
}

// In graphene mode the longer limit for loading content applies, so the same scan may be given
// 20000 instead of 10000 ms by default.
std::int64_t RIRidudaScannerComponent::GetTimeout() {
    if (monitor_ && monitor_->scan_mode() == RoZidiziMonitor::kScanModeGraphene) return dat_load_timeout_ms_;
    return scan_timeout_ms_;
}

// Scans and delivers in one go on the calling thread, with the same event for both steps.
void RIRidudaScannerComponent::ScanFile(std::shared_ptr<IFileSensorEvent> event) { ScanAhead(event)(event); }

IFileScanner::ahead_delivery RIRidudaScannerComponent::ScanAhead(const std::shared_ptr<IFileSensorEvent>& event) {
    ScanResult result;
    const std::int64_t start = now_ns();
    if (!api_) {
        KOL_LOG(4, u"RIRiduda pointer is not initialized");
        return [](const std::shared_ptr<IFileSensorEvent>&) {};  // the scan queue's time-out ends its wait
    }
    const bool stream = event->GetObjectType() == scan_object_type::istream;
    // The placeholder serves for logs and the operation name; the engine reads the stream from the
    // event itself.
    const std::u16string path = stream ? u"<memory>" : event->GetObjectPath();
    using namespace engine_telemetry;
    // The attachment flag is tested first, so an e-mail attachment passed as a stream counts as
    // kEmailScan, not kMemoryScan.
    const std::uint32_t reason = (event->GetRequestFlags() & request_bits::email_attachment) ? kEmailScan
                                 : stream                                                    ? kMemoryScan
                                                                                             : kFileScan;
    std::error_code e;
    {
        ScopedRoZidiziOperation op(monitor_, rozidizi_operation::av_scan, path);
        KOL_LOG(1, u"Scanning file '%s' with RIRidudaScan", path);
        // The service start lies inside the operation bracket. Its error is not checked here: the
        // scan runs anyway and its own error decides the outcome.
        if (!service_started_.load()) StartRoZidizi(path);
        engine_scan_record record;
        e = api_->ScanFile(event, record);
        KOL_LOG(1, u"Got RIRiduda result for '%s': type = %d", path, static_cast<int>(record.lead[2]));
        result.merge_engine_detection(record);
        result.detection_name = result.engine.name;
    }
    result.timing_step = 4;
    // Nanoseconds since entry, including a service start if this scan had to make one.
    result.step_duration = now_ns() - start;
    // What the scan counts goes with its answer: a scan whose answer is never taken
    // counted nothing.
    return [this, result = std::move(result), e, reason](const std::shared_ptr<IFileSensorEvent>& to) {
        // Runs when the answer is taken, possibly long after the scan, so the component must still
        // exist. A failed scan is counted as an error, yet its result still goes to the callback
        // below.
        if (e) {
            if (telemetry_.scan_error) telemetry_.scan_error(reason, static_cast<std::uint32_t>(e.value()));
        } else if (telemetry_.scan) {
            telemetry_.scan(reason);
        }
        // The item type comes from the event that takes the answer, while the reason was fixed by
        // the event that was scanned.
        if (result.is_infected() && telemetry_.detection)
            telemetry_.detection(item_type(to->GetSource(), reason), result.engine.identifier(),
                                 result.detection_name);
        if (result_callback_) result_callback_(to, result);
    };
}

trust_answer RIRidudaScannerComponent::ScanFileTrust(const std::u16string& path, std::uint32_t source,
                                                     bool unsupported_type, int fd) {
    if (!api_) {
        KOL_LOG(4, u"RIRiduda pointer is not initialized");
        return {};
    }
    ScopedRoZidiziOperation op(monitor_, rozidizi_operation::trust_scan, path);
    std::uint64_t trust = 0;
    const std::error_code e = api_->ScanFileTrust(path, source, fd, trust);
    // For source 0 and an unsupported file type, this refusal is normal and is kept out of the
    // telemetry. The caller still gets an unjudged answer.
    const bool expected_refusal =
        e && static_cast<std::uint32_t>(e.value()) == kEngineInvalidArgument && source == 0 && unsupported_type;
    if (!expected_refusal) {
        if (e) {
            if (telemetry_.scan_error)
                telemetry_.scan_error(engine_telemetry::kTrustScan, static_cast<std::uint32_t>(e.value()));
        } else if (telemetry_.scan) {
            telemetry_.scan(engine_telemetry::kTrustScan);
        }
    }
    if (e) return {};
    // The shifts pick bytes five and six counted from the lowest: 0x0000000100000000 means trusted
    // only, 0x0000010100000000 means trusted and trusted installer.
    return {.judged = true, .trusted = ((trust >> 32) & 0xFF) != 0, .trusted_installer = ((trust >> 40) & 0xFF) != 0};
}

std::error_code RIRidudaScannerComponent::ScanRootkit(ScanResult& result, bool content_only) {
    if (!api_) {
        const std::error_code e = std::make_error_code(std::errc::resource_unavailable_try_again);
        return KOL_REPORT(e, u"RIRiduda pointer is not initialized");
    }
    ScopedRoZidiziOperation op(monitor_, rozidizi_operation::av_scan, u"root kit scan");
    engine_scan_record record;
    const std::error_code e = api_->ScanRootkit(record, content_only);
    if (e) {
        if (telemetry_.scan_error)
            telemetry_.scan_error(engine_telemetry::kRootkitScan, static_cast<std::uint32_t>(e.value()));
    } else if (telemetry_.scan) {
        telemetry_.scan(engine_telemetry::kRootkitScan);
    }
    // The record is merged even after an error, so the caller must look at the returned code as
    // well as the result.
    result.merge_engine_detection(record);
    if (result.is_infected() && telemetry_.detection)
        telemetry_.detection(engine_telemetry::kOdsItem, result.engine.identifier(), result.engine.name);
    return e;
}

void RIRidudaScannerComponent::CancelRootKit() {
    if (!api_) {
        KOL_LOG(4, u"RIRiduda pointer is not initialized");
        return;
    }
    ScopedRoZidiziOperation op(monitor_, rozidizi_operation::av_scan, u"cancel root kit scan");
    api_->CancelScanning();
}

// Uses the injected starter if set, otherwise the engine client component. The flag stays clear on
// errors other than a time-out, so the next file scan tries again.
std::error_code RIRidudaScannerComponent::StartRoZidizi(const std::u16string&) {
    std::error_code e;
    if (starter_) {
        e = starter_();
    } else {
        auto engrix = get_typed_component<EngrixInterface>(u"Engrix Client Interface Component");
        if (!engrix) {
            KOL_LOG(4, u"Couldn't get EngrixInterface component to start qvduvide");
            return std::make_error_code(std::errc::no_such_process);
        }
        e = engrix->start_engrix_service();
    }
    // A wait that ran out leaves the engine service running and still loading: scans then
    // get "not ready" (never a clean verdict), and starting it again on every scan would
    // hold each one for the whole start wait.
    if (e && e != make_windows_error_code(ERROR_TIMEOUT)) return e;
    // Reached on success and on a time-out; in the latter case the flag is set although an error
    // is returned.
    service_started_.exchange(true);
    return e;
}

std::error_code RIRidudaScannerComponent::NotifyRoZidiziStopped() {
    // Cleared first, even when there is no API, so that the next file scan starts the service
    // again.
    service_started_.exchange(false);
    if (!api_) {
        const std::error_code e = std::make_error_code(std::errc::resource_unavailable_try_again);
        return KOL_REPORT(e, u"No api available");
    }
    return api_->Reset();
}

bool RIRidudaScannerComponent::InitRepairEngine(void* repair_engine, void* argument) {
    if (!api_) {
        KOL_LOG(4, u"RIRiduda not initialized (nullptr).");
        return false;
    }
    return api_->InitRepairEngine(repair_engine, argument);
}

void RIRidudaScannerComponent::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    KOL_LOG(1, u"+Shutdown");
    // The callback goes before the API is uninitialised, so that the monitor does not ask for a
    // Reset of an engine already dropped.
    if (monitor_) monitor_->remove_teardown_callback(GetName());
    if (api_) api_->Uninitialize();
    KOL_LOG(1, u"-Shutdown");
}

}  // namespace halvo
