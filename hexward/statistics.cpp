/*
 * Measures chosen ranges of a file and turns each into one record of randomness figures.
 * compute_file_statistics opens the file and picks the ranges from the rule; measure_range feeds
 * the bytes of one range through a randomness_accumulator and appends what finish returns. Records
 * are appended in the order head, tail, from the start, and the list is not cleared first, so
 * callers should pass an empty one. A range is cut to kMeasureLimit bytes, even when it is meant
 * to cover the whole file.
 */
#include "hexward/statistics.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace hexward {

namespace {
// Turns log10 into log2, so that entropy comes out in bits per byte.
constexpr double kLog2Of10 = 3.321928094887362;
constexpr std::uint32_t kReadAccess = 1, kShareAll = 7, kOpenExisting = 1, kOptions = 0x60;
constexpr std::uint32_t kBadLength = 24, kEndOfMedia = 1100;

bool valid(std::uint64_t handle) { return handle != 0 && handle != kNoHandle; }
}  // namespace

void randomness_accumulator::add(const std::uint8_t* bytes, std::size_t count) {
    constexpr std::uint64_t kLimit = 281474943156225ull;  // (256^3 - 1)^2
    if (count > 0 && first_) {
        first_ = false;
        first_byte_ = bytes[0];
        last_byte_ = 0;
    } else if (count > 0) {
        // Joins the last byte of the previous call to the first of this one, so splitting the data
        // into calls does not change the sum of neighbour products.
        sum_products_ += last_byte_ * bytes[0];
    }
    std::uint64_t products = 0, sum = 0, squares = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t c = bytes[i];
        ++counts_[c];
        // Six bytes make one point, two 24-bit coordinates. A partial group waits in monte_ for
        // the next call; what is left at finish is not counted.
        monte_[monte_index_++] = c;
        if (monte_index_ == 6) {
            monte_index_ = 0;
            ++monte_count_;
            const std::uint64_t x = (std::uint64_t{monte_[0]} << 16) | (monte_[1] << 8) | monte_[2];
            const std::uint64_t y = (std::uint64_t{monte_[3]} << 16) | (monte_[4] << 8) | monte_[5];
            if (x * x + y * y <= kLimit) ++in_circle_;
        }
        if (i > 0) products += std::uint64_t{bytes[i - 1]} * c;
        sum += c;
        squares += std::uint64_t{c} * c;
    }
    total_ += static_cast<std::int32_t>(count);
    sum_products_ += products;
    sum_ += sum;
    sum_squares_ += squares;
    if (count > 0) last_byte_ = bytes[count - 1];
}

file_statistics randomness_accumulator::finish() {
    file_statistics r{};
    const double total = total_;
    const double sum_products = static_cast<double>(sum_products_ + last_byte_ * first_byte_);
    const double sum = static_cast<double>(sum_);
    const double sum_sq = sum * sum;
    const double d = total * static_cast<double>(sum_squares_) - sum_sq;
    // The last byte is paired with the first, closing the ring. Bytes 1, 2, 3 give products 2 + 6
    // + 3 = 11, sum 6 and squares 14, so (33 - 36) / (42 - 36) = -0.5. Bytes that are all equal
    // make d 0 and get the fixed value.
    r.serial_correlation = d == 0 ? -100000.0 : (total * sum_products - sum_sq) / d;
    const double expected = total / 256;
    double mean_sum = 0, chi = 0, entropy = 0;
    for (int i = 0; i < 256; ++i) {
        const double n = counts_[i];
        const double p = n / total;
        chi += (n - expected) * (n - expected) / expected;
        mean_sum += i * n;
        // Skips absent values, whose 1 / p would be infinite. With no bytes at all p is NaN, the
        // test fails and entropy stays 0, which the scorers skip.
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
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMeasureLimit);
    std::uint64_t remaining = std::min<std::uint64_t>(length, kMeasureLimit);
    while (remaining > 0) {
        std::uint64_t done = 0;
        const auto want = static_cast<std::uint32_t>(remaining);
        if (std::uint32_t e = io.read(handle, buffer.get(), want, &done, &context)) return e;
        // The range reached past the end of the file: no record is added, not even for the bytes
        // already read.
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
    // The handle decides, not the code: an open that answers 0 but leaves no handle becomes
    // kBadLength.
    if (handle == kNoHandle) return opened ? opened : kBadLength;
    std::uint32_t result = 0;
    std::uint64_t size = 0;
    io.getsize(handle, &size, &context);
    // The answer of getsize is not checked, so a call that fails and leaves size at 0 ends here
    // like an empty file.
    if (size == 0) {
        result = kBadLength;
    } else if (rule.mode == 0 || size < rule.min_partial_size) {
        result = measure_range(io, handle, context, 0, size, out);
    } else {
        const std::uint64_t chunk = rule.chunk_size;
        // Mode bits combine: 3 appends head, then tail, the order the forest's pairs rely on. The
        // first failure stops the rest but leaves earlier records in the list. With size 1000 and
        // chunk 300 the tail starts at 700; with size 200 it starts at 0 instead of wrapping.
        if (!result && (rule.mode & 1)) result = measure_range(io, handle, context, 0, chunk, out);
        if (!result && (rule.mode & 2))
            result = measure_range(io, handle, context, size > chunk ? size - chunk : 0, chunk, out);
        if (!result && (rule.mode & 4)) result = measure_range(io, handle, context, 0, size, out);
    }
    if (valid(handle)) io.close(handle, &context);
    return result;
}

}  // namespace hexward
