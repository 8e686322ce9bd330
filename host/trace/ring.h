// The ring file of a trace session: a 4 KiB header, then a data area of fixed size
// that records fill in turn, wrapping at its end.
//
// Framing: every record is 8-byte aligned and starts with a 96-byte header holding a
// magic number, its total size, its logical position (bytes written to the session
// before it, counting every lap) and a CRC-32 of the whole record. A record never
// straddles the end of the area: the rest is filled with a padding record (or left as
// it is when under 96 bytes). The file header's write position is advanced only after
// a record is complete, so a writer that dies half-way leaves nothing a reader takes:
// readers accept a record only when its magic, size, position and checksum agree, and
// otherwise step on 8 bytes and look again.
//
// Writers are serialised across processes by an open-file-description lock on the
// header and within a process by a mutex.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/trace/trace.h"

namespace host::trace {

inline constexpr std::uint32_t kRecordMagic = 0x31525448;  // "HTR1"
inline constexpr std::size_t kFileHeaderSize = 4096;
inline constexpr std::size_t kRecordHeaderSize = 96;
inline constexpr std::size_t kMaxEventData = 65536;
inline constexpr std::size_t kMaxFields = MAX_EVENT_DATA_DESCRIPTORS;
inline constexpr std::size_t kMaxRecordSize = kRecordHeaderSize + 4 * kMaxFields + kMaxEventData;
inline constexpr std::uint64_t kMinCapacity = 256 * 1024;
inline constexpr std::uint64_t kDefaultCapacity = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxCapacity = 1024ull * 1024 * 1024;

enum class RecordKind : std::uint16_t { Pad = 0, Classic = 1, Manifest = 2, Message = 3 };

// One event as it is written and as a reader gets it back.
struct Event {
    RecordKind kind = RecordKind::Classic;
    std::uint64_t position = 0;  // filled by the writer
    std::uint64_t time = 0;      // FILETIME as a number (UTC)
    std::uint32_t pid = 0, tid = 0;
    GUID provider{};  // control GUID of the registration that wrote it
    GUID event{};     // classic: the event class; message: the message GUID
    // Classic.
    std::uint8_t type = 0, level = 0;
    std::uint16_t version = 0;
    // Manifest.
    EVENT_DESCRIPTOR descriptor{};
    // Message.
    std::uint32_t message_flags = 0;
    std::uint16_t message_number = 0;
    // The data, one entry per MOF field, data descriptor or message argument.
    std::vector<std::vector<std::uint8_t>> fields;
};

// Encodes one event as a record (without position and checksum); empty when it is too
// large (data over kMaxEventData or more than kMaxFields fields).
struct PendingRecord {
    std::vector<std::uint8_t> bytes;
};
std::optional<PendingRecord> encode_event(const Event& e, std::span<const std::span<const std::uint8_t>> fields);

// Creates (or replaces) a ring file with the given data capacity, mode 0600, without
// following a link at the path. Returns a Win32 code.
DWORD create_ring(const std::filesystem::path& path, std::uint64_t capacity, std::uint16_t session_id,
                  std::string_view session_name);

class RingWriter {
public:
    // Opens an existing ring file for appending: a regular file owned by the effective
    // user, reached without following a link. Null with a Win32 code on failure.
    static std::shared_ptr<RingWriter> open(const std::filesystem::path& path, DWORD* error);
    ~RingWriter();
    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    DWORD append(PendingRecord& record);
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }
    const std::filesystem::path& path() const { return path_; }
    // The process that opened it: a forked child shares the descriptor's lock with its
    // parent, so it must open the file again before writing.
    pid_t opened_by() const { return pid_; }

private:
    RingWriter() = default;
    std::filesystem::path path_;
    pid_t pid_ = 0;
    int fd_ = -1;
    std::uint64_t capacity_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::mutex mutex_;
};

struct RingContents {
    std::string session;
    std::uint16_t session_id = 0;
    std::uint64_t capacity = 0;
    std::uint64_t write_position = 0;
    std::uint64_t created = 0;  // FILETIME
    std::vector<Event> events;  // oldest first
    std::uint64_t skipped_bytes = 0;  // bytes in the window that held no valid record
};

// Decodes a ring file's bytes. Bad records are skipped; a bad file header gives nullopt
// and a reason.
std::optional<RingContents> parse_ring(std::span<const std::uint8_t> file, std::string* error);
// Reads a ring file (a regular file of at most kFileHeaderSize + kMaxCapacity bytes).
std::optional<RingContents> read_ring(const std::filesystem::path& path, std::string* error);

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace host::trace
