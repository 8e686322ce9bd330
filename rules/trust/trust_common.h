// What the trust rules share: the class shape, and the
// steps several tests take (server reputation, self-signed certificate, enterprise size,
// path parts, folder expressions).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rules/common/verdict.h"
#include "rules/framework/rule.h"
#include "rules/helpers/helpers.h"

namespace rvn_content::trust {

using Rvn::IRvnBaseObject;
using Rvn::IRvnRulesEngineHost;
using Rvn::RuleEventContext;

// State rows and event lists are the framework's; mandatory rules take g_mandatory, filled
// before any rule is built.

inline constexpr std::uint32_t kPhasePre = 1;

#define RVN_TRUST_RULE_CLASS(Class)                                                                       \
    class Class final : public Rule {                                                                     \
    public:                                                                                               \
        Class();                                                                                          \
        std::uint32_t Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,     \
                               IRvnBaseObject* actor, IRvnBaseObject* target) override;                  \
    };

// The server reputation of the target: 0 when an earlier rule bypassed the lookup (logged),
// else the required read. False when the read failed (the test returns result | 0x200).
bool ReadServerReputation(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
                          std::uint32_t& value);

// The self-signed step: nullopt to go on (issued by another key); otherwise the result to
// end with (513 when the key digests cannot be read, `result` for a self-signed one).
std::optional<std::uint32_t> SelfSignedStep(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                            IRvnBaseObject* target, std::uint32_t result);

// The enterprise size as an optional value: a failed read or no value logs and adds 0x200
// to `result`, and counts as 0.
std::uint64_t ReadEnterpriseSize(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                 IRvnBaseObject* target, std::uint32_t& result);

// Product ids of product class bit 0 (the enterprise products).
bool IsEnterpriseProduct();

// Folder, name and extension of a path; all empty when a part does not fit.
struct PathParts {
    std::u16string_view folder, name, extension;
    bool split = false;
};
PathParts SplitParts(std::u16string_view path);

bool Contains(std::u16string_view text, std::u16string_view part);

// A whole-text match of one of the folder expressions compiled at load; a limit of the
// matcher throws std::runtime_error.
enum class FolderPattern { disallowedAssembly, packageNativeImages };
bool MatchesFolder(FolderPattern pattern, std::u16string_view folder);

// The third publisher the signed-application rule excludes (a web-domain subject name).
inline constexpr std::u16string_view kDomainPublisher = u"Quellmarsh.com";

}  // namespace rvn_content::trust
