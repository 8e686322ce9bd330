// qoblog, the suite's security-history log library, as our stand-in keeps it: libqoblog.so
// exports ObLog_Init, ObLog_Report, ObLog_RecentEvent and ObLog_Deinit and appends one
// record per accepted call to `<data>/Tarvex/Orbelt/History/security_history.qob`.
//
// The callers hand over records that hold pointers; the file holds what they point to:
//   - ObLog_Report types 1 and 6 (on-access alerts) take the address of a pointer to a
//     detection record; types 2 and 14 to 20 (on-demand detections) and ObLog_RecentEvent
//     take the detection record itself;
//   - 0x10000002 takes the 48-byte scan summary; 0x10000000 and 0x10000010 the scan
//     statistics (their numbers and the content-date text; the engine-version VARIANT is
//     not kept).
// Another type is refused with ERROR_INVALID_PARAMETER (87) and nothing is written; so
// are texts over 32767 characters and more than 1024 infections (ERROR_INVALID_DATA).
//
// File: the 16-byte header "QOBLOG\0\0", version 1 (u32), 0 (u32); then records, each
// "QREC", the body's length (u32, at most 1 MiB), the body, and the CRC-32 of the body
// (u32). All numbers little-endian. Body: call (u32: 0 report, 1 recent event), type
// (u32), flag (u8), time (u64 FILETIME, UTC), payload kind (u32: 0 detection, 1 summary,
// 2 statistics), payload. A text is a u32 count of UTF-16 units (0xFFFFFFFF: null) and
// the units. Detection: id (u32), object type (u16), file name, process name, infection
// count (u32), each infection: type (u16), name, cleanable (i32), hash list; then status
// (u32). Summary: twelve u32. Statistics: scan type (u32), start and end (f64 each),
// nine counters (u32), content date (text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host::qoblog {

struct infection {
    std::uint16_t type = 0;
    std::optional<std::u16string> name;
    std::int32_t cleanable = 0;
    std::optional<std::u16string> hash_list;
};

struct detection {
    std::uint32_t id = 0;
    std::uint16_t object_type = 0;
    std::optional<std::u16string> file_name;
    std::optional<std::u16string> process_name;
    std::vector<infection> infections;
    std::uint32_t status = 0;
};

struct statistics {
    std::uint32_t scan_type = 0;
    double start = 0;
    double end = 0;
    // Files scanned of kinds 5, 8, 6; detections of kinds 5, 8, 6; the two zero fields;
    // quarantined of kind 5.
    std::uint32_t counters[9] = {};
    std::optional<std::u16string> content_date;
};

enum class payload_kind : std::uint32_t { detection = 0, summary = 1, statistics = 2 };

struct entry {
    std::uint32_t call = 0;  // 0 ObLog_Report, 1 ObLog_RecentEvent
    std::uint32_t type = 0;
    std::uint8_t flag = 0;
    std::uint64_t time = 0;  // FILETIME, UTC
    payload_kind kind = payload_kind::detection;
    detection detection_record;
    std::uint32_t summary[12] = {};
    statistics statistics_record;
};

// The history file under a data folder.
std::filesystem::path history_file(const std::filesystem::path& data_dir);

// The whole file. False with a reason ("not a security-history file", "truncated record
// at offset N", "bad checksum at offset N", ...) when it cannot be read or is damaged;
// `out` then holds the records before the damage.
bool read_history(const std::filesystem::path& file, std::vector<entry>& out, std::string& error);

// Encoding and decoding of one record's body (the library and the reader).
std::vector<std::uint8_t> encode(const entry& e);
bool decode(const std::uint8_t* data, std::size_t size, entry& out, std::string& error);

// Record framing: "QREC", length, body, CRC-32.
std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body);
// The 16-byte file header.
std::vector<std::uint8_t> file_header();
inline constexpr std::size_t kMaxBody = 1u << 20;
inline constexpr std::size_t kMaxText = 32767;
inline constexpr std::size_t kMaxInfections = 1024;

}  // namespace host::qoblog
