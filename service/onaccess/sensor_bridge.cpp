#include "service/onaccess/sensor_bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "host/fs/fileapi.h"
#include "host/fs/stat.h"
#include "host/process/token.h"
#include "host/text/case.h"
#include "platform/core/etw_provider.h"
#include "service/ComponentManager/controlled_setting.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/exclusions.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/kol_cache.h"
#include "service/onaccess/scan_queue.h"

namespace halvo {

namespace {

// A scan request whose final reaction the bridge settles when nobody did, holding the
// accessed file's descriptor.
class bridge_request final : public PyxFileSensorEvent, public IObjectDescriptor {
public:
    ~bridge_request() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void set_final_reaction_if_none(scan_reaction reaction) {
        std::lock_guard lock(result_lock_);
        if (final_result_.reaction == scan_reaction::NONE) final_result_.reaction = reaction;
    }
    void keep_descriptor(int fd) {
        if (fd >= 0 && fd_ < 0) fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    int GetObjectDescriptor() const override { return fd_; }

private:
    int fd_ = -1;
};

bool identity_of_descriptor(int fd, host::fs::FileIdentity& out) {
    std::error_code ec;
    return host::fs::identity_of(fd, out, ec);
}

std::size_t thread_hash() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

bool is_valid_pyx_event(const pyx_event_object& event, std::uint64_t id, const char16_t* tag) {
    const GUID rule = event.rule_id();
    std::u16string initiator;
    event.process_path(initiator);
    const int width = 16;
    const std::uint32_t type = event.object_type();
    // Every access passes here (and every program exit on the machine): its lines are
    // written at the most verbose level only.
    if (rule.Data1 != 0 && !initiator.empty())
        KOL_LOG(1, u"[0x%llx] %s [tid:0x%.*zX]: Rule:0x%.8lX initiator:[%llu]'%s'", id, tag, width,
                thread_hash(), rule.Data1, static_cast<unsigned long long>(event.initiator_process_id()), initiator);
    std::u16string target;
    switch (type) {
        case 0:
            KOL_LOG(1, u"[0x%llx] %s [tid:0x%.*zX]: %s", id, tag, width, thread_hash(),
                    pyx_report_type_name(event.report_type()));
            return false;
        case 1:
        case 6:
            event.object_path(1, target);
            KOL_LOG(1, u"[0x%llx] %s [tid:0x%.*zX]: %s:[0x%llX]:'%s'", id, tag, width, thread_hash(),
                    pyx_object_type_name(type), static_cast<unsigned long long>(event.access_mask()), target);
            return true;
        case 4:
            event.object_path(1, target);
            KOL_LOG(1, u"[0x%llx] %s [tid:0x%.*zX]: %s:[0x%llX]:[%llu]'%s'", id, tag, width, thread_hash(),
                    pyx_object_type_name(type), static_cast<unsigned long long>(event.access_mask()),
                    static_cast<unsigned long long>(event.target_process_id()), target);
            return true;
        default:
            KOL_LOG(2, u"[0x%llx] %s [tid:0x%.*zX]: %s", id, tag, width, thread_hash(), pyx_object_type_name(type));
            return false;
    }
}

constexpr std::array<const char16_t*, 41> kEmailExtensions = {
    u".exe", u".dll", u".sys", u".ocx", u".efi", u".drv",  u".cpl", u".fon",  u".scr",  u".bin", u".cmd",
    u".com", u".jar", u".reg", u".ole", u".doc", u".docx", u".xls", u".xlsx", u".xps",  u".pdf", u".ppt",
    u".pptx", u".zip", u".bat", u".pif", u".js", u".vbe",  u".vbs", u".wsf",  u".wsh",  u".jse", u".ps1",
    u".docm", u".dotm", u".xlsm", u".rar", u".lnk", u".7z", u".xlam", u".rtf"};

bool has_scannable_extension(const std::u16string* target, const std::function<bool(const std::u16string&)>& is_folder) {
    if (!target) {
        KOL_LOG(4, u"File name provided is null");
        return false;
    }
    if (is_folder(*target)) {
        KOL_LOG(1, u"Target path '%s' is a folder; not scanning.", *target);
        return false;
    }
    const auto slash = target->rfind(u'\\');
    if (slash == std::u16string::npos) {
        KOL_LOG(1, u"Target path '%s' is invalid; not scanning.", *target);
        return false;
    }
    const std::u16string_view name = std::u16string_view(*target).substr(slash + 1);
    const auto dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return true;
    const std::u16string_view ext = name.substr(dot);
    for (const char16_t* e : kEmailExtensions)
        if (host::text::equals_nocase(ext, e)) return true;
    return false;
}

std::u16string_view file_name_of(std::u16string_view path) {
    const auto slash = path.rfind(u'\\');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// Events 23 and 24 of the service's provider around each blocking decision (task
// "OASTask", numbered 1 in the service's manifest; opcodes start and stop). Their texts,
// "Sync. Pyx event started" and "Finished processing AskPP event", are the manifest's.
constexpr EVENT_DESCRIPTOR kAskStarted{23, 0, 0, 4, 1, 1, 0};
constexpr EVENT_DESCRIPTOR kAskFinished{24, 0, 0, 4, 2, 1, 0};

struct ask_trace_scope {
    ask_trace_scope() { etw_write_event(kAskStarted); }
    ~ask_trace_scope() { etw_write_event(kAskFinished); }
};

// A reporter thread must never be ended by what it calls.
template <class F>
void guarded(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        KOL_LOG(5, u"std::exception caught: %hs", e.what());
    } catch (...) {
        KOL_LOG(5, u"Unknown Exception caught.");
    }
}

}  // namespace

const char16_t* pyx_object_type_name(std::uint32_t type) {
    static constexpr const char16_t* names[] = {
        u"PYX_OBJECT_INVALID", u"PYX_OBJECT_FILE",    u"PYX_OBJECT_KEY",         u"PYX_OBJECT_VALUE",
        u"PYX_OBJECT_PROCESS", u"PYX_OBJECT_THREAD",  u"PYX_OBJECT_SECTION",     u"PYX_OBJECT_DISK",
        u"PYX_OBJECT_NAMEDSECTION", u"PYX_OBJECT_USNJOURNAL"};
    return type < std::size(names) ? names[type] : u"PYX_OBJECT_INVALID";
}

const char16_t* pyx_report_type_name(std::uint32_t type) {
    static constexpr const char16_t* names[] = {u"PYX_REPORT_TYPE_REACTION",
                                                u"PYX_REPORT_TYPE_POLICY_UPDATED",
                                                u"PYX_REPORT_TYPE_POLICY_ADDED",
                                                u"PYX_REPORT_TYPE_POLICY_DELETED",
                                                u"PYX_REPORT_TYPE_PP_REGISTERED",
                                                u"PYX_REPORT_TYPE_PP_UNREGISTERED",
                                                u"PYX_REPORT_TYPE_UPGRADE_IN_PROGRESS",
                                                u"PYX_REPORT_CAPI_PROVISIONED",
                                                u"PYX_REPORT_CAPI_DEPROVISIONED",
                                                u"PYX_REPORT_CAPI_ENABLED",
                                                u"PYX_REPORT_CAPI_DISABLED",
                                                u"PYX_REPORT_TYPE_PP_REPORTER_TIMEDOUT"};
    return type < std::size(names) ? names[type] : u"PYX_REPORT_TYPE_INVALID";
}

std::uint64_t make_pyx_event_id(bool ask, std::uint32_t object_type) {
    static std::atomic<std::uint64_t> sequence{0};
    std::uint64_t kind = 0xE;
    if (object_type == 1) kind = 0xF;
    else if (object_type == 4) kind = 0x1;
    else if (object_type == 6) kind = 0x2;
    const std::uint64_t top = ask ? 0xA : 0xB;
    return (top << 60) | (kind << 56) | (++sequence & 0x00FFFFFFFFFFFFFFull);
}

bool pyx_event_matches(const pyx_event_object& event, const GUID& rule) {
    if (event.rule_id() == rule) return true;
    for (const GUID& g : event.related_rules())
        if (g == rule) return true;
    return false;
}

sensor_bridge_settings read_sensor_bridge_settings(std::uint32_t scan_timeout_ms) {
    auto fetcher = make_kol_settings_fetcher();
    sensor_bridge_settings s;
    s.scan_timeout_ms = scan_timeout_ms;
    s.skip_trusted_installer_children = bool_setting{u"skip_trusted_installer_children", true}.read_from(fetcher.get());
    s.propagate_trusted_installer_trust =
        bool_setting{u"propagate_trusted_installer_trust", true}.read_from(fetcher.get());
    s.propagate_trust_max_depth = int_setting{u"propagate_trust_max_depth", 3}.read_from(fetcher.get());
    s.email_scan = bool_setting{u"EmailScan", true}.read_from(fetcher.get());
    s.unknown_file_caching_enabled = bool_setting{u"unknown_file_caching_enabled", true}.read_from(fetcher.get());
    s.unknown_file_caching_ttl_hours = int_setting{u"unknown_file_caching_ttl_hours", 168}.read_from(fetcher.get());
    return s;
}

sensor_bridge_parts make_sensor_bridge_parts(const sensor_bridge_settings& settings) {
    sensor_bridge_parts p;
    p.make_exclusions = [] { return std::shared_ptr<scan_exclusions>(make_oas_scan_exclusions()); };
    p.native_filter = filter_native_assemblies();
    p.own_initiators = filter_tarvex_initiators();
    p.store_apps = std::make_unique<filter_store_apps>(true);
    auto control = make_name_cache_control();
    if (!control) {
        KOL_LOG(5, u"[pyx] failed to create namecache");
    } else {
        p.name_cache = std::make_unique<KernixNameCacheApi>();
        if (settings.unknown_file_caching_enabled) {
            KOL_LOG(6, u"[pyx] unknown file caching is enabled");
            const std::int32_t ttl = settings.unknown_file_caching_ttl_hours;
            p.unknown_cache = make_unknown_file_cache(std::move(control.value), ttl > 0 ? static_cast<std::uint32_t>(ttl) : 0);
        } else {
            KOL_LOG(6, u"[pyx] unknown file caching is disabled");
        }
    }
    return p;
}

PyxEventReporter::PyxEventReporter(const GUID& policy, IFileSensor* sensor, std::uint32_t scan_timeout_ms,
                                   IScanQueue* queue)
    : PyxEventReporter(policy, sensor, queue, read_sensor_bridge_settings(scan_timeout_ms),
                       sensor_bridge_parts{}) {}

PyxEventReporter::PyxEventReporter(const GUID& policy, IFileSensor* sensor, IScanQueue* queue,
                                   const sensor_bridge_settings& settings, sensor_bridge_parts parts)
    : policy_(policy), sensor_(sensor), queue_(queue), settings_(settings) {
    after_answer_->bridge = this;
    // The service's own parts when the caller gave none.
    if (!parts.make_exclusions) {
        const bool watch = parts.watch_settings;
        parts = make_sensor_bridge_parts(settings_);
        parts.watch_settings = watch;
    }
    make_exclusions_ = std::move(parts.make_exclusions);
    std::atomic_store(&exclusions_, make_exclusions_ ? make_exclusions_() : nullptr);
    if (parts.watch_settings)
        settings_monitor_ = make_settings_change_monitor([this](const std::u16string& topic) { on_setting_changed(topic); });
    native_filter_ = std::move(parts.native_filter);
    own_initiators_ = std::move(parts.own_initiators);
    store_apps_ = std::move(parts.store_apps);
    classify_ = parts.classify ? std::move(parts.classify) : classify_executable_image;
    classify_fd_ = parts.classify_descriptor ? std::move(parts.classify_descriptor) : classify_executable_descriptor;
    clock_ = parts.clock ? std::move(parts.clock) : [] { return std::chrono::steady_clock::now(); };
    is_folder_ = parts.is_folder ? std::move(parts.is_folder)
                                 : [](const std::u16string& p) { return PathIsDirectoryW(p.c_str()) != FALSE; };
    file_size_state_ = parts.file_size_state ? std::move(parts.file_size_state) : [](const std::u16string& p) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
            KOL_LOG(4, u"GetFileAttributesExW failed with 0x%lx", GetLastError());
            return -1;
        }
        return data.nFileSizeHigh == 0 && data.nFileSizeLow == 0 ? 1 : 0;
    };
    if (!queue_) {
        KOL_LOG(5, u"Failed to create scan queue or nullptr passed in.");
        terminate_with_exit_handlers(ERROR_FUNCTION_FAILED);
    }
    name_cache_ = std::move(parts.name_cache);
    unknown_cache_ = std::move(parts.unknown_cache);
}

PyxEventReporter::~PyxEventReporter() {
    // The monitor first: its callback uses this object.
    settings_monitor_.reset();
    std::unique_lock lock(after_answer_->mutex);
    after_answer_->bridge = nullptr;
}

std::shared_ptr<scan_exclusions> PyxEventReporter::exclusions() const { return std::atomic_load(&exclusions_); }

void PyxEventReporter::on_setting_changed(const std::u16string& topic) {
    if (!host::text::starts_with_nocase(topic, u"kol.setting_changed.Exclusion_")) return;
    if (!make_exclusions_) return;
    std::atomic_store(&exclusions_, make_exclusions_());
    // Files marked before may be judged otherwise under the new set.
    drop_ignore_marks(0, u"the exclusions changed");
}

void PyxEventReporter::drop_ignore_marks(std::uint64_t id, const char16_t* why) {
    unknown_marks_due_.store(0, std::memory_order_relaxed);
    offline_marks_.store(false, std::memory_order_relaxed);
    if (!sensor_) return;
    KOL_LOG(1, u"[0x%llx] dropping every ignore mark: %s", id, why);
    sensor_->clear_ignore_marks();
}

void PyxEventReporter::mark_judged(int fd, DWORD what, const host::fs::FileIdentity& judged) {
    if (!sensor_) return;
    sensor_->add_ignore_mark(fd, what);
    host::fs::FileIdentity now;
    if (!identity_of_descriptor(fd, now) || now != judged) sensor_->remove_ignore_mark(fd);
}

void PyxEventReporter::keep_unknown_verdict(std::uint64_t id, const std::u16string& target, int fd,
                                            const host::fs::FileIdentity* judged, bool online) {
    if (unknown_cache_->set(target, judged, !online)) {
        KOL_LOG(4, u"[0x%llx][pyx] failed to set unknown cache attribute for '%ls'", id, target);
        return;
    }
    KOL_LOG(1, u"[0x%llx][pyx] set unknown cache attribute for '%ls'%ls", id, target,
            online ? u"" : u" (offline)");
    // Its next opens would be answered from that entry: they need not come here.
    if (judged && fd >= 0 && settings_.unknown_file_caching_ttl_hours > 0)
        mark_unknown_cached(fd, !online, *judged);
}

void PyxEventReporter::mark_unknown_cached(int fd, bool offline, const host::fs::FileIdentity& judged) {
    if (!sensor_) return;
    // At most an hour past its expiry (the cache counts whole hours), every mark goes.
    const std::int64_t due = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 (clock_() + std::chrono::hours(1)).time_since_epoch())
                                 .count();
    std::int64_t was = 0;
    if (!unknown_marks_due_.compare_exchange_strong(was, due, std::memory_order_relaxed)) {
        while (due < was && !unknown_marks_due_.compare_exchange_weak(was, due, std::memory_order_relaxed)) {
        }
    }
    if (offline) offline_marks_.store(true, std::memory_order_relaxed);
    // Opens only: a program start of an unknown file still reaches the service, which
    // watches what such a process does.
    mark_judged(fd, PYX_IGNORE_OPENS, judged);
}

std::uint32_t PyxEventReporter::longest_wait_ms() const {
    return settings_.scan_timeout_ms > kDriverWaitMs ? settings_.scan_timeout_ms : kDriverWaitMs;
}

// ---- The library's event object ---------------------------------------------------------

bool pyx_event_view::object_path(int form, std::u16string& out) const {
    const char16_t* p = e_->GetTargetPath(static_cast<DWORD>(form));
    if (!p) return false;
    out = p;
    return true;
}

bool pyx_event_view::process_path(std::u16string& out) const {
    const char16_t* p = e_->GetInitiatorPath();
    if (!p) return false;
    out = p;
    return true;
}

std::uint32_t pyx_event_view::further_rule_count() const { return e_->GetRelatedCount(); }

GUID pyx_event_view::rule_id() const {
    GUID g{};
    if (e_->GetRuleId(&g) != 0) return GUID{};
    return g;
}

std::vector<GUID> pyx_event_view::related_rules() const {
    std::vector<GUID> out;
    // Bounded by the count the event gives, whatever the list holds.
    const DWORD count = e_->GetRelatedCount();
    const PyxRelatedRule* r = nullptr;
    for (DWORD i = 0; i < count; ++i) {
        r = e_->NextRelated(r);
        if (!r) break;
        if (r->kind == kPyxProductId) out.push_back(r->rule_id);
    }
    return out;
}

std::uint32_t pyx_event_view::initiator_process_id() const {
    return static_cast<std::uint32_t>(e_->GetInitiatorProcessId());
}
std::uint64_t pyx_event_view::object_process_value() const { return e_->GetTargetProcessId(); }
std::uint32_t pyx_event_view::object_type() const { return e_->GetObjectType(); }
std::uint64_t pyx_event_view::self_value() const { return e_->GetIdentity(); }
std::uint64_t pyx_event_view::further1() const { return e_->GetValue(1); }
std::uint64_t pyx_event_view::further2() const { return e_->GetValue(2); }
std::uint32_t pyx_event_view::further3() const { return static_cast<std::uint32_t>(e_->GetValue(3)); }
std::uint64_t pyx_event_view::further4() const { return e_->GetValue(4); }
std::uint32_t pyx_event_view::further5() const { return static_cast<std::uint32_t>(e_->GetValue(5)); }

bool pyx_event_view::command_line(std::u16string& out, bool& ok) const {
    LPCWSTR text = nullptr;
    DWORD length = 0;
    const DWORD r = e_->GetCommandLine(&text, &length);
    if (r == ERROR_NOT_FOUND) return false;
    ok = r == 0 && (text || length == 0);
    if (ok) out.assign(text ? text : u"", text ? length : 0);
    return true;
}

std::uint32_t pyx_event_view::report_type() const { return e_->GetReportType(); }
std::uint64_t pyx_event_view::access_mask() const { return e_->GetAccessMask(); }
std::uint32_t pyx_event_view::target_process_id() const {
    return static_cast<std::uint32_t>(e_->GetTargetProcessId());
}
int pyx_event_view::object_descriptor() const { return e_->GetObjectDescriptor(); }
int pyx_event_view::object_process_descriptor() const { return e_->GetTargetProcessDescriptor(); }
bool pyx_event_view::waits() const { return e_->IsBlocking() != 0; }

// ---- ReportEventW ------------------------------------------------------------------------

void PyxEventReporter::ReportEventW(IPyxEvent* event) {
    if (!event) return;
    report_event(pyx_event_view(event));
}

void PyxEventReporter::AskPointProduct(IPyxEvent* event, DWORD* answer, BYTE* out) {
    std::uint32_t a = PYX_REACTION_ALLOW;
    std::uint8_t b = 0;
    if (event) ask_point_product(pyx_event_view(event), a, b);
    if (answer) *answer = a;
    if (out) *out = b;
}

void PyxEventReporter::report_event(const pyx_event_object& event) {
    guarded([&] {
        const std::uint64_t id = make_pyx_event_id(false, event.object_type());
        report(event, id);
    });
}

void PyxEventReporter::report(const pyx_event_object& event, std::uint64_t id) {
    if (!is_valid_pyx_event(event, id, u"(ReportEvent)")) {
        KOL_LOG(3, u"[0x%llx] unexpected event", id);
        return;
    }
    // Before anything else looks at it: an e-mail client's attachment is written too.
    if (pyx_event_matches(event, pyx_rules::file_written) && queue_) {
        std::u16string target;
        if (event.object_path(1, target)) queue_->forget_verdict(target);
    }
    if (pyx_event_matches(event, pyx_rules::email_file_written)) {
        if (settings_.email_scan) {
            KOL_LOG(3, u"[0x%llx] processing email scan event", id);
            email_scan(event, id);
        } else {
            KOL_LOG(1, u"[0x%llx] email scan is disabled -- not scanning", id);
        }
        return;
    }
    if (pyx_event_matches(event, pyx_rules::doppelganger_start)) {
        std::u16string target;
        event.object_path(1, target);
        KOL_LOG(3, u"[0x%llx] doppelganger attack blocked, target = '%s'", id, target);
        if (TelemetryHelper::get_telemetry())
            TelemetryHelper::send_kol_detection(telemetry_component::vyr_av_svc, telemetry_item_type::pyx_item, 1,
                                                u"Doppelganger");
        const char16_t* name = u"Doppelganger";
        get_event_dispatcher()->raise("Pyx", 4, &name);
    }
}

bool PyxEventReporter::can_scan_file_email(const pyx_event_object&, std::uint64_t id, const std::u16string& initiator,
                                           const std::u16string& target) {
    if (!has_scannable_extension(&target, is_folder_)) {
        KOL_LOG(3, u"[0x%llx] EmailScan: not scanning due to unsupported extension", id);
        return false;
    }
    const std::u16string_view initiator_name = file_name_of(initiator);
    const bool store_client = host::text::equals_nocase(initiator_name, u"HXOUTLOOK.EXE") ||
                              host::text::equals_nocase(initiator_name, u"HXMAIL.EXE") ||
                              host::text::equals_nocase(initiator_name, u"HXTSR.EXE");
    if (!store_client) {
        if (host::text::find_nocase(target, u"\\AppData\\") != std::u16string::npos) {
            KOL_LOG(3, u"[0x%llx] EmailScan: skipping scan -- excluded folder", id);
            return false;
        }
    }
    if (file_size_state_(target) == 1) {
        KOL_LOG(3, u"[0x%llx] EmailScan: skipping scan -- empty file", id);
        return false;
    }
    return true;
}

void PyxEventReporter::email_scan(const pyx_event_object& event, std::uint64_t id) {
    std::u16string initiator, target;
    event.process_path(initiator);
    event.object_path(1, target);
    if (!can_scan_file_email(event, id, initiator, target)) return;
    auto request = std::make_shared<bridge_request>();
    if (!request->Init(target, 0)) {
        KOL_LOG(4, u"[0x%llx] PyxFileSensorEvent failed", id);
        return;
    }
    request->SetRequestFlags(request->GetRequestFlags() | (1u << 5));
    KOL_LOG(3, u"[0x%llx] scanning email file '%s' ...", id, target);
    if (sensor_) sensor_->raise(request, true);
}

// ---- AskPointProduct ---------------------------------------------------------------------

void PyxEventReporter::ask_point_product(const pyx_event_object& event, std::uint32_t& answer,
                                         std::uint8_t& out_byte) {
    answer = PYX_REACTION_ALLOW;
    out_byte = 0;
    const ask_trace_scope trace;
    // What was answered before an exception stays: allow, or a block already decided.
    guarded([&] {
        const std::uint64_t id = make_pyx_event_id(true, event.object_type());
        ask(event, id, answer);
    });
}

bool PyxEventReporter::skip_unknown_cached(std::uint64_t id, const std::u16string& path, int fd,
                                           const host::fs::FileIdentity* opened) {
    if (!unknown_cache_) return false;
    // With the access's descriptor, the entry counts only for the file it opened.
    if (fd >= 0 && !opened) return false;
    const unknown_file_lookup r = unknown_cache_->lookup(path, fd >= 0 ? opened : nullptr);
    if (r.code) return false;
    switch (r.state) {
        case unknown_file_state::fresh:
            // Judged without the cloud: it is asked again once it answers.
            if (r.offline && cloud_answered_.load(std::memory_order_relaxed)) {
                KOL_LOG(1, u"[0x%llx] cached unknown target '%s' was judged offline -- scanning", id, path);
                return false;
            }
            KOL_LOG(1, u"[0x%llx] skipping scan for cached unknown target '%s'", id, path);
            if (fd >= 0) mark_unknown_cached(fd, r.offline, *opened);
            return true;
        case unknown_file_state::expired:
            KOL_LOG(1, u"[0x%llx] cached unknown target '%s' has expired -- scanning", id, path);
            return false;
        default:
            return false;
    }
}

// Every selected scanner answered and judged the object (none timed out, was refused or
// answered "not scanned").
static bool judged_by_every_scanner(PyxFileSensorEvent& request) {
    auto& run = request.RunState();
    std::lock_guard lock(run.mutex);
    return !run.incomplete;
}

bool may_mark_clean(PyxFileSensorEvent& request) {
    if (request.IsInfected() || request.IsInfectionSeen()) return false;
    if (verdict_kind_of_reputation(request.GetReputation()) != verdict_kind::clean) return false;
    return judged_by_every_scanner(request);
}

// A start answered from the verdict cache, unknown there: its next starts are answered
// from the same entry while it stands (the marks go with every invalidation).
bool start_answered_unknown_from_cache(PyxFileSensorEvent& request) {
    if (request.IsInfected() || request.IsInfectionSeen()) return false;
    if (verdict_kind_of_reputation(request.GetReputation()) != verdict_kind::unknown) return false;
    bool from_cache = false;
    for (const ScanResult& r : request.GetScanResults())
        from_cache = from_cache || (r.has(scanner_type::KolCache) && r.reputation_from_cache);
    return from_cache && judged_by_every_scanner(request);
}

bool should_block(const PyxFileSensorEvent& request, bool completed) {
    // An infection seen counts whenever it landed: also after an early release that ended
    // the wait before the final result.
    bool infected = request.IsInfected() || request.IsInfectionSeen();
    if (!infected && !completed) {
        for (const ScanResult& r : request.GetScanResults())
            if (r.is_infected()) {
                infected = true;
                break;
            }
    }
    if (!infected) return false;
    const bool bit1 = (request.GetActionMask() & 1u) != 0;
    switch (request.GetReaction()) {
        case scan_reaction::NONE:
            if (bit1) return true;
            return request.GetObjectType() != scan_object_type::process;
        case scan_reaction::COMPLETE_REPAIR:
        case scan_reaction::WHITELIST:
            return false;
        case scan_reaction::REPAIR_FAILED:
            return bit1;
        default:
            return true;
    }
}

void PyxEventReporter::ask(const pyx_event_object& event, std::uint64_t id, std::uint32_t& answer) {
    std::u16string target;
    const bool has_target = event.object_path(1, target);

    if (!is_valid_pyx_event(event, id, u"(AskPP)")) {
        KOL_LOG(3, u"[0x%llx] unexpected event", id);
        return;
    }
    if (pyx_event_matches(event, pyx_rules::email_client_start) && sensor_) sensor_->on_email_client_start(event);
    if (pyx_event_matches(event, pyx_rules::doppelganger_start)) {
        KOL_LOG(1, u"[0x%llx] got process create event for doppelganger block, allowing", id);
        return;
    }
    if (const std::int64_t due = unknown_marks_due_.load(std::memory_order_relaxed);
        due != 0 && std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count() >= due)
        drop_ignore_marks(id, u"an unknown verdict they stand for may have expired");
    const bool blocking = settings_.scan_timeout_ms != 0;
    std::u16string initiator;
    event.process_path(initiator);
    const std::uint32_t object_type = event.object_type();

    for (const auto& own : own_initiators_)
        if (host::text::equals_nocase(initiator, own)) {
            KOL_LOG(1, u"[0x%llx] Tarvex initiator: dropping event (Dwt check likely failed) '%s'", id, initiator);
            return;
        }
    // The descriptor the access opened, when the sensor gives one: a file swapped under
    // the path after the access cannot pass as "not an image". The file as it was before
    // anything read it, taken once: what a verdict, an unknown-file entry or a mark stands
    // for (nothing below reads the file before the executable-image test).
    const int fd = event.object_descriptor();
    host::fs::FileIdentity judged;
    const bool held = fd >= 0 && identity_of_descriptor(fd, judged);
    if (object_type == 6 && skip_unknown_cached(id, target, fd, held ? &judged : nullptr)) return;

    const std::uint32_t target_pid = event.target_process_id();
    if (pyx_event_matches(event, pyx_rules::process_terminate)) {
        KOL_LOG(1, u"[0x%llx] received RVN event to forward", id);  // every process exit
        auto request = std::make_shared<bridge_request>();
        if (!request->Init(&event, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), blocking)) {
            KOL_LOG(4, u"[0x%llx] failed to create PyxFileSensorEvent", id);
            return;
        }
        if (sensor_) sensor_->reputation_event(*request);
        pyx_process_terminate_data data{target.c_str(), target_pid};
        get_event_dispatcher()->raise("Pyx", 1, &data);
        return;
    }
    if (pyx_event_matches(event, pyx_rules::trusted_installer_start)) {
        KOL_LOG(3, u"[0x%llx] is a trusted installer, setting process state", id);
        if (sensor_) sensor_->set_trusted_installer_process_state(target_pid, target, 1);
        return;
    }
    if (native_filter_.enabled() && has_target && native_filter_.filter(target)) {
        KOL_LOG(1, u"[0x%llx] skipping scan for native assembly", id);
        return;
    }
    if (auto set = exclusions(); set && has_target && set->has_exclusions() && set->is_excluded(target.c_str())) {
        KOL_LOG(1, u"[0x%llx] OAS exclusion match", id);
        return;
    }
    if (store_apps_ && store_apps_->is_store_app(event)) {
        KOL_LOG(1, u"[0x%llx] skipping scan for store app", id);
        return;
    }
    if ((fd >= 0 ? classify_fd_(fd) : classify_(target.c_str())) == 2) {
        KOL_LOG(1, u"[0x%llx] skipping non-pe file", id);
        // Its content alone let it pass, and will again until it changes (a write drops the
        // mark): the kernel skips its next opens. Only plain opens: an execution's rules
        // above look at more than the file.
        if (held && object_type == 6) mark_judged(fd, PYX_IGNORE_OPENS, judged);
        return;
    }
    if (settings_.skip_trusted_installer_children && sensor_) {
        std::uint64_t depth = 0;
        if (!sensor_->get_trusted_installer_process_state(event.initiator_process_id(), initiator, depth)) {
            KOL_LOG(1, u"[0x%llx] skipping trusted installer child", id);
            if (settings_.propagate_trusted_installer_trust &&
                depth <= static_cast<std::uint64_t>(std::max(settings_.propagate_trust_max_depth, 0)) &&
                object_type == 4) {
                KOL_LOG(1, u"[0x%llx] propagating trust to child, depth = %llu", id,
                        static_cast<unsigned long long>(depth));
                sensor_->set_trusted_installer_process_state(target_pid, target, depth + 1);
            }
            return;
        }
    }

    KOL_LOG(1, u"[0x%llx] preprocessing completed; raising the event...", id);
    auto request = std::make_shared<bridge_request>();
    if (!request->Init(&event, reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), blocking)) {
        KOL_LOG(4, u"[0x%llx] failed to create PyxFileSensorEvent", id);
        return;
    }
    request->keep_descriptor(event.object_descriptor());
    // A program start is answered before the work its answer does not need (behaviour
    // watching, the hand-over to the ransomware model): the queue keeps such work until
    // then, and this guard hands it on at every way out, so none is lost.
    const bool start = object_type == 4;
    std::function<void()> hand_over;
    struct answered_guard {
        IScanQueue* queue;
        const std::shared_ptr<bridge_request>& request;
        std::function<void()>& then;
        ~answered_guard() {
            if (!queue) return;
            try {
                queue->answered(request, std::move(then));
            } catch (...) {
                KOL_LOG(4, u"The work after the answer for '%ls' was not handed on", request->GetObjectPath());
            }
        }
    } answered{queue_, request, hand_over};
    // The initiator waits in the kernel for this answer: the scanners and rules that act as
    // it check its credentials once for all of them (released before the work after the
    // answer is handed on).
    std::optional<host::process::TokenHold> initiator_token;
    if (blocking) initiator_token.emplace(static_cast<pid_t>(event.initiator_process_id()));
    if (start) {
        std::lock_guard lock(request->RunState().mutex);
        request->RunState().answer_awaited = true;
    }
    if (sensor_) sensor_->raise(request, true);

    HANDLE shutdown = sensor_ ? sensor_->shutdown_event() : nullptr;
    DWORD wait_ms = settings_.scan_timeout_ms;
    if (request->IsDriver()) {
        KOL_LOG(1, u"[0x%llx] found a driver... waiting for scan result", id);
        wait_ms = kDriverWaitMs;
    } else {
        KOL_LOG(1, u"[0x%llx] waiting for scan result", id);
    }
    const bool completed = request->WaitForScanResult(shutdown, wait_ms);
    if (!completed && blocking) {
        const std::int32_t count = ++timeout_count_;
        KOL_LOG(3, u"[0x%llx] scan timed out (timeout = %ums); total timeouts = %d", id, settings_.scan_timeout_ms,
                count);
    } else {
        KOL_LOG(1, u"[0x%llx] scan complete", id);
    }
    // Released without every selected scanner's answer (one timed out, or was skipped
    // while saturated): unless it blocks, the access goes unjudged, as after a time-out.
    bool incomplete = false;
    if (completed && blocking) {
        auto& run = request->RunState();
        std::lock_guard lock(run.mutex);
        incomplete = run.incomplete;
    }
    if (incomplete && !should_block(*request, completed)) {
        const std::int32_t count = ++timeout_count_;
        std::uint64_t held_back = 0;
        if (unjudged_log_.due(held_back))
            KOL_LOG(4,
                    u"[0x%llx] allowed '%s' without an answer from every scanner (%llu more not logged); "
                    u"total timeouts = %d",
                    id, target, static_cast<unsigned long long>(held_back), count);
    }

    if (should_block(*request, completed)) {
        KOL_LOG(3, u"[0x%llx] blocked", id);
        answer = PYX_REACTION_BLOCK;
        request->set_final_reaction_if_none(scan_reaction::BLOCK);
        // Linux shows no error dialog for a blocked program: nothing to dismiss.
        return;
    }

    if (settings_.skip_trusted_installer_children && request->IsTrustedInstaller()) {
        KOL_LOG(3, u"[0x%llx] is a trusted installer section, adding to namecache to receive PROCESS_CREATE event", id);
        if (name_cache_) name_cache_->add_attribute_bits(target.c_str(), kol_bit_trusted_installer);
    }
    const bool online = request->IsOnline();
    if (completed) {
        cloud_answered_.store(online, std::memory_order_relaxed);
        // Verdicts reached offline are to be judged again now.
        if (online && offline_marks_.load(std::memory_order_relaxed)) drop_ignore_marks(id, u"the cloud answers again");
    }
    const std::uint32_t r = request->GetReputation();
    if (online && object_type == 4 && r >= 16 && r <= 50) {
        // Told before the answer: the program's first writes wait for the hand-over.
        if (sensor_) sensor_->expect_monitor(target_pid, request->GetObjectProcessDescriptor());
        // After the answer, with what the start saw (the request holds the image's
        // descriptor and the process's pidfd).
        hand_over = [gate = after_answer_, request, pid = target_pid, target] {
            std::unique_lock lock(gate->mutex);
            if (gate->bridge && gate->bridge->sensor_)
                gate->bridge->sensor_->monitor_process(pid, target, request->GetObjectDescriptor(),
                                                       request->GetObjectProcessDescriptor());
        };
    } else if (object_type == 6 && r >= 50 && r <= 84 && unknown_cache_ && judged_by_every_scanner(*request)) {
        // Offline is the lasting state without the cloud: that verdict is kept too, marked
        // so that it is judged again once the cloud answers. The verdict is the opened
        // file's as it was scanned: never given to a file renamed over the name, nor to
        // one written during the scan (or after it: the entry and the mark are checked
        // against the file as it was judged). Kept after the answer, which does not wait
        // for it: an open before then is scanned again.
        if (fd >= 0 && !held) {
            KOL_LOG(4, u"[0x%llx][pyx] failed to set unknown cache attribute for '%ls'", id, target);
        } else {
            hand_over = [gate = after_answer_, request, id, target, held, judged, online] {
                std::shared_lock lock(gate->mutex);
                if (gate->bridge)
                    gate->bridge->keep_unknown_verdict(id, target, request->GetObjectDescriptor(),
                                                       held ? &judged : nullptr, online);
            };
        }
    }
    KOL_LOG(1, u"[0x%llx] allowed, network status: %s", id, online ? u"online" : u"offline");
    request->set_final_reaction_if_none(scan_reaction::ALLOW);
    if (!completed || !held) return;
    // A trusted installer's and an e-mail client's starts are still wanted (the rules
    // above act on them).
    const bool starts_wanted =
        request->IsTrustedInstaller() || pyx_event_matches(event, pyx_rules::email_client_start);
    if (may_mark_clean(*request)) {
        mark_judged(fd, starts_wanted ? PYX_IGNORE_OPENS : PYX_IGNORE_OPENS | PYX_IGNORE_EXECUTIONS, judged);
    } else if (object_type == 4 && event.waits() && !starts_wanted && start_answered_unknown_from_cache(*request)) {
        // Its next starts go on at once and are still asked here, as this one was: the
        // answer, the behaviour watch and the hand-over come from the same entry. A start
        // that went on is marked so already.
        if (!online) offline_marks_.store(true, std::memory_order_relaxed);
        mark_judged(fd, PYX_IGNORE_EXECUTION_WAITS, judged);
    }
}

}  // namespace halvo
