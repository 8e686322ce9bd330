/*
 * Appends log lines to a numbered set of files in a folder derived from the group and module
 * names. Initialize works out the names and paths, then loads the settings; Log drops what the
 * enabled flag or the severity excludes and passes the rest to format_and_write. Write holds the
 * lock while it checks the folder, picks and opens the current file, formats the line, appends it
 * and closes the file. The limits and switches are atomics, so setters and the filter in Log work
 * without the lock, while names, paths and the file descriptor are guarded by it.
 */
#include "platform/core/text_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "host/process/identity.h"
#include "host/text/format.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/trace/trace.h"
#include "host/win/errors.h"
#include "host/win/time.h"

namespace ETWLogging {
namespace {

constexpr const WCHAR* kConfig = u"Config";

// Splits a path at its last backslash: the name part, or nullopt when there is none.
std::optional<std::u16string> split_path_name(const std::u16string& path) {
    auto slash = path.rfind(u'\\');
    // A path that ends in a backslash has no name part either, so "C:\logs\" also gives nullopt.
    if (slash == std::u16string::npos || slash + 1 >= path.size()) return std::nullopt;
    return path.substr(slash + 1);
}

// Cuts at the last dot only: "a.b.dll" becomes "a.b". A name such as ".dll" becomes empty, which
// BuildPaths refuses.
std::u16string strip_extension(const std::u16string& name) {
    auto dot = name.rfind(u'.');
    return dot == std::u16string::npos ? name : name.substr(0, dot);
}

// Cuts a text to `width` characters and right-aligns it in that width.
std::u16string fit_field(std::u16string_view text, DWORD width) {
    // The first pass builds the format for the second: width 15 gives "%15s", so "setup.exe" gets
    // six spaces in front.
    std::u16string format = host::text::format(u"%%%lus", width);
    return host::text::format(format, text.substr(0, width));
}

// Repeats because write may take only part of the data, and goes on after an interrupting signal.
// A result of 0 counts as failure, otherwise the loop might never end.
bool write_all(int fd, const void* data, std::size_t size) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A name inside the log folder: one component, no separators.
bool plain_name(std::u16string_view name) {
    // "." and ".." hold no separator but would still change the folder, so they are refused by
    // name.
    return !name.empty() && name.find_first_of(u"\\/") == std::u16string_view::npos && name != u"." && name != u"..";
}

}  // namespace

CLogging::~CLogging() {
    std::lock_guard lock(lock_);
    Reset();
}

DWORD CLogging::Initialize(const WCHAR* group, HMODULE module, const WCHAR* host, LoggingConfigListenerIf*) {
    internal::LoggingScope scope;
    std::lock_guard lock(lock_);
    if (initialised_) return LOGGING_ALREADY_INITIALIZED;
    DWORD rc = InitializeObject(group, module, host);
    // A failure can come after some names are stored, so all state is cleared and a later call
    // starts from the defaults.
    if (rc != 0) Reset();
    return rc;
}

DWORD CLogging::InitializeObject(const WCHAR* group, HMODULE module, const WCHAR* host) {
    initialised_ = false;
    // Null means that the group or host is left out; an empty string is an error.
    if ((group && !*group) || (host && !*host)) return ERROR_INVALID_PARAMETER;
    if (group) group_name_ = std::u16string(group);
    auto exe = internal::module_file_name(nullptr);
    auto exe_name = exe ? split_path_name(*exe) : std::nullopt;
    if (!exe_name) return ERROR_OUTOFMEMORY;
    process_name_ = *exe_name;
    module_name_ = strip_extension(*exe_name);
    if (module) {
        auto path = internal::module_file_name(module);
        // The module's name replaces the executable's only when its path can be resolved;
        // otherwise the names set above stay.
        if (auto name = path ? split_path_name(*path) : std::nullopt) {
            process_name_.reset();
            module_name_ = strip_extension(*name);
        }
    }
    if (host) host_name_ = std::u16string(host);
    // The paths must exist before LoadConfig, which reads both log.ini files through them.
    if (DWORD rc = BuildPaths()) return rc;
    LoadConfig();
    process_id_ = static_cast<DWORD>(::getpid());
    initialised_ = true;
    return 0;
}

DWORD CLogging::BuildPaths() {
    if ((group_name_ && group_name_->empty()) || module_name_.empty()) return ERROR_INVALID_PARAMETER;
    // These names become parts of paths, the host inside the file name, so each must be a single
    // component.
    if ((group_name_ && !plain_name(*group_name_)) || !plain_name(module_name_) ||
        (host_name_ && !plain_name(*host_name_)))
        return ERROR_INVALID_PARAMETER;
    WCHAR data[MAX_PATH];
    // A folder that had to be cut to fit also returns an error, so no path is built from a
    // shortened name.
    if (DWORD rc = GetDataFolder(data, MAX_PATH)) return rc;
    std::u16string root = std::u16string(data) + u"\\Tarvex\\" + u"QVLOGS" + u"\\";
    log_folder_ = group_name_ ? host::text::format(u"%s%s\\%s", root, *group_name_, module_name_)
                              : host::text::format(u"%s%s", root, module_name_);
    app_ini_path_ = log_folder_ + u"\\" + u"log.ini";
    base_ini_path_ = root + u"log.ini";
    return 0;
}

DWORD CLogging::GetDataFolder(WCHAR* buffer, DWORD count) {
    if (!buffer || count == 0) return ERROR_INVALID_PARAMETER;
    std::u16string folder;
    if (internal::logging_data_folder(folder) != 0) return ERROR_INVALID_PARAMETER;
    // Leaves room for the terminator: "C:\Data" has 7 characters and needs a count of 8. With a
    // count of 5 the buffer gets "C:\D" and the call reports the cut.
    if (folder.size() + 1 > count) {
        folder.copy(buffer, count - 1);
        buffer[count - 1] = 0;
        return ERROR_FILE_EXISTS;
    }
    folder.copy(buffer, folder.size());
    buffer[folder.size()] = 0;
    return 0;
}

void CLogging::LoadConfig() {
    auto exists = [](const std::u16string& p) {
        auto l = internal::linux_path_from_system(p);
        struct stat st{};
        return l && ::lstat(l->c_str(), &st) == 0;
    };
    // With neither file present the current settings stay as they are.
    if (!exists(app_ini_path_) && !exists(base_ini_path_)) return;
    auto own = internal::make_log_ini();
    auto root = internal::make_log_ini();
    own->Load(app_ini_path_);
    root->Load(base_ini_path_);
    DWORD v = 0;
    if (ReadConfigValue(*own, *root, u"Enable", 1, v)) enabled_ = v != 0;
    if (ReadConfigValue(*own, *root, u"MaxSize", kDefaultMaxSize, v)) SetMaxSize(v);
    if (ReadConfigValue(*own, *root, u"MaxEntries", kDefaultMaxEntries, v)) SetMaxEntries(v);
    // Stored directly, so a configured 0 stays 0, whereas SetSeverity turns 0 into 1.
    if (ReadConfigValue(*own, *root, u"Severity", 3, v)) severity_ = v;
    if (ReadConfigValue(*own, *root, u"Options", kDefaultOptions, v)) line_options_ = v;
}

// Looks in the module's file first, then in the root file, and falls back to the default. An
// out-of-range value is overwritten in its file: a root MaxEntries of 500 is rewritten as 3. If
// the rewrite fails the result is false, and LoadConfig keeps the setting it had.
bool CLogging::ReadConfigValue(internal::LogIniFile& own, internal::LogIniFile& root, std::u16string_view key,
                               DWORD default_value, DWORD& out) {
    if (key.empty()) return false;
    DWORD v = 0;
    if (own.GetDword(kConfig, key, v)) {
        if (IsValidConfigValue(key, v)) {
            out = v;
            return true;
        }
        if (!own.SetDword(kConfig, key, default_value)) return false;
        out = default_value;
    }
    if (root.GetDword(kConfig, key, v)) {
        if (IsValidConfigValue(key, v)) {
            out = v;
            return true;
        }
        if (!root.SetDword(kConfig, key, default_value)) return false;
    }
    out = default_value;
    return true;
}

// The ranges for MaxSize and MaxEntries match the limits in their setters. Keys not named here,
// such as Enable and Options, accept any number.
bool CLogging::IsValidConfigValue(std::u16string_view key, DWORD value) {
    if (key.empty()) return false;
    if (host::text::equals_nocase(key, u"MaxSize")) return value >= kDefaultMaxSize && value <= kMaxMaxSize;
    if (host::text::equals_nocase(key, u"MaxEntries")) return value >= 2 && value <= 100;
    if (host::text::equals_nocase(key, u"Severity")) return value <= 6;
    return true;
}

bool CLogging::CheckLogFolder() {
    // The outcome is remembered, so the folder is tried once and not for every line; Reset makes
    // it open again.
    if (folder_check_ == FolderCheck::Yes) return true;
    if (folder_check_ == FolderCheck::No) return false;
    auto dir = log_folder_.empty() ? std::nullopt : internal::linux_path_from_system(log_folder_);
    if (dir && internal::create_log_folder(*dir) == 0) {
        folder_check_ = FolderCheck::Yes;
        return true;
    }
    // Turns logging off after a failure. Log stops at the enabled flag, but IsEnabled looks only
    // at the severity, so that is raised above the ordinary 0 to 6 range as well.
    enabled_ = false;
    severity_ = 10000;
    folder_check_ = FolderCheck::No;
    return false;
}

DWORD CLogging::Uninitialize() {
    std::lock_guard lock(lock_);
    if (!initialised_) return LOGGING_NOT_INITIALIZED;
    Reset();
    return 0;
}

void CLogging::SetEnabled(bool enabled) { enabled_ = enabled; }
bool CLogging::GetEnabled() { return enabled_; }

DWORD CLogging::Log(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                    FormatArgs args) {
    // A dropped line returns 0, like success: with severity 3, levels 0 to 2 end here. Relaxed
    // order is enough because no other data depends on seeing this value.
    if (!enabled_ || level < severity_.load(std::memory_order_relaxed)) return 0;
    return format_and_write(*this, level, file, function, line, format, args);
}

DWORD CLogging::IsEnabled(LogLevel level) { return level >= severity_.load(std::memory_order_relaxed) ? 1 : 0; }

// Two is the least that allows rotation: with one file, moving on from index 0 would lead back to
// 0 and truncate the file just filled.
void CLogging::SetMaxEntries(DWORD count) { max_entries_ = count > 100 ? 100 : count < 2 ? 2 : count; }
DWORD CLogging::GetMaxEntries() { return max_entries_; }
// Out-of-range sizes are moved to the nearest limit: 1000 becomes 262144.
void CLogging::SetMaxSize(DWORD bytes) {
    max_size_ = bytes > kMaxMaxSize ? kMaxMaxSize : bytes < kDefaultMaxSize ? kDefaultMaxSize : bytes;
}
DWORD CLogging::GetMaxSize() { return max_size_; }
void CLogging::SetSeverity(DWORD level) { severity_ = level > 6 ? 6 : level == 0 ? 1 : level; }
DWORD CLogging::GetSeverity() { return severity_; }

LONG CLogging::AddRef() { return ++ref_count_; }
LONG CLogging::Release() {
    // The count is kept in a local because the members are gone after the delete. The destructor
    // takes lock_, so the last Release must not be made while holding it.
    LONG n = --ref_count_;
    if (n == 0) delete this;
    return n;
}

std::u16string CLogging::log_folder() const {
    // Copies under the lock, since Initialize and Uninitialize may change the string on another
    // thread.
    std::lock_guard lock(lock_);
    return log_folder_;
}
DWORD CLogging::line_options() const { return line_options_; }

DWORD CLogging::Write(const WCHAR* file, const WCHAR* function, INT line, LogLevel level, const WCHAR* text) {
    internal::LoggingScope scope;  // diagnostics raised in here go to standard error
    std::lock_guard lock(lock_);
    if (!CheckLogFolder() || !text || !*text) return ERROR_INVALID_PARAMETER;
    DWORD rc = OpenLogFile();
    // ERROR_ALREADY_EXISTS here means that a file is already open, which is good enough to write
    // to.
    if (rc != 0 && rc != ERROR_ALREADY_EXISTS) return rc;
    std::u16string out;
    rc = FormatLine(file, function, line, level, text, out);
    if (rc == 0) {
        // UTF-16LE, two bytes a character, no terminator.
        std::string bytes;
        bytes.reserve(out.size() * 2);
        // Low byte first, whatever the machine's byte order: u'A' (0x0041) becomes 41 00.
        for (char16_t c : out) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        // A write that returns 0 sets no errno, so EIO stands in when errno is 0.
        if (!write_all(log_file_, bytes.data(), bytes.size())) rc = host::win::win32_from_errno(errno ? errno : EIO);
        if ((line_options_ & 0x01) && !out.empty()) OutputDebugStringW(out.c_str());
    }
    // Reached after formatting and write failures too, so the next line starts with no open file.
    CloseFile();
    return rc;
}

DWORD CLogging::OpenLogFile() {
    if (log_folder_.empty() || module_name_.empty() || (host_name_ && host_name_->empty()))
        return ERROR_INVALID_PARAMETER;
    if (log_file_ >= 0) return ERROR_ALREADY_EXISTS;
    // Read from disk for each line, so a move to another file made by a different process is
    // noticed.
    DWORD index = ReadLastLogIdx();
    std::u16string name = module_name_;
    if (host_name_) name += u"_" + *host_name_;
    const DWORD entries = max_entries_;
    // The index takes at least three digits: module "agent", host "web" and index 2 give
    // "agent_web002.log".
    auto file_name = [&](DWORD i) { return name + host::text::format(u"%0.3lu%s", i, u".log"); };
    // The stored index can lie past the end after MaxEntries was lowered, for example 7 with a
    // limit of 3; writing then starts again at file 0, emptied.
    if (index >= entries) {
        DWORD rc = CreateLogFile(file_name(0), true);
        WriteLastLogIdx(0);
        return rc;
    }
    auto dir = internal::linux_path_from_system(log_folder_);
    if (!dir) return ERROR_INVALID_PARAMETER;
    std::string leaf = host::text::to_utf8(file_name(index));
    struct stat st{};
    if (::lstat((*dir / leaf).c_str(), &st) != 0) {
        // Only a missing file may be created; any other lstat error is returned.
        if (errno != ENOENT) return host::win::win32_from_errno(errno);
        return CreateLogFile(file_name(index), true);
    }
    // The whole 64-bit size counts.
    if (static_cast<std::uint64_t>(st.st_size) < max_size_) return CreateLogFile(file_name(index), false);
    // The size is checked before the line is added, so a file can pass the limit by its last line.
    // With three entries the index runs 0, 1, 2 and back to 0, and the file moved to is truncated,
    // which drops its old lines.
    DWORD next = index + 1 < entries ? index + 1 : 0;
    DWORD rc = CreateLogFile(file_name(next), true);
    WriteLastLogIdx(next);
    return rc;
}

// Opens one file of the log folder and leaves its descriptor in log_file_, which CloseFile later
// closes. Without truncate the file must already exist: if it vanished since the size check, the
// open fails and no file without a byte-order mark appears.
DWORD CLogging::CreateLogFile(const std::u16string& name, bool truncate) {
    if (name.empty()) return ERROR_INVALID_PARAMETER;
    if (log_file_ >= 0) return ERROR_ALREADY_EXISTS;
    auto dir = internal::linux_path_from_system(log_folder_);
    if (!dir) return ERROR_INVALID_PARAMETER;
    // The folder is held open and the file opened relative to it, so the folder checked below is
    // the one used even if the path is renamed meanwhile.
    int dfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return host::win::win32_from_errno(errno);
    struct stat dst{};
    if (::fstat(dfd, &dst) != 0 || (dst.st_uid != ::geteuid() && dst.st_uid != 0) ||
        (dst.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(dfd);
        return ERROR_ACCESS_DENIED;
    }
    // O_NONBLOCK keeps the open from waiting if the name turns out to be a pipe; the flag is
    // cleared once the file is known to be regular.
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_CREAT | O_TRUNC : 0);
    int fd = ::openat(dfd, host::text::to_utf8(name).c_str(), flags, internal::log_file_mode());
    // Saved now because the close that follows may overwrite errno.
    int err = errno;
    ::close(dfd);
    if (fd < 0) return host::win::win32_from_errno(err);
    struct stat st{};
    // Checks the opened descriptor and not the name, so the answer is about the very file that
    // will be written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !host::process::restrict_to_admins(fd)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    ::fcntl(fd, F_SETFL, O_RDWR | O_APPEND);
    log_file_ = fd;
    // Only a truncated file is known to be empty; a mark added to an existing file would land
    // between its lines.
    if (truncate) {
        static const unsigned char bom[2] = {0xFF, 0xFE};
        write_all(fd, bom, sizeof bom);  // a failure here is not the line's
    }
    return 0;
}

// No path, no file or no stored value all give 0, so a new folder starts with the first file.
DWORD CLogging::ReadLastLogIdx() {
    if (app_ini_path_.empty()) return 0;
    auto path = internal::linux_path_from_system(app_ini_path_);
    struct stat st{};
    if (!path || ::lstat(path->c_str(), &st) != 0) return 0;
    auto ini = internal::make_log_ini();
    DWORD v = 0;
    if (!ini->Load(app_ini_path_) || !ini->GetDword(kConfig, u"LastLogIdx", v)) return 0;
    return v;
}

DWORD CLogging::WriteLastLogIdx(DWORD index) {
    if (app_ini_path_.empty()) return ERROR_INVALID_PARAMETER;
    auto ini = internal::make_log_ini();
    // The result is not checked, because the file need not exist before the first index is stored.
    ini->Load(app_ini_path_);
    return ini->SetDword(kConfig, u"LastLogIdx", index) ? 0 : ERROR_INVALID_PARAMETER;
}

std::u16string CLogging::FormatTimestamp() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return FormatTimestamp(t);
}

std::u16string CLogging::FormatTimestamp(const SYSTEMTIME& t) {
    // Hours 0 and 12 both show as 12, told apart by AM and PM; 13 becomes 01 PM.
    WORD hour = t.wHour % 12 == 0 ? 12 : t.wHour % 12;
    return host::text::format(u"%02hu/%02hu/%hu %02hu:%02hu:%02hu %s$", t.wMonth, t.wDay, t.wYear, hour, t.wMinute,
                              t.wSecond, t.wHour < 12 ? u"AM" : u"PM");
}

// Builds the optional parts first, then puts timestamp and level before them and the text after.
// An unknown level is refused before out is touched.
DWORD CLogging::FormatLine(const WCHAR* file, const WCHAR* function, INT line, LogLevel level, const WCHAR* text,
                           std::u16string& out) {
    if (!text || !*text) return ERROR_INVALID_PARAMETER;
    const DWORD options = line_options_;
    // The optional parts, each with the space before it.
    std::u16string parts;
    if (options & 0x10) {
        // The space is added even when the process name is absent, so the line then has two spaces
        // in a row. The file and function parts do the same.
        parts += u' ';
        if (process_name_) parts += u"[" + fit_field(*process_name_, 15) + u"]$";
    }
    if (options & 0x04)
        parts += u' ' + host::text::format(u"[PID:%5lu TID:%5lu]$", process_id_,
                                           static_cast<DWORD>(::syscall(SYS_gettid)));
    if (options & 0x08) {
        parts += u' ';
        if (file && *file) {
            std::u16string_view f(file);
            // Cuts the folders only at a backslash, then keeps the first 20 characters of the
            // name.
            auto slash = f.rfind(u'\\');
            if (slash != std::u16string_view::npos) f.remove_prefix(slash + 1);
            parts += host::text::format(u"[%s:%5d]$", fit_field(f, 20), line);
        }
    }
    if (options & 0x20) {
        parts += u' ';
        if (function && *function) parts += u"[" + fit_field(function, 40) + u"()]$";
    }
    const char16_t* name = level_name(level);
    if (!name) return ERROR_INVALID_PARAMETER;
    // The line grows as it needs; nothing is sized in advance.
    out = host::text::format(u"%s -- (%s)$", FormatTimestamp(), name);
    out += parts;
    out += u' ';
    out += text;
    // The text is not empty here, so back() has a character to look at.
    if (out.back() != u'\n') out += u"\r\n";
    return 0;
}

// The -1 marks the file as closed, so a second call does nothing and cannot close a descriptor
// number reused elsewhere.
void CLogging::CloseFile() {
    if (log_file_ >= 0) ::close(log_file_);
    log_file_ = -1;
}

// Callers hold lock_ already; taking it here would deadlock, since std::mutex is not recursive.
// Values given through the setters go back to their defaults too.
void CLogging::Reset() {
    group_name_.reset();
    module_name_.clear();
    process_name_.reset();
    host_name_.reset();
    log_folder_.clear();
    app_ini_path_.clear();
    base_ini_path_.clear();
    CloseFile();
    max_size_ = kDefaultMaxSize;
    max_entries_ = kDefaultMaxEntries;
    severity_ = 3;
    line_options_ = kDefaultOptions;
    enabled_ = true;
    folder_check_ = FolderCheck::Check;
    ref_count_ = 0;
    initialised_ = false;
}

}  // namespace ETWLogging
