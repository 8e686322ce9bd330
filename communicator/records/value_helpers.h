// Helpers of the cloud requests and answers: one attribute value as request text, the
// request statistics report, the certificate reputation codes, the regional prevalence
// text and look-ups among a request item's attribute entries.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "communicator/records/stats.h"
#include "communicator/records/text_buffer.h"
#include "reputation/engine/values.h"

namespace Rvn {

// Mode 0 plain, 1 texts in base64, 2 numbers and bytes in hexadecimal. Never fails: an
// unusable value gives the empty text.
class Image : public CQvFixedString {
public:
    Image(const RvnComplexItem& value, std::int32_t mode);
    std::string str() const { return std::string(c_str(), length()); }
};

// {"int":..,"req":[7],"ssl":[7]} as JSON text; resets the statistics.
std::string BuildRequestStatistics(LookupStatistics& statistics);
std::string BuildRequestStatistics(LookupStatistics& statistics, std::int64_t now);

// The cloud's signed certificate code on the reputation scale; flags out.
std::uint16_t MapCertificateReputationCode(std::int8_t code, std::uint32_t* flags);

inline constexpr std::size_t kRegionCount = 22;
extern const char* const kRegionCodes[kRegionCount];
struct RegionPrevalence {
    std::array<std::uint32_t, kRegionCount> counts{};
    std::uint32_t Get(const char* code) const;
};
// "EEU:1a;oth:FF": hexadecimal counts by region; an unknown code ends the parsing.
void ParseRegionPrevalence(const char* text, RegionPrevalence* record);

// The first entry of the id with a wide text value; null when none.
const char16_t* FindTextAttribute(std::uint32_t id, const RvnItem* entries, std::uint64_t count);
// The first entry of the id with a 20-byte buffer; null when none.
const std::uint8_t* FindHash20Attribute(std::uint32_t id, const RvnItem* entries, std::uint64_t count);

}  // namespace Rvn
