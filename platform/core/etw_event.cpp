/*
 * Packs a log record into a binary context block and reads such a block back. Writing appends the
 * fields to a byte vector; reading moves one Reader across the block, which checks the bytes left
 * before it takes a value. Both sides rely on the same field order, so a field added or moved in
 * one must change in the other.
 */
#include "platform/core/etw_event.h"

#include <algorithm>
#include <cstring>

namespace ETWLogging {
namespace {

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    std::uint8_t b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
}

// A longer string is cut to what the 16-bit count can hold, never inside a surrogate pair.
void put_counted(std::vector<std::uint8_t>& out, const std::u16string& s) {
    std::size_t n = std::min<std::size_t>(s.size(), kMaxCountedUnits);
    if (n < s.size() && n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
    put(out, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) put(out, static_cast<std::uint16_t>(s[i]));
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    template <class T>
    bool get(T& v) {
        // pos_ never passes the size, so the unsigned difference cannot wrap.
        if (b_.size() - pos_ < sizeof v) return false;
        std::memcpy(&v, b_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool counted(std::u16string& s) {
        std::uint16_t n;
        // The count is checked against the bytes left before the string is resized: a count of 3
        // with 5 bytes left fails, as 5 / 2 gives 2. The unit reads below therefore cannot run
        // short.
        if (!get(n) || (b_.size() - pos_) / 2 < n) return false;
        s.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t u;
            get(u);
            s[i] = static_cast<char16_t>(u);
        }
        return true;
    }
    bool done() const { return pos_ == b_.size(); }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

}  // namespace

void append_log_context(std::vector<std::uint8_t>& out, const LogRecord& r) {
    put(out, r.process_id);
    put(out, r.thread_id);
    put_counted(out, r.process_name);
    put_counted(out, r.file);
    put_counted(out, r.function);
    put(out, r.line);
    put_counted(out, r.module_folder);
    put_counted(out, r.module_version);
    put_counted(out, r.group_name);
    put(out, r.text_length);
}

std::optional<LogRecord> parse_log_context(std::span<const std::uint8_t> block) {
    Reader rd(block);
    LogRecord r;
    // The && chain fixes the read order and stops at the first field that runs short.
    if (rd.get(r.process_id) && rd.get(r.thread_id) && rd.counted(r.process_name) && rd.counted(r.file) &&
        rd.counted(r.function) && rd.get(r.line) && rd.counted(r.module_folder) && rd.counted(r.module_version) &&
        rd.counted(r.group_name) && rd.get(r.text_length) && rd.done())
        return r;
    return std::nullopt;
}

}  // namespace ETWLogging
