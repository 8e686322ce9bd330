/*
 * Turns log calls into trace events and lets trace sessions and registry values decide which calls
 * get through. InitializeEx loads the properties, builds the names and sets up the listener; Start
 * then registers the provider with the object itself as callback context. Control requests come
 * back through trace_control_callback to OnTraceControl, which keeps the session handle and passes
 * the level to the listener. The writing methods end in WriteV, which tests the enabled flag and
 * the severity, formats the text and sends the event to the stored handle. These three values are
 * atomics, so writers take no lock.
 */
#include "platform/core/etw_logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace ETWLogging {
namespace internal {
namespace {

constexpr const WCHAR* kDefaultApp = u"Yss";
// Both default paths are appended directly to the data folder, hence the leading backslash.
constexpr const WCHAR* kDefaultLogPath = u"\\Tarvex\\QVLOGS";
constexpr const WCHAR* kDefaultEtlPath = u"\\Tarvex\\QVLOGS\\ETW";

}  // namespace

// The name is set first because GetAppKeyPath builds on it. It also marks the object as loaded, so
// a second call returns false even when the first one failed. A data folder that is already filled
// in is kept.
bool ETWAppProperties::Load(const WCHAR* app) {
    if (app_name) return false;
    app_name = app && *app ? std::u16string(app) : std::u16string(kDefaultApp);
    if (data_folder.empty() && GetDataFolder(data_folder) != 0) return false;
    if (!logging_registry()->plain_key_exists(root_key, GetAppKeyPath(nullptr))) return SetDefaults(data_folder);
    return ReadFromRegistry(data_folder);
}

DWORD ETWAppProperties::GetDataFolder(std::u16string& out) { return logging_data_folder(out); }

bool ETWAppProperties::ReadFromRegistry(const std::u16string& data) {
    auto reg = logging_registry();
    // All three subkeys must exist before any property is changed.
    for (const WCHAR* sub : {u"Session", u"Provider", u"Controller"})
        if (!reg->scrambled_key_exists(root_key, GetAppKeyPath(sub))) return false;
    app_key_path = GetAppKeyPath(nullptr);
    controller_key_path = GetAppKeyPath(u"Controller");
    provider_key_path = GetAppKeyPath(u"Provider");
    base_key_path = app_key_path;
    // The two folders have defaults, so a missing value is accepted here. The controller path,
    // mutex name, session and provider values below have none, and the first one missing ends the
    // load with false; the fields set up to then keep their new values.
    log_folder = data + reg->scrambled_string(root_key, app_key_path, u"Log Path").value_or(kDefaultLogPath);
    etl_folder = data + reg->scrambled_string(root_key, app_key_path, u"ETL Path").value_or(kDefaultEtlPath);
    etl_file = etl_folder + u"\\" + GetEtlFileName();
    const std::u16string session_key = GetAppKeyPath(u"Session");
    auto controller = reg->scrambled_string(root_key, controller_key_path, u"Controller Path");
    if (!controller) return false;
    controller_path = *controller;
    auto mutex = reg->scrambled_string(root_key, controller_key_path, u"Owner Mutex Name");
    if (!mutex) return false;
    owner_mutex_name = *mutex;
    auto session = reg->scrambled_guid(root_key, session_key, u"Session ID Guid");
    if (!session) return false;
    session_guid = *session;
    auto name = reg->scrambled_string(root_key, session_key, u"Session Name");
    if (!name) return false;
    session_name = *name;
    auto provider = reg->scrambled_guid(root_key, provider_key_path, u"Provider Guid");
    if (!provider) return false;
    provider_guid = *provider;
    return true;
}

// Only the default application has built-in values, compared without regard to case: "yss" is
// accepted, another name without a registry key makes Load fail.
bool ETWAppProperties::SetDefaults(const std::u16string& data) {
    if (!app_name || !host::text::equals_nocase(*app_name, kDefaultApp)) return false;
    data_folder = data;
    session_guid = host::win::make_guid("491FB070-54CC-11E0-B8AF-0800200C9A66");
    session_name = u"Tarvex.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}";
    provider_guid = kLogProviderGuid;
    owner_mutex_name = u"Global\\Tarvex.{0696D115-BE52-46c3-BFEE-D73A305B6581}";
    log_folder = data + kDefaultLogPath;
    etl_folder = data + kDefaultEtlPath;
    etl_file = etl_folder + u"\\" + GetEtlFileName();
    controller_path.clear();
    root_key = hklm();
    // This path differs from the root that GetAppKeyPath uses. With defaults in force, the
    // listener reads its values below SOFTWARE\Tarvex\Logging\Provider.
    app_key_path = u"SOFTWARE\\Tarvex\\Logging";
    controller_key_path = app_key_path + u"\\Controller";
    provider_key_path = app_key_path + u"\\Provider";
    base_key_path = app_key_path;
    return true;
}

std::u16string ETWAppProperties::GetEtlFileName() const { return u"qvlogs.etl"; }
std::u16string ETWAppProperties::GetRegistryRoot() const { return u"SOFTWARE\\Tarvex.logging"; }

// For "Yss" and the subkey "Session" this gives SOFTWARE\Tarvex.logging\Yss\Session; a null subkey
// gives the application key itself.
std::u16string ETWAppProperties::GetAppKeyPath(const WCHAR* subkey) const {
    std::u16string p = GetRegistryRoot() + u"\\" + app_name.value_or(u"");
    if (subkey) p += u"\\" + std::u16string(subkey);
    return p;
}

}  // namespace internal

// ---- the listener ----

CETWConfigurationListener::CETWConfigurationListener(const internal::ETWAppProperties& properties)
    : properties_(properties) {}

// A listener serves one logging object for its whole life: a second Attach or a null pointer is
// refused. The pointer is not owned.
bool CETWConfigurationListener::Attach(CETWLogging* logging) {
    if (logging_ || !logging) return false;
    logging_ = logging;
    return true;
}

void CETWConfigurationListener::GetProviderKey(HKEY& root, std::u16string& path) const {
    root = properties_.root_key;
    path = properties_.provider_key_path;
}

// Needs an attached logging object, which OnConfigurationChange checks before it calls. A missing
// key or value leaves the current setting as it is, so each key may override just one of the two.
void CETWConfigurationListener::ApplyKey(HKEY root, const std::u16string& path) {
    auto reg = internal::logging_registry();
    if (!reg->plain_key_exists(root, path)) return;
    if (auto enable = reg->plain_dword(root, path, u"Enable")) logging_->SetEnabled(*enable != 0);
    if (auto severity = reg->plain_dword(root, path, u"Severity")) logging_->SetSeverity(*severity);
}

// The order decides the result, as later steps overwrite earlier ones. With level 5 from the
// caller, Severity 2 under the provider key and 4 under the group key, the severity ends at 4
// unless the group\module key sets another. Without a logging object the call does nothing.
void CETWConfigurationListener::OnConfigurationChange(bool enable, DWORD level, DWORD) {
    if (!logging_) return;
    logging_->SetEnabled(enable);
    logging_->SetSeverity(level);
    HKEY root;
    std::u16string provider;
    GetProviderKey(root, provider);
    std::u16string group, qualified;
    logging_->GetGroupName(group);
    logging_->GetQualifiedName(qualified);
    ApplyKey(root, provider);
    ApplyKey(root, provider + u"\\" + group);
    ApplyKey(root, provider + u"\\" + qualified);
}

// ---- the logging object ----

CETWLogging::~CETWLogging() {
    // The registration goes before the listener, because OnTraceControl calls the listener. After
    // a successful StopTrace the second UnregisterTrace finds no handle and returns at once.
    if (registered_ && StopTrace() == 0) registered_ = false;
    UnregisterTrace();
    listener_.reset();
}

DWORD CETWLogging::Initialize(const WCHAR* group, HMODULE module, const WCHAR* host,
                              LoggingConfigListenerIf* listener) {
    return InitializeEx(nullptr, group, module, host, listener);
}

// Has to run before Start, which registers with the provider GUID and event class set here. A null
// group or host counts as empty, while an empty string is refused.
DWORD CETWLogging::InitializeEx(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host,
                                LoggingConfigListenerIf* listener) {
    if (registered_) return LOGGING_ALREADY_INITIALIZED;
    if (group && !*group) return ERROR_INVALID_PARAMETER;
    group_name_ = group ? group : u"";
    if (host && !*host) return ERROR_INVALID_PARAMETER;
    host_name_ = host ? host : u"";
    // Load succeeds at most once per object, so initializing again fails here, also after
    // Uninitialize.
    if (!properties_.Load(app)) return ERROR_INVALID_PARAMETER;
    GetModuleName(process_name_, nullptr, false);
    GetModuleName(module_name_, module, true);
    // The names must be ready before the listener runs below, since it builds registry paths from
    // them.
    BuildQualifiedName();
    listener_.reset();
    if (listener) {
        // Ownership passes to this object, so the caller must not delete the listener.
        listener_.reset(listener);
    } else {
        // The listener keeps its own copy of the properties, so it can only be made after Load has
        // filled them.
        auto own = std::make_unique<CETWConfigurationListener>(properties_);
        own->Attach(this);
        listener_ = std::move(own);
    }
    // Starts with writing on at severity 3; the object's own listener then lets the registry
    // values override both.
    listener_->OnConfigurationChange(true, 3, 0);
    process_id_ = static_cast<DWORD>(::getpid());
    const auto& info = internal::module_version_info();
    module_folder_ = info.folder;
    module_version_ = info.version;
    SetEventClass();
    return 0;
}

DWORD CETWLogging::Start() {
    if (registered_) return 0;
    std::lock_guard lock(registration_lock_);
    // The second test, under the lock, keeps two threads that both passed the first from
    // registering twice.
    if (registered_) return 0;
    TRACEHANDLE handle = 0;
    ULONG rc = RegisterTrace(handle);
    // Storing 0 after a failure leaves UnregisterTrace nothing to close.
    TRACEHANDLE previous = registration_handle_.exchange(rc == 0 ? handle : 0);
    if (previous) UnregisterTraceGuids(previous);
    // A failed registration stays unregistered: the next write tries again and sees the error.
    registered_ = rc == 0;
    return rc;
}

ULONG CETWLogging::RegisterTrace(TRACEHANDLE& handle) {
    // The registration carries the address of event_class_guid_ and this object as the callback
    // context, so the object must stay in place while registered.
    TRACE_GUID_REGISTRATION reg{&event_class_guid_, nullptr};
    return RegisterTraceGuidsW(trace_control_callback, this, &properties_.provider_guid, 1, &reg, nullptr, nullptr,
                               &handle);
}

void CETWLogging::GetQualifiedName(std::u16string& out) { out = qualified_name_; }
void CETWLogging::GetGroupName(std::u16string& out) { out = group_name_; }

// Leaves writing off: StopTrace clears enabled_ and Start does not set it again. SetEnabled or an
// enable request has to do that.
DWORD CETWLogging::Uninitialize() {
    if (!registered_) return 0;
    if (ULONG rc = StopTrace()) return rc;
    registered_ = false;
    return 0;
}

void CETWLogging::SetEnabled(bool enabled) { enabled_ = enabled; }
bool CETWLogging::GetEnabled() { return enabled_; }

DWORD CETWLogging::Log(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                       FormatArgs args) {
    // Tested before formatting, so a filtered line costs no string work. WriteV tests again, since
    // it can also be called directly.
    if (!enabled_ || !IsEnabled(level) || !format || !*format) return 0;
    std::u16string text = host::text::vformat(format, args);
    return WriteEx(level, file, function, line, text.c_str());
}

// Drops the result of WriteEx, so callers get 0 even for a failed write.
DWORD CETWLogging::Write(const WCHAR* file, const WCHAR* function, INT line, LogLevel level, const WCHAR* text) {
    WriteEx(level, file, function, line, text);
    return 0;
}

// At severity 3, levels from 3 upwards pass and lower ones do not, but LevelInformation passes at
// any severity. The enabled flag is not part of this test.
DWORD CETWLogging::IsEnabled(LogLevel level) {
    return (level >= severity_.load(std::memory_order_relaxed) || level == LevelInformation) ? 1 : 0;
}

// Keeps the severity within 1 to 6: 0 becomes 1 and 9 becomes 6.
void CETWLogging::SetSeverity(DWORD level) { severity_ = level > 6 ? 6 : level == 0 ? 1 : level; }
DWORD CETWLogging::GetSeverity() { return severity_; }

DWORD CETWLogging::WriteEx(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) {
    // The finished text travels as an argument of "%s", so percent signs in it are not read as
    // format specifiers.
    const WCHAR* fmt = u"%s";
    auto args = host::text::make_format_args(text);
    return LogEx(level, file, function, line, fmt, args);
}

DWORD CETWLogging::LogEx(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                         FormatArgs args) {
    return WriteV(level, file, function, line, format, args);
}

DWORD CETWLogging::WriteV(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                          FormatArgs args) {
    if (!format) return ERROR_INVALID_PARAMETER;
    if (!enabled_ || !IsEnabled(level)) return 0;
    internal::LoggingScope scope;  // diagnostics raised in here go to standard error
    constexpr std::size_t kChars = 2080;
    char16_t buf[kChars];
    int n = host::text::vsnformat(buf, kChars, format, args);
    // A cut text counts the whole buffer, its terminator included.
    std::size_t count = n < 0 ? kChars : static_cast<std::size_t>(n);
    // The length comes from count and not from a terminator; a text of 5 units converts exactly 5.
    std::string utf8 = host::text::to_utf8(std::u16string_view(buf, count));

    LogRecord record;
    FillLogRecord(file, function, line, record);
    // Counts bytes, not characters: "é" counts as 2. It must be set before append_log_context
    // packs the record.
    record.text_length = utf8.size();
    std::vector<std::uint8_t> context;
    context.reserve(256);
    append_log_context(context, record);

    // The header and its two fields must lie together, as Size covers all of them: 48 bytes of
    // header and twice 16 make 80.
    struct {
        EVENT_TRACE_HEADER header;
        MOF_FIELD fields[2];
    } event{};
    static_assert(sizeof(event) == 80);
    event.header.Size = sizeof(event);
    event.header.Class.Type = kLogEventType;
    DWORD ev_level = ToEventLevel(level);
    // Event levels outside 1 to 5 are sent as 3, so a line of level 6 is recorded with 3.
    event.header.Class.Level = static_cast<UCHAR>(ev_level >= 1 && ev_level <= 5 ? ev_level : 3);
    event.header.Class.Version = kLogEventVersion;
    event.header.Guid = event_class_guid_;
    event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    // The fields hold addresses and not data, so context and utf8 must stay alive and unchanged
    // until TraceEvent returns.
    event.fields[0] = {reinterpret_cast<ULONG64>(context.data()), static_cast<ULONG>(context.size()), 0};
    event.fields[1] = {reinterpret_cast<ULONG64>(utf8.data()), static_cast<ULONG>(utf8.size()), 0};
    // With no enabling session the handle is 0 and nothing is recorded.
    TraceEvent(logger_handle_.load(std::memory_order_relaxed), &event.header);
    return 0;
}

bool CETWLogging::IsSessionLogger(TRACEHANDLE handle) const { return logger_handle_.load() == handle; }

// Runs on the tracing system's thread, beside writers that read the handle, flag and severity
// without a lock.
ULONG CETWLogging::OnTraceControl(WMIDPREQUESTCODE request, PVOID buffer) {
    internal::LoggingScope scope;
    if (request == WMI_ENABLE_EVENTS) {
        // Clears an older error, so that the GetLastError results below do not report it.
        SetLastError(0);
        TRACEHANDLE handle = GetTraceLoggerHandle(buffer);
        if (handle == INVALID_PROCESSTRACE_HANDLE) return GetLastError();
        TRACEHANDLE current = logger_handle_.load();
        // One session is served at a time: while a handle is held, an enable from another session
        // returns 0 and changes nothing. The same session may enable again to change its level.
        if (current != 0 && current != handle) return 0;
        logger_handle_ = handle;
        if (listener_) {
            UCHAR level = GetTraceEnableLevel(handle);
            // A level of 0 returns before the listener is told, with the handle already stored.
            if (level == 0) return GetLastError();
            ULONG flags = GetTraceEnableFlags(handle);
            listener_->OnConfigurationChange(true, level, flags);
        }
        return 0;
    }
    if (request == WMI_DISABLE_EVENTS) {
        // Passes the present severity back, so the disable request brings no new level of its own.
        if (listener_) listener_->OnConfigurationChange(false, severity_, 0);
        TRACEHANDLE handle = GetTraceLoggerHandle(buffer);
        if (handle != INVALID_PROCESSTRACE_HANDLE) {
            TRACEHANDLE expected = handle;
            // Clears the handle only if it belongs to the session being disabled: with 7 held, a
            // disable for 9 leaves 7 in place.
            logger_handle_.compare_exchange_strong(expected, 0);
        }
        return 0;
    }
    return ERROR_INVALID_PARAMETER;
}

void CETWLogging::SetEventClass() { event_class_guid_ = kLogEventClassGuid; }

// A path ending in \tool.v2.exe gives "tool.v2.exe", or "tool.v2" when stripped, as only the last
// dot counts. The name stays empty if the path is unknown or has no backslash.
void CETWLogging::GetModuleName(std::u16string& out, HMODULE module, bool strip_extension) {
    out.clear();
    auto path = internal::module_file_name(module);
    if (!path) return;
    auto slash = path->rfind(u'\\');
    if (slash == std::u16string::npos) return;
    out = path->substr(slash + 1);
    if (strip_extension)
        if (auto dot = out.rfind(u'.'); dot != std::u16string::npos) out.resize(dot);
}

// Group "Net" and module "core" give "Net\core", which the listener also uses as a subkey path.
// Without a module name the result is the group alone.
void CETWLogging::BuildQualifiedName() {
    qualified_name_ = group_name_;
    if (!module_name_.empty()) qualified_name_ += u"\\" + module_name_;
}

// The exchange hands the handle to one caller only, so it is not released twice; later calls
// return 0. The mutex is not recursive, so a caller must not hold registration_lock_. Start holds
// it and therefore calls UnregisterTraceGuids directly.
ULONG CETWLogging::UnregisterTrace() {
    std::lock_guard lock(registration_lock_);
    TRACEHANDLE handle = registration_handle_.exchange(0);
    if (!handle) return 0;
    ULONG rc = UnregisterTraceGuids(handle);
    registered_ = false;
    return rc;
}

// Writing goes off first, so new lines stop at the enabled test before the registration is
// removed.
ULONG CETWLogging::StopTrace() {
    SetEnabled(false);
    return UnregisterTrace();
}

// Both information levels are recorded as LevelInformation; other levels keep their number.
DWORD CETWLogging::ToEventLevel(LogLevel level) { return level == LevelInformation2 ? LevelInformation : level; }

void CETWLogging::FillLogRecord(const WCHAR* file, const WCHAR* function, INT line, LogRecord& record) const {
    record.process_id = process_id_;
    record.thread_id = static_cast<DWORD>(::syscall(SYS_gettid));
    record.file = file ? file : u"";
    record.function = function ? function : u"";
    record.line = line;
    record.group_name = group_name_;
    // A folder the caller has already put in the record is kept, unlike the other fields, which
    // are overwritten.
    if (record.module_folder.empty()) record.module_folder = module_folder_;
    record.module_version = module_version_;
    record.process_name = process_name_;
}

// The context is the object RegisterTrace passed, which must outlive its registration.
ULONG trace_control_callback(WMIDPREQUESTCODE request, PVOID context, ULONG*, PVOID buffer) {
    if (!context) return ERROR_INVALID_PARAMETER;
    return static_cast<CETWLogging*>(context)->OnTraceControl(request, buffer);
}

}  // namespace ETWLogging
