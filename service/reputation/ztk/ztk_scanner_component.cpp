#include "service/reputation/ztk/ztk_scanner_component.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "host/fs/fileapi.h"
#include "host/loader/loader.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/file_md5.h"
#include "service/Utils/perf_scope.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/scan_types.h"
#include "service/suite_com/component_status.h"

namespace halvo {

namespace {

const RegisterComponent<ZtkScannerComponent> kRegisterZtkScanner(kZtkScannerComponentName);

constexpr const char16_t* kSettingsUpdate = u"Settings Manager Update";
constexpr const char16_t* kContentPathsSetting = u"ZtkContentScannerPaths";

const int_setting kScanTimeout{u"ztk_async_scan_timeout_ms", 10000};
const int_setting kSecurityPosture{u"ZtkSecurityPosture", 2};

// Settings through the "Settings Manager Component", whatever class serves it.
std::int32_t read_setting(const int_setting& record) {
    auto manager = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    return get_setting_value(record, manager.get());
}
std::u16string read_content_paths() {
    auto manager = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    setting_value v;
    if (manager && manager->GetValue(kContentPathsSetting, v) && v.type == setting_value::text) return v.string;
    return {};
}


std::atomic<std::uint32_t> g_failures{0};

bool failed(std::uint32_t status) { return (status & 0x80000000u) != 0; }

// The component's status in the repair server's table.
void notify_status(std::int32_t status, std::error_code code = {}) {
    YssKolRepairHelpers::notify_status(kZtkScannerComponentName, status, &code);
    if (code) KOL_REPORT(code, kZtkScannerComponentName);
}

void send_state_error(std::uint32_t code) {
    TelemetryHelper::send_kol_state_error(telemetry_component::ztk_scanner, telemetry_reason::startup, code);
}

// The empty record: size 1120, the versions' size fields 16, the rest zero.
Rvn::ReputationUpdateRecord empty_record() {
    Rvn::ReputationUpdateRecord r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.size = sizeof r;
    r.source_version.size = 16;
    r.content_version.size = 16;
    return r;
}

void assign(ScanResult& result, const Rvn::ReputationUpdateRecord& record) {
    ztk_answer answer;
    answer.reputation = static_cast<std::uint32_t>(record.reputation);
    answer.reputation_flags = record.flags;
    for (int i = 0; i < 4; ++i) {
        answer.profiler_version.parts[i] = record.source_version.parts[i];
        answer.profiler_content_version.parts[i] = record.content_version.parts[i];
    }
    // Measured within the record only: the outside module may leave it unterminated.
    const char16_t* end = std::find(std::begin(record.malware_name), std::end(record.malware_name), u'\0');
    answer.text.assign(std::begin(record.malware_name), end);
    result.UpdateUsingZtkInfo(answer);
}

// The one set of diagnostics about the initiating process.
void send_diagnostics(const IFileSensorEvent& event) {
    ITelemetry* t = TelemetryHelper::get_telemetry();
    if (!t) return;
    constexpr const char16_t* id = u"GIT740";
    const auto component = telemetry_component::ztk_scanner;
    const char16_t* image = event.GetProcessPath();
    const std::u16string path = image ? image : u"";
    const std::u16string length = host::text::to_utf16(std::to_string(path.size()));
    t->send_kol_diagnostic(id, component, telemetry_reason::file_query, u"ModulePath Length", length.c_str(), 0);
    shared::extended_length_path extended(path.c_str());
    const DWORD last = GetLastError();
    const bool network = PathIsNetworkPathW(extended.get());
    t->send_kol_diagnostic(id, component, telemetry_reason::file_query, u"PathIsNetworkPath",
                           network ? u"True" : u"False", last);
    const bytes_result md5 = md5::calculate_md5_using_dwt(path);
    if (!md5.code && md5.value.size() == 16) {
        const std::u16string hex = md5::to_wide_hex_string(md5.value);
        t->send_kol_diagnostic(id, component, telemetry_reason::file_query, u"MD5", hex.c_str(), 0);
    } else {
        t->send_kol_diagnostic(id, component, telemetry_reason::file_query, u"MD5", u"Not Available",
                               static_cast<std::uint32_t>(md5.code.value()));
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, event.GetInitiatorProcessId());
    if (process) {
        t->send_kol_diagnostic(id, component, telemetry_reason::process_query, u"OpenProcess", u"Success", 0);
        CloseHandle(process);
    } else {
        t->send_kol_diagnostic(id, component, telemetry_reason::process_query, u"OpenProcess", u"Failed",
                               GetLastError());
    }
}

}  // namespace

void reset_ztk_failure_counter() { g_failures = 0; }

bool count_ztk_failure() {
    std::uint32_t seen = g_failures.load();
    while (seen <= kZtkDiagnosticsAt) {
        if (g_failures.compare_exchange_weak(seen, seen + 1)) return seen == kZtkDiagnosticsAt;
    }
    return false;
}

ZtkScannerComponent::~ZtkScannerComponent() {
    // The handler points at this object: it must not outlive it.
    if (subscriber_) subscriber_->Unsubscribe(kSettingsUpdate);
    release_all();
    if (module_.module) FreeLibrary(module_.module);
}

void ZtkScannerComponent::release_all() {
    std::unique_lock lock(objects_);
    if (scanner_) scanner_->Release();
    scanner_ = nullptr;
    if (factory_) factory_->Release();
    factory_ = nullptr;
    if (provider_) provider_->Release();
    provider_ = nullptr;
}

bool ZtkScannerComponent::Initialize(ManagerRef manager) {
    std::shared_ptr<IMessageBusSubscriber> subscriber;
    if (auto m = manager.lock())
        subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent, *m);
    else
        subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent);
    if (!subscriber) {
        KOL_LOG(4, u"Failed to create a MessageBusSubscriber; continuing...");
    } else if (!subscriber->Subscribe(kSettingsUpdate, [this](const std::u16string& name) { OnSettingsUpdated(name); })) {
        KOL_LOG(4, u"Couldn't subscribe to message bus changes; continuing...");
    } else {
        subscriber_ = std::move(subscriber);
    }
    // Read with or without a subscriber: a time-out of 0 would time every scan out.
    timeout_ms_ = read_setting(kScanTimeout);
    return true;
}

bool ZtkScannerComponent::Initialize(rvn_provider_holder& provider, ZtkHelpers& helpers) {
    if (!provider.provider) {
        KOL_LOG(4, u"Can't initialize, invalid reputation provider");
        return false;
    }
    std::unique_lock lock(objects_);
    rvn_module_holder loaded;
    const std::error_code e = helpers.LoadZtkScanner(loaded);
    if (module_.module && module_.module != loaded.module) FreeLibrary(module_.module);
    module_.module = loaded.module;
    if (e) {
        KOL_LOG(4, u"%hs Can't load Ztk scanner DLL", e.message().c_str());
        return false;
    }
    auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(module_.module, "CreateFactory"));
    if (!create) {
        KOL_LOG(4, u"Can't get Ztk Factory");
        return false;
    }
    if (provider_) provider_->Release();
    provider_ = provider.provider;
    provider.provider = nullptr;

    Rvn::IFactory* factory = create();
    if (factory_) factory_->Release();
    factory_ = factory;
    if (!factory_) {
        KOL_LOG(4, u"Can't get Ztk factory");
        return false;
    }
    void* object = nullptr;
    const std::uint32_t status = factory_->CreateObject(Rvn::TypeId_ReputationScanner, kZtkVersion, &object);
    if (failed(status)) {
        KOL_LOG(4, u"Failed to create Ztk Scanner err=%d", static_cast<std::int32_t>(status));
        send_state_error(status);
        return false;
    }
    if (scanner_) scanner_->Release();
    scanner_ = static_cast<Ztk::IZtkScanner*>(object);
    if (!scanner_) {
        send_state_error(13);
        KOL_LOG(4, u"CreateObject succeeded but scanner is null, can't continue");
        return false;
    }
    return true;
}

bool ZtkScannerComponent::GetContentPaths(std::u16string& content, std::u16string& profiler) {
    Orvik::JSONParser json;
    const std::u16string text = read_content_paths();
    if (text.empty() || !json.parse(text)) {
        KOL_LOG(3, u"Failed to get ztk content path. (Expected in CD install)");
        return false;
    }
    if (!json.readString(u"content", content)) {
        KOL_LOG(4, u"Failed to get ztk content field");
        return false;
    }
    if (!shared::GetInstallDirectory(profiler)) {
        KOL_LOG(4, u"Couldn't get install directory.");
        return false;
    }
    if (content.empty() || profiler.empty()) {
        KOL_LOG(4, u"invalid content or scanner path content '%s', scanner '%s'", content.c_str(), profiler.c_str());
        return false;
    }
    // The profiler is named as the design names it; on disk it is the loader's file.
    const std::u16string profiler_file =
        profiler + u'\\' + host::text::to_utf16(host::loader::library_file_name("RvnProfiler.dll"));
    profiler += u"\\RvnProfiler.dll";
    if (PathFileExistsW(content.c_str()) && PathFileExistsW(profiler_file.c_str())) {
        KOL_LOG(1, u"Got content and scanner paths content '%s', scanner '%s'", content.c_str(), profiler.c_str());
        return true;
    }
    KOL_LOG(4, u"content paths found but dlls are not on disk content '%s', scanner '%s'", content.c_str(),
            profiler.c_str());
    return false;
}

bool ZtkScannerComponent::GetConfiguration(Ztk::ZtkScanConfiguration& config) {
    if (!factory_) {
        KOL_LOG(4, u"Can't set configuration, unable to create attribute objects");
        return false;
    }
    void* bag = nullptr;
    const std::uint32_t status = factory_->CreateObject(Rvn::TypeId_AttributeBag, 1, &bag);
    config.paths = failed(status) ? nullptr : static_cast<Rvn::IAttributeBag*>(bag);
    if (!config.paths) {
        KOL_LOG(4, u"Can't configure Ztk, bailing");
        return false;
    }
    const std::int32_t posture = read_setting(kSecurityPosture);
    std::u16string content, profiler;
    if (!GetContentPaths(content, profiler)) {
        content.clear();
        profiler.clear();
        if (shared::GetInstallDirectory(content)) {
            profiler = content + u"\\RvnProfiler.dll";
            content += u"\\RvnContent.dat";
        }
    }
    config.product_id = kZtkProductId;
    config.interface_version = kZtkVersion;
    config.security_level = static_cast<std::uint32_t>(posture);
    const Rvn::RvnAttributeDesc items[] = {
        {reinterpret_cast<std::uint64_t>(profiler.c_str()), profiler.size(), Ztk::kZtkProfilerPathId,
         Rvn::ATTR_TYPE_WSTRING, 0, 0},
        {reinterpret_cast<std::uint64_t>(content.c_str()), content.size(), Ztk::kZtkContentPathId,
         Rvn::ATTR_TYPE_WSTRING, 0, 0}};
    config.paths->SetAttributes(items, std::size(items));
    return true;
}

std::error_code ZtkScannerComponent::InitReinitZtkScanner() {
    // The scanner object's own initialisation does not keep its scans out: none may run
    // on it meanwhile. Scans arriving now answer the empty result, as the object would
    // while it initialises; those under way are waited for.
    ++reinitialising_;
    struct done {
        std::atomic<int>& count;
        ~done() { --count; }
    } leave{reinitialising_};
    std::unique_lock lock(objects_);
    Ztk::ZtkScanConfiguration config{};
    config.size = sizeof config;
    config.security_level = 2;
    if (!scanner_ || !GetConfiguration(config)) {
        KOL_LOG(4, u"Can't get Ztk Scanner configuration");
        if (config.paths) config.paths->Release();
        return make_kol_error_code(kol_errc::component_init_failed);
    }
    KOL_LOG(1, u"Starting Ztk initialization");
    const std::uint32_t status = scanner_->Initialize(provider_, &config);
    // The scanner copied the paths during the call.
    config.paths->Release();
    if (status != 0) {
        const std::error_code e = KOL_REPORT(make_rep_error_code(static_cast<std::int32_t>(status)),
                                             u"m_pScanner->Initialize(m_pRepProvider.get(), config)");
        send_state_error(status);
        return e;
    }
    KOL_LOG(3, u"Successfully initialized Ztk scanner");
    return {};
}

void ZtkScannerComponent::Start(StatusCallback callback) {
    status_callback_ = std::move(callback);
    bool ready;
    {
        std::shared_lock lock(objects_);
        ready = provider_ && scanner_;
    }
    if (!ready) {
        KOL_LOG(4, u"Can't start Ztk scanner, not ready");
        if (status_callback_) status_callback_(kZtkStartNotReady);
        notify_status(YssKolRepairHelpers::kErrorOccurred, make_kol_error_code(kol_errc::component_init_failed));
        return;
    }
    if (const std::error_code e = InitReinitZtkScanner()) {
        KOL_LOG(4, u"error initializing the ztk scanner");
        if (status_callback_) status_callback_(kZtkStartFailed);
        notify_status(YssKolRepairHelpers::kErrorOccurred, e);
        return;
    }
    notify_status(YssKolRepairHelpers::kRunning);
    if (status_callback_) status_callback_(0);
}

void ZtkScannerComponent::ScanFile(std::shared_ptr<IFileSensorEvent> event) {
    ScanResult result;
    const std::int64_t start = kol_perf_scope::now_ns();
    ScanFile(event, result);
    result.set(scanner_type::Ztk);
    result.step_duration = kol_perf_scope::now_ns() - start;
    if (result_callback_) result_callback_(event, result);
}

void ZtkScannerComponent::SetResultCallback(ResultCallback callback) { result_callback_ = std::move(callback); }

bool ZtkScannerComponent::ScanFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
    const char16_t* object = event ? event->GetObjectPath() : nullptr;
    const char16_t* path = object ? object : u"";
    KOL_LOG(1, u"Ztk scanning '%s'...", path);
    // Once Shutdown or a re-initialisation began no scan starts: the lock prefers
    // readers, and scans arriving all the time would otherwise keep them from taking it.
    std::shared_lock lock(objects_, std::defer_lock);
    if (!shutting_down_ && !reinitialising_) lock.lock();
    if (!lock.owns_lock() || !scanner_ || !event) {
        KOL_LOG(4, u"Ztk scanner not ready!");
        assign(result, empty_record());
        result.not_judged = true;
        return false;
    }
    Ztk::ZtkScanOptions options{};
    options.size = sizeof options;
    options.flags = 1;
    options.command_line = event->GetCommandLine();
    Ztk::IZtkScanner::ScannerResultList* list = nullptr;
    Ztk::IZtkScanner::ProfilerResult* profile = nullptr;
    const auto* request = reinterpret_cast<const Ztk::ZtkScanRequest*>(event->GetEventInfo());
    const std::uint32_t status = scanner_->ScanEx(request, &options, &list, &profile);
    struct releaser {
        Ztk::IZtkScanner::ScannerResultList*& list;
        Ztk::IZtkScanner::ProfilerResult*& profile;
        ~releaser() {
            if (list) list->Release();
            if (profile) profile->Release();
        }
    } release{list, profile};

    if (list && list->count > 0 && list->items && list->items[0] && !failed(status)) {
        if (profile && profile->bag) {
            Rvn::IAttribute* ktn = profile->bag->FindAttribute(kKtnOriginalResponseKey);
            if (ktn && (ktn->GetUInt32() & kKtnExclusionBit)) {
                KOL_LOG(3, u"Found Ktn exclusion flag; generic repair will not be performed on '%s'", path);
                event->SetActionMask(event->GetActionMask() & ~action_bits::block_or_first_repair);
            }
        }
        const Rvn::ReputationUpdateRecord& record = *list->items[0];
        KOL_LOG(1, u"Ztk scanned '%s': rep=%u", path, static_cast<std::uint32_t>(record.reputation));
        assign(result, record);
        if (ITelemetry* t = TelemetryHelper::get_telemetry()) {
            t->send_kol_scan(telemetry_component::ztk_scanner, telemetry_reason::file_scan);
            if (result.is_infected())
                t->send_kol_detection(telemetry_component::ztk_scanner, item_type_of_source(event->GetSource()),
                                      static_cast<std::int32_t>(result.reputation), result.detection_name.c_str());
        }
        return true;
    }
    assign(result, empty_record());
    // The rules have nothing for an object that is no program image (the EICAR file, an
    // ELF image): that is their answer, not a failure. Any other status judged nothing.
    if (status == Ztk::kZtkNoRuleEvent || status == Ztk::kZtkNotPortableExecutable) {
        KOL_LOG(1, u"Ztk scan: no rules for '%s'; status=%u", path, status);
        return false;
    }
    result.not_judged = true;
    if (status == Ztk::kZtkCallFailed)
        KOL_LOG(3, u"Call into Rvn failed. Check above Rvn scanner logs for detail.");
    else
        KOL_LOG(4, u"Ztk scan: error scanning '%s'; result=%p, status=%u", path, static_cast<const void*>(list), status);
    if (status == kZtkDiagnosedStatus && count_ztk_failure()) send_diagnostics(*event);
    TelemetryHelper::send_kol_scan_error(telemetry_component::ztk_scanner, telemetry_reason::file_scan, status);
    return false;
}

void ZtkScannerComponent::OnSettingsUpdated(const std::u16string& name) {
    if (shutting_down_) {
        KOL_LOG(2, u"not handling update message, we are shutting down");
        return;
    }
    if (name != kContentPathsSetting) return;
    KOL_LOG(3, u"got ztk params updated message");
    // Without a scanner object (a failed binding) this reports and does nothing.
    (void)InitReinitZtkScanner();
}

void ZtkScannerComponent::Shutdown() {
    KOL_LOG(1, u"+Ztk Scanner shutdown");
    shutting_down_ = true;
    if (subscriber_) {
        subscriber_->Unsubscribe(kSettingsUpdate);
        subscriber_.reset();
    }
    release_all();
    KOL_LOG(1, u"-Ztk Scanner shutdown");
}

}  // namespace halvo
