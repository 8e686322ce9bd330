// The text-file logging object: each line goes as UTF-16LE text (files start with the
// byte-order mark FF FE) into a ring of numbered files,
//   <data>\Tarvex\QVLOGS\<group>\<module>\<module>[_<host>]NNN.log,
// moving to the next file when the current one has reached its size limit. Limits,
// severity and the line's fields come from "log.ini" (section "Config") in the module's
// folder and in the log root; the index of the file in use is kept in the module's.
//
// Line layout, parts separated by one space: "<MM/DD/YYYY hh:mm:ss AM>$ -- (<level>)$",
// then, by the bits of "Options": 0x10 "[<process, 15 wide>]$", 0x04
// "[PID:%5lu TID:%5lu]$", 0x08 "[<file, 20 wide>:%5d]$", 0x20 "[<function, 40 wide>()]$";
// then the text and "\r\n" (none when the text ends with a line feed). 0x01 also sends
// the line to the debugger output.
//
// Files are opened without following links, in folders only their owner (or root) may
// write; each line opens, appends to and closes the file, so several processes may
// share the files.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "host/win/time.h"
#include "platform/core/logging.h"
#include "platform/core/logging_platform.h"

namespace ETWLogging {

class CLogging : public CLoggingIf {
public:
    static constexpr DWORD kDefaultMaxSize = 262144;
    static constexpr DWORD kMaxMaxSize = 10485760;
    static constexpr DWORD kDefaultMaxEntries = 3;
    static constexpr DWORD kDefaultOptions = 0x10;

    CLogging() = default;
    ~CLogging() override;
    CLogging(const CLogging&) = delete;
    CLogging& operator=(const CLogging&) = delete;

    DWORD Initialize(const WCHAR* group, HMODULE module, const WCHAR* host, LoggingConfigListenerIf* listener) override;
    DWORD Start() override { return 0; }
    void GetQualifiedName(std::u16string&) override {}
    void GetGroupName(std::u16string&) override {}
    DWORD Uninitialize() override;
    void SetEnabled(bool enabled) override;
    bool GetEnabled() override;
    DWORD Log(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
              FormatArgs args) override;
    DWORD Write(const WCHAR* file, const WCHAR* function, INT line, LogLevel level, const WCHAR* text) override;
    DWORD IsEnabled(LogLevel level) override;
    void SetMaxEntries(DWORD count) override;
    DWORD GetMaxEntries() override;
    void SetMaxSize(DWORD bytes) override;
    DWORD GetMaxSize() override;
    void SetSeverity(DWORD level) override;
    DWORD GetSeverity() override;
    LONG AddRef() override;
    LONG Release() override;
    // The common application data folder into a buffer of `count` characters: 87 when it
    // cannot be had or the buffer is null, 80 when it had to be cut to fit.
    virtual DWORD GetDataFolder(WCHAR* buffer, DWORD count);

    // "MM/DD/YYYY hh:mm:ss AM$" on a 12-hour clock.
    static std::u16string FormatTimestamp(const SYSTEMTIME& t);

    // Around fork(): the child must not inherit the lock held by a writer of the parent.
    void LockForFork() { lock_.lock(); }
    void UnlockAfterFork() { lock_.unlock(); }

    // For readers of the state.
    std::u16string log_folder() const;
    DWORD line_options() const;

private:
    enum class FolderCheck { Check, Yes, No };

    DWORD InitializeObject(const WCHAR* group, HMODULE module, const WCHAR* host);
    DWORD BuildPaths();
    void LoadConfig();
    bool ReadConfigValue(internal::LogIniFile& own, internal::LogIniFile& root, std::u16string_view key,
                         DWORD default_value, DWORD& out);
    static bool IsValidConfigValue(std::u16string_view key, DWORD value);
    bool CheckLogFolder();
    DWORD OpenLogFile();
    DWORD CreateLogFile(const std::u16string& name, bool truncate);
    DWORD ReadLastLogIdx();
    DWORD WriteLastLogIdx(DWORD index);
    DWORD FormatLine(const WCHAR* file, const WCHAR* function, INT line, LogLevel level, const WCHAR* text,
                     std::u16string& out);
    std::u16string FormatTimestamp();
    void CloseFile();
    void Reset();

    mutable std::mutex lock_;  // Initialize, Uninitialize and Write run one at a time
    bool initialised_ = false;
    std::optional<std::u16string> group_name_;
    std::u16string module_name_;
    std::optional<std::u16string> process_name_;
    DWORD process_id_ = 0;
    std::optional<std::u16string> host_name_;
    std::u16string log_folder_;
    int log_file_ = -1;  // open only during one write
    std::atomic<LONG> ref_count_{0};
    std::atomic<DWORD> max_size_{kDefaultMaxSize};
    std::atomic<DWORD> max_entries_{kDefaultMaxEntries};
    std::atomic<DWORD> severity_{3};
    std::atomic<DWORD> line_options_{kDefaultOptions};
    std::u16string base_ini_path_;
    std::u16string app_ini_path_;
    std::atomic<bool> enabled_{true};
    FolderCheck folder_check_ = FolderCheck::Check;
};

}  // namespace ETWLogging
