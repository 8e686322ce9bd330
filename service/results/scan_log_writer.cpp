#include "service/results/scan_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "host/fs/dir.h"
#include "host/fs/fd.h"
#include "host/fs/open.h"
#include "host/path/path.h"
#include "host/process/identity.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/fs_utils.h"
#include "platform/core/path_macros.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo {

namespace {

constexpr std::array<log_kind_record, kLogKindCount> kLogKinds = {{
    {u"$(FOLDERID_ProgramData)\\Tarvex\\VyrAV\\Data\\oas.log", 80, 0, 0, 0},
    {u"$(FOLDERID_ProgramData)\\Tarvex\\VyrAV\\Data\\oas_detection.log", 80, 0, 0, 0},
    {u"$(FOLDERID_ProgramData)\\Tarvex\\VyrAV\\Data\\ods.log", 80, 0, 0, 0},
    {u"$(FOLDERID_ProgramData)\\Tarvex\\Orbelt\\Logs\\OAS.log", 80, 1, 1, 0},
    {u"$(FOLDERID_ProgramData)\\Tarvex\\VyrAV\\Logs\\ods_performance_$(log_id).tsv", 80, 0, 0, 1},
}};

constexpr std::u16string_view kLogIdMacro = u"$(log_id)";

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
local_time_source& clock_source() {
    static local_time_source source;
    return source;
}

SYSTEMTIME local_now() {
    local_time_source source;
    {
        std::lock_guard lock(clock_mutex());
        source = clock_source();
    }
    if (source) return source();
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return st;
}

// The template with its variables expanded; "$(log_id)" is the caller's log id, also
// when that is empty (the common expander leaves a variable without a value as it is).
std::u16string expand_template(std::u16string_view name_template, const std::u16string& log_id) {
    Keelbase::CommonReplacements replacements;
    std::u16string out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = name_template.find(kLogIdMacro, from);
        std::u16string part(name_template.substr(from, at == std::u16string_view::npos ? std::u16string_view::npos
                                                                                        : at - from));
        replacements.expand(part);
        out += part;
        if (at == std::u16string_view::npos) break;
        out += log_id;
        from = at + kLogIdMacro.size();
    }
    return out;
}

std::u16string parent_folder(const std::u16string& path) {
    const std::size_t cut = path.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string{} : path.substr(0, cut);
}

class log_writer_impl final : public log_writer {
public:
    explicit log_writer_impl(log_writer_options options) : options_(options) {}
    ~log_writer_impl() override {
        std::lock_guard lock(mutex_);
        if (record_.keep_open) close_file();
    }

    std::error_code open(const log_kind_record& record, const std::u16string& log_id) override {
        std::lock_guard lock(mutex_);
        // A failed open leaves the writer without a record: no limit, so it never
        // empties a log, and without a template no path at all.
        record_ = log_kind_record{};
        limit_ = 0;
        path_.clear();
        if (!record.name_template) return std::error_code(EINVAL, std::generic_category());
        if (record.limit_mib == 0) return std::error_code(EDOM, std::generic_category());
        path_ = expand_template(record.name_template, log_id);
        const DWORD made = Keelbase::create_directory_chain(parent_folder(path_));
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) return make_windows_error_code(made);
        record_ = record;
        limit_ = options_.limit_bytes ? *options_.limit_bytes : std::uint64_t{record.limit_mib} * 1048576u;
        return {};
    }

    std::error_code write(std::u16string_view text) override { return append(text); }

    std::error_code write_line(std::u16string_view text, const SYSTEMTIME& time) override {
        return append(host::text::format(u"%s\t%s\r\n", format_log_time(record_.date_format, time), text));
    }

private:
    // Whether the log has to start again: it has reached its limit, or it does not exist
    // yet. A size that cannot be read (or something that is not a regular file, refused
    // once opened) is not "full": an unreadable size never empties a log. A writer whose
    // open failed has no limit and never empties an existing log either.
    bool is_full(const host::LinuxPath& p) const {
        std::uint64_t size = 0;
        const std::error_code e = options_.probe_size ? options_.probe_size(p.str(), size) : file_size(p, size);
        if (e) return e == std::errc::no_such_file_or_directory;
        return limit_ != 0 && size >= limit_;
    }

    static std::error_code file_size(const host::LinuxPath& p, std::uint64_t& size) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
        if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::not_supported);
        size = static_cast<std::uint64_t>(st.st_size);
        return {};
    }

    std::error_code open_file() {
        std::error_code ec;
        const host::LinuxPath p = host::fs::to_linux(host::WinPath(path_), ec);
        if (ec || path_.empty()) return std::error_code(ENOENT, std::generic_category());
        const bool full = is_full(p);
        const int mode = full ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR | O_CREAT | O_APPEND;
        // Root writes here: a link at the log or at any folder above it is refused, not
        // followed. Never waits on a FIFO; anything but a regular file is refused below.
        host::fs::UniqueFd fd = host::fs::open_no_links(p, mode | O_NONBLOCK | O_NOCTTY, 0640, ec);
        if (!fd) return ec;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !host::process::restrict_to_admins(fd.get()))
            return std::error_code(EACCES, std::generic_category());
        fd_ = fd.release();
        // The C runtime's UTF-8 text mode starts a new (empty) file with the byte-order mark.
        if (record_.encoding == 1 && st.st_size == 0) {
            static constexpr char bom[] = {'\xEF', '\xBB', '\xBF'};
            std::error_code wec;
            if (!host::fs::write_all(fd_, std::string_view(bom, 3), wec)) return wec;
        }
        return {};
    }

    void close_file() {
        if (fd_ < 0) return;
        if (::close(fd_) != 0) {
            const int err = errno;
            KOL_LOG(2, u"fclose failed for '%s', ferror: %d", path_, err);
        }
        fd_ = -1;
    }

    std::error_code append(std::u16string_view text) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) {
            if (std::error_code e = open_file()) {
                KOL_REPORT(e, u"Can't log string to file; open failed");
                return e;
            }
        }
        std::string bytes;
        if (record_.encoding == 1) {
            // Text mode: a bare line feed is written as carriage return and line feed; a
            // row that already ends in "\r\n" keeps it as it is.
            const std::string utf8 = host::text::to_utf8(text);
            bytes.reserve(utf8.size() + 8);
            for (std::size_t i = 0; i < utf8.size(); ++i) {
                if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r')) bytes += '\r';
                bytes += utf8[i];
            }
        } else {
            bytes.reserve(text.size() * 2);
            for (char16_t u : text) {
                bytes += static_cast<char>(u & 0xFF);
                bytes += static_cast<char>(u >> 8);
            }
        }
        std::error_code e;
        if (!host::fs::write_all(fd_, bytes, e)) {
            if (!e) e = std::error_code(EIO, std::generic_category());
            KOL_REPORT(e, host::text::format(u"write to %s", path_).c_str());
        }
        if (!record_.keep_open) close_file();
        return e;
    }

    const log_writer_options options_;
    std::mutex mutex_;
    log_kind_record record_{};
    std::u16string path_;
    std::uint64_t limit_ = 0;
    int fd_ = -1;
};

class scan_logger_impl final : public scan_logger {
public:
    scan_logger_impl(std::unique_ptr<log_writer> writer, const log_kind_record& record, const std::u16string& log_id)
        : writer_(std::move(writer)) {
        (void)writer_->open(record, log_id);
    }
    std::error_code log(std::u16string_view text) override { return writer_->write_line(text, local_now()); }
    std::error_code write(std::u16string_view text) override { return writer_->write(text); }

private:
    std::unique_ptr<log_writer> writer_;
};

}  // namespace

const log_kind_record* log_kind(std::uint32_t kind) { return kind < kLogKindCount ? &kLogKinds[kind] : nullptr; }

std::unique_ptr<log_writer> make_log_writer(log_writer_options options) {
    return std::make_unique<log_writer_impl>(options);
}

std::shared_ptr<scan_logger> get_log_writer(std::uint32_t kind, std::unique_ptr<log_writer> writer,
                                            const std::u16string& log_id) {
    struct registry {
        std::mutex mutex;
        std::array<std::weak_ptr<scan_logger>, kLogKindCount> slots;
    };
    static registry r;
    const log_kind_record* record = log_kind(kind);
    if (!record) return nullptr;
    std::lock_guard lock(r.mutex);
    if (auto live = r.slots[kind].lock()) return live;
    if (!writer) writer = make_log_writer();
    auto logger = std::make_shared<scan_logger_impl>(std::move(writer), *record, log_id);
    r.slots[kind] = logger;
    return logger;
}

std::u16string format_log_time(std::int32_t date_format, const SYSTEMTIME& t) {
    if (date_format == 0)
        return host::text::format(u"%02d/%02d/%02d\t%02d:%02d:%02d", int{t.wYear}, int{t.wMonth}, int{t.wDay},
                                  int{t.wHour}, int{t.wMinute}, int{t.wSecond});
    if (date_format == 1) {
        // The 12-hour clock: hours 13 to 23 become 1 to 11, and the hour after midnight
        // is 12 (12:30 AM), not 0.
        const unsigned hour = t.wHour == 0 ? 12u : t.wHour > 12 ? t.wHour - 12u : t.wHour;
        return host::text::format(u"%u/%u/%u\t%u:%02u:%02u %s", unsigned{t.wMonth}, unsigned{t.wDay},
                                  unsigned{t.wYear}, hour, unsigned{t.wMinute}, unsigned{t.wSecond},
                                  t.wHour < 12 ? u"AM" : u"PM");
    }
    return {};
}

local_time_source set_scan_log_clock(local_time_source source) {
    std::lock_guard lock(clock_mutex());
    return std::exchange(clock_source(), std::move(source));
}

}  // namespace halvo
