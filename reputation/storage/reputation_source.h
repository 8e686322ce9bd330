// The answers of reputation sources for one object, one record per answer, kept in the
// order that decides completeness, the detection text and what the cache stores.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// One answer of a reputation source.
struct ReputationSource {
    std::uint16_t scanner_id = 0;  // 4113: the local rule run
    std::uint16_t reputation = 0;
    double confidence = 0.0;
    double rate = 0.0;
    std::uint32_t flags = 0;  // RepFlags of the verdict
    std::string name;         // UTF-8 malware name
    std::string description;  // the content id
};

inline constexpr std::uint16_t RVN_SOURCE_LOCAL_RULES = 4113;
inline constexpr std::uint32_t kRepIsFinal = 0x2000000;
inline constexpr std::uint32_t kRepIsSilent = 0x8;
inline constexpr std::uint32_t kRepTelemetryOnly = 0x40;
inline constexpr std::uint32_t kRepIsCloudDisabled = 0x80;
inline constexpr std::uint32_t kRepTrackInternetFiles = 0x4000;

// Smaller scanner id first; then silent or cloud-disabled last and final first; then the
// heavier answer first. Equal records keep their insertion order.
struct ReputationSourceOrder {
    bool operator()(const ReputationSource& a, const ReputationSource& b) const;
};

// The whole part of |distance from 50| x confidence x rate; a weight that is not a number
// counts as 0, so the order stays strict.
double reputation_source_weight(const ReputationSource& source);

class ReputationSourceSet {
public:
    using Records = std::multiset<ReputationSource, ReputationSourceOrder>;

    void insert(ReputationSource source) { records_.insert(std::move(source)); }
    void clear() { records_.clear(); }
    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }
    std::size_t distinct_count() const;
    bool contains(std::uint16_t scanner_id) const;
    // The distinct scanner ids in set order.
    std::vector<std::uint32_t> distinct_ids() const;

    Records::const_iterator begin() const { return records_.begin(); }
    Records::const_iterator end() const { return records_.end(); }
    bool operator==(const ReputationSourceSet& other) const;

private:
    Records records_;
};
