/*
 * Runs the Livgard engine for the service. Initialize reads the settings, lends the engine its
 * handlers and configures it with the scanner path; ScanFile then judges single files and answers
 * through the result callback, while MonitorProcess has the engine watch running processes. The
 * engine's detections come back through the static Report, which finds the component in a global
 * pointer and passes an event to the scan queue. A content update rereads the paths on a thread of
 * its own and gives the engine the new one. Both scanning and monitoring are refused until ready_
 * is set.
 */
#include "service/onaccess/behaviour_static_scanner.h"

#include <chrono>
#include <exception>
#include <shared_mutex>

#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/file_md5.h"
#include "service/Utils/impersonate_for_process.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/versions.h"
#include "service/onaccess/scan_queue.h"
#include "service/suite_com/component_status.h"

namespace halvo {

namespace {

// The component whose Report the engine was lent; Report reaches it through here.
std::shared_mutex g_reporter_lock;
// Report and TracingComplete hold the lock shared for their whole call, while Initialize and the
// destructor take it exclusively to change the pointer. A component therefore cannot be destroyed
// while a detection is being delivered through it.
KestrinScanComponent* g_reporter = nullptr;

// MonitorProcess stamps pending entries with this, so it has to be the pending list's own clock.
std::int64_t steady_ns() { return pending_kestrin_scans::now_ns(); }

void send_scan(telemetry_component component) {
    if (ITelemetry* t = TelemetryHelper::get_telemetry()) t->send_kol_scan(component, telemetry_reason::file_scan);
}

// 16 digest bytes from a text of 32 hex digits; empty otherwise.
std::vector<std::uint8_t> digest_from_text(const std::u16string& text) {
    if (text.size() != 32) return {};
    std::vector<std::uint8_t> out;
    out.reserve(16);
    auto nibble = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; i += 2) {
        // Two digits make one byte, the high one first: "a7" gives 10 * 16 + 7 = 167. One bad
        // digit voids the whole text, so a caller gets either 16 bytes or none.
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

kestrin_detection to_kestrin_detection(const livgard_detection& d) {
    kestrin_detection k;
    k.id = static_cast<std::int32_t>(d.handle);
    k.name = d.detection_name;
    k.version[0] = d.engine_major;
    k.version[1] = d.engine_minor;
    k.silent = d.silent;
    k.process_id = d.process_id;
    k.object_path = d.object_name;
    return k;
}

// Only a list of exactly one text can hold a digest; none or several give an empty result.
// static_scan then computes the digest from the file, while MonitorProcess goes on without one.
std::vector<std::uint8_t> digest_from_monitor_data(const std::list<std::u16string>& data) {
    return data.size() == 1 ? digest_from_text(data.front()) : std::vector<std::uint8_t>{};
}

}  // namespace

// ----------------------------------------------------------------------------------------
// Settings

bool KestrinSettings::ReadKestrinInstallDir() {
    const std::u16string key = shared::shared_constants()->product_key;
    HKEY h = nullptr;
    // KEY_WOW64_64KEY picks the 64-bit view of the registry, whatever the bitness of the calling
    // process.
    LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &h);
    if (r != ERROR_SUCCESS) {
        KOL_LOG(4, u"Failed to open the registry key: '%s', due to error: '%ld'.", key, static_cast<LONG>(r));
        return false;
    }
    char16_t buffer[1024] = {};
    // One character of the buffer is held back, so 2048 - 2 = 2046 bytes may be filled and a
    // terminator remains even if the value was stored without one. A longer value makes the query
    // fail, and with it the whole read.
    DWORD type = 0, size = sizeof(buffer) - sizeof(char16_t);
    r = RegQueryValueExW(h, u"KestrinInstall", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        // When the query itself worked but the value is not text, r still says success, so
        // ERROR_INVALID_DATA is logged in its place.
        KOL_LOG(4, u"Failed to Query for the string: '%s', due to error: '%ld'.", u"KestrinInstall",
                static_cast<LONG>(r != ERROR_SUCCESS ? r : ERROR_INVALID_DATA));
        return false;
    }
    // The query returns the size in bytes, counting any terminator stored with the value: 14 bytes
    // give 7 characters, and the loop below strips the zeros at the end. Variables in a
    // REG_EXPAND_SZ text are not expanded here.
    install_folder.assign(buffer, size / sizeof(char16_t));
    while (!install_folder.empty() && install_folder.back() == u'\0') install_folder.pop_back();
    return true;
}

// The install folder is a precondition: without it nothing else is read and Initialize fails.
bool KestrinSettings::ReadSettings() {
    if (!ReadKestrinInstallDir()) {
        KOL_LOG(4, u"Can't get kestrin install dir");
        return false;
    }
    enabled = get_setting_value(bool_setting{u"KestrinEnabled", true});
    start_mode = get_setting_value(int_setting{u"KestrinStartMode", 1}) != 0;
    std::uint32_t mode = 0;
    // An override of 0 or 1 replaces the configured start mode. With another value, such as 5, the
    // mode read above stays and only a log line is written.
    if (settings::SettingsOverrides::GetKestrinStartModeOverride(mode)) {
        if (mode == 0 || mode == 1) {
            KOL_LOG(2, u"override start mode because of registry config oldValue=%d, newValue=%d",
                    static_cast<int>(start_mode), static_cast<int>(mode));
            start_mode = mode == 1;
        } else {
            KOL_LOG(2, u"invalid kestrin override mode specified");
        }
    }
    return true;
}

// ----------------------------------------------------------------------------------------
// The detection's event

std::shared_ptr<KestrinEvent> KestrinEvent::Create(const kestrin_detection& detection) {
    // Gives null when memory or the completion event cannot be had; report then drops the
    // detection, having already taken the process off the pending list.
    std::shared_ptr<KestrinEvent> event;
    try {
        event = std::make_shared<KestrinEvent>();
    } catch (const std::bad_alloc&) {
        KOL_LOG(4, u"Failed to create the KestrinEvent");
        return nullptr;
    }
    if (!event->make_completion_event(u"Failed to create the KestrinEvent completion event, error=0x%lx")) return nullptr;
    event->object_path_ = detection.object_path;
    event->process_path_ = kServiceProcessPath;
    event->info_ = event_information{};
    event->info_.from_sensor = 0;
    event->info_.further1 = 0;
    event->info_.further2 = 0;
    // A detection has no sensor event behind it, so the service names its own process as the
    // initiator, matching the process path set above.
    event->initiator_pid_ = GetCurrentProcessId();
    event->info_.initiator_pid = event->initiator_pid_;
    event->object_pid_low_ = detection.process_id;
    event->take_object_process_descriptor(detection.process_id);
    event->info_.object_pid = detection.process_id;
    event->info_.raw_object_type = 1;
    // info_ holds bare pointers into the event's own strings. They must be set after the strings
    // are assigned, and the strings must not change as long as info_ is in use, or the pointers
    // dangle.
    event->info_.object_path = event->object_path_.c_str();
    event->info_.process_path = event->process_path_.c_str();
    event->behaviour_scanner_event_ = detection.silent;
    event->object_type_ = scan_object_type::process;
    return event;
}

// ----------------------------------------------------------------------------------------
// Set-up

KestrinScanComponent::KestrinScanComponent(kestrin_scan_deps deps) : deps_(std::move(deps)) {
    // Fills the engine and the four readers a caller left empty with the service's own, so later
    // code calls them without a check. The other dependencies may stay empty and are settled where
    // they are used, for example in pending() and notify().
    engine_ = deps_.engine ? deps_.engine : get_livgard();
    if (!deps_.make_settings) deps_.make_settings = [] { return std::make_unique<KestrinSettings>(); };
    if (!deps_.read_text)
        deps_.read_text = [](const char16_t* name) { return get_setting_value(text_setting{name, u""}); };
    if (!deps_.read_timeout)
        deps_.read_timeout = [] {
            return std::int64_t{get_setting_value(int_setting{u"livgard_static_async_scan_timeout_ms", 10000})};
        };
    if (!deps_.content_version) deps_.content_version = [] { return shared::get_content_version_string(); };
}

KestrinScanComponent::~KestrinScanComponent() {
    {
        // Taking the lock exclusively waits for a Report or TracingComplete still running through
        // the pointer; later calls find it null. It is cleared only if it still names this object,
        // because another component's Initialize may have replaced it.
        std::unique_lock lock(g_reporter_lock);
        if (g_reporter == this) g_reporter = nullptr;
    }
    join_content_update();
    if (dispatcher_cookie_) get_event_dispatcher()->unsubscribe(kProcessTerminateEvent, dispatcher_cookie_);
    if (deps_.subscriber) deps_.subscriber->Unsubscribe(kContentUpdatedTopic);
}

pending_kestrin_scans& KestrinScanComponent::pending() {
    return deps_.pending ? *deps_.pending : pending_kestrin_scans::instance();
}

void KestrinScanComponent::notify(const char16_t* status, std::error_code error) {
    if (deps_.notify_status) {
        deps_.notify_status(status, error);
        return;
    }
    // The status is compared by its text, not its address. Whatever is not "ERROR_OCCURRED" is
    // passed on as running, so a new failure status would need its own case here.
    const bool failed = std::u16string_view(status) == u"ERROR_OCCURRED";
    YssKolRepairHelpers::notify_status(kKestrinScannerComponent,
                                       failed ? YssKolRepairHelpers::kErrorOccurred : YssKolRepairHelpers::kRunning,
                                       &error);
}

// Returns a copy made under the lock, because a content update may replace the path from its own
// thread at the same time.
std::u16string KestrinScanComponent::scanner_path() const {
    std::lock_guard lock(paths_lock_);
    return scanner_path_;
}

std::u16string KestrinScanComponent::static_model_path() const {
    std::lock_guard lock(paths_lock_);
    return static_model_path_;
}

// There is nothing left to start, since Initialize has done the work; the callback is answered
// with 0 before this returns.
void KestrinScanComponent::Start(StatusCallback callback) {
    if (callback) callback(0);
}

void KestrinScanComponent::SetResultCallback(ResultCallback callback) {
    std::lock_guard lock(callback_lock_);
    result_callback_ = std::move(callback);
}

// Returns true also when no scanner path is known yet. On each failing path, the disabled setting
// included, the engine is shut down before false is returned.
bool KestrinScanComponent::Initialize(ManagerRef) {
    KOL_LOG(1, u"Initialize livgard scanner...");
    bool ok = false;
    if (!settings_) settings_ = deps_.make_settings();
    if (!settings_->ReadSettings()) {
        KOL_LOG(4, u"Can't read kestrin settings");
    } else if (!settings_->enabled) {
        KOL_LOG(3, u"Livgard setting indicates livgard should be disabled.");
    } else {
        // The handlers and g_reporter are set before the engine is configured, so a detection that
        // arrives during its start already finds a receiver. The handler captures nothing and
        // reaches the component through g_reporter, so it holds no pointer that could outlive the
        // object.
        engine_->set_detection_handler([](livgard_detection& d) { Report(to_kestrin_detection(d)); });
        engine_->set_tracing_complete_handler(&KestrinScanComponent::TracingComplete);
        engine_->set_quarantine_ops(deps_.quarantine.start ? deps_.quarantine : repair_quarantine_ops());
        {
            std::unique_lock lock(g_reporter_lock);
            g_reporter = this;
        }
        {
            std::lock_guard lock(paths_lock_);
            scanner_path_ = deps_.read_text(u"kestrin_scanner_path");
            static_model_path_ = deps_.read_text(u"livgard_static_scanner_path");
        }
        auto* dispatcher = get_event_dispatcher();
        // A repeated Initialize first drops its earlier subscription; otherwise each process end
        // would be handled twice, and the destructor could release only the newer cookie.
        if (dispatcher_cookie_) dispatcher->unsubscribe(kProcessTerminateEvent, dispatcher_cookie_);
        dispatcher_cookie_ = dispatcher->subscribe("kestrin scan", kProcessTerminateEvent, "process terminate",
                                                   [this](void* data, const char* sender) {
                                                       on_process_end(data, sender);
                                                   });
        timeout_ms_ = deps_.read_timeout();
        if (initialize_kestrin()) {
            timeout_ms_ = deps_.read_timeout();
            // The result is ignored: if the subscription fails, the component still starts, but it
            // gets no content updates.
            RegisterForFullContent();
            ready_.exchange(true);
            ok = true;
        }
    }
    // The settings serve this one call. The next Initialize makes a new object and so reads the
    // current values.
    settings_.reset();
    if (!ok) engine_->shutdown_livgard();
    return ok;
}

bool KestrinScanComponent::initialize_kestrin() {
    // MonitorProcess holds the same lock around its engine request, so no watch can be requested
    // in the middle of the configuration.
    std::lock_guard lock(lock_);
    KOL_LOG(1, u"[Livgard] initialize kestrin scanner");
    if (ready_) {
        KOL_LOG(1, u"[Livgard] kestrin scanner already started");
        return true;
    }
    const std::u16string scanner = scanner_path(), model = static_model_path();
    // A missing path counts as success, not failure. Initialize can then go on to subscribe to
    // content updates, and content_update_handler gives the engine its first path later.
    if (scanner.empty()) {
        KOL_LOG(2, u"Content not found, assuming this is a web install. Wait for content update to enable.");
        return true;
    }
    KOL_LOG(1, u"Livgard scanner path: '%s'.", scanner);
    KOL_LOG(1, u"Livgard static model path: '%s'.", model);
    const std::error_code e = configure_livgard(scanner);
    if (e) {
        KOL_REPORT(e, u"[Livgard] Can't start livgard");
        TelemetryHelper::send_kol_state_error(telemetry_component::livgard, telemetry_reason::startup,
                                              static_cast<std::uint32_t>(e.value()));
        notify(u"ERROR_OCCURRED", e);
        return false;
    }
    KOL_LOG(1, u"[Livgard]Finished initialization of livgard scanner");
    ready_ = true;
    notify(u"RUNNING", {});
    return true;
}

std::error_code KestrinScanComponent::configure_livgard(const std::u16string& scanner_path) {
    const std::error_code e = engine_->configure_livgard(scanner_path, read_livgard_settings());
    if (e) KOL_LOG(4, u"Error initializing livgard.");
    return e;
}

bool KestrinScanComponent::able_to_scan() {
    // ready_ alone is not enough: Initialize sets it even when no scanner path was found, so the
    // path is asked for as well.
    if (!scanner_path().empty() && ready_) return true;
    KOL_LOG(1, u"Livgard scanner not set. Waiting for content update?");
    return false;
}

bool KestrinScanComponent::should_scan(const std::shared_ptr<IFileSensorEvent>& event) {
    if (!able_to_scan()) return false;
    // A missing event is treated like an offline one and is not scanned.
    if (event && event->IsOnline()) return true;
    KOL_LOG(3, u"Not scanning with kestrin -- currently offline");
    return false;
}

bool KestrinScanComponent::IsFullContent() { return shared::IsFullContent(); }

// ----------------------------------------------------------------------------------------
// Scanning

std::int32_t KestrinScanComponent::map_cloud_reputation(std::int32_t level) {
    // Passes on 0, -1 and the powers of two up to 128. Another value, such as 3, which is no
    // single one of these levels, is logged and becomes 1.
    switch (level) {
        case 0: case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: case -1: return level;
        default: KOL_LOG(4, u"Unknown Ktn reputation value: %d", level); return 1;
    }
}

void KestrinScanComponent::ScanFile(std::shared_ptr<IFileSensorEvent> event) {
    ScanResult result;
    kestrin_static_info info;
    // These starting values go out as the answer if the scan is refused, fails or throws, because
    // info is filled only after the engine succeeded. The reporter then marks the result as not
    // judged.
    info.reputation = 50;
    info.name = u"Suspect";
    result.timing_step = 5;
    // The answer goes out exactly once, also when the scan throws.
    struct reporter {
        KestrinScanComponent* self;
        const std::shared_ptr<IFileSensorEvent>& event;
        ScanResult& result;
        kestrin_static_info& info;
        bool judged = false;
        ~reporter() {
            // Destructors are noexcept by default, so an exception leaving this one, for instance
            // from the callback, would end the process. It is caught and logged instead.
            try {
                result.UpdateUsingKestrinStaticInfo(info);
                // Its initial answer stands for no judgement: no verdict may be kept of it.
                if (!judged) result.not_judged = true;
                if (result.is_infected())
                    TelemetryHelper::send_kol_detection(telemetry_component::livgard_static,
                                                        item_type_of_source(event->GetSource()),
                                                        static_cast<std::int32_t>(result.reputation),
                                                        result.detection_name.c_str());
                ResultCallback cb;
                {
                    // The callback is copied under the lock and called after its release, so a
                    // slow callback does not hold up SetResultCallback, and one that calls it does
                    // not deadlock.
                    std::lock_guard lock(self->callback_lock_);
                    cb = self->result_callback_;
                }
                if (cb) cb(event, ScanResult(result));
            } catch (...) {
                KOL_LOG(4, u"Failed to report the Vq Static result for '%ls'", event->GetObjectPath());
            }
        }
    };
    // Without an event there is nobody to answer, so this returns before the reporter exists and
    // no callback is made.
    if (!event) return;
    // Declared after result and info, so it is destroyed before them and may still use both
    // through its references. It answers on every way out from here on, which is why nothing below
    // calls the callback directly.
    reporter report{this, event, result, info};
    // Scans process events and deep detections. Other events return at once, yet still get their
    // answer, marked as not judged.
    if (event->GetObjectType() != scan_object_type::process && !event->IsDeepDetection()) {
        KOL_LOG(5, u"[0x%llx] Not scanning with Vq Static - unexpected",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event->GetSensorContext())));
        return;
    }
    const std::int64_t start = steady_ns();
    // static_scan returns an error code, so the negation makes judged true only when there was no
    // error. If it throws, the assignment never happens and judged stays false.
    report.judged = !static_scan(event, info);
    result.step_duration = steady_ns() - start;
}

std::error_code KestrinScanComponent::static_scan(const std::shared_ptr<IFileSensorEvent>& event,
                                                  kestrin_static_info& info) {
    const std::u16string path = event->GetObjectPath();
    std::error_code e;
    {
        // The inner block bounds the impersonation: opening the file, the digest and the engine's
        // scan may run as the initiator's user, and the object's destructor ends that before the
        // error is returned. When impersonate_as_user says no, the pointer stays empty and the
        // service's own identity is used.
        const bool as_user = ImpersonateForProcess::impersonate_as_user(path);
        std::unique_ptr<ImpersonateForProcess> impersonation;
        if (as_user) impersonation = std::make_unique<ImpersonateForProcess>(event->GetInitiatorProcessId());
        KOL_LOG(3, u"Livgard Static scanning file '%ls' with impersonation %ls", path,
                impersonation && impersonation->impersonating() ? u"on" : u"off");

        std::vector<std::uint8_t> md5 = digest_from_monitor_data(event->GetMonitorData());
        // A digest carried by the event spares reading the file. Otherwise it is computed from the
        // path and the event's descriptor, and a failure there ends the scan before the engine is
        // asked.
        if (md5.size() != 16) {
            auto digest = md5::calculate_md5(path, scanned_descriptor(*event));
            if (!digest.ok()) return digest.code;
            md5 = std::move(digest.value);
        }
        const std::int32_t level = map_cloud_reputation(event->GetStaticScanMode());
        e = get_static_reputation(path, info, level, event->GetReputationHint(), md5);
        if (e)
            TelemetryHelper::send_kol_scan_error(telemetry_component::livgard_static, telemetry_reason::file_scan,
                                                 static_cast<std::uint32_t>(e.value()));
        else
            send_scan(telemetry_component::livgard_static);
    }  // a failed revert ends the process (the impersonation's own rule)
    return e;
}

std::error_code KestrinScanComponent::get_static_reputation(const std::u16string& path, kestrin_static_info& info,
                                                            std::int32_t cloud_reputation,
                                                            std::uint32_t reputation_hint,
                                                            const std::vector<std::uint8_t>& md5) {
    if (!ready_) {
        KOL_LOG(4, u"Livgard is not initialized so unable to get the static reputation for the file.");
        return std::error_code(127, std::generic_category());
    }
    livgard_static_result r;
    // The level goes to the engine unsigned, so -1 arrives as 4294967295.
    const std::error_code e = engine_->get_static_file_reputation(path, md5, reputation_hint,
                                                                  static_cast<std::uint32_t>(cloud_reputation), r);
    // On failure info is left untouched, and ScanFile's starting values remain in it.
    if (e) return e;
    info.duration_ms = r.scan_time;
    info.name = r.detection_name;
    info.reputation = r.reputation;
    info.content_version[0] = r.content_major;
    info.content_version[1] = r.content_minor;
    info.engine_version[0] = r.engine_major;
    info.engine_version[1] = r.engine_minor;
    return {};
}

// ----------------------------------------------------------------------------------------
// Monitoring

void KestrinScanComponent::MonitorProcess(std::uint32_t process_id, const std::u16string& path,
                                          const std::list<std::u16string>& monitor_data, std::uint32_t reputation) {
    // This overload returns nothing: a failed watch shows only in the log and, for engine errors,
    // in telemetry.
    MonitorProcess(process_id, path, digest_from_monitor_data(monitor_data), static_cast<std::int32_t>(reputation));
}

bool KestrinScanComponent::MonitorProcess(std::uint32_t process_id, const std::u16string& path) {
    // The empty digest and the reputation 0 tell the engine that the caller knows nothing about
    // the file beyond its path.
    return MonitorProcess(process_id, path, std::vector<std::uint8_t>{}, 0);
}

bool KestrinScanComponent::MonitorProcess(std::uint32_t process_id, const std::u16string& path,
                                          const std::vector<std::uint8_t>& md5, std::int32_t cloud_reputation) {
    if (!ready_) {
        KOL_LOG(4, u"Livgard has not been initialized, unable to monitor: '%s' [pid: %d]", path,
                static_cast<int>(process_id));
        return false;
    }
    // Process id 0 stands for a section execute: there is no process to watch yet, and the request
    // goes to the engine with the path alone to identify the image.
    if (process_id != 0)
        KOL_LOG(3, u"[Kestrin] starting to monitor '%s' [%d]", path, static_cast<int>(process_id));
    else
        KOL_LOG(3, u"[Kestrin(Section Execute)] Start ETW tracing because we will need to monitor '%s'.", path);
    livgard_process record;
    record.process_id = process_id;
    record.ktn_reputation = cloud_reputation;
    record.image_path = path;
    record.md5 = md5;
    // The text form is set only for a full digest, so the engine's record never carries a partial
    // one as text.
    if (md5.size() == 16) record.md5_text = md5::vector_to_hex_string(md5);
    std::error_code e;
    {
        // One request at a time goes to the engine, and none while initialize_kestrin is
        // configuring it. The lock is released before the error handling and telemetry below.
        std::lock_guard lock(lock_);
        KOL_LOG(1, u"Kestrin monitor process starting... Kestrin Process Info %s, (%s)", record.to_string(),
                process_id != 0 ? u"Process Create" : u"Section Execute");
        e = engine_->request_process_monitoring(record);
    }
    if (e == std::errc::no_such_process) {
        // A short program that ended before its watch began: nothing to watch.
        KOL_LOG(1, u"[Kestrin] '%s' [pid: %d] ended before its watch began", path, static_cast<int>(process_id));
        return false;
    }
    if (e) {
        KOL_REPORT(e, u"[Kestrin] failed to monitor process");
        KOL_LOG(4, u"[Kestrin] failed to monitor '%s' [pid: %d]", path, static_cast<int>(process_id));
        TelemetryHelper::send_kol_scan_error(telemetry_component::livgard, telemetry_reason::file_scan,
                                             static_cast<std::uint32_t>(e.value()));
        return false;
    }
    // Only a real process gets a pending entry. For the ids 0 and -1 no process end could be
    // matched to one later, so it would stay in the list.
    if (process_id != 0 && process_id != static_cast<std::uint32_t>(-1)) {
        send_scan(telemetry_component::livgard);
        // Added only once the engine has accepted the request. on_process_end and report remove
        // entries by the same pair of path and process id, so both must be stored as the engine
        // got them.
        pending().add({path, process_id, steady_ns(), 0});
    }
    return true;
}

void KestrinScanComponent::on_process_end(void* data, const char* sender) {
    if (!data) return;
    try {
        // The cast is unchecked: whoever sends kProcessTerminateEvent must pass a
        // process_terminate_data. An event without data or without a path is ignored, and
        // exceptions stop here instead of reaching the dispatcher.
        const auto* d = static_cast<const process_terminate_data*>(data);
        KOL_LOG(1, u"Received process terminate event from %hs", sender ? sender : "");
        if (d->path) pending().remove(true, d->path, d->process_id);
    } catch (...) {
        KOL_LOG(4, u"Failed to handle a process terminate event");
    }
}

void KestrinScanComponent::Report(const kestrin_detection& detection) {
    std::shared_lock lock(g_reporter_lock);
    if (!g_reporter) {
        KOL_LOG(2, u"Got kestrin report for '%s' with no scanner to take it", detection.object_path);
        return;
    }
    // Runs with g_reporter_lock held shared, so several detections can be delivered at once. Code
    // reached from here must not destroy the component or call Initialize on this thread, as both
    // wait for the exclusive lock.
    g_reporter->report(detection);
}

// The engine is done with the process (it ended, or tracing gave up): its record there is
// released.
void KestrinScanComponent::TracingComplete(const std::u16string&, std::uint32_t pid, std::int32_t) {
    std::shared_lock lock(g_reporter_lock);
    // Uses the component's own engine and not get_livgard(), because the caller may have supplied
    // another one.
    if (g_reporter) g_reporter->engine_->stop_monitoring_process_by_id(pid);
}

void KestrinScanComponent::report(const kestrin_detection& detection) {
    KOL_LOG(3, u"Got kestrin report for '%s' [0x%x] = '%s'", detection.object_path, detection.process_id,
            detection.name);
    // Without a process id neither the pending entry nor the event's process could be determined,
    // so the report ends before either is touched.
    if (detection.process_id == 0) {
        KOL_LOG(2, u"Got kestrin report with invalid pid; dropping report for '%s' = '%s'", detection.object_path,
                detection.name);
        return;
    }
    // Silence does not hold a detection back. It takes the same way to the queue, and the event
    // carries the flag for whoever handles it there.
    if (detection.silent)
        KOL_LOG(1, u"Livgard silent detection for pid: '%d', object:'%s', detection:'%s'",
                static_cast<int>(detection.process_id), detection.object_path, detection.name);
    pending().remove(false, detection.object_path, detection.process_id);
    auto event = KestrinEvent::Create(detection);
    if (!event) return;
    // A caller's own receiver replaces the scan queue entirely; the component lookup below is then
    // skipped.
    if (deps_.hand_to_queue) {
        deps_.hand_to_queue(event, detection);
        return;
    }
    auto m = ComponentManager::Instance();
    // The manager, the component or the expected type may be missing; the event is then released
    // without being handed on.
    if (IComponent* c = m ? m->GetSingleton(u"Scan Queue Component") : nullptr)
        if (auto* queue = dynamic_cast<ScanQueue*>(c)) queue->HandleKestrinDetection(event, detection);
}

// ----------------------------------------------------------------------------------------
// Content updates

bool KestrinScanComponent::RegisterForFullContent() {
    // The subscriber is kept in deps_ because the destructor needs the same one to unsubscribe.
    if (!deps_.subscriber) deps_.subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent);
    if (!deps_.subscriber) {
        KOL_LOG(4, u"Can't get message bus subscriber component, unable to register for full content notification");
        return false;
    }
    if (!deps_.subscriber->Subscribe(kContentUpdatedTopic,
                                     [this](const std::u16string& payload) { OnContentUpdate(payload); })) {
        KOL_LOG(4, u"Cant's subscribe to content updated message");
        return false;
    }
    KOL_LOG(1, u"Registered for full content notification...");
    return true;
}

void KestrinScanComponent::join_content_update() {
    std::lock_guard lock(thread_lock_);
    // The thread id is compared first because a thread that joins itself would deadlock.
    if (content_thread_.joinable() && content_thread_.get_id() != std::this_thread::get_id()) content_thread_.join();
}

void KestrinScanComponent::OnContentUpdate(const std::u16string& payload) {
    std::lock_guard lock(thread_lock_);
    if (content_thread_.joinable()) {
        if (content_thread_.get_id() == std::this_thread::get_id()) {
            KOL_LOG(4, u"Content update notification on its own thread; ignored");
            return;
        }
        // A finished thread stays joinable until it is joined, and assigning to a joinable
        // std::thread ends the process. The join also keeps updates in order, one at a time,
        // though the notifying thread waits here for the previous one.
        content_thread_.join();
    }
    // The payload is copied into the thread, since the caller's reference may be gone by the time
    // it runs. Exceptions are caught inside because one leaving a thread function ends the
    // process.
    content_thread_ = std::thread([this, payload] {
        try {
            content_update_handler(payload);
        } catch (const std::exception& e) {
            KOL_LOG(4, u"Exception caught: %hs", e.what());
        } catch (...) {
            KOL_LOG(4, u"Unknown exception caught");
        }
    });
}

void KestrinScanComponent::content_update_handler(const std::u16string& payload) {
    KOL_LOG(1, u"got content update message version=%s", payload);
    // The version is read afresh from the content; the payload's own version is only logged.
    const std::u16string version = deps_.content_version();
    if (version.empty()) {
        KOL_LOG(4, u"[LOGIC ERROR] Content version string error, but content was just updated.");
        return;
    }
    {
        std::lock_guard lock(paths_lock_);
        content_version_ = version;
    }
    KOL_LOG(1, u"VQ content version: '%s'.", version);
    const std::u16string scanner = deps_.read_text(u"kestrin_scanner_path");
    if (scanner.empty()) {
        KOL_LOG(4, u"[LOGIC ERROR] VQ path is empty but content was just updated.");
        return;
    }
    const std::u16string model = deps_.read_text(u"livgard_static_scanner_path");
    bool changed = false;
    std::u16string scanner_now, model_now;
    {
        std::lock_guard lock(paths_lock_);
        // After a start without content the stored path is empty, so the first path to arrive
        // always counts as a change and reaches the engine.
        if (scanner != scanner_path_) {
            KOL_LOG(3, u"A content update has included a new Livgard version: '%s', Old version: '%s'", scanner,
                    scanner_path_);
            scanner_path_ = scanner;
            changed = true;
        }
        if (model != static_model_path_) {
            KOL_LOG(3, u"A content update has included a new Livgard static version: '%s', Old version: '%s'", model,
                    static_model_path_);
            static_model_path_ = model;
            changed = true;
        }
        // Copies are taken so that the engine call below runs without paths_lock_; scans asking
        // for scanner_path() meanwhile do not have to wait for it.
        scanner_now = scanner_path_;
        model_now = static_model_path_;
    }
    // With both paths unchanged the engine is left alone, so running watches are not disturbed by
    // an update that concerns other content.
    if (!changed) {
        KOL_LOG(3, u"Content update but no change in Livgard detected. VQ-D: '%s', VQ-S: '%s'.", scanner_now,
                model_now);
        return;
    }
    const std::error_code e = engine_->update_new_livgard_scanner_path(scanner_now, read_livgard_settings());
    if (e) {
        KOL_LOG(4, u"Unable to update the VQ scanner. Content update failed.");
        notify(u"ERROR_OCCURRED", e);
        return;
    }
    ready_ = true;
    KOL_LOG(1, u"Content update successful. Livgard scans should work from now on.");
    notify(u"RUNNING", {});
}

namespace {
// Exists for what its constructor does at program start; nothing else here refers to it.
const RegisterComponent<KestrinScanComponent> kRegisterKestrin(kKestrinScannerComponent);
}  // namespace

}  // namespace halvo
