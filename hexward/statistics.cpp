#include "hexward/statistics.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace hexward {

namespace {
constexpr double kCircleLimit = 281474943156225.0;  // (256^3 - 1)^2
constexpr double kLog2Of10 = 3.321928094887362;
constexpr std::uint32_t kReadAccess = 1, kShareAll = 7, kOpenExisting = 1, kOptions = 0x60;
constexpr std::uint32_t kBadLength = 24, kEndOfMedia = 1100;

bool valid(std::uint64_t handle) { return handle != 0 && handle != kNoHandle; }
}  // namespace

void randomness_accumulator::add(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = bytes[i];
        ++counts_[c];
        ++total_;
        monte_[monte_index_++] = c;
        if (monte_index_ == 6) {
            monte_index_ = 0;
            ++monte_count_;
            const double x = (double(monte_[0]) * 256 + monte_[1]) * 256 + monte_[2];
            const double y = (double(monte_[3]) * 256 + monte_[4]) * 256 + monte_[5];
            if (x * x + y * y <= kCircleLimit) ++in_circle_;
        }
        const double u = c;
        if (first_) {
            first_ = false;
            first_byte_ = u;
            last_byte_ = 0;
        } else {
            sum_products_ += last_byte_ * u;
        }
        sum_ += u;
        sum_squares_ += u * u;
        last_byte_ = u;
    }
}

file_statistics randomness_accumulator::finish() {
    file_statistics r{};
    const double total = total_;
    sum_products_ += last_byte_ * first_byte_;
    const double sum_sq = sum_ * sum_;
    const double d = total * sum_squares_ - sum_sq;
    r.serial_correlation = d == 0 ? -100000.0 : (total * sum_products_ - sum_sq) / d;
    const double expected = total / 256;
    double mean_sum = 0, chi = 0, entropy = 0;
    for (int i = 0; i < 256; ++i) {
        const double n = counts_[i];
        const double p = n / total;
        chi += (n - expected) * (n - expected) / expected;
        mean_sum += i * n;
        if (p > 0) entropy += std::log10(1 / p) * kLog2Of10 * p;
    }
    r.entropy = entropy;
    r.chi_square = chi;
    r.monte_carlo_pi = double(in_circle_) / double(monte_count_) * 4;
    r.monte_carlo_pi_error = std::fabs(kPi - r.monte_carlo_pi) / kPi * 100;
    r.mean = mean_sum / total;
    return r;
}

std::uint32_t measure_range(stealth_io_t& io, std::uint64_t handle, const io_context& context, std::uint64_t offset,
                            std::uint64_t length, std::vector<file_statistics>& out) {
    if (std::uint32_t e = io.seek(handle, offset, &context)) return e;
    randomness_accumulator acc;
    auto buffer = std::make_unique<std::uint8_t[]>(kMeasureLimit);
    std::uint64_t remaining = std::min<std::uint64_t>(length, kMeasureLimit);
    while (remaining > 0) {
        std::uint64_t done = 0;
        const auto want = static_cast<std::uint32_t>(remaining);
        if (std::uint32_t e = io.read(handle, buffer.get(), want, &done, &context)) return e;
        if (done == 0) return kEndOfMedia;
        done = std::min<std::uint64_t>(done, want);  // an I/O object never gives us more than asked
        acc.add(buffer.get(), static_cast<std::size_t>(done));
        remaining -= done;
    }
    out.push_back(acc.finish());
    return 0;
}

std::uint32_t compute_file_statistics(const char16_t* path, stealth_io_t& io, const io_context& context,
                                      const partial_mode_config& rule, std::vector<file_statistics>& out) {
    std::uint64_t handle = kNoHandle;
    const std::uint32_t opened = io.create(path, kReadAccess, kShareAll, kOpenExisting, kOptions, &handle, &context);
    if (handle == kNoHandle) return opened ? opened : kBadLength;
    std::uint32_t result = 0;
    std::uint64_t size = 0;
    io.getsize(handle, &size, &context);
    if (size == 0) {
        result = kBadLength;
    } else if (rule.mode == 0 || size < rule.min_partial_size) {
        result = measure_range(io, handle, context, 0, size, out);
    } else {
        const std::uint64_t chunk = rule.chunk_size;
        if (!result && (rule.mode & 1)) result = measure_range(io, handle, context, 0, chunk, out);
        if (!result && (rule.mode & 2))
            result = measure_range(io, handle, context, size > chunk ? size - chunk : 0, chunk, out);
        if (!result && (rule.mode & 4)) result = measure_range(io, handle, context, 0, size, out);
    }
    if (valid(handle)) io.close(handle, &context);
    return result;
}

}  // namespace hexward
