// Constant name lists the rule helpers compare file attributes with: code-signing names
// with a vendor group each, and the folder names of the location classes. Constant data
// (nothing to build at load); read without locks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace rvn_content {

// Vendor groups of the signer-name lists.
inline constexpr std::int32_t kVendorMaker = 1;
inline constexpr std::int32_t kVendorMicrosoft = 2;
inline constexpr std::int32_t kVendorOrvik = 3;

// One row: a certificate-name prefix (matched ignoring the case of A-Z only) and its group.
// `enabled` is set on every row here; a lookup skips a disabled row.
struct SignerNameEntry {
    std::u16string_view name;
    std::int32_t group;
    bool enabled = true;
};

extern const std::array<SignerNameEntry, 10> CodeSigningIssuerNames;
extern const std::array<SignerNameEntry, 12> CodeSigningSignerNames;

// The group of the first enabled row whose name the text begins with (A-Z folded over the
// row's length), 0 when none does; a text shorter than a row never matches it.
std::int32_t SignerNameGroup(std::span<const SignerNameEntry> list, std::u16string_view text);

// Folder lists, upper case, each entry beginning with a backslash.
extern const std::array<std::u16string_view, 8> InstallFolderSuffixes;
extern const std::array<std::u16string_view, 2> UserDropFolderSuffixes;
extern const std::array<std::u16string_view, 7> InstallFolderRoots;
extern const std::array<std::u16string_view, 3> DownloadFolderNames;

}  // namespace rvn_content
