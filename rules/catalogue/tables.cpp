// The family's constant tables and the enterprise crowd model.
#include <algorithm>
#include <cmath>

#include "rules/catalogue/catalogue.h"
#include "rules/helpers/shared_helpers.h"

namespace rvn_content {

// Places 6, 7 and 9 to 127 are the maker's data, added by a deployment.
const std::array<std::u16string_view, 128> LowValueCertificateList = []() constexpr {
    // Value-initialized, so each place not set below is an empty view, which the lookup passes
    // over.
    std::array<std::u16string_view, 128> list{};
    list[0] = u"0xC893B9A25741C33DCC1A7D504CB6350FD42A7FE3";
    list[1] = u"0xD6D029E7182818EF41BF63814DA2AA0CCF951185";
    list[2] = u"0x5748AA013DBDD9CB6987D0FC9E86196B21131E59";
    list[3] = u"0xA1A7DF84E6ADF0355D5BAE005E56F5455608C926";
    list[4] = u"0xCB15CFB54805782EC1A5D403426345BE023DA528";
    // Repeats place 0. The lookup walks from the front, so this key is always reported from place
    // 0.
    list[7] = u"0xC893B9A25741C33DCC1A7D504CB6350FD42A7FE3";
    list[127] = u"0xEC51DAC9EC506E6AB76EFEE7C26904334780949E";
    return list;
}();

// Compares exactly, letter case included, so callers must pass 0x and upper-case digits. The view
// returned points into the list; an empty one means the key isn't listed.
std::u16string_view FindLowValueCertificate(std::u16string_view key_text) {
    for (std::u16string_view entry : LowValueCertificateList)
        if (!entry.empty() && entry == key_text) return entry;
    return {};
}

// Folders start at the colon, so any drive letter fits. The number beside a folder is how many
// levels below it are still accepted: SERVICING\A passes with 1, SERVICING\A\B doesn't, and the
// update folders take no subfolder.
const std::array<TrustedInstallerEntry, 3> TrustedInstallerTable = {{
    {u"\\GOOGLEUPDATE.EXE", u"Google Inc", u"", u"Google Inc.", u"Google Update", u"", u"",
     {{{u":\\PROGRAM FILES\\GOOGLE\\UPDATE\\", 0}, {u":\\PROGRAM FILES (X86)\\GOOGLE\\UPDATE\\", 0},
       {u"\\APPDATA\\LOCAL\\GOOGLE\\UPDATE\\", 0}}}},
    {u"\\TRUSTEDINSTALLER.EXE", u"Microsoft Windows", u"", u"Microsoft Corporation",
     u"Microsoft\u00AE Windows\u00AE Operating System", u"", u"", {{{u":\\WINDOWS\\SERVICING\\", 1}}}},
    {u"\\MSIEXEC.EXE", u"Microsoft Windows", u"", u"Microsoft Corporation", u"Windows Installer - Unicode", u"", u"",
     {{{u":\\WINDOWS\\SYSTEM32\\", 1}, {u":\\WINDOWS\\SYSWOW64\\", 1}}}},
}};

// Test data, not an installer: the MD5 of rules/catalogue/tests/data/trusted_installer_test_file.bin
// until the maker names the installer file to trust.
const std::array<std::u16string_view, 1> TrustedInstallerFileDigests = {u"39AD69C2E143E719C2FC037040EC7E16"};

namespace {
// rules/samples/HALVOHARNESS1.EXE as built (linked without a time stamp).
constexpr std::u16string_view kHarnessSampleDigests[] = {
    u"92C471CA31624EA7D969EE99D0729F769008EC3F92FE82B169DD41268520B0D7"};
}  // namespace
const std::span<const std::u16string_view> HarnessSampleDigests = kHarnessSampleDigests;

namespace {
// Ordered low, middle, high, and read by these positions in the three threshold methods.
constexpr double kSmall[3] = {0.01, 0.05, 0.1};
constexpr double kLarge[3] = {0.005, 0.025, 0.05};
}  // namespace

// Medium enterprises take the mean of the two other classes, as doubles.
double EntRepCrowdModel::LowThreshold() const {
    // For a medium enterprise this is (0.01 + 0.005) / 2 = 0.0075.
    return IsSmallEnterprise() ? kSmall[0] : IsLargeEnterprise() ? kLarge[0] : (kSmall[0] + kLarge[0]) / 2;
}
double EntRepCrowdModel::MiddleThreshold() const {
    return IsSmallEnterprise() ? kSmall[1] : IsLargeEnterprise() ? kLarge[1] : (kSmall[1] + kLarge[1]) / 2;
}
double EntRepCrowdModel::HighThreshold() const {
    // The tests compare these means as exact doubles, so reordering the arithmetic could break
    // them.
    return IsSmallEnterprise() ? kSmall[2] : IsLargeEnterprise() ? kLarge[2] : (kSmall[2] + kLarge[2]) / 2;
}

// Grows evenly to 1 at 60 days and stays there: 30 days give 0.5.
double EntRepCrowdModel::AgeFactor() const { return TruncateDecimals(std::min(m_age / 60, 1.0), 4); }

double EntRepCrowdModel::RawReputation() const {
    // In 64 bits: two 32-bit reputations from outside may sum past 32 bits.
    const auto mean = [](std::uint32_t a, std::uint32_t b) {
        // The division is done on integers, so a half is lost before the conversion: 99 and 70
        // give 84, not 84.5.
        return TruncateDecimals(static_cast<double>((std::uint64_t{a} + b) / 2), 4);
    };
    const double avg = m_avg;
    if (IsWidespread()) {
        if (IsYoung()) return m_max;
        if (IsRecent()) return mean(m_max, m_avg);
        if (IsOld()) return avg;
    }
    // A rare file that is no longer new matches nothing further and gets the average at the end.
    if (IsRare() && IsNew()) return m_min;
    if (IsUncommon()) {
        if (IsYoung()) return mean(m_avg, m_min);
        if (IsRecent()) return avg;
        // Half the average at 30 days, all of it from 60: 85 becomes 42.5, then 85.
        if (IsOld()) return TruncateDecimals(AgeFactor() * avg, 4);
    }
    if (IsCommon()) {
        if (IsYoung()) return avg;
        if (IsRecent()) return mean(m_max, m_avg);
        if (IsOld()) return m_max;
    }
    // Reached by combinations without a branch of their own, such as a widespread file that is
    // still new.
    return avg;
}

std::uint32_t EntRepCrowdModel::Reputation() const {
    // Rounds halves up before the value is fitted to a band: 42.5 becomes 43, which ends as 50.
    const std::uint32_t whole = static_cast<std::uint32_t>(std::floor(RawReputation() + 0.5));
    return NormalizeReputation(&whole);
}

}  // namespace rvn_content
