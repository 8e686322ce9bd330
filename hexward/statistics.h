// Randomness statistics of file content (byte-mode figures of the classic ENT test):
// which ranges of a file are measured, and the figures of one range.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hexward/hexward_abi.h"

namespace hexward {

struct file_statistics {
    double entropy;               // bits per byte, 0..8
    double chi_square;            // against a uniform distribution
    double monte_carlo_pi;        // estimate of pi from 6-byte points
    double monte_carlo_pi_error;  // |pi - estimate| / pi * 100
    double serial_correlation;    // of successive bytes; -100000 when undefined
    double mean;
};
static_assert(sizeof(file_statistics) == 48);

inline constexpr double kPi = 3.141592653589793;

class randomness_accumulator {
public:
    void add(const std::uint8_t* bytes, std::size_t count);
    // The figures of everything added so far.
    file_statistics finish();

private:
    std::array<std::int32_t, 256> counts_{};
    std::int32_t total_ = 0;
    std::array<std::uint8_t, 6> monte_{};
    int monte_index_ = 0;
    std::int32_t in_circle_ = 0;
    std::int32_t monte_count_ = 0;
    // The sums are whole numbers far below 2^53, so integer sums equal the double sums of
    // the classic test exactly, without a floating-point dependency chain per byte.
    bool first_ = true;
    std::uint64_t first_byte_ = 0, last_byte_ = 0, sum_products_ = 0, sum_ = 0, sum_squares_ = 0;
};

// Largest part of a range that is read.
inline constexpr std::uint32_t kMeasureLimit = 64 * 1024;

// Appends the figures of the first min(length, 64 KiB) bytes at `offset` of an open file.
// 1100 when the file ends first (no record); I/O errors pass up unchanged.
std::uint32_t measure_range(stealth_io_t& io, std::uint64_t handle, const io_context& context, std::uint64_t offset,
                            std::uint64_t length, std::vector<file_statistics>& out);

// Opens the file and appends one record per range the rule selects: the whole file (up to
// 64 KiB) when it is smaller than the rule's partial size or the mode is 0, else the head,
// the tail and the whole file as the mode bits say, in that order. 24 for an empty file.
std::uint32_t compute_file_statistics(const char16_t* path, stealth_io_t& io, const io_context& context,
                                      const partial_mode_config& rule, std::vector<file_statistics>& out);

}  // namespace hexward
