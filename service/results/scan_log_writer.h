// The service's scan logs: plain files under the program-data folder, one per log kind,
// written row by row by many threads. A log writer appends to one file (and starts it
// again from nothing once it has reached its size limit); a scan logger stamps rows with
// the local date and time; get_log_writer hands every user of a kind the same scan
// logger for as long as one of them holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/win/time.h"

namespace halvo {

struct log_kind_record {
    const char16_t* name_template = nullptr;  // with "$(...)" variables
    std::uint32_t limit_mib = 0;
    std::int32_t encoding = 0;     // 0 UTF-16LE as binary, 1 UTF-8 text
    std::int32_t date_format = 0;  // 0 "yyyy/mm/dd hh:mm:ss", 1 "m/d/yyyy h:mm:ss AM", other none
    std::int32_t keep_open = 0;    // 1: the file stays open between writes
};

// Kinds 0 oas.log, 1 oas_detection.log, 2 ods.log, 3 the suite's OAS.log, 4 the on-demand
// performance table.
inline constexpr std::uint32_t kLogKindCount = 5;
// Null for a kind of 5 or more.
const log_kind_record* log_kind(std::uint32_t kind);

class log_writer {
public:
    virtual ~log_writer() = default;
    // Expands the record's file name ("$(log_id)" is the log id) and creates its folder;
    // the file itself is not touched.
    virtual std::error_code open(const log_kind_record& record, const std::u16string& log_id) = 0;
    // Appends the text as it is.
    virtual std::error_code write(std::u16string_view text) = 0;
    // Appends the time stamp, a tab, the text and "\r\n".
    virtual std::error_code write_line(std::u16string_view text, const SYSTEMTIME& time) = 0;
};

struct log_writer_options {
    // Replaces the record's limit (bytes instead of MiB), for tests.
    std::optional<std::uint64_t> limit_bytes;
    // Replaces the size probe of the log file (tests): sets the size, or returns why it
    // cannot be read (no_such_file_or_directory: the log does not exist yet).
    std::function<std::error_code(const std::string& linux_path, std::uint64_t& size)> probe_size;
};
std::unique_ptr<log_writer> make_log_writer(log_writer_options options = {});

class scan_logger {
public:
    virtual ~scan_logger() = default;
    // A row stamped with the local time now.
    virtual std::error_code log(std::u16string_view text) = 0;
    // Text without a stamp.
    virtual std::error_code write(std::u16string_view text) = 0;
};

// The kind's shared scan logger; made (over `writer`, else a new writer) when nobody
// holds one. Empty for a kind of 5 or more. A writer given while the kind's logger lives
// is dropped, and so is the log id.
std::shared_ptr<scan_logger> get_log_writer(std::uint32_t kind, std::unique_ptr<log_writer> writer = {},
                                            const std::u16string& log_id = {});

// The time stamp of a row ("" for a date format other than 0 and 1).
std::u16string format_log_time(std::int32_t date_format, const SYSTEMTIME& time);

// The local time the scan loggers stamp rows with; tests replace it. Returns the
// previous source (empty: GetLocalTime).
using local_time_source = std::function<SYSTEMTIME()>;
local_time_source set_scan_log_clock(local_time_source source);

}  // namespace halvo
