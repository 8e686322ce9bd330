// Application categories: a constant table sorts processes by image name (or original
// file name) into categories with a 64-bit mask and context flags; the actor's and the
// target's category are looked up once per event run and cached in the context.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/text/regex.h"
#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

// Category ids the rules name.
inline constexpr std::uint64_t kCategoryNone = 1000;
inline constexpr std::uint64_t kCategoryOwnTool = 1001;
inline constexpr std::uint64_t kCategoryLsass = 1002;
inline constexpr std::uint64_t kCategoryPsExecSvc = 1003;
inline constexpr std::uint64_t kCategoryWmiPrvSe = 1004;
inline constexpr std::uint64_t kCategoryRundll32 = 1005;
inline constexpr std::uint64_t kCategoryCmd = 1006;
inline constexpr std::uint64_t kCategoryEqnEdt32 = 1027;

struct AppCategoryEntry {
    std::uint64_t id;
    std::u16string_view imageName;            // upper case, a suffix of the path; empty never matches
    std::optional<host::text::Regex> originalFileName;  // whole-text, caseless; none: by image name
    std::optional<host::text::Regex> productName;       // kept with the row, compared by nothing
    std::optional<host::text::Regex> companyName;       // likewise
    std::uint64_t mask;
    std::uint64_t reserved;
    std::u16string_view displayCompanyName;   // empty on most rows
    std::uint32_t contextFlags;
};

// The 52 rows in order. Built on first use; the content's load builds it first.
const std::vector<AppCategoryEntry>& AppCategoryTable();

// The object's category id, cached in helperCache[slot]; 1000 for none. A path or
// version-resource value of another type throws "Invalid type conversion".
std::uint64_t GetCategoryId(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, std::uint32_t slot,
                            Rvn::IRvnBaseObject* object);
std::uint64_t GetActorCategoryId(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                 Rvn::IRvnBaseObject* actor);
std::uint64_t GetTargetCategoryId(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                  Rvn::IRvnBaseObject* target);

// The category id of a path and original file name (empty: none), by the table alone.
std::uint64_t ClassifyImage(std::u16string_view path, std::u16string_view original_file_name);

// From the map BuildCategoryMaskMap fills at initialisation; 0 for an unknown id.
std::uint64_t GetCategoryMask(std::uint64_t id);
// The first row with the id; 0 when none.
std::uint32_t GetCategoryContextFlags(std::uint64_t id);
// Empties the map and fills it from the table (a later row of an id wins).
void BuildCategoryMaskMap();

}  // namespace rvn_content
