/*
 * Grows and fills the text buffers: Format builds its text aside and passes it to Assign, which
 * calls Reserve when the text and its terminating NUL do not fit. Reserve asks the virtual
 * SignedGrowthPercent how much to allocate and whether the old buffer may be freed. It throws
 * before touching the buffer, so a failed growth leaves the old text in place.
 */
#include "communicator/records/text_buffer.h"

#include <cstring>
#include <new>

namespace Rvn {

namespace {
constexpr const char* kSource = "CQvString";
}

void CQvBufString::Reserve(std::uint32_t capacity, std::uint32_t keep) {
    if (capacity_ >= capacity) return;
    // Read before buffer_ changes, since CQvFixedString answers by where buffer_ points: a first
    // request for 65 bytes meets -200, allocates 130 and leaves the inline array undeleted.
    std::int32_t percent = SignedGrowthPercent();
    if (percent == 0) {
        last_error_ = "Illegal resize of fixed string";
        throw CQvStringException(__LINE__, kSource, 0);
    }
    const bool owned = percent > 0;
    if (!owned) percent = -percent;
    if (percent < 100) {
        last_error_ = "!(nPercent >= 100)";
        throw CQvInternalException(__LINE__, kSource, 0);
    }
    // The product needs 64 bits and is checked before the division, so at 200 percent requests
    // above 21474836 bytes are refused.
    const std::uint64_t scaled = static_cast<std::uint64_t>(capacity) * static_cast<std::uint32_t>(percent);
    if (scaled > 0xFFFFFFFFull) {
        last_error_ = "Unable to grow string";
        throw CQvOutOfMemoryException(__LINE__, kSource, 0);
    }
    const std::uint32_t size = static_cast<std::uint32_t>(scaled / 100);
    char* fresh = new (std::nothrow) char[size];
    if (!fresh) {
        last_error_ = "Unable to grow string";
        throw CQvOutOfMemoryException(__LINE__, kSource, 0);
    }
    if (keep && buffer_) std::memcpy(fresh, buffer_, std::min(keep, capacity_));
    if (owned) delete[] buffer_;
    buffer_ = fresh;
    capacity_ = size;
    length_ = keep;
}

std::uint32_t CQvBufString::Format(const char* format, std::span<const host::text::FormatArg> args) {
    // Formatted aside, then kept through this buffer's own growth.
    const std::string text = host::text::vformat(std::string_view(format ? format : ""), args);
    if (text.size() >= 0x3FFFFFFu) throw CQvInternalException(__LINE__, kSource, 0);
    Assign(text.data(), static_cast<std::uint32_t>(text.size()));
    return length_;
}

void CQvBufString::Assign(const char* text, std::uint32_t n) {
    if (n + 1 > capacity_) Reserve(n + 1, 0);
    if (n) std::memcpy(buffer_, text, n);
    buffer_[n] = 0;
    length_ = n;
}

CQvFixedString::CQvFixedString() {
    buffer_ = inline_;
    capacity_ = sizeof inline_;
    length_ = 0;
}

CQvFixedString::~CQvFixedString() {
    if (buffer_ == inline_) buffer_ = nullptr;  // not the heap's
}

}  // namespace Rvn
