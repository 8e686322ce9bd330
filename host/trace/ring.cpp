/*
 * Stores trace events in a file of fixed size that is used as a ring. An event is first laid out
 * as bytes by encode_event; RingWriter::append then gives it its position and checksum and writes
 * it under a lock that other processes respect too. Positions count on without wrapping, and the
 * place in the file is the position modulo the capacity, so new records overwrite the oldest. For
 * reading, read_ring loads the file without a lock and parse_ring walks from the oldest position
 * to the write position, using position and checksum to tell whole records from overwritten ones.
 */
#include "host/trace/ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "host/win/errors.h"
#include "host/win/time.h"

namespace host::trace {
namespace {

constexpr char kFileMagic[8] = {'H', 'A', 'L', 'V', 'O', 'T', 'R', 'C'};
// Writer and reader both accept exactly this number, so a change to the layouts below needs a new
// one.
constexpr std::uint32_t kFileVersion = 1;

// File header layout (little-endian).
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffVersion = 8;
constexpr std::size_t kOffHeaderSize = 12;
constexpr std::size_t kOffCapacity = 16;
// A running byte count, padding included, not an offset: at 70000 with a capacity of 65536 the
// next record goes to 4464 in the data area.
constexpr std::size_t kOffWritePos = 24;
constexpr std::size_t kOffCreated = 32;
constexpr std::size_t kOffSessionId = 40;
constexpr std::size_t kOffSessionName = 48;
// Includes a closing zero byte, so a name has at most 63 bytes.
constexpr std::size_t kSessionNameMax = 64;

// Record header layout.
constexpr std::size_t kRecMagic = 0;
constexpr std::size_t kRecSize = 4;
// The running position at which the record was written. A leftover from an earlier lap holds a
// smaller number than its place now stands for, and is recognised by that.
constexpr std::size_t kRecPosition = 8;
constexpr std::size_t kRecCrc = 16;
constexpr std::size_t kRecKind = 20;
constexpr std::size_t kRecTime = 24;
constexpr std::size_t kRecPid = 32;
constexpr std::size_t kRecTid = 36;
constexpr std::size_t kRecProvider = 40;
constexpr std::size_t kRecEvent = 56;
// 16 bytes whose meaning depends on the record's kind.
constexpr std::size_t kRecDetail = 72;
constexpr std::size_t kRecFieldCount = 88;
// The count takes 4 bytes and 4 more stay zero, which makes the header 96 bytes, a multiple of 8
// like the records themselves.
static_assert(kRecFieldCount + 8 == kRecordHeaderSize);

// Copying with memcpy works at any address, where a cast pointer would need alignment.
template <class T>
void put(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
template <class T>
T get(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Each entry holds the result of eight shift steps for one byte value, so that crc32 needs a
// single lookup for each byte.
std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

// Sums the record as if its checksum field were zero, so the result is the same before and after
// the field is filled in. A 96-byte header is taken as 16 bytes, 4 zeros and the remaining 76.
std::uint32_t record_crc(const std::uint8_t* rec, std::size_t size) {
    static const std::uint8_t zero[4] = {};
    std::uint32_t c = crc32({rec, kRecCrc});
    c = crc32({zero, 4}, c);
    return crc32({rec + kRecCrc + 4, size - kRecCrc - 4}, c);
}

// Goes on after short writes and interruptions. False can also mean that pwrite wrote nothing, in
// which case errno need not be set.
bool full_pwrite(int fd, const void* data, std::size_t size, off_t off) {
    auto p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, size -= static_cast<std::size_t>(n), off += n;
    }
    return true;
}

// Reaching the end of the file before size bytes counts as failure.
bool full_pread(int fd, void* data, std::size_t size, off_t off) {
    auto p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, size -= static_cast<std::size_t>(n), off += n;
    }
    return true;
}

// Locks the header region for writing across processes (released with the descriptor
// or explicitly).
class HeaderLock {
public:
    // Waits until the lock is free. It belongs to the open file description, so two separate opens
    // exclude each other even within one process, while threads that share a descriptor do not;
    // RingWriter has a mutex for those.
    explicit HeaderLock(int fd) : fd_(fd) {
        // The zero initialisation matters: this kind of lock requires l_pid to be 0.
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = static_cast<off_t>(kFileHeaderSize);
        while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
            if (errno != EINTR) {
                ok_ = false;
                return;
            }
        }
    }
    ~HeaderLock() {
        if (!ok_) return;
        struct flock fl{};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = static_cast<off_t>(kFileHeaderSize);
        ::fcntl(fd_, F_OFD_SETLK, &fl);
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = true;
};

// Rounds up to a multiple of 8: 96 stays 96, and 97 becomes 104.
std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

// Takes an earlier result as its start value, so data can be summed in pieces: the sum of a,
// passed on with b, equals the sum of a and b joined. record_crc relies on this.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    static const auto table = make_crc_table();
    crc = ~crc;
    for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Lays out header, field sizes and field data in one block. Position and checksum stay zero, since
// they are known only once append has found the place. Too many fields or too much data give no
// record.
std::optional<PendingRecord> encode_event(const Event& e, std::span<const std::span<const std::uint8_t>> fields) {
    if (fields.size() > kMaxFields) return std::nullopt;
    std::size_t data = 0;
    for (auto f : fields) {
        data += f.size();
        // Tested after each field, so the sum cannot grow far enough to overflow.
        if (data > kMaxEventData) return std::nullopt;
    }
    // Two fields of 5 and 6 bytes need 96 + 8 + 11 = 115 bytes, rounded up to 120. The bytes added
    // at the end are zero and are covered by the checksum.
    std::size_t size = align8(kRecordHeaderSize + 4 * fields.size() + data);
    PendingRecord r;
    r.bytes.assign(size, 0);
    std::uint8_t* p = r.bytes.data();
    put<std::uint32_t>(p + kRecMagic, kRecordMagic);
    put<std::uint32_t>(p + kRecSize, static_cast<std::uint32_t>(size));
    put<std::uint16_t>(p + kRecKind, static_cast<std::uint16_t>(e.kind));
    put<std::uint64_t>(p + kRecTime, e.time);
    put<std::uint32_t>(p + kRecPid, e.pid);
    put<std::uint32_t>(p + kRecTid, e.tid);
    std::memcpy(p + kRecProvider, &e.provider, 16);
    std::memcpy(p + kRecEvent, &e.event, 16);
    std::uint8_t* d = p + kRecDetail;
    switch (e.kind) {
        case RecordKind::Classic:
            d[0] = e.type, d[1] = e.level;
            put<std::uint16_t>(d + 2, e.version);
            break;
        case RecordKind::Manifest: std::memcpy(d, &e.descriptor, 16); break;
        case RecordKind::Message:
            put<std::uint32_t>(d, e.message_flags);
            put<std::uint16_t>(d + 4, e.message_number);
            break;
        case RecordKind::Pad: break;
    }
    put<std::uint32_t>(p + kRecFieldCount, static_cast<std::uint32_t>(fields.size()));
    // All sizes come first and the data follows without gaps, so a reader finds each field by
    // adding up the sizes before it.
    std::uint8_t* sizes = p + kRecordHeaderSize;
    std::uint8_t* out = sizes + 4 * fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        put<std::uint32_t>(sizes + 4 * i, static_cast<std::uint32_t>(fields[i].size()));
        // An empty field may have a null address, which memcpy must not be given even for 0 bytes.
        if (!fields[i].empty()) std::memcpy(out, fields[i].data(), fields[i].size());
        out += fields[i].size();
    }
    return r;
}

DWORD create_ring(const std::filesystem::path& path, std::uint64_t capacity, std::uint16_t session_id,
                  std::string_view session_name) {
    // Records start at multiples of 8, so the capacity must be one as well for a lap to end on
    // such a boundary.
    if (capacity < kMinCapacity || capacity > kMaxCapacity || capacity % 8 != 0 ||
        session_name.size() >= kSessionNameMax)
        return ERROR_INVALID_PARAMETER;
    // Build it under a temporary name and move it into place, so that a writer never
    // sees a half-made file and a link at the path is replaced, not followed.
    std::filesystem::path tmp = path;
    tmp += ".new";
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if something has appeared under the temporary name since the
    // unlink.
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return host::win::win32_from_errno(errno);
    std::array<std::uint8_t, kFileHeaderSize> h{};
    std::memcpy(h.data() + kOffMagic, kFileMagic, 8);
    put<std::uint32_t>(h.data() + kOffVersion, kFileVersion);
    put<std::uint32_t>(h.data() + kOffHeaderSize, kFileHeaderSize);
    put<std::uint64_t>(h.data() + kOffCapacity, capacity);
    put<std::uint64_t>(h.data() + kOffWritePos, 0);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    put<std::uint64_t>(h.data() + kOffCreated, host::win::to_u64(now));
    put<std::uint16_t>(h.data() + kOffSessionId, session_id);
    std::memcpy(h.data() + kOffSessionName, session_name.data(), session_name.size());
    DWORD rc = 0;
    // ftruncate extends the file to its full size with zeros; RingWriter::open refuses a file that
    // is shorter than its header claims.
    if (!full_pwrite(fd, h.data(), h.size(), 0) ||
        ::ftruncate(fd, static_cast<off_t>(kFileHeaderSize + capacity)) != 0)
        rc = host::win::win32_from_errno(errno ? errno : EIO);
    ::close(fd);
    // A writer that still has the old file open goes on writing to that one until it opens the
    // path again.
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = host::win::win32_from_errno(errno);
    if (rc != 0) ::unlink(tmp.c_str());
    return rc;
}

// Opens a ring for writing after checking that it is a regular file owned by the effective user
// with a header this code knows. On failure it returns null and puts the reason into error, if
// given.
std::shared_ptr<RingWriter> RingWriter::open(const std::filesystem::path& path, DWORD* error) {
    auto fail = [&](DWORD e) {
        if (error) *error = e;
        return nullptr;
    };
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(host::win::win32_from_errno(errno));
    struct stat st{};
    std::uint8_t h[kOffSessionId];
    // The order counts: h is filled by full_pread, and the tests on its contents run only if that
    // succeeded.
    bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                full_pread(fd, h, sizeof h, 0) && std::memcmp(h, kFileMagic, 8) == 0 &&
                get<std::uint32_t>(h + kOffVersion) == kFileVersion &&
                get<std::uint32_t>(h + kOffHeaderSize) == kFileHeaderSize;
    std::uint64_t capacity = good ? get<std::uint64_t>(h + kOffCapacity) : 0;
    // The file must hold the whole data area, since append works out its offsets from the capacity
    // alone.
    if (!good || capacity < kMinCapacity || capacity > kMaxCapacity || capacity % 8 != 0 ||
        static_cast<std::uint64_t>(st.st_size) < kFileHeaderSize + capacity) {
        ::close(fd);
        return fail(ERROR_INVALID_DATA);
    }
    std::shared_ptr<RingWriter> w(new RingWriter);
    w->fd_ = fd;
    w->path_ = path;
    // Lets the owner notice after a fork that this writer was opened by the parent.
    w->pid_ = ::getpid();
    w->capacity_ = capacity;
    // Device and inode identify the opened file, so a caller can see when another one has taken
    // its path.
    w->dev_ = st.st_dev;
    w->ino_ = st.st_ino;
    if (error) *error = 0;
    return w;
}

RingWriter::~RingWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Places the record at the write position, then moves that position on. The record is changed in
// the process: its position and checksum are filled in here.
DWORD RingWriter::append(PendingRecord& record) {
    std::size_t size = record.bytes.size();
    if (size < kRecordHeaderSize || size > kMaxRecordSize || size % 8 != 0) return ERROR_INVALID_PARAMETER;
    // The mutex keeps threads sharing this writer apart, the header lock keeps out other opens of
    // the file. The mutex is taken first and released last.
    std::lock_guard guard(mutex_);
    HeaderLock lock(fd_);
    if (!lock.ok()) return host::win::win32_from_errno(errno);
    std::uint64_t pos = 0;
    // Read from the file each time, as other processes move it too.
    if (!full_pread(fd_, &pos, 8, kOffWritePos)) return ERROR_READ_FAULT;
    pos = (pos + 7) & ~std::uint64_t{7};
    std::uint64_t phys = pos % capacity_;
    // A record is never split across the end. With capacity 65536, place 65400 and size 200, the
    // remaining 136 bytes become padding and the record goes to the start. At place 65480 only 56
    // bytes remain, too few for a header, so they are left as they are and parse_ring skips them
    // by the same rule.
    if (phys + size > capacity_) {
        // Close the lap with a padding record when one fits, and start at the beginning.
        std::uint64_t rest = capacity_ - phys;
        if (rest >= kRecordHeaderSize) {
            std::array<std::uint8_t, kRecordHeaderSize> pad{};
            put<std::uint32_t>(pad.data() + kRecMagic, kRecordMagic);
            put<std::uint32_t>(pad.data() + kRecSize, static_cast<std::uint32_t>(rest));
            put<std::uint64_t>(pad.data() + kRecPosition, pos);
            put<std::uint16_t>(pad.data() + kRecKind, static_cast<std::uint16_t>(RecordKind::Pad));
            // A padding record's checksum covers its header only.
            put<std::uint32_t>(pad.data() + kRecCrc, record_crc(pad.data(), pad.size()));
            if (!full_pwrite(fd_, pad.data(), pad.size(), static_cast<off_t>(kFileHeaderSize + phys)))
                return ERROR_WRITE_FAULT;
        }
        pos += rest;
        phys = 0;
    }
    std::uint8_t* p = record.bytes.data();
    put<std::uint64_t>(p + kRecPosition, pos);
    put<std::uint32_t>(p + kRecCrc, record_crc(p, size));
    if (!full_pwrite(fd_, p, size, static_cast<off_t>(kFileHeaderSize + phys))) return ERROR_WRITE_FAULT;
    std::uint64_t next = pos + size;
    // Moved on only after the record is written. If the write fails, the position still points to
    // the same place, and the next append overwrites the incomplete record.
    if (!full_pwrite(fd_, &next, 8, kOffWritePos)) return ERROR_WRITE_FAULT;
    return 0;
}

// Checks the header strictly but the records leniently: a bad header gives an error, while a
// damaged record is merely skipped and counted in skipped_bytes.
std::optional<RingContents> parse_ring(std::span<const std::uint8_t> file, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<RingContents> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (file.size() < kFileHeaderSize) return fail("file too short for a trace ring header");
    const std::uint8_t* h = file.data();
    if (std::memcmp(h + kOffMagic, kFileMagic, 8) != 0) return fail("not a trace ring file (bad magic)");
    if (get<std::uint32_t>(h + kOffVersion) != kFileVersion) return fail("unsupported trace ring version");
    if (get<std::uint32_t>(h + kOffHeaderSize) != kFileHeaderSize) return fail("bad trace ring header size");
    RingContents rc;
    rc.capacity = get<std::uint64_t>(h + kOffCapacity);
    rc.write_position = get<std::uint64_t>(h + kOffWritePos);
    rc.created = get<std::uint64_t>(h + kOffCreated);
    rc.session_id = get<std::uint16_t>(h + kOffSessionId);
    const char* name = reinterpret_cast<const char*>(h + kOffSessionName);
    // Looks at 63 bytes at most, so a name without its closing zero cannot lead beyond the field.
    rc.session.assign(name, strnlen(name, kSessionNameMax - 1));
    if (rc.capacity < kMinCapacity || rc.capacity > kMaxCapacity || rc.capacity % 8 != 0)
        return fail("bad trace ring capacity");
    // The subtraction cannot wrap, since the file was found to be at least as long as the header.
    if (file.size() - kFileHeaderSize < rc.capacity) return fail("trace ring file shorter than its capacity");
    const std::uint8_t* area = h + kFileHeaderSize;
    const std::uint64_t cap = rc.capacity;
    const std::uint64_t end = rc.write_position & ~std::uint64_t{7};
    // At most one lap is left in the file. With capacity 65536 and end 70000 the walk starts at
    // 4464, often in the middle of a record whose beginning has been overwritten.
    std::uint64_t p = end > cap ? end - cap : 0;
    p = (p + 7) & ~std::uint64_t{7};
    while (p < end) {
        std::uint64_t phys = p % cap;
        if (cap - phys < kRecordHeaderSize) {  // too short for a record: the lap ends here
            std::uint64_t skip = cap - phys;
            p += skip;
            continue;
        }
        const std::uint8_t* r = area + phys;
        std::uint32_t size = get<std::uint32_t>(r + kRecSize);
        // The size is checked against the lap and the end before the checksum is computed over it,
        // so a damaged size cannot lead outside the data area.
        bool valid = get<std::uint32_t>(r + kRecMagic) == kRecordMagic && get<std::uint64_t>(r + kRecPosition) == p &&
                     size >= kRecordHeaderSize && size % 8 == 0 && phys + size <= cap && p + size <= end;
        auto kind = static_cast<RecordKind>(get<std::uint16_t>(r + kRecKind));
        if (valid) {
            if (kind == RecordKind::Pad)
                valid = get<std::uint32_t>(r + kRecCrc) == record_crc(r, kRecordHeaderSize);
            else
                valid = size <= kMaxRecordSize && get<std::uint32_t>(r + kRecCrc) == record_crc(r, size);
        }
        std::uint32_t count = valid ? get<std::uint32_t>(r + kRecFieldCount) : 0;
        if (valid && kind != RecordKind::Pad) {
            // The count is bounded before the sizes are read, and their sum is then checked
            // against the record, so the copying below stays inside it.
            valid = (kind == RecordKind::Classic || kind == RecordKind::Manifest || kind == RecordKind::Message) &&
                    count <= kMaxFields && kRecordHeaderSize + 4ull * count <= size;
            if (valid) {
                std::uint64_t total = 0;
                for (std::uint32_t i = 0; i < count; ++i)
                    total += get<std::uint32_t>(r + kRecordHeaderSize + 4 * i);
                valid = kRecordHeaderSize + 4ull * count + total <= size;
            }
        }
        // Records begin at multiples of 8, so stepping by 8 finds the next whole one.
        if (!valid) {
            rc.skipped_bytes += 8;
            p += 8;
            continue;
        }
        if (kind != RecordKind::Pad) {
            Event e;
            e.kind = kind;
            e.position = p;
            e.time = get<std::uint64_t>(r + kRecTime);
            e.pid = get<std::uint32_t>(r + kRecPid);
            e.tid = get<std::uint32_t>(r + kRecTid);
            std::memcpy(&e.provider, r + kRecProvider, 16);
            std::memcpy(&e.event, r + kRecEvent, 16);
            const std::uint8_t* d = r + kRecDetail;
            if (kind == RecordKind::Classic) {
                e.type = d[0], e.level = d[1];
                e.version = get<std::uint16_t>(d + 2);
            } else if (kind == RecordKind::Manifest) {
                std::memcpy(&e.descriptor, d, 16);
            } else {
                e.message_flags = get<std::uint32_t>(d);
                e.message_number = get<std::uint16_t>(d + 4);
            }
            const std::uint8_t* data = r + kRecordHeaderSize + 4 * count;
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint32_t n = get<std::uint32_t>(r + kRecordHeaderSize + 4 * i);
                // Copies the bytes, so the events stay usable after the file's buffer is gone.
                e.fields.emplace_back(data, data + n);
                data += n;
            }
            rc.events.push_back(std::move(e));
        }
        // A valid size is at least 96, so the walk always moves forward; padding is passed over
        // here without giving an event.
        p += size;
    }
    return rc;
}

// Takes no lock, so a writer may change the file during the read. A record caught half-written
// fails its checksum and is skipped.
std::optional<RingContents> read_ring(const std::filesystem::path& path, std::string* error) {
    // O_NONBLOCK keeps the open from waiting if the path is a named pipe; the check for a regular
    // file then turns it away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (error) *error = std::string("cannot open: ") + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = "not a regular file";
        return std::nullopt;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Limits the memory allocated below to the largest ring there can be.
    if (size > kFileHeaderSize + kMaxCapacity) {
        ::close(fd);
        if (error) *error = "file too large for a trace ring";
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // A read error or an early end is not reported here; the buffer is cut to what arrived,
        // and parse_ring refuses it if it is too short.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return parse_ring(bytes, error);
}

}  // namespace host::trace
