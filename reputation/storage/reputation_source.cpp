/*
 * Ranks the answers in a multiset and answers questions about it by walking it in order. The
 * comparator goes by scanner id, then by a class taken from the flags, then by weight, so records
 * of one scanner lie next to each other. The distinct count and the id list rely on that
 * adjacency: they compare a record only with the one before it.
 */
#include "reputation/storage/reputation_source.h"

#include <cmath>

namespace {

int source_class(const ReputationSource& s) {
    // Tested before the final bit, so a record that is both silent and final ranks last within its
    // scanner.
    if (s.flags & (kRepIsSilent | kRepIsCloudDisabled)) return 1;
    if (s.flags & kRepIsFinal) return -1;
    return 0;
}

}  // namespace

double reputation_source_weight(const ReputationSource& s) {
    // The two sides differ by one step: 49 gives 1, 50 gives 0 and 51 gives 2, so 85 (36)
    // outweighs 15 (35).
    double d = s.reputation <= 50 ? 50.0 - s.reputation : s.reputation - 49.0;
    double w = std::trunc(d * s.confidence * s.rate);
    return std::isnan(w) ? 0.0 : w;
}

bool ReputationSourceOrder::operator()(const ReputationSource& a, const ReputationSource& b) const {
    if (a.scanner_id != b.scanner_id) return a.scanner_id < b.scanner_id;
    int ca = source_class(a), cb = source_class(b);
    if (ca != cb) return ca < cb;
    return reputation_source_weight(a) > reputation_source_weight(b);
}

std::size_t ReputationSourceSet::distinct_count() const {
    std::size_t n = 0;
    const ReputationSource* last = nullptr;
    for (const auto& r : records_) {
        if (!last || last->scanner_id != r.scanner_id) ++n;
        last = &r;
    }
    return n;
}

bool ReputationSourceSet::contains(std::uint16_t scanner_id) const {
    for (const auto& r : records_)
        if (r.scanner_id == scanner_id) return true;
    return false;
}

std::vector<std::uint32_t> ReputationSourceSet::distinct_ids() const {
    std::vector<std::uint32_t> ids;
    for (const auto& r : records_)
        if (ids.empty() || ids.back() != r.scanner_id) ids.push_back(r.scanner_id);
    return ids;
}

// Compares position by position, so two sets holding equal-ranked records inserted in a different
// order are unequal.
bool ReputationSourceSet::operator==(const ReputationSourceSet& other) const {
    if (records_.size() != other.records_.size()) return false;
    auto b = other.records_.begin();
    for (const auto& a : records_) {
        if (a.scanner_id != b->scanner_id || a.reputation != b->reputation || a.flags != b->flags ||
            a.name != b->name || a.description != b->description || a.confidence != b->confidence ||
            a.rate != b->rate)
            return false;
        ++b;
    }
    return true;
}
