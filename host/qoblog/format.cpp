/*
 * Turns history entries into bytes and back. On the way out, encode flattens an entry through
 * writer, and frame wraps that body with its marker, length and checksum. On the way in,
 * read_history loads the whole file, walks it frame by frame and hands each body whose checksum
 * matches to decode, which pulls the fields out through reader. encode and decode share no field
 * table: both must list the same fields in the same order and widths, so a change to one needs the
 * same change in the other. Nothing is kept between calls.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "host/qoblog/qoblog.h"

namespace host::qoblog {

namespace {

constexpr char kMagic[8] = {'Q', 'O', 'B', 'L', 'O', 'G', 0, 0};
constexpr std::uint32_t kVersion = 1;
constexpr char kRecordMagic[4] = {'Q', 'R', 'E', 'C'};
// Lies far above kMaxText, so it can't be mistaken for the count of an accepted text.
constexpr std::uint32_t kNullText = 0xFFFFFFFFu;

class writer {
public:
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) { bytes(&v, 2); }
    void u32(std::uint32_t v) { bytes(&v, 4); }
    void u64(std::uint64_t v) { bytes(&v, 8); }
    void f64(double v) { bytes(&v, 8); }
    // Null and empty stay distinct: null is the marker alone, an empty text is a count of 0, and
    // both take four bytes. A two-unit text takes 4 + 2 * 2 = 8 bytes.
    void text(const std::optional<std::u16string>& t) {
        if (!t) return u32(kNullText);
        u32(static_cast<std::uint32_t>(t->size()));
        for (char16_t c : *t) u16(static_cast<std::uint16_t>(c));
    }
    std::vector<std::uint8_t> out;

private:
    // Little-endian hosts only (x86-64, arm64).
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
};

// Walks a buffer it does not own, so the bytes must outlive the reader. Each number getter reports
// false when too few bytes remain, which lets decode chain them with && and stop at the first
// shortfall.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    bool u8(std::uint8_t& v) { return take(&v, 1); }
    bool u16(std::uint16_t& v) { return take(&v, 2); }
    bool u32(std::uint32_t& v) { return take(&v, 4); }
    bool i32(std::int32_t& v) { return take(&v, 4); }
    bool u64(std::uint64_t& v) { return take(&v, 8); }
    bool f64(double& v) { return take(&v, 8); }
    bool text(std::optional<std::u16string>& t) {
        std::uint32_t n = 0;
        if (!u32(n)) return false;
        if (n == kNullText) {
            t.reset();
            return true;
        }
        // Checked before the string is allocated, so a damaged count can't ask for a huge buffer.
        // A count of 3 needs 6 bytes and is refused when only 5 are left.
        if (n > kMaxText || std::size_t(n) * 2 > left_) return false;
        std::u16string s(n, u'\0');
        for (auto& c : s) {
            std::uint16_t u = 0;
            // The result can be ignored because the check above already proved that all n units
            // are there.
            u16(u);
            c = static_cast<char16_t>(u);
        }
        t = std::move(s);
        return true;
    }
    std::size_t left() const { return left_; }

private:
    bool take(void* out, std::size_t n) {
        // A failed take moves nothing: the target, the position and the remaining count stay as
        // they were.
        if (n > left_) return false;
        std::memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
        return true;
    }
    const std::uint8_t* p_;
    std::size_t left_;
};

std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
    // The inner call with a null buffer yields zlib's starting value for a new checksum.
    return static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0), data, static_cast<uInt>(size)));
}

// Copies instead of casting the pointer, because records have odd lengths and these words can fall
// on any address.
std::uint32_t le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

std::filesystem::path history_file(const std::filesystem::path& data_dir) {
    return data_dir / "Tarvex/Orbelt/History/security_history.qob";
}

// Writes 21 bytes of common fields, then just the payload that kind selects; the entry's other
// payload members are ignored. A summary body is thus 21 + 12 * 4 = 69 bytes.
std::vector<std::uint8_t> encode(const entry& e) {
    writer w;
    w.u32(e.call);
    w.u32(e.type);
    w.u8(e.flag);
    w.u64(e.time);
    w.u32(static_cast<std::uint32_t>(e.kind));
    switch (e.kind) {
        case payload_kind::detection: {
            const auto& d = e.detection_record;
            w.u32(d.id);
            w.u16(d.object_type);
            w.text(d.file_name);
            w.text(d.process_name);
            w.u32(static_cast<std::uint32_t>(d.infections.size()));
            for (const auto& i : d.infections) {
                w.u16(i.type);
                w.text(i.name);
                w.u32(static_cast<std::uint32_t>(i.cleanable));
                w.text(i.hash_list);
            }
            w.u32(d.status);
            break;
        }
        case payload_kind::summary:
            for (auto v : e.summary) w.u32(v);
            break;
        case payload_kind::statistics: {
            const auto& s = e.statistics_record;
            w.u32(s.scan_type);
            w.f64(s.start);
            w.f64(s.end);
            for (auto v : s.counters) w.u32(v);
            w.text(s.content_date);
            break;
        }
    }
    // A member of a local object is not moved implicitly on return, so without std::move the
    // buffer would be copied.
    return std::move(w.out);
}

// Accepts a body only if it is consumed exactly. On failure error holds the reason without an
// offset, which read_history adds, and out may be partly filled, so callers must not use it.
bool decode(const std::uint8_t* data, std::size_t size, entry& out, std::string& error) {
    reader r(data, size);
    out = entry{};
    std::uint32_t kind = 0;
    if (!r.u32(out.call) || !r.u32(out.type) || !r.u8(out.flag) || !r.u64(out.time) || !r.u32(kind)) {
        error = "record header cut short";
        return false;
    }
    bool ok = true;
    // Switches on the raw number, so a value outside the enum reaches default and is never stored
    // in out.kind.
    switch (kind) {
        case 0: {
            out.kind = payload_kind::detection;
            auto& d = out.detection_record;
            std::uint32_t count = 0;
            ok = r.u32(d.id) && r.u16(d.object_type) && r.text(d.file_name) && r.text(d.process_name) && r.u32(count);
            // Bounds the loop below before any infection is read; exactly kMaxInfections is still
            // accepted.
            if (ok && count > kMaxInfections) {
                error = "too many infections";
                return false;
            }
            // The first short read clears ok, which ends the loop and skips the status read after
            // it. Only infections read in full are added.
            for (std::uint32_t i = 0; ok && i < count; ++i) {
                infection inf;
                ok = r.u16(inf.type) && r.text(inf.name) && r.i32(inf.cleanable) && r.text(inf.hash_list);
                if (ok) d.infections.push_back(std::move(inf));
            }
            ok = ok && r.u32(d.status);
            break;
        }
        case 1:
            out.kind = payload_kind::summary;
            for (auto& v : out.summary) ok = ok && r.u32(v);
            break;
        case 2: {
            out.kind = payload_kind::statistics;
            auto& s = out.statistics_record;
            ok = r.u32(s.scan_type) && r.f64(s.start) && r.f64(s.end);
            for (auto& v : s.counters) ok = ok && r.u32(v);
            ok = ok && r.text(s.content_date);
            break;
        }
        default: error = "unknown payload kind " + std::to_string(kind); return false;
    }
    if (!ok) {
        error = "record body cut short or malformed";
        return false;
    }
    if (r.left() != 0) {
        error = "record body has trailing bytes";
        return false;
    }
    return true;
}

// Adds 12 bytes around the body, so 69 bytes become 81. The checksum covers the body alone, not
// the marker or the length.
std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out(kRecordMagic, kRecordMagic + 4);
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    const std::uint32_t crc = crc_of(body.data(), body.size());
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&n), reinterpret_cast<const std::uint8_t*>(&n) + 4);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&crc), reinterpret_cast<const std::uint8_t*>(&crc) + 4);
    return out;
}

std::vector<std::uint8_t> file_header() {
    std::vector<std::uint8_t> out(kMagic, kMagic + 8);
    const std::uint32_t words[2] = {kVersion, 0};
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(words), reinterpret_cast<const std::uint8_t*>(words) + 8);
    return out;
}

bool read_history(const std::filesystem::path& file, std::vector<entry>& out, std::string& error) {
    out.clear();
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting if the path is a pipe with no writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read failed: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    const auto header = file_header();
    // The size test comes first so that the marker and the version word at offset 8 can be read
    // without running past the buffer. The last header word is not checked here.
    if (bytes.size() < header.size() || std::memcmp(bytes.data(), kMagic, 8) != 0) {
        error = "not a security-history file";
        return false;
    }
    if (le32(bytes.data() + 8) != kVersion) {
        error = "unsupported security-history version " + std::to_string(le32(bytes.data() + 8));
        return false;
    }
    std::size_t at = header.size();
    // A file holding just the header skips this loop and gives success with no entries. Otherwise
    // the first bad record ends the read, and the entries already in out stay there.
    while (at < bytes.size()) {
        const std::string where = " at offset " + std::to_string(at);
        if (bytes.size() - at < 8) {
            error = "truncated record" + where;
            return false;
        }
        if (std::memcmp(bytes.data() + at, kRecordMagic, 4) != 0) {
            error = "bad record marker" + where;
            return false;
        }
        const std::uint32_t n = le32(bytes.data() + at + 4);
        if (n > kMaxBody) {
            error = "record too large" + where;
            return false;
        }
        // The test for 8 bytes above keeps this subtraction from wrapping. For n = 69, at least 73
        // bytes must follow the marker and length: the body and its checksum.
        if (bytes.size() - at - 8 < std::size_t(n) + 4) {
            error = "truncated record" + where;
            return false;
        }
        const std::uint8_t* body = bytes.data() + at + 8;
        if (crc_of(body, n) != le32(body + n)) {
            error = "bad checksum" + where;
            return false;
        }
        entry e;
        std::string why;
        if (!decode(body, n, e, why)) {
            error = why + where;
            return false;
        }
        out.push_back(std::move(e));
        // Steps over marker, length, body and checksum. A 69-byte body in the first record moves
        // at from 16 to 97.
        at += 8 + std::size_t(n) + 4;
    }
    return true;
}

}  // namespace host::qoblog
