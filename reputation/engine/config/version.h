// Dotted version texts: the five-part version record, its parser and comparison, and the
// shape check of the client version in the host's settings block.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Rvn {

// Five unsigned parts, most significant first; parts a text does not give are 0.
struct FivePartVersion {
    std::array<std::uint32_t, 5> parts{};

    friend auto operator<=>(const FivePartVersion&, const FivePartVersion&) = default;
};

// Throws std::invalid_argument or std::out_of_range with the texts the callers trace:
// "Trying to consume empty token - verison badly formed", "Version is incorrect length",
// "invalid stoul argument", "stoul argument out of range". Never a partial result.
FivePartVersion ParseVersion(std::string_view text);

// The settings block's check: 1 to 64 characters of digits and dots, no empty part,
// at most five parts. Never throws.
bool is_valid_version_text(const char16_t* text);

// lower <= version <= upper, each end optional.
bool is_in_range(const FivePartVersion& version, const std::optional<FivePartVersion>& lower,
                 const std::optional<FivePartVersion>& upper);

}  // namespace Rvn
