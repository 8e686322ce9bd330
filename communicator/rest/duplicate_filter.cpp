/*
 * Recognises a report whose content was already seen within a time window. IsDuplicateReport drops
 * expired entries, normalises the body, hashes it with MD5 and looks the digest up in a queue that
 * grows at the back and is trimmed at the front. Normalise removes some fields and renumbers
 * others, so that reports differing only in those hash alike. The mutex guards the queue and the
 * settings, and is released while the body is normalised and hashed.
 */
#include "communicator/rest/duplicate_filter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "host/text/regex.h"
#include "host/text/utf.h"
#include "reputation/utils/md5.h"

namespace halvo::rest {
namespace {

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

const host::text::Regex& pattern(int which) {
    // Compiled once, on first use. Normalise relies on the order: matches of the first three are
    // deleted, the last finds the numbers to renumber.
    static const host::text::Regex patterns[] = {
        *host::text::Regex::compile(std::string_view(R"re("rid"\s*:\s*-?\d+,?)re")),
        *host::text::Regex::compile(std::string_view(R"re("time"\s*:\s*-?\d+,?)re")),
        *host::text::Regex::compile(std::string_view(R"re("pid"\s*:\s*"\d+:\d+",?)re")),
        *host::text::Regex::compile(std::string_view(R"re("(id|target)"\s*:\s*(\d+))re")),
    };
    return patterns[which];
}

// The number's digits without leading zeros: numbers compare by value, at any length.
std::u16string canonical_digits(std::u16string_view digits) {
    std::size_t first = digits.find_first_not_of(u'0');
    if (first == std::u16string_view::npos) return u"0";
    return std::u16string(digits.substr(first));
}

}  // namespace

DuplicateFilter::DuplicateFilter(Clock clock) : clock_(clock ? clock : steady_ns) {}

void DuplicateFilter::Configure(std::uint32_t window, std::uint32_t capacity) {
    std::lock_guard guard(mutex_);
    window_ = window;
    capacity_ = capacity;
    if (window == 0 || capacity == 0) entries_.clear();
}

std::size_t DuplicateFilter::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

bool DuplicateFilter::Fresh(const Entry& entry, std::uint64_t now) const {
    // Inclusive and in nanoseconds: with a window of 10 seconds, a stamp at 5 is fresh up to 15.
    // Adding to the stamp, not subtracting it from now, avoids a wrap when another thread stamped
    // later. The caller holds the mutex.
    return entry.stamp + static_cast<std::uint64_t>(window_) * 1000000000ull >= now;
}

void DuplicateFilter::SweepExpired() {
    const std::uint64_t now = clock_();
    std::lock_guard guard(mutex_);
    while (!entries_.empty() && !Fresh(entries_.front(), now)) entries_.pop_front();
}

// Numbers become ordinals in order of first appearance: {"rid":5,"id":42,"target":7,"id":042}
// turns into {"id":1,"target":2,"id":1}.
std::string DuplicateFilter::Normalise(std::string_view body) {
    std::u16string text = host::text::to_utf16(body);
    for (int i = 0; i < 3; ++i) {
        std::u16string out;
        if (pattern(i).replace(text, u"", out) == host::text::RegexStatus::matched) text = std::move(out);
    }
    std::vector<std::u16string> seen;
    std::size_t start = 0;
    host::text::RegexMatch m;
    while (start <= text.size() && pattern(3).search(text, &m, start) == host::text::RegexStatus::matched) {
        const std::u16string number = canonical_digits(m.str(2));
        auto it = std::find(seen.begin(), seen.end(), number);
        std::size_t ordinal = static_cast<std::size_t>(it - seen.begin()) + 1;
        if (it == seen.end()) seen.push_back(number);
        const std::u16string replacement = host::text::to_utf16(std::to_string(ordinal));
        const std::size_t at = m.position(2);
        const std::size_t length = m.length(2);
        text.replace(at, length, replacement);
        // Goes by the new length, since the ordinal may be shorter or longer than the number it
        // replaced.
        start = at + replacement.size();
    }
    return host::text::to_utf8(text);
}

bool DuplicateFilter::IsDuplicateReport(std::string_view body) {
    SweepExpired();
    {
        std::lock_guard guard(mutex_);
        if (window_ == 0 || capacity_ == 0) return false;
    }
    const std::string normal = Normalise(body);
    Rvn::CMD5 md5;
    md5.Update(normal.data(), static_cast<std::uint32_t>(normal.size()));
    md5.Finish();
    Entry entry{};
    std::memcpy(entry.digest.data(), md5.Digest(), 16);
    const std::uint64_t now = clock_();
    entry.stamp = now;

    std::lock_guard guard(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& e) { return e.digest == entry.digest; });
    if (found == entries_.end()) {
        entries_.push_back(entry);
        while (entries_.size() > capacity_) entries_.pop_front();
        return false;
    }
    // The stamp is not renewed, so the window runs from the first sighting: with 10 seconds, equal
    // reports at 0, 6 and 12 give new, duplicate, new.
    if (Fresh(*found, now)) return true;
    entries_.erase(found);
    return false;
}

}  // namespace halvo::rest
