/*
 * Scores file_statistics records taken before and after a change and reports how far the score
 * moved. make_model picks the scorer: the forest joins records two by two, head then tail, and
 * puts them through the polynomial in kTerms, while partial least squares puts each record through
 * pls_score. Both leave 0 for a position they cannot judge and hand every other percent change to
 * the callback, which can end the loop. Thresholds differ between the scorers, so a change must be
 * judged by is_detection of the model that produced it.
 */
#include "hexward/models.h"

#include <cmath>
#include <stdexcept>

#include "platform/core/logging.h"

namespace hexward {

namespace {

// One entry of the generated formula: coefficient (signed) and the inputs it multiplies.
struct term {
    double coefficient;
    std::uint8_t inputs[4];  // 1-based input numbers; 0 ends the list
};

constexpr term kTerms[] = {
    {-0.0280264872164393, {1}},
    {-0.00628884856765765, {2}},
    {-0.00148908690863158, {3}},
    {+9.71346486940683e-05, {4}},
    {-0.0308480698223465, {5}},
    {+0.000652151502804659, {6}},
    {+0.0114159640195613, {7}},
    {+0.00195877529510205, {1, 2}},
    {+0.000463802970847146, {1, 3}},
    {+0.00972039605256067, {1, 5}},
    {-0.000216130255084526, {1, 6}},
    {-0.00365588297011685, {1, 7}},
    {+0.00218180851559268, {2, 5}},
    {-4.86469242730674e-05, {2, 6}},
    {-0.000822871661021807, {2, 7}},
    {+0.000466246675109642, {3, 5}},
    {-6.16685987601355e-05, {4, 5}},
    {+7.1479148652557e-06, {4, 6}},
    {+5.50552171002223e-05, {4, 7}},
    {-0.00519070121956229, {5, 7}},
    {+0.000369634760117677, {6, 7}},
    {-0.000679563607393079, {1, 2, 5}},
    {+1.51519618295207e-05, {1, 2, 6}},
    {+0.000256298217918363, {1, 2, 7}},
    {-0.000145220934929969, {1, 3, 5}},
    {+0.00168033641859117, {1, 5, 7}},
    {-0.000122501067081449, {1, 6, 7}},
    {+0.000378212659197172, {2, 5, 7}},
    {-2.75727252130923e-05, {2, 6, 7}},
    {-3.49533162332124e-05, {4, 5, 7}},
    {+4.0513865032858e-06, {4, 6, 7}},
    {-0.00011780115313004, {1, 2, 5, 7}},
    {+8.5880224948967e-06, {1, 2, 6, 7}},
};
constexpr double kIntercept = 0.608603024659096;
// 33 terms and the intercept; a row lost or added stops the build.
static_assert(std::size(kTerms) + 1 == 34);

// NaN means there is nothing to judge, and the score loops skip it; an unchanged score counts as
// that too, not as 0. From 0.5 to 0.6 the result is 0.1 * 100 / 0.5 = 20.
double percent_change(double before, double after) {
    if (after == before || before == 0 || std::isnan(before) || std::isnan(after)) return NAN;
    return (after - before) * 100 / before;
}

// A comparison with NaN is false anyway, so this mainly adds the log line.
bool nan_logged(double p, const char16_t* file) {
    if (!std::isnan(p)) return false;
    (void)file;
    HALVO_LOG(4, u"model score is NaN");
    return true;
}

}  // namespace

// Input number n is x[n - 1]. With head entropy x[3] = 8 and all other inputs 0, only the {4} term
// counts: 0.608603 + 8 * 0.0000971 gives about 0.60938.
double generated_formula(const double x[7]) {
    double sum = kIntercept;
    for (const term& t : kTerms) {
        // (first input x |coefficient|) x the further inputs, added or subtracted in order.
        double v = x[t.inputs[0] - 1] * std::fabs(t.coefficient);
        // The bound of 4 ends the four-input terms, which have no closing 0.
        for (int i = 1; i < 4 && t.inputs[i]; ++i) v *= x[t.inputs[i] - 1];
        sum = t.coefficient < 0 ? sum - v : sum + v;
    }
    return sum;
}

// The tail fills the first three inputs and the head the last four, so swapped arguments give a
// different score. Tail entropy is not an input.
hexward_score_input formula_input(const file_statistics& head, const file_statistics& tail) {
    hexward_score_input in{};
    const double x[7] = {tail.monte_carlo_pi,  tail.monte_carlo_pi_error, tail.serial_correlation, head.entropy,
                         head.monte_carlo_pi, head.monte_carlo_pi_error, head.serial_correlation};
    for (int i = 0; i < 7; ++i) in.values[2 * i] = x[i];
    return in;
}

static double formula_of(const hexward_score_input& in) {
    double x[7];
    for (int i = 0; i < 7; ++i) x[i] = in.values[2 * i];
    return generated_formula(x);
}

std::vector<double> bootstrap_forest::score(const model_input& input, const score_callback& on_score) const {
    const std::size_t n = input.before.size();
    std::vector<double> result(n / 2, 0.0);
    // An odd count cannot be split into head/tail pairs, so nothing is scored: three records give
    // one 0 and no callback.
    if (n % 2) return result;
    for (std::size_t k = 0, i = 0; i < n; ++k, i += 2) {
        const auto& bh = input.before.at(i);
        const auto& bt = input.before.at(i + 1);
        const auto& ah = input.after.at(i);
        const auto& at = input.after.at(i + 1);
        // Entropy is 0 for a range of one repeated byte value or of no bytes; one such record
        // drops the whole pair.
        if (bh.entropy == 0 || bt.entropy == 0 || ah.entropy == 0 || at.entropy == 0) continue;
        const double p = percent_change(formula_of(formula_input(bh, bt)), formula_of(formula_input(ah, at)));
        if (std::isnan(p)) continue;
        // Stored before the callback, so the change that stops the loop is still in the result.
        result[k] = p;
        if (!on_score(p)) break;
    }
    return result;
}

bool bootstrap_forest::is_detection(double p) const {
    if (nan_logged(p, u"bootstrap_forest")) return false;
    // One-sided: from 0.6, a score of 0.6001 is up about 0.017 and counts, while 0.59 does not.
    return p >= 0.01;
}

// Each feature is transformed, centred, scaled and weighted, then added to a constant. The
// logarithms need an entropy between 1.81385 and 7.99997 and a mean between 17.7777 and 156.8841.
// Outside, the quotient is negative and the logarithm NaN: entropy 1.5 gives about -0.31 / 6.5.
// That NaN runs through the sum and percent_change, and the record is skipped.
double pls_score(const file_statistics& r) {
    const double t1 = ((std::log((r.entropy - 1.81385) / (7.99997 - r.entropy)) * 0.31953604286366 - 1.5720623867202 -
                        1.36675199838912) /
                       0.6506802828064) *
                      -0.1108100025934;
    const double t2 = ((std::asinh((r.chi_square - 245.42104403756) / 5.34068737948049) * 0.2935866809044 -
                        0.8179033993001 + 0.3351757782224) /
                       0.75785425005827) *
                      -0.0567827788406;
    const double t3 = ((std::log((r.mean - 17.7777) / (156.8841 - r.mean)) * 0.11172462917186 - 0.0112704053748 -
                        0.13587257531358) /
                       0.00180323134127) *
                      0.00016240585419;
    const double t4 = ((std::asinh((r.monte_carlo_pi_error + 0.0589462669427) / 0.52988205608984) * 1.07507703543224 -
                        1.0301152613325 + 0.5229398461803) /
                       0.383919255262999) *
                      -0.0481466092538;
    const double t5 = ((std::asinh((r.serial_correlation + 0.00039922073) / 0.00392741624436) * 0.86996294232643 -
                        1.0338489814732 + 0.5630860806158) /
                       0.39526534497259) *
                      -0.0944574104083;
    return t5 + (((t2 + t1) + t3) + t4) + 0.8677216627546;
}

std::vector<double> partial_least_square::score(const model_input& input, const score_callback& on_score) const {
    const std::size_t n = input.before.size();
    std::vector<double> result(n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        const auto& b = input.before[j];
        const auto& a = input.after.at(j);
        if (b.entropy == 0 || a.entropy == 0) continue;
        const double p = percent_change(pls_score(b), pls_score(a));
        if (std::isnan(p)) continue;
        result[j] = p;
        if (!on_score(p)) break;
    }
    return result;
}

bool partial_least_square::is_detection(double p) const {
    if (nan_logged(p, u"partial_least_squares")) return false;
    // Two-sided: 0.5 to 0.05 is -90 and counts, 0.5 to 0.8 is 60 and does not.
    return std::fabs(p) >= 80;
}

// Any kind but 1 gives partial least squares, so the result is never null.
std::unique_ptr<detection_model> make_model(std::uint32_t kind) {
    if (kind == 1) return std::make_unique<bootstrap_forest>();
    return std::make_unique<partial_least_square>();
}

}  // namespace hexward
