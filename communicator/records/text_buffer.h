// The communicator's text buffer growth: a signed growth percentage, where a negative
// value says the current buffer is not the heap's, and a text that starts in 64
// characters of its own.
#pragma once

#include <cstdint>
#include <span>

#include "host/text/format.h"
#include "reputation/utils/qv_exception.h"
#include "reputation/utils/qv_string.h"

namespace Rvn {

// A buffer that may not grow was asked to.
struct CQvStringException : CQvException {
    CQvStringException(std::int32_t l, const char* s, std::int32_t e) : CQvException(l, s, "String", e) {}
};

class CQvBufString : public CQvString {
public:
    // Percent of the requested capacity a new buffer gets: 0 never grows, negative: the
    // current buffer is not freed when replaced.
    virtual std::int32_t SignedGrowthPercent() { return 100; }
    // Throws CQvStringException, CQvInternalException or CQvOutOfMemoryException; the
    // message of the last one is in `last_error` for tests and traces.
    void Reserve(std::uint32_t capacity, std::uint32_t keep) override;
    void Grow(std::uint32_t capacity, std::uint32_t keep) { Reserve(capacity, keep); }
    // printf-style (host/text rules); returns the length.
    std::uint32_t Format(const char* format, std::span<const host::text::FormatArg> args);
    template <class... A>
    std::uint32_t FormatArgs(const char* format, const A&... a) {
        const auto packed = host::text::make_format_args(a...);
        return Format(format, packed);
    }
    // Replaces the text with `n` bytes.
    void Assign(const char* text, std::uint32_t n);
    const char* last_error() const { return last_error_; }

protected:
    const char* last_error_ = "";
};

// 64 characters inside the object; the first growth leaves them for the heap at twice
// the size asked, later ones double likewise.
class CQvFixedString : public CQvBufString {
public:
    CQvFixedString();
    ~CQvFixedString() override;
    std::int32_t SignedGrowthPercent() override { return buffer_ == inline_ ? -200 : 200; }
    bool IsInline() const { return buffer_ == inline_; }

private:
    char inline_[64] = {};
};

}  // namespace Rvn
