// Privacy filters for what leaves the machine (story reports, telemetry records) and
// detection names. Linked into the provider and the communicator libraries; each keeps
// its own pattern lists and profiles root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/text/regex.h"
#include "reputation/engine/values.h"

namespace Rvn {

// A regex search or replacement gave up at the matcher's limits (or failed).
class limit_exceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using PatternList = std::vector<host::text::Regex>;

// Message 10 (replacement) or 11 (marking) with the matcher's reason. Unset: nothing.
void SetFilterTraceSink(std::function<void(int message, const char* text)> sink);

// ---- profiles root and path anonymisation ----
// Where the profiles root comes from (lower-cased, cut after its last backslash by the
// caller of the source). The source runs once per process, on first use.
void SetProfilesRootSource(std::function<std::u16string()> source);
// The shell's answer: the Default User's profile folder (SHGetFolderLocation with
// CSIDL_PROFILE and token -1, SHGetPathFromIDListW), empty when the shell has none. In
// rvn_filters_shell; the provider library installs it at load.
std::u16string ShellDefaultUserProfile();
// Tests: forget the computed root so the next use asks the source again.
void ResetProfilesRootForTest();
const std::u16string& GetProfilesRoot();

std::u16string ToLowerCopy(std::u16string_view text);
void BuildUserPathPatterns(PatternList& list);
bool AnonymizeUserPath(std::u16string_view path, std::u16string& out);
std::u16string AnonymizePath(std::u16string_view path);
std::u16string LimitPathLength(std::u16string_view text);

// ---- regex routines ----
void ApplyRegexReplacements(std::u16string& text, const PatternList& patterns, std::u16string_view replacement);
std::u16string ReadUntilQuote(std::u16string_view text, std::size_t& position, bool& quote);
void ApplyRegexReplacementsOutsideQuotes(std::u16string& text, std::u16string_view replacement);

// ---- filters ----
class RvnItemFilter {
public:
    virtual ~RvnItemFilter() = default;
    virtual void Apply(RvnComplexItem& value, std::uint32_t id) = 0;

protected:
    std::vector<std::uint8_t> mask_;
};

class PathFilter : public RvnItemFilter {
public:
    void Apply(RvnComplexItem& value, std::uint32_t id) override;
};

class CmdLineFilter : public RvnItemFilter {
public:
    void Apply(RvnComplexItem& value, std::uint32_t id) override;

    void MarkMatches(std::u16string_view text, const PatternList& patterns);
    void MarkPlaceholders(std::u16string_view text);
    void MarkUrls(std::u16string_view text);
    void MarkScripts(std::u16string_view text);
    void MarkPaths(std::u16string_view text);
    void HashFreeTokens(std::u16string& text);
    const std::vector<std::uint8_t>& mask() const { return mask_; }
    void ResetMask(std::size_t n) { mask_.assign(n, '_'); }
};

void FilterUrlCredentials(std::u16string& text);
void FilterAuthTokens(std::u16string& text);
void FilterUserQueryValues(std::u16string& text);
void FilterPasswords(std::u16string& text);
void FilterUrlQueryValues(std::u16string& text);
void FilterUserOptions(std::u16string& text);
void FilterDomainAccounts(std::u16string& text);
void FilterQuotedUserFolders(std::u16string& text);
void FilterUserFolders(std::u16string& text);
void FilterIpAddresses(std::u16string& text);

// One attribute value through one command-line filter and one path filter.
struct ItemFilterSet {
    RvnComplexItem value;
    std::uint32_t id;
    std::set<std::unique_ptr<RvnItemFilter>> filters;

    ItemFilterSet(const RvnComplexItem& v, std::uint32_t attribute_id);
    void apply_all();
};

// ---- detection names ----
struct DetectionName {
    std::int32_t rule = 0;
    std::string text;
    std::u16string ToWide() const;
};
DetectionName MakeDetectionName(const char* scanner, std::uint16_t reputation, std::int32_t rule,
                                const std::optional<std::vector<std::uint8_t>>& hash);
DetectionName MakeVerdictName(std::uint16_t reputation, const std::optional<std::vector<std::uint8_t>>& hash);

}  // namespace Rvn
