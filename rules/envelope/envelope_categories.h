// The application categories the core reads (process classification, rules/helpers).
// Weak: a content built without the classification sees every process as category 1000.
#pragma once

#include <cstdint>

#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

// Without a definition at link time these addresses are null and a direct call would crash. Code
// that may run in such a build goes through the Envelope functions below, which test the address
// first.
std::uint64_t GetActorCategoryId(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                 Rvn::IRvnBaseObject* actor) __attribute__((weak));
std::uint64_t GetTargetCategoryId(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                  Rvn::IRvnBaseObject* target) __attribute__((weak));
std::uint64_t GetCategoryMask(std::uint64_t id) __attribute__((weak));

inline constexpr std::uint64_t kEnvelopeNoCategory = 1000;

inline std::uint64_t EnvelopeActorCategory(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                           Rvn::IRvnBaseObject* actor) {
    // Tests the function's address, not a result; a defined function's answer is passed on
    // unchanged.
    return GetActorCategoryId ? GetActorCategoryId(host, ctx, actor) : kEnvelopeNoCategory;
}
inline std::uint64_t EnvelopeTargetCategory(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                            Rvn::IRvnBaseObject* target) {
    return GetTargetCategoryId ? GetTargetCategoryId(host, ctx, target) : kEnvelopeNoCategory;
}
inline std::uint64_t EnvelopeCategoryMask(std::uint64_t id) {
    // Category 1000 gets mask 0 even when the classification is present. A zero mask shares no bit
    // with any other, so a test for common bits fails for it.
    return id != kEnvelopeNoCategory && GetCategoryMask ? GetCategoryMask(id) : 0;
}

}  // namespace rvn_content
