// The two scorers: the percent change of a model score from the content before a change
// to the content after it, and the threshold that makes a change encryption. Both are
// fixed formulas (no training, no state).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hexward/hexward_abi.h"
#include "hexward/statistics.h"

namespace hexward {

struct model_input {
    std::uint32_t reserved = 0;
    const std::vector<file_statistics>& before;
    const std::vector<file_statistics>& after;
};

// Called with each percent change as it is produced; false stops the scoring.
using score_callback = std::function<bool(double)>;

class detection_model {
public:
    virtual ~detection_model() = default;
    // One position per record (partial least squares) or per head/tail pair (forest);
    // positions never scored stay 0. The "after" list must be at least as long as the
    // "before" list (std::out_of_range otherwise).
    virtual std::vector<double> score(const model_input& input, const score_callback& on_score) const = 0;
    virtual bool is_detection(double percent_change) const = 0;
};

class bootstrap_forest final : public detection_model {
public:
    std::vector<double> score(const model_input& input, const score_callback& on_score) const override;
    bool is_detection(double percent_change) const override;  // a rise of 0.01 % or more
};

class partial_least_square final : public detection_model {
public:
    std::vector<double> score(const model_input& input, const score_callback& on_score) const override;
    bool is_detection(double percent_change) const override;  // a change of 80 % either way
};

// The generated formula over seven inputs (tail pi, tail pi error, tail serial
// correlation, head entropy, head pi, head pi error, head serial correlation).
double generated_formula(const double x[7]);
// The formula's input record from a head and a tail record.
hexward_score_input formula_input(const file_statistics& head, const file_statistics& tail);
// The transformed-feature score of one record (NaN outside the transforms' domain).
double pls_score(const file_statistics& r);

std::unique_ptr<detection_model> make_model(std::uint32_t kind);

}  // namespace hexward
