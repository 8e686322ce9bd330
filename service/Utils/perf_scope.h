// A timed scope: opened with a (category, operation) name and a limit in microseconds,
// it hands the elapsed microseconds to the performance recorder when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace halvo {

class kol_perf_scope {
public:
    static constexpr std::uint64_t kDefaultThreshold = 3600000000;  // one hour

    kol_perf_scope(std::pair<std::u16string, std::u16string> names, std::uint64_t threshold);
    explicit kol_perf_scope(std::pair<std::u16string, std::u16string> names);
    // One name: the second is empty. (A plain pointer, so that a braced pair of texts
    // always means the pair.)
    explicit kol_perf_scope(const char16_t* name);
    ~kol_perf_scope();
    kol_perf_scope(const kol_perf_scope&) = delete;
    kol_perf_scope& operator=(const kol_perf_scope&) = delete;

    // The steady clock in nanoseconds.
    static std::int64_t now_ns();

private:
    std::u16string first_;
    std::u16string second_;
    std::uint64_t threshold_;
    std::int64_t start_;
};

}  // namespace halvo
