// Remembers the digests of report bodies sent within a window, so that a report that
// keeps coming (same content apart from request numbers, times, process ids and the
// numbering of "id"/"target") is sent once per window. Lookups never reach it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace halvo::rest {

class DuplicateFilter {
public:
    using Clock = std::uint64_t (*)();  // monotonic nanoseconds

    explicit DuplicateFilter(Clock clock = nullptr);

    // Window in seconds and capacity in entries; 0 in either switches the filter off and
    // forgets every entry.
    void Configure(std::uint32_t window, std::uint32_t capacity);
    // True when a fresh entry matches: the report must not be sent. Otherwise the body
    // is remembered (unless its entry had just expired).
    bool IsDuplicateReport(std::string_view body);
    void SweepExpired();

    // The text that is digested.
    static std::string Normalise(std::string_view body);
    std::size_t size() const;

private:
    struct Entry {
        std::array<std::uint8_t, 16> digest;
        std::uint64_t stamp;
    };
    bool Fresh(const Entry& entry, std::uint64_t now) const;

    Clock clock_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint32_t window_ = 86400;
    std::uint32_t capacity_ = 10000;
};

}  // namespace halvo::rest
