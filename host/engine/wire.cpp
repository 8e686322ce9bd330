/*
 * Packs typed values into a byte string, unpacks them again, and moves such strings over a socket
 * as whole messages. Writer appends and Reader walks a view with one cursor, so both sides must
 * name the fields in the same order; write_scan_answer and read_scan_answer are such a pair.
 * send_message and receive_message know nothing of the fields: they carry the bytes and at most
 * one descriptor. Reader copies nothing up front, so the bytes given to it must outlive it.
 */
#include "host/engine/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace host::engine::wire {

Writer& Writer::u8(std::uint8_t v) {
    buf_.push_back(static_cast<char>(v));
    return *this;
}
Writer& Writer::u32(std::uint32_t v) {
    // Shifting puts the lowest byte first whatever the host's own order: 0x01020304 goes out as 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
}
Writer& Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
}
Writer& Writer::str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    buf_.append(s);
    return *this;
}

bool Reader::u8(std::uint8_t& v) {
    // pos_ moves only after a check like this one, so it never passes the end and the subtraction
    // cannot wrap round.
    if (data_.size() - pos_ < 1) return false;
    v = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
}
bool Reader::u32(std::uint32_t& v) {
    if (data_.size() - pos_ < 4) return false;
    v = 0;
    // Where char is signed, a byte 0x80 would widen to 0xFFFFFF80 without the step through uint8_t
    // and spoil the higher bytes.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
}
bool Reader::u64(std::uint64_t& v) {
    if (data_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
}
bool Reader::str(std::string& s, std::size_t max) {
    std::uint32_t n = 0;
    // The length is consumed before the text is checked, so a refused text leaves the cursor past
    // its length; give up on the message after a false.
    if (!u32(n) || n > max || data_.size() - pos_ < n) return false;
    s.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
}

void write_scan_answer(Writer& w, const ScanAnswer& a) {
    w.u32(a.status).u32(static_cast<std::uint32_t>(a.verdict)).str(a.virus_name).u32(a.virus_type);
    w.u32(static_cast<std::uint32_t>(a.action));
    w.u32(static_cast<std::uint32_t>(a.trv3_detections.size()));
    for (const auto& d : a.trv3_detections) w.str(d.content_id).str(d.detection_name).u64(d.attribute);
    w.u32(static_cast<std::uint32_t>(a.trv3_telemetry.size()));
    for (const auto& t : a.trv3_telemetry) w.u32(t.attribute_id).str(t.data);
}

bool read_scan_answer(Reader& r, ScanAnswer& a) {
    std::uint32_t verdict = 0, action = 0, n = 0;
    if (!r.u32(a.status) || !r.u32(verdict) || !r.str(a.virus_name, 4096) || !r.u32(a.virus_type) || !r.u32(action))
        return false;
    // Checked before the casts, as both enums end at 2; a new enumerator needs a higher bound
    // here.
    if (verdict > 2 || action > 2) return false;
    a.verdict = static_cast<Verdict>(verdict);
    a.action = static_cast<Action>(action);
    // The count comes from the message, so it is capped before resize allocates: 1024 entries
    // pass, 1025 are refused.
    if (!r.u32(n) || n > 1024) return false;
    a.trv3_detections.resize(n);
    for (auto& d : a.trv3_detections)
        if (!r.str(d.content_id, 4096) || !r.str(d.detection_name, 4096) || !r.u64(d.attribute)) return false;
    if (!r.u32(n) || n > 1024) return false;
    a.trv3_telemetry.resize(n);
    for (auto& t : a.trv3_telemetry)
        if (!r.u32(t.attribute_id) || !r.str(t.data)) return false;
    // Leftover bytes also fail, so an answer must be the last thing in its message. After a false
    // the answer may be half filled.
    return r.done();
}

bool send_message(int sock, std::string_view data, int fd) {
    if (data.size() > kMaxMessage) {
        errno = EMSGSIZE;
        return false;
    }
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    while (true) {
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == data.size();
        if (errno != EINTR) return false;
    }
}

namespace {

// Receive buffers of the largest message, kept for the next receive: most messages are
// small, and a new buffer per message was zeroed whole (and, under the sanitizers,
// mapped afresh) for each. The kept list is never destroyed: threads may still receive
// while the process ends.
class ReceiveBuffer {
public:
    // Takes the buffer returned last, old bytes included, and a new one is not zeroed either: read
    // only what a receive has filled.
    ReceiveBuffer() {
        std::lock_guard lock(kept().mutex);
        if (kept().buffers.empty()) {
            buffer_.reset(new char[kMaxMessage]);
        } else {
            buffer_ = std::move(kept().buffers.back());
            kept().buffers.pop_back();
        }
    }
    ~ReceiveBuffer() {
        std::lock_guard lock(kept().mutex);
        // A ninth buffer is freed by the member's own destructor, so idle ones hold at most 8 ×
        // 256 KiB = 2 MiB.
        if (kept().buffers.size() < kKept) kept().buffers.push_back(std::move(buffer_));
    }
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
    char* get() const { return buffer_.get(); }

private:
    static constexpr std::size_t kKept = 8;
    struct Kept {
        std::mutex mutex;
        std::vector<std::unique_ptr<char[]>> buffers;
    };
    static Kept& kept() {
        static Kept* k = new Kept;
        return *k;
    }
    std::unique_ptr<char[]> buffer_;
};

}  // namespace

std::optional<std::string> receive_message(int sock, std::chrono::milliseconds timeout, int* fd) {
    if (fd) *fd = -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int wait_ms = -1;
        if (timeout.count() >= 0) {
            // Worked out again on each pass, so a signal does not restart the wait: 500 ms
            // interrupted after 200 leaves 300.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A passed deadline becomes 0, because poll takes a negative value as no limit.
            wait_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd p{sock, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) {
            errno = ETIMEDOUT;
            return std::nullopt;
        }
        break;
    }
    // Taken only after the wait, so idle receivers hold no buffer.
    ReceiveBuffer buf;
    iovec iov{buf.get(), kMaxMessage};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    int got = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header's share comes off first: with a 16-byte header, a length of 24 gives (24 -
        // 16) / 4 = 2 descriptors.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int f;
            std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (got < 0 && fd) got = f;
            else ::close(f);
        }
    }
    // Tested after the loop, as descriptors that came with a cut message are already open in this
    // process and must be closed.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        if (got >= 0) ::close(got);
        errno = EMSGSIZE;
        return std::nullopt;
    }
    // An empty message would look the same as end of stream, so senders should not send one.
    if (n == 0) {
        if (got >= 0) ::close(got);
        errno = 0;
        return std::nullopt;
    }
    if (fd) *fd = got;
    return std::string(buf.get(), static_cast<std::size_t>(n));
}

}  // namespace host::engine::wire
