// The transport's error log "ktn_error.log": SimpleLogger's front end (one line per
// thread, chained Append and EndLine, level 5 throws) with its disk listener, made for a
// configured log folder. The pair is SimpleLogger's own (rules/logger), shared with the
// rules content; this header adds only the communicator's way of making it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rules/logger/simple_logger.h"

namespace SimpleLogger {

inline constexpr char16_t kErrorLogName[] = u"ktn_error.log";
inline constexpr std::uint32_t kErrorLogMaxSize = 0x100000;  // rotated at 1 MiB
inline constexpr std::uint32_t kErrorLogBackups = 3;
inline constexpr std::int32_t kErrorLogThreshold = 3;       // "[E] " and "[S] " lines only

// The log and its listener. The disk logger outlives the log's use: hold the pair.
struct ErrorLog {
    std::shared_ptr<DiskLogger> disk;
    std::shared_ptr<SimpleLog> log;
};

// Makes the pair for the folder (a Windows path, as configured): "<folder>\ktn_error.log",
// threshold 3, the disk logger the log's only listener. The folder is not created. It
// must be a directory reached without links, owned by the process's user (root for the
// service) and writable by nobody else: rotation renames and deletes in it. Otherwise
// the log still exists but nothing is ever written (`disk->folder_usable()` is false).
// An empty folder text gives an empty pair.
ErrorLog MakeErrorLog(const std::u16string& folder);

}  // namespace SimpleLogger
