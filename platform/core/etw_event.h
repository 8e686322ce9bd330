// The trace event the ETW logging object writes for each log line, and its reader.
//
// A classic event of class {CD1DAAD0-54CC-11E0-B8AF-0800200C9A66}, type 1, version 2,
// with two data fields: a context block and the message text in UTF-8. The context
// block is packed, little-endian; a counted string is a 16-bit count n and n UTF-16LE
// units, no terminator (a longer string keeps its first whole characters up to 65,535 units):
//   process id u32, thread id u32, process name, source file, function (counted),
//   line i32, module folder, module version, group name (counted), text length u64.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace ETWLogging {

inline constexpr GUID kLogProviderGuid = host::win::make_guid("E16CA450-55CC-11E0-B8AF-0800200C9A66");
inline constexpr GUID kLogEventClassGuid = host::win::make_guid("CD1DAAD0-54CC-11E0-B8AF-0800200C9A66");
inline constexpr UCHAR kLogEventType = 1;
inline constexpr USHORT kLogEventVersion = 2;
inline constexpr std::size_t kMaxCountedUnits = 0xFFFF;

// The fields of a line's context block (the record `FillLogRecord` fills).
struct LogRecord {
    DWORD process_id = 0;
    DWORD thread_id = 0;
    std::u16string process_name;
    std::u16string file;
    std::u16string function;
    INT line = 0;
    std::u16string module_folder;
    std::u16string module_version;
    std::u16string group_name;
    ULONGLONG text_length = 0;  // bytes of the UTF-8 text
};

void append_log_context(std::vector<std::uint8_t>& out, const LogRecord& record);
// Reads a context block; nullopt when it is short or has bytes left over.
std::optional<LogRecord> parse_log_context(std::span<const std::uint8_t> block);

}  // namespace ETWLogging
