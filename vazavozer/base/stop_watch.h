// Timing an operation with performance lines in the log, and the long-path prefix test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nqa::util {

// Monotonic nanoseconds (the performance counter).
std::int64_t performance_counter_ns() noexcept;
using clock_fn = std::int64_t (*)();

// A named stop-watch logs "[perf] '<name>' about to start" at level 6 when made and the
// time spent with its status when destroyed ("!" when it ran longer than the threshold).
// A nameless one logs nothing and only measures.
class stop_watch {
public:
    stop_watch(std::u16string name, std::uint64_t threshold_ms, clock_fn clock = nullptr);
    ~stop_watch();
    stop_watch(const stop_watch&) = delete;
    stop_watch& operator=(const stop_watch&) = delete;

    std::uint64_t elapsed_ms() const;
    std::int64_t elapsed_ns() const;
    // The status of the stop line: "failed" for a nonzero code, "succeeded" for zero.
    void set_result(std::error_code result) { result_ = result; }

private:
    std::int64_t now() const;
    clock_fn clock_;
    std::int64_t start_ns_;
    std::u16string name_;
    std::optional<std::error_code> result_;
    std::uint64_t threshold_ms_;
};

// True when the path begins with "\\?\".
bool has_long_path_prefix(std::u16string_view path) noexcept;

}  // namespace nqa::util
