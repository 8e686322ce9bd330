/*
 * Turns frames into bytes and back, and cuts those bytes into records that the receiver joins
 * again. Encoding writes a type-specific prefix and, for types that carry one, a message; decoding
 * reads the same fields in the same order, so encode_prefix and decode must change together.
 * Limits are enforced on the receiving side, in decode and Reassembler::add, and not by the
 * encoders. RecordCursor and Reassembler likewise form a pair: the sizes and kinds that one
 * produces are the ones the other insists on.
 */
#include "host/bus/wire.h"

#include <cstring>

#include "host/bus/identity.h"  // also: the machine is little-endian

namespace host::bus::wire {
namespace {

// Appends fields to a string it refers to but does not own, so that string must outlive the
// writer.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) {
        unsigned char b[2];
        put_u16(b, v);
        out_.append(reinterpret_cast<const char*>(b), 2);
    }
    void u32(std::uint32_t v) {
        unsigned char b[4];
        put_u32(b, v);
        out_.append(reinterpret_cast<const char*>(b), 4);
    }
    void u64(std::uint64_t v) {
        unsigned char b[8];
        put_u64(b, v);
        out_.append(reinterpret_cast<const char*>(b), 8);
    }
    void bytes(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
    // UTF-16 text in the machine's (little-endian) order, as the wire wants it.
    void text16(std::u16string_view s) { out_.append(reinterpret_cast<const char*>(s.data()), 2 * s.size()); }

private:
    std::string& out_;
};

// Walks over a view of the input without owning it. Each read first checks that enough bytes are
// left and does not move on failure, so pos_ never passes the end and left() cannot wrap below
// zero.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = static_cast<std::uint8_t>(in_[pos_++]);
        return true;
    }
    bool u16(std::uint16_t& v) { return fixed(v, 2, get_u16); }
    bool u32(std::uint32_t& v) { return fixed(v, 4, get_u32); }
    bool u64(std::uint64_t& v) { return fixed(v, 8, get_u64); }
    bool bytes(void* p, std::size_t n) {
        if (left() < n) return false;
        std::memcpy(p, in_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    bool text16(std::u16string& s, std::size_t units) {
        // Dividing what is left avoids computing 2 * units before it is known to fit. With 5 bytes
        // left, 2 units pass and 3 are refused, and the string is not resized for a refused
        // length.
        if (units > left() / 2) return false;
        s.resize(units);
        std::memcpy(s.data(), in_.data() + pos_, 2 * units);
        pos_ += 2 * units;
        return true;
    }
    std::size_t left() const { return in_.size() - pos_; }

private:
    // The shared path of the fixed-width reads. The getters build the value byte by byte, so the
    // position need not be aligned.
    template <typename T, typename F>
    bool fixed(T& v, std::size_t n, F get) {
        if (left() < n) return false;
        v = get(reinterpret_cast<const unsigned char*>(in_.data()) + pos_);
        pos_ += n;
        return true;
    }
    std::string_view in_;
    std::size_t pos_ = 0;
};

bool no_nul(std::u16string_view s) { return s.find(u'\0') == std::u16string_view::npos; }

}  // namespace

std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by 24
// as an int would run into the sign bit.
std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get_u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get_u32(p)) | (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}
void put_u16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
// Lowest byte first: kMagic, 0x53554248, becomes 48 42 55 53, which reads as "HBUS" in the stream.
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Whatever is not set here stays zero, including the bus data area where a sender's identity is
// stamped later.
std::array<unsigned char, abi::kHeaderSize> header_template() {
    std::array<unsigned char, abi::kHeaderSize> h{};
    put_u16(h.data() + abi::kOffKind, abi::kHeaderKind);
    put_u16(h.data() + abi::kOffVersion, abi::kHeaderVersion);
    put_u16(h.data() + abi::kOffExtCode, abi::kExtCode);
    put_u16(h.data() + abi::kOffExtSize, abi::kExtSize);
    put_u32(h.data() + abi::kOffTotalLength, abi::kTotalLengthBase);
    return h;
}

// Both encode and decode ask this function whether a message follows the prefix, so a new type
// with a message has to be added here as well as to their switches.
bool has_message(Type t) {
    return t == Type::Publish || t == Type::Request || t == Type::Reply || t == Type::Deliver ||
           t == Type::Answer;
}

// The three lengths come before any text, which lets the decoder check their sum against the frame
// before it allocates a string. They are the 12 bytes reserved on top of m.size().
std::string encode_message(const Message& m) {
    std::string out;
    out.reserve(m.size() + 12);
    Writer w(out);
    w.bytes(m.header.data(), m.header.size());
    w.u32(static_cast<std::uint32_t>(m.name.size()));
    w.u32(static_cast<std::uint32_t>(m.sender.size()));
    w.u32(static_cast<std::uint32_t>(m.data.size()));
    w.text16(m.name);
    w.text16(m.sender);
    w.text16(m.data);
    return out;
}

std::string encode_prefix(const Frame& f) {
    std::string out;
    Writer w(out);
    w.u16(static_cast<std::uint16_t>(f.type));
    w.u16(0);
    switch (f.type) {
        case Type::Hello:
            w.u16(f.protocol);
            // The length takes one byte, so the name must not exceed 255 bytes for the count to
            // match the text. The decoder accepts no more than kServiceNameMax.
            w.u8(static_cast<std::uint8_t>(f.service.size()));
            w.bytes(f.service.data(), f.service.size());
            break;
        case Type::Welcome:
            w.u32(f.status);
            w.u32(f.max_message);
            w.u64(f.id);
            break;
        case Type::Subscribe:
            w.u32(f.subscription);
            w.u8(static_cast<std::uint8_t>(f.kind));
            w.u32(static_cast<std::uint32_t>(f.text.size()));
            w.text16(f.text);
            break;
        case Type::SubscribeResult:
            w.u32(f.subscription);
            w.u32(f.status);
            break;
        case Type::Unsubscribe: w.u32(f.subscription); break;
        case Type::Publish: break;
        case Type::Request:
            w.u64(f.id);
            // A negative time-out keeps its bits through the cast and is turned back by the
            // opposite cast in decode.
            w.u64(static_cast<std::uint64_t>(f.timeout_ms));
            break;
        case Type::Reply: w.u64(f.id); break;
        case Type::Deliver:
            w.u64(f.id);
            // The list's count precedes it because the message follows directly. Three ids give a
            // prefix of 4 + 8 + 4 + 12 = 28 bytes.
            w.u32(static_cast<std::uint32_t>(f.subscriptions.size()));
            for (auto id : f.subscriptions) w.u32(id);
            break;
        case Type::Answer:
            w.u64(f.id);
            w.u32(f.status);
            break;
    }
    return out;
}

std::string encode(const Frame& f) {
    std::string out = encode_prefix(f);
    if (has_message(f.type)) out += encode_message(f.message);
    return out;
}

// Sets error on failure. The frame is untouched when the type or padding is refused, but may be
// partly filled after a later failure, so callers must not use it unless the result is true.
bool decode(std::string_view bytes, Frame& f, std::string& error) {
    Reader r(bytes);
    std::uint16_t type = 0, pad = 0;
    if (!r.u16(type) || !r.u16(pad)) {
        error = "frame shorter than its type";
        return false;
    }
    // The range check comes before the cast to Type, so the switches below meet declared values
    // alone. Nonzero padding is reported with the same text as an unknown type.
    if (type < 1 || type > static_cast<std::uint16_t>(Type::Answer) || pad != 0) {
        error = "unknown frame type " + std::to_string(type);
        return false;
    }
    // Clears what an earlier decode left in the caller's frame. Otherwise old fields would remain,
    // and the ids of a Deliver would be added to the old list.
    f = Frame{};
    f.type = static_cast<Type>(type);
    bool ok = true;
    switch (f.type) {
        case Type::Hello: {
            std::uint8_t n = 0;
            // The limit is tested before the string is resized. The protocol number is read but
            // not judged here.
            ok = r.u16(f.protocol) && r.u8(n) && n <= kServiceNameMax;
            if (ok) {
                f.service.resize(n);
                ok = r.bytes(f.service.data(), n);
            }
            break;
        }
        case Type::Welcome: ok = r.u32(f.status) && r.u32(f.max_message) && r.u64(f.id); break;
        case Type::Subscribe: {
            std::uint8_t kind = 0;
            std::uint32_t units = 0;
            ok = r.u32(f.subscription) && r.u8(kind) && kind <= 1 && r.u32(units);
            f.kind = static_cast<SubscriptionKind>(kind);
            std::size_t max = f.kind == SubscriptionKind::Name ? kMaxNameUnits : kMaxPatternUnits;
            // Names may have 4096 units and patterns 1024. An unknown kind has already made ok
            // false, so the limit chosen for it has no effect. An id of 0 is refused.
            ok = ok && units <= max && r.text16(f.text, units) && no_nul(f.text) && f.subscription != 0;
            break;
        }
        case Type::SubscribeResult: ok = r.u32(f.subscription) && r.u32(f.status); break;
        case Type::Unsubscribe: ok = r.u32(f.subscription); break;
        case Type::Publish: break;
        case Type::Request: {
            std::uint64_t t = 0;
            ok = r.u64(f.id) && r.u64(t);
            f.timeout_ms = static_cast<std::int64_t>(t);
            break;
        }
        case Type::Reply: ok = r.u64(f.id); break;
        case Type::Deliver: {
            std::uint32_t n = 0;
            // An empty list is refused, and the upper bound keeps a huge count from driving the
            // loop. The loop also ends at the first id that is cut off.
            ok = r.u64(f.id) && r.u32(n) && n >= 1 && n <= kMaxSubscriptionsPerClient;
            for (std::uint32_t i = 0; ok && i < n; ++i) {
                std::uint32_t id = 0;
                ok = r.u32(id);
                f.subscriptions.push_back(id);
            }
            break;
        }
        case Type::Answer: ok = r.u64(f.id) && r.u32(f.status); break;
    }
    if (!ok) {
        error = "malformed fields in frame type " + std::to_string(type);
        return false;
    }
    if (has_message(f.type)) {
        Message& m = f.message;
        std::uint32_t n1 = 0, n2 = 0, n3 = 0;
        if (!r.bytes(m.header.data(), m.header.size()) || !r.u32(n1) || !r.u32(n2) || !r.u32(n3)) {
            error = "message shorter than its header";
            return false;
        }
        // Widening the first length makes the whole sum 64-bit, so three large lengths cannot wrap
        // to a small total that happens to match.
        std::uint64_t units = std::uint64_t{n1} + n2 + n3;
        // An exact match is required, so an odd byte count or spare bytes after the text fail here
        // and not in the reads below.
        if (units * 2 != r.left()) {
            error = "message string lengths do not match the frame";
            return false;
        }
        if (!r.text16(m.name, n1) || !r.text16(m.sender, n2) || !r.text16(m.data, n3)) {
            error = "message strings cut short";
            return false;
        }
        if (!no_nul(m.name) || !no_nul(m.sender) || !no_nul(m.data)) {
            error = "message string holds a NUL";
            return false;
        }
    }
    // After a message nothing can be left, so this catches extra bytes behind the types that have
    // none.
    if (r.left() != 0) {
        error = "trailing bytes after frame type " + std::to_string(type);
        return false;
    }
    return true;
}

// Takes one record and tells from expected_ whether a frame is open. An error drops the frame
// being built, so the next record must start a new one; the buffer keeps its allocation.
Reassembler::Result Reassembler::add(std::string_view rec, std::string& error) {
    auto fail = [&](std::string why) {
        error = std::move(why);
        expected_ = 0;
        buf_.clear();
        return Result::Error;
    };
    if (rec.size() < kRecordHeaderSize) return fail("record shorter than its header");
    auto* p = reinterpret_cast<const unsigned char*>(rec.data());
    if (get_u32(p) != kMagic) return fail("bad record magic");
    if (get_u16(p + 4) != kProtocol) return fail("unsupported protocol " + std::to_string(get_u16(p + 4)));
    std::uint8_t kind = p[6];
    std::uint32_t length = get_u32(p + 8);
    std::string_view payload = rec.substr(kRecordHeaderSize);
    if (p[7] != 0 || kind > 3) return fail("bad record kind");
    if (payload.size() > kRecordPayloadMax) return fail("record too large");
    bool starts = kind == 0 || kind == 1;
    // Starting kinds are valid between frames and continuations inside one; the other two
    // combinations are errors.
    if (starts != (expected_ == 0)) return fail(starts ? "frame started inside a frame" : "continuation without a frame");
    if (starts) {
        // Zero is refused because expected_ == 0 means that no frame is open. The limit is checked
        // before the reserve below, so a claimed length cannot make the buffer grow past it.
        if (length == 0 || length > max_frame_)
            return fail("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                        std::to_string(max_frame_));
        // A frame of up to 32768 bytes must come as a whole record and a longer one in parts, so
        // each length has one valid way to be split.
        if ((kind == 0) != (length <= kRecordPayloadMax)) return fail("record kind does not fit the frame length");
        buf_.clear();
        buf_.reserve(length);
        expected_ = length;
    } else if (length != 0) {
        return fail("continuation record carries a length");
    }
    bool last = kind == 0 || kind == 3;
    // Cannot wrap, because no payload larger than the room is ever appended. For a frame of 80216
    // bytes the room is 80216, then 47448, then 14680, which the last record must fill exactly.
    std::size_t room = expected_ - buf_.size();
    if (payload.size() > room || (last ? payload.size() != room : payload.size() != kRecordPayloadMax))
        return fail("record sizes do not add up to the frame length");
    buf_.append(payload);
    if (!last) return Result::NeedMore;
    // Marks the frame as closed but leaves its bytes in buf_ for frame() or take_frame().
    expected_ = 0;
    return Result::Frame;
}

// Swapping with an empty string hands the allocation itself to the caller. Call it after add has
// returned Frame: in the middle of a frame it would drop the bytes while expected_ still counted
// on them.
std::string Reassembler::take_frame() {
    std::string out;
    out.swap(buf_);
    return out;
}

// Does not advance the cursor: the caller adds payload to offset once the record is sent. The
// offset must not be past total, or the subtraction wraps.
std::array<unsigned char, kRecordHeaderSize> RecordCursor::next_header(std::size_t& payload) const {
    std::array<unsigned char, kRecordHeaderSize> h{};
    std::size_t left = total - offset;
    payload = left < kRecordPayloadMax ? left : kRecordPayloadMax;
    std::uint8_t kind;
    // For 80216 bytes the kinds are 1, 2 and 3 at offsets 0, 32768 and 65536. For 65536 bytes the
    // second record is full and also the last, so no empty record follows.
    if (total <= kRecordPayloadMax)
        kind = 0;
    else if (offset == 0)
        kind = 1;
    else if (offset + payload == total)
        kind = 3;
    else
        kind = 2;
    put_u32(h.data(), kMagic);
    put_u16(h.data() + 4, kProtocol);
    h[6] = kind;
    put_u32(h.data() + 8, offset == 0 ? static_cast<std::uint32_t>(total) : 0);
    return h;
}

}  // namespace host::bus::wire
