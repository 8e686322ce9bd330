// The ETW logging object: every log line becomes one classic trace event of the
// logging provider (etw_event.h), recorded by a trace session that enables it
// (host/trace, tools/halvo-trace). The enabling session sets writing on and the
// severity to its enable level; "Enable" and "Severity" under the provider key (then
// its group and group\module subkeys) are applied after it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "host/trace/trace.h"
#include "platform/core/etw_event.h"
#include "platform/core/logging.h"
#include "platform/core/logging_platform.h"

namespace ETWLogging {

namespace internal {

// Names, GUIDs, folders and registry paths of one application's logging.
class ETWAppProperties {
public:
    ETWAppProperties() = default;
    ETWAppProperties(const ETWAppProperties&) = default;
    ETWAppProperties& operator=(const ETWAppProperties&) = default;
    virtual ~ETWAppProperties() = default;

    // Fills the properties for an application ("Yss" when none is given): from its
    // registry key HKLM "SOFTWARE\Tarvex.logging\<app>", else the defaults of "Yss".
    // False when already loaded, or when neither can be had.
    virtual bool Load(const WCHAR* app_name);
    virtual DWORD GetDataFolder(std::u16string& out);
    virtual bool ReadFromRegistry(const std::u16string& data_folder);
    virtual bool SetDefaults(const std::u16string& data_folder);
    virtual std::u16string GetEtlFileName() const;
    virtual std::u16string GetRegistryRoot() const;
    virtual std::u16string GetAppKeyPath(const WCHAR* subkey) const;

    std::optional<std::u16string> app_name;
    std::u16string data_folder;
    GUID session_guid{};
    std::u16string session_name;
    GUID provider_guid{};
    std::u16string owner_mutex_name;
    std::u16string log_folder;
    std::u16string etl_folder;
    std::u16string etl_file;
    std::u16string controller_path;
    HKEY root_key = hklm();
    std::u16string app_key_path;
    std::u16string controller_key_path;
    std::u16string provider_key_path;
    std::u16string base_key_path;
};

}  // namespace internal

class CETWLogging;

// Applies a configuration change and the registry's "Enable" and "Severity" values.
class CETWConfigurationListener : public LoggingConfigListenerIf {
public:
    explicit CETWConfigurationListener(const internal::ETWAppProperties& properties);
    void OnConfigurationChange(bool enable, DWORD level, DWORD flags) override;
    ~CETWConfigurationListener() override = default;
    bool Attach(CETWLogging* logging);
    void GetProviderKey(HKEY& root, std::u16string& path) const;
    void ApplyKey(HKEY root, const std::u16string& path);

private:
    internal::ETWAppProperties properties_;
    CETWLogging* logging_ = nullptr;
};

class CETWLogging : public CLoggingIf_ex {
public:
    CETWLogging() = default;
    ~CETWLogging() override;
    CETWLogging(const CETWLogging&) = delete;
    CETWLogging& operator=(const CETWLogging&) = delete;

    DWORD Initialize(const WCHAR* group, HMODULE module, const WCHAR* host, LoggingConfigListenerIf* listener) override;
    DWORD Start() override;
    void GetQualifiedName(std::u16string& out) override;
    void GetGroupName(std::u16string& out) override;
    DWORD Uninitialize() override;
    void SetEnabled(bool enabled) override;
    bool GetEnabled() override;
    DWORD Log(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
              FormatArgs args) override;
    DWORD Write(const WCHAR* file, const WCHAR* function, INT line, LogLevel level, const WCHAR* text) override;
    DWORD IsEnabled(LogLevel level) override;
    void SetMaxEntries(DWORD) override {}
    DWORD GetMaxEntries() override { return 0; }
    void SetMaxSize(DWORD) override {}
    DWORD GetMaxSize() override { return 0; }
    void SetSeverity(DWORD level) override;
    DWORD GetSeverity() override;
    LONG AddRef() override { return 0; }
    LONG Release() override { return 0; }

    DWORD InitializeEx(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host,
                       LoggingConfigListenerIf* listener) override;
    DWORD WriteEx(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) override;
    DWORD WriteV(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                 FormatArgs args) override;
    DWORD LogEx(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                FormatArgs args) override;

    bool IsSessionLogger(TRACEHANDLE handle) const;
    ULONG OnTraceControl(WMIDPREQUESTCODE request, PVOID buffer);
    void SetEventClass();
    static void GetModuleName(std::u16string& out, HMODULE module, bool strip_extension);
    void BuildQualifiedName();
    ULONG UnregisterTrace();
    ULONG StopTrace();
    static DWORD ToEventLevel(LogLevel level);
    void FillLogRecord(const WCHAR* file, const WCHAR* function, INT line, LogRecord& record) const;

    // For readers of the state (tests, tools).
    const internal::ETWAppProperties& properties() const { return properties_; }
    TRACEHANDLE logger_handle() const { return logger_handle_.load(); }
    bool registered() const { return registered_.load(); }

protected:
    // Registers the provider and the event class; a seam for tests of a failed registration.
    virtual ULONG RegisterTrace(TRACEHANDLE& handle);

private:
    std::atomic<bool> registered_{false};
    std::mutex registration_lock_;
    DWORD process_id_ = 0;
    GUID event_class_guid_{};
    std::unique_ptr<LoggingConfigListenerIf> listener_;
    // Written by the tracing system's thread, read by writers without a lock.
    std::atomic<bool> enabled_{true};
    std::atomic<DWORD> severity_{3};
    std::u16string group_name_;
    std::u16string host_name_;
    std::u16string process_name_;
    std::u16string module_name_;
    std::u16string qualified_name_;
    std::u16string module_folder_;
    std::u16string module_version_;
    std::atomic<TRACEHANDLE> logger_handle_{0};
    std::atomic<TRACEHANDLE> registration_handle_{0};
    internal::ETWAppProperties properties_;
};

// The control callback of the trace registration: 87 without a context, else the
// context object's OnTraceControl.
ULONG trace_control_callback(WMIDPREQUESTCODE request, PVOID context, ULONG* buffer_size, PVOID buffer);

}  // namespace ETWLogging
