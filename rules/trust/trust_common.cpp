/*
 * Reads the attributes that trust rules judge a target by and tests its path, so that each rule's
 * Evaluate can share the steps. The attribute readers log a failure under the rule's name and
 * report it by return value or through the result bits. Folder tests depend on shared expressions
 * that BuildTrustTables must fill before the first MatchesFolder call.
 */
#include "rules/trust/trust_common.h"

#include <stdexcept>

#include "host/text/regex.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"

namespace rvn_content {

namespace trust {

using namespace Rvn;

bool ReadServerReputation(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
                          std::uint32_t& value) {
    if (IsReputationLookupBypassed(ctx)) {
        RuleLog(host, 1, u"Rule: %s : Ktn Lookup bypassed . Tried to Query attr: RVN_ITEM_ID_ZTK_REPUTATION",
                rule.GetName());
        // A bypass counts as success, so the caller cannot tell this 0 from a reputation of 0 that
        // was read.
        value = 0;
        return true;
    }
    RuleItem item(RVN_ITEM_ID_ZTK_REPUTATION);
    // On failure `value` keeps whatever the caller had in it.
    if (!ReadRequired(rule, host, ctx, item, target)) return false;
    value = item.get_uint32();
    return true;
}

std::optional<std::uint32_t> SelfSignedStep(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                            IRvnBaseObject* target, std::uint32_t result) {
    const std::int32_t self_signed = IsSelfSignedCertificate(host, ctx, target);
    if (self_signed == -1) {
        RuleLog(host, 1, u"Rule: %s : missing optional attr", rule.GetName());
        // Replaces `result` instead of adding to it, so bits gathered earlier are dropped.
        return kResultMissing;
    }
    // Only 2 lets the rule continue; any other value except -1 ends it with `result` unchanged.
    if (self_signed != 2) return result;
    return std::nullopt;
}

std::uint64_t ReadEnterpriseSize(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                 IRvnBaseObject* target, std::uint32_t& result) {
    RuleItem size(RVN_ITEM_ID_ENTERPRISE_SIZE);
    const std::uint32_t code = HostGetData(host, ctx, size, target);
    if (code != 0) {
        RuleLog(host, 1, u"Rule: %s : missing optional attr: RVN_ITEM_ID_ENTERPRISE_SIZE", rule.GetName());
        RuleLog(host, 0, u"Rule: %s : GetData error code: %d", rule.GetName(), code);
    } else if (!size.has_value()) {
        RuleLog(host, 1, u"Rule: %s : null optional attr: RVN_ITEM_ID_ENTERPRISE_SIZE", rule.GetName());
    } else {
        return size.get_uint64();
    }
    // Both failure branches arrive here; the OR keeps earlier bits, so a result of 1 becomes
    // 0x201.
    result |= RULE_RESULT_ATTRIBUTE_MISSING;
    return 0;
}

// Tests the low bit alone: class 3 passes, class 2 does not.
bool IsEnterpriseProduct() { return (ProductClassOf(GetProductId()) & 1) != 0; }

PathParts SplitParts(std::u16string_view path) {
    const std::optional<SplitWinPath> s = SplitPath(path);
    if (!s) return {};
    return {s->folder, s->name, s->extension, true};
}

bool Contains(std::u16string_view text, std::u16string_view part) {
    // An empty `part` is found in any text, giving true.
    return text.find(part) != std::u16string_view::npos;
}

namespace {

// Compiled once, by the content's load.
std::optional<host::text::Regex>& Pattern(FolderPattern p) {
    // Indexed by the enumerator's value, so a new FolderPattern needs a larger array.
    static std::optional<host::text::Regex> patterns[2];
    return patterns[static_cast<int>(p)];
}

}  // namespace

bool MatchesFolder(FolderPattern pattern, std::u16string_view folder) {
    const std::optional<host::text::Regex>& re = Pattern(pattern);
    if (!re) throw std::runtime_error("folder expression not compiled");
    switch (re->match(folder)) {
        case host::text::RegexStatus::matched: return true;
        case host::text::RegexStatus::no_match: return false;
        // Throwing keeps an undecided match from passing for "no match".
        default: throw std::runtime_error("regular expression limit exceeded");
    }
}

}  // namespace trust

void BuildTrustTables() {
    using trust::FolderPattern;
    using trust::Pattern;
    Pattern(FolderPattern::disallowedAssembly) =
        host::text::Regex::compile(std::u16string_view(uR"(.*(ASSEMBLY|NATIVEIMAGES_V[0-9\._]*|GAC_[A-Z0-9]*)\\$)"));
    Pattern(FolderPattern::packageNativeImages) = host::text::Regex::compile(std::u16string_view(
        uR"(.*\\APPDATA\\LOCAL\\PACKAGES\\[A-Z0-9\._\-$#]+\\AC\\MICROSOFT\\CLR[A-Z0-9\._]+\\NATIVEIMAGES\\.*)"));
}

}  // namespace rvn_content
