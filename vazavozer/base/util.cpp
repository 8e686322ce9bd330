/*
 * Converts text, words durations and names threads. Both conversions between UTF-8 and UTF-16 are
 * left to host::text.
 */
#include "vazavozer/base/util.h"

#include <pthread.h>

#include "host/text/utf.h"

namespace keelbase::v1 {

result<std::u16string> utf8_to_utf16(const char* text, std::size_t length) {
    // Returns before text is touched, so a null pointer is fine with length 0.
    if (length == 0) return std::u16string();
    return host::text::to_utf16(std::string_view(text, length));
}

std::u16string to_wstring(std::int64_t nanoseconds) {
    struct unit {
        const char16_t* name;
        std::int64_t limit;  // 0: none
    };
    static constexpr unit units[] = {
        {u"nanosecond(s)", 1000}, {u"microsecond(s)", 1000}, {u"millisecond(s)", 1000},
        {u"second(s)", 60},       {u"minute(s)", 60},        {u"hour(s)", 0},
    };
    std::int64_t v = nanoseconds;
    for (const unit& u : units) {
        // Each step divides and drops the rest: 61000000000 becomes 61000000, 61000, 61 and then 1
        // minute. Hours have no limit, so the loop ends there at the latest.
        if (u.limit == 0 || v < u.limit) {
            // Only an input of 0 gets here with 0, since a value is divided only when it reaches
            // the limit.
            if (v == 0) return std::u16string();
            std::u16string text;
            for (char c : std::to_string(v)) text.push_back(static_cast<char16_t>(c));
            return text + u"+ " + u.name;
        }
        v /= u.limit;
    }
    return std::u16string();
}

void set_thread_description(std::u16string_view name) noexcept {
    try {
        std::string utf8 = host::text::to_utf8(name);
        // 15 bytes at most, never half a character.
        std::size_t n = utf8.size() < 15 ? utf8.size() : 15;
        while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
        // With 14 ASCII bytes and a two-byte character, n starts at 15, finds a continuation byte
        // there and steps back to 14.
        utf8.resize(n);
        pthread_setname_np(pthread_self(), utf8.c_str());
    } catch (...) {
    }
}

void start_thread(std::u16string_view name) noexcept { set_thread_description(name); }

}  // namespace keelbase::v1
