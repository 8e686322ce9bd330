/*
 * Holds the constant name tables and the single lookup that turns a certificate name into a vendor
 * group. SignerNameGroup walks a table in row order and stops at the first prefix match;
 * IsMicrosoftCodeSigningSigner runs it once for the issuer and once for the subject and compares
 * the two groups. constinit has the tables ready before any dynamic initialization, so start-up
 * code elsewhere may read them. The array sizes are repeated in the header, so adding a row means
 * changing both counts.
 */
#include "rules/helpers/reference_lists.h"

#include "host/text/case.h"

namespace rvn_content {

// A name that begins like a longer row is taken by the earlier, shorter row; the groups
// are equal, so the answer is the same.
constinit const std::array<SignerNameEntry, 10> CodeSigningIssuerNames = {{
    {u"MICROSOFT CODE SIGNING PCA", kVendorMicrosoft},
    {u"MICROSOFT CODE SIGNING PCA 2010", kVendorMicrosoft},
    {u"MICROSOFT CODE SIGNING PCA 2011", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS HARDWARE COMPATIBILITY PCA", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS PRODUCTION PCA 2011", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS VERIFICATION PCA", kVendorMicrosoft},
    {u"MICROSOFT ROOT CERTIFICATE AUTHORITY", kVendorMicrosoft},
    {u"Orvik External Basic Issuing CA 3A", kVendorOrvik},
    {u"Orvik External Basic Issuing CA 3B", kVendorOrvik},
    {u"Orvik External Issuing CA 7B", kVendorOrvik},
}};

// "Microsoft Windows Publisher" already stops at the row "MICROSOFT WINDOWS". A longer row with a
// different group would have to stand above its shorter prefix.
constinit const std::array<SignerNameEntry, 12> CodeSigningSignerNames = {{
    {u"MICROSOFT CORPORATION", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS COMPONENT PUBLISHER", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS EARLY LAUNCH ANTI-MALWARE PUBLISHER", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS HARDWARE COMPATIBILITY PUBLISHER", kVendorMicrosoft},
    {u"MICROSOFT WINDOWS PUBLISHER", kVendorMicrosoft},
    {u"TARVEX, INC.", kVendorMaker},
    {u"Orvik Corporation _ Non-Volatile Memory Solutions Group", kVendorOrvik},
    {u"Orvik(R) Software Development Products", kVendorOrvik},
    {u"Orvik(R) Rapid Storage Technology", kVendorOrvik},
    {u"Orvik Corporation - Software and Firmware Products", kVendorOrvik},
    {u"Orvik(R) Education Software", kVendorOrvik},
}};

std::int32_t SignerNameGroup(std::span<const SignerNameEntry> list, std::u16string_view text) {
    for (const SignerNameEntry& row : list) {
        if (!row.enabled || text.size() < row.name.size()) continue;
        // The length test above guarantees that substr yields as many units as the row has.
        if (host::text::equals_ascii_nocase(text.substr(0, row.name.size()), row.name)) return row.group;
    }
    return 0;
}

// Entries have no trailing backslash, so a path that ends in one matches none as a suffix.
constinit const std::array<std::u16string_view, 8> InstallFolderSuffixes = {
    u"\\PROGRAM FILES",
    u"\\PROGRAM FILES (X86)",
    u"\\PROGRAM FILES\\COMMON FILES",
    u"\\PROGRAM FILES (X86)\\COMMON FILES",
    u"\\APPDATA",
    u"\\APPDATA\\ROAMING",
    u"\\APPDATA\\LOCAL",
    u"\\PROGRAMDATA",
};
constinit const std::array<std::u16string_view, 2> UserDropFolderSuffixes = {u"\\DESKTOP", u"\\WINDOWS\\TEMP"};
// The same folders as InstallFolderSuffixes without the bare \APPDATA.
constinit const std::array<std::u16string_view, 7> InstallFolderRoots = {
    u"\\PROGRAM FILES",
    u"\\PROGRAM FILES (X86)",
    u"\\PROGRAM FILES\\COMMON FILES",
    u"\\PROGRAM FILES (X86)\\COMMON FILES",
    u"\\APPDATA\\ROAMING",
    u"\\APPDATA\\LOCAL",
    u"\\PROGRAMDATA",
};
constinit const std::array<std::u16string_view, 3> DownloadFolderNames = {
    u"\\TEMPORARY INTERNET FILES",
    u"\\DOWNLOADS",
    u"\\INETCACHE",
};

}  // namespace rvn_content
