// The registry endpoint's messages and their framing (endpoint.h).
#include "host/registry/endpoint.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/paths/paths.h"

namespace host::registry::endpoint {
namespace {

// Builds a message body field by field, without tags, so the order of calls is the format. Numbers
// are put out low byte first by shifting, which makes the bytes independent of the machine's own
// order.
class Writer {
public:
    void u8(std::uint8_t v) { s_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    // The prefix counts UTF-16 units, not bytes: u"AB" becomes 02 00 00 00 41 00 42 00.
    void text(std::u16string_view t) {
        u32(static_cast<std::uint32_t>(t.size()));
        for (char16_t c : t) {
            s_.push_back(static_cast<char>(c & 0xFF));
            s_.push_back(static_cast<char>(c >> 8));
        }
    }
    void bytes(std::string_view b) {
        u32(static_cast<std::uint32_t>(b.size()));
        s_.append(b);
    }
    // Moves the buffer out, so this is the last call on a Writer.
    std::string take() { return std::move(s_); }

private:
    std::string s_;
};

// Reads what Writer wrote, checking the remaining length before touching bytes. A failed text() or
// bytes() may already have consumed its prefix, so decoding must stop at the first false. The view
// is borrowed, and the message has to outlive the Reader.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = at(0);
        pos_ += 1;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at(i)) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool i32(std::int32_t& v) {
        std::uint32_t u = 0;
        if (!u32(u)) return false;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (left() < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at(i)) << (8 * i);
        pos_ += 8;
        return true;
    }
    bool flag(bool& v) {
        // Bytes other than 0 and 1 are refused, so a flag has one encoding for each state.
        std::uint8_t b = 0;
        if (!u8(b) || b > 1) return false;
        v = b != 0;
        return true;
    }
    bool text(std::u16string& t) {
        std::uint32_t n = 0;
        // Dividing what is left, not doubling n, avoids an overflow: 0x80000001 doubled in 32 bits
        // would be 2 and seem to fit. The check also comes before resize(), so a false length
        // can't cause a large allocation.
        if (!u32(n) || left() / 2 < n) return false;
        t.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) t[i] = static_cast<char16_t>(at(2 * i) | (at(2 * i + 1) << 8));
        pos_ += 2 * static_cast<std::size_t>(n);
        return true;
    }
    bool bytes(std::string& s) {
        std::uint32_t n = 0;
        if (!u32(n) || left() < n) return false;
        s.assign(b_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    // Lets a decoder refuse bytes left over after the last field.
    bool done() const { return pos_ == b_.size(); }

private:
    std::size_t left() const { return b_.size() - pos_; }
    std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(b_[pos_ + i]); }
    std::string_view b_;
    std::size_t pos_ = 0;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll(); -1 for no deadline.
int left_ms(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Zero means expired to both callers. The division drops fractions, so one is added below to
    // avoid waking early: 1.4 ms left gives 2. Waits are capped at a minute, so a poll() that
    // times out doesn't by itself mean the deadline has passed.
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

}  // namespace

std::filesystem::path socket_path() { return host::paths::run_dir() / kSocketName; }

// The field order here and in the matching decode() has to change together, with the version first
// so that a reader can refuse before parsing the rest.
std::string encode(const Request& r) {
    Writer w;
    w.u32(kVersion);
    w.u32(static_cast<std::uint32_t>(r.op));
    w.u32(r.root);
    w.text(r.path);
    w.u32(r.sam);
    w.text(r.subkey);
    w.text(r.name);
    w.u8(r.has_class ? 1 : 0);
    w.text(r.klass);
    w.u32(r.options);
    w.u32(r.new_sam);
    w.u32(r.type);
    w.u32(r.index);
    w.u32(r.mode);
    w.u8(r.subtree ? 1 : 0);
    w.u32(r.owner);
    w.u8(r.read);
    w.u8(r.write);
    w.bytes(r.data);
    return w.take();
}

bool decode(std::string_view body, Request& r) {
    Reader rd(body);
    std::uint32_t version = 0, op = 0;
    if (!rd.u32(version) || version != kVersion || !rd.u32(op)) return false;
    // The operation is checked before the cast, so code that switches on it sees values from Open
    // to SetValues. An operation added outside those two needs this range adjusted.
    if (op < static_cast<std::uint32_t>(Op::Open) || op > static_cast<std::uint32_t>(Op::SetValues)) return false;
    r.op = static_cast<Op>(op);
    // The chain stops at the first field that fails, which leaves r partly filled; its contents
    // count only when true is returned.
    return rd.u32(r.root) && rd.text(r.path) && rd.u32(r.sam) && rd.text(r.subkey) && rd.text(r.name) &&
           rd.flag(r.has_class) && rd.text(r.klass) && rd.u32(r.options) && rd.u32(r.new_sam) && rd.u32(r.type) &&
           rd.u32(r.index) && rd.u32(r.mode) && rd.flag(r.subtree) && rd.u32(r.owner) && rd.u8(r.read) &&
           rd.u8(r.write) && rd.bytes(r.data) && rd.done();
}

std::string pack_values(const std::vector<PackedValue>& values) {
    Writer w;
    w.u32(static_cast<std::uint32_t>(values.size()));
    for (const PackedValue& v : values) {
        w.u32(v.type);
        w.text(v.name);
        w.bytes(v.data);
    }
    return w.take();
}

bool unpack_values(std::string_view data, std::vector<PackedValue>& values) {
    Reader rd(data);
    std::uint32_t count = 0;
    if (!rd.u32(count)) return false;
    values.clear();
    // The count is not trusted for allocation. A record takes at least 12 bytes, for its type and
    // two lengths, so an inflated count runs out of data and fails. `values` may then hold the
    // records read so far.
    for (std::uint32_t i = 0; i < count; ++i) {
        PackedValue v;
        if (!rd.u32(v.type) || !rd.text(v.name) || !rd.bytes(v.data)) return false;
        values.push_back(std::move(v));
    }
    return rd.done();
}

std::string encode(const Reply& r) {
    Writer w;
    w.u32(kVersion);
    // The signed status travels as its 32-bit pattern, and i32() turns it back on the other side.
    w.u32(static_cast<std::uint32_t>(r.status));
    w.u32(r.disposition);
    w.u32(r.event);
    w.u32(r.type);
    w.text(r.name);
    w.text(r.klass);
    w.bytes(r.data);
    w.u64(r.last_write);
    for (DWORD v : {r.subkeys, r.max_subkey, r.max_subkey_utf8, r.max_class, r.max_class_utf8, r.values,
                    r.max_value_name, r.max_value_name_utf8, r.max_value_data})
        w.u32(v);
    w.u32(r.owner);
    w.u8(r.read);
    w.u8(r.write);
    w.u8(r.is_volatile);
    return w.take();
}

bool decode(std::string_view body, Reply& r) {
    Reader rd(body);
    std::uint32_t version = 0;
    if (!rd.u32(version) || version != kVersion) return false;
    bool ok = rd.i32(r.status) && rd.u32(r.disposition) && rd.u32(r.event) && rd.u32(r.type) && rd.text(r.name) &&
              rd.text(r.klass) && rd.bytes(r.data) && rd.u64(r.last_write);
    // The same nine fields in the same order as in encode(). `ok` is tested first, so reading
    // stops for good after a failure.
    for (DWORD* v : {&r.subkeys, &r.max_subkey, &r.max_subkey_utf8, &r.max_class, &r.max_class_utf8, &r.values,
                     &r.max_value_name, &r.max_value_name_utf8, &r.max_value_data})
        ok = ok && rd.u32(*v);
    return ok && rd.u32(r.owner) && rd.u8(r.read) && rd.u8(r.write) && rd.u8(r.is_volatile) && rd.done();
}

// Sends a four-byte length and the body as one frame. After false, part of the frame may already
// be on its way, so the stream is no longer at a message boundary. The deadline is looked at when
// the socket is full, not before the first attempt.
bool send_message(int fd, std::string_view body, Clock::time_point deadline) {
    if (body.size() > kMaxMessage) return false;
    std::string frame;
    frame.reserve(4 + body.size());
    auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    frame.append(body);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and
        // MSG_DONTWAIT leaves the waiting to poll(), where the deadline applies. A short send is
        // normal and continues from `sent`.
        ssize_t k = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            sent += static_cast<std::size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int ms = left_ms(deadline);
            if (ms == 0) return false;
            int rc = ::poll(&p, 1, ms);
            if (rc < 0 && errno != EINTR) return false;
            if (rc == 0 && Clock::now() >= deadline) return false;
            continue;
        }
        return false;
    }
    return true;
}

IoResult recv_message(int fd, MessageBuffer& body, const RecvLimits& limits) {
    body.release();
    // Until a byte arrives, the earlier of the two limits counts. Running out then is Idle; once
    // the message has begun it is TimedOut.
    Clock::time_point deadline = std::min(limits.first_byte, limits.deadline);
    bool begun = false;
    // Reads up to `want` bytes (at least one) into `out`.
    auto read_some = [&](char* out, std::size_t want, std::size_t& got) -> IoResult {
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {limits.stop_fd, POLLIN, 0}};
            int ms = left_ms(deadline);
            if (ms == 0 && deadline != Clock::time_point::max()) return begun ? IoResult::TimedOut : IoResult::Idle;
            // A negative stop_fd shortens the array to the socket alone.
            int rc = ::poll(p, limits.stop_fd >= 0 ? 2 : 1, ms);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return IoResult::Closed;
            }
            // Checked ahead of the socket, so a stop request wins even when data is waiting.
            if (limits.stop_fd >= 0 && (p[1].revents & POLLIN)) return IoResult::Stopped;
            if (rc == 0) continue;  // the deadline is checked at the top
            ssize_t k = ::recv(fd, out, want, MSG_DONTWAIT);
            // An end between messages is an orderly close; after the first byte it means a
            // truncated message.
            if (k == 0) return begun ? IoResult::Bad : IoResult::Closed;
            if (k < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return IoResult::Closed;
            }
            got = static_cast<std::size_t>(k);
            if (!begun) {
                begun = true;
                // From its first byte a message has its own time, within the overall deadline.
                auto now = Clock::now();
                deadline = limits.deadline;
                // With 30 seconds left overall and a message time of 5, the message gets 5 from
                // now. With 3 left overall, those 3 stand.
                if (limits.message_time != Clock::duration::max() &&
                    (deadline == Clock::time_point::max() || deadline - now > limits.message_time))
                    deadline = now + limits.message_time;
            }
            return IoResult::Ok;
        }
    };
    unsigned char len[4];
    // Even the four length bytes can arrive in pieces.
    for (std::size_t have = 0; have < 4;) {
        std::size_t got = 0;
        IoResult r = read_some(reinterpret_cast<char*>(len) + have, 4 - have, got);
        if (r != IoResult::Ok) return r;
        have += got;
    }
    std::uint32_t n = static_cast<std::uint32_t>(len[0]) | (static_cast<std::uint32_t>(len[1]) << 8) |
                      (static_cast<std::uint32_t>(len[2]) << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
    if (n > kMaxMessage) return IoResult::Bad;
    // Memory follows what has come: the length is address space until bytes reach it, and
    // each step of it is reserved before a byte lands there.
    bool dropping = n > 0 && !body.map(n);  // no room: read and dropped, as over the share
    char scratch[16384];
    std::size_t have = 0, reserved = 0;
    while (have < n) {
        // Reached whenever the approved part is full. For a message of two and a half steps,
        // reserve() is asked for a step, a step and a half step.
        if (!dropping && have == reserved) {
            const std::size_t next = std::min<std::size_t>(n, reserved + kRecvStep);
            if (limits.reserve && !limits.reserve(next - reserved)) {
                dropping = true;
                body.release();
            } else {
                reserved = next;
            }
        }
        std::size_t got = 0;
        // A dropped message is still read to its end, so the next one starts at the right byte and
        // the connection can go on after OverBudget.
        IoResult r = dropping ? read_some(scratch, std::min(sizeof scratch, n - have), got)
                              : read_some(body.data() + have, reserved - have, got);
        if (r != IoResult::Ok) {
            body.release();
            return r;
        }
        have += got;
    }
    return dropping ? IoResult::OverBudget : IoResult::Ok;
}

// Copies a complete message into a string; on other results the string stays empty.
IoResult recv_message(int fd, std::string& body, const RecvLimits& limits) {
    MessageBuffer buffer;
    body.clear();
    IoResult r = recv_message(fd, buffer, limits);
    if (r == IoResult::Ok) body.assign(buffer.view());
    return r;
}

bool MessageBuffer::map(std::size_t n) {
    release();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 4096 stays as it is.
    // release() must unmap this length, while size_ keeps the length asked for.
    const std::size_t length = (n + page - 1) / page * page;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    size_ = n;
    mapped_ = length;
    return true;
}

// Can be called repeatedly, since a null data_ skips the unmapping.
void MessageBuffer::release() {
    if (data_) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = mapped_ = 0;
}

IoResult recv_message(int fd, std::string& body, Clock::time_point deadline, int stop_fd) {
    RecvLimits limits;
    limits.first_byte = deadline;
    limits.deadline = deadline;
    limits.stop_fd = stop_fd;
    IoResult r = recv_message(fd, body, limits);
    // With a single deadline there is no separate idle wait, so callers of this form see both
    // cases as TimedOut.
    return r == IoResult::Idle ? IoResult::TimedOut : r;
}

}  // namespace host::registry::endpoint
