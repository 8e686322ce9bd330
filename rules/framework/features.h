// Host version and feature bits: the content learns the host's dotted version and switches
// features on by host version ranges; plus the content's hexadecimal text functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reputation/engine/config/version.h"
#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

using Rvn::FivePartVersion;
using Rvn::ParseVersion;  // the reputation module's parser, one for both libraries

// The host's dotted version as text (narrow), asked of a rule's target.
inline constexpr std::uint32_t RVN_ITEM_ID_HOST_VERSION_TEXT = 0x205EA7;

inline constexpr std::uint64_t kFeatureComputed = 0x8000000000000000ull;
inline constexpr std::uint64_t kFeaturePostCap50 = 0x01;
inline constexpr std::uint64_t kFeatureKtnRep = 0x02;
inline constexpr std::uint64_t kFeatureInterestingFiles = 0x04;
inline constexpr std::uint64_t kFeatureEnvelope = 0x08;
inline constexpr std::uint64_t kFeatureElevateUnknown = 0x10;
inline constexpr std::uint64_t kFeatureOfflineHandling = 0x20;
inline constexpr std::uint64_t kFeaturePhaseGate = 0x40;

struct ZtkFeatureTarget {
    ZtkFeatureTarget(std::string lower, std::string upper, std::vector<std::uint32_t> products, bool include);
    bool Matches() const;  // against the content's host version and product id

    std::string lowerText, upperText;
    FivePartVersion lower, upper;
    std::vector<std::uint32_t> products;
    bool include;
};

struct ZtkFeature {
    std::uint64_t bit;
    std::vector<ZtkFeatureTarget> targets;
};

// The table, in its order.
const std::vector<ZtkFeature>& FeatureTable();

std::uint64_t ComputeFeatureBits();
std::uint64_t GetFeatureBits();
void FetchHostVersion(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* target);
void DeriveHostVersion();

// Lower-case digits, high nibble first, terminated; the buffer must hold 2 * length + 1
// characters: the result is that number, else -1 and nothing written.
std::int32_t BytesToHex(const std::uint8_t* bytes, std::uint32_t length, char* buffer, std::uint32_t buffer_length);
std::int32_t BytesToHexW(const std::uint8_t* bytes, std::uint32_t length, char16_t* buffer,
                         std::uint32_t buffer_length);
// An even length and room for length / 2 bytes, digits 0-9a-fA-F: the byte count, else -1.
std::int32_t HexToBytes(const char16_t* text, std::uint32_t length, std::uint8_t* buffer,
                        std::uint32_t buffer_length);

}  // namespace rvn_content
