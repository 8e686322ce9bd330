// The vocabulary of the scan pipeline: object types, sources, reactions, result states
// and scanner kinds, with the names the logs print.
#pragma once

#include <cstdint>

namespace halvo {

enum class scan_object_type : std::uint8_t { none = 0, process = 1, file = 2, section = 3, istream = 4, unsupported = 5 };
const char16_t* scan_object_type_name(scan_object_type type);

enum class scan_source : std::uint32_t { on_access = 0, on_demand = 1, amsi = 2 };
// "OAS", "ODS", "AMSI", else "Unknown".
const char16_t* scan_source_name(std::uint32_t source);

enum class scan_reaction : std::int32_t {
    ALLOW = 0,
    NONE = 1,
    BLOCK = 2,
    RESTRICT = 3,
    PARTIAL_REPAIR = 4,
    COMPLETE_REPAIR = 5,
    REPAIR_FAILED = 6,
    BLACKLIST = 7,
    WHITELIST = 8,
    IGNORED = 9,
};
const char16_t* scan_reaction_name(scan_reaction reaction);

enum class scan_result_state : std::int32_t {
    ALLOWED = 0,
    NONE = 1,
    BLOCKED = 2,
    RESTRICTED = 3,
    QUARANTINED = 4,
    CLEANED = 5,
    DETECTED = 6,
    BLACKLISTED = 7,
    WHITELISTED = 8,
    IGNORED = 9,
};
const char16_t* scan_result_state_name(std::int32_t state);

// Scanner kinds; also the bit numbers of a result's scanner set (bit 6: the verdict cache).
enum class scanner_type : std::uint32_t {
    Rvn = 0,
    RiRiduda = 1,
    Kestrin = 2,
    Ztk = 3,
    KestrinStatic = 4,
    EngrixTrustDat = 5,
    KolCache = 6,
    Unknown = 99,
};
// "Rvn", "RiRiduda", ..., "Unknown" for 99, "Invalid" for anything else (6 included).
const char16_t* scanner_type_name(std::uint32_t kind);

inline constexpr std::uint64_t scanner_bit(scanner_type kind) { return std::uint64_t{1} << static_cast<unsigned>(kind); }

// Reputation values of the pipeline.
namespace reputation {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t known_dirty = 1;
inline constexpr std::uint32_t probably_dirty = 15;
inline constexpr std::uint32_t might_be_dirty = 30;
inline constexpr std::uint32_t unknown = 50;
inline constexpr std::uint32_t might_be_trusted = 70;
inline constexpr std::uint32_t probably_clean = 85;
inline constexpr std::uint32_t known_clean = 99;
inline constexpr std::uint32_t trusted_installer = 100;
// 0, 1, 15, 30, 70, 85, 99 and 100 stay; anything else becomes 50.
std::uint32_t map(std::uint32_t value);
inline constexpr bool is_dirty(std::uint32_t value) { return value >= 1 && value <= 15; }
}  // namespace reputation

// Bits of a request's action mask and request flags.
namespace action_bits {
inline constexpr std::uint64_t block_or_first_repair = std::uint64_t{1} << 1;
inline constexpr std::uint64_t second_repair = std::uint64_t{1} << 2;
inline constexpr std::uint64_t behaviour_monitoring = std::uint64_t{1} << 3;
}  // namespace action_bits
namespace request_bits {
inline constexpr std::uint64_t email_attachment = std::uint64_t{1} << 5;
inline constexpr std::uint64_t not_pe = std::uint64_t{1} << 17;
}  // namespace request_bits

// Reputation flags read or written by the pipeline.
namespace rep_flags {
inline constexpr std::uint64_t silent = 0x8;
inline constexpr std::uint64_t from_cache = 0x1000000;
inline constexpr std::uint64_t cloud_dependent = 0x8000000;
}  // namespace rep_flags

}  // namespace halvo
