// The process-envelope core: judges a new process by its ancestry. Each created process
// carries its chain of creations (0x4146A8 on its process object); a policy table's rows
// say which category may start which, how many generations down, with which command-line
// flags, and with which verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reputation/engine/rules/rules_boundary.h"
#include "rules/framework/context.h"

namespace rvn_content {

// A vector stored on a process object holds at most this many rows (65,535 bytes).
inline constexpr std::size_t kMaxStoredEnvelopeRows = 0xFFFF / sizeof(EnvelopeContextRow);

inline constexpr std::uint64_t kAnyEnvelopeCategory = 0xFFFFFFFF;

enum EnvelopeAction : std::int32_t {
    kEnvelopeAllow = 0,           // exceptional allow, at the newest creation only
    kEnvelopeVerdict = 1,
    kEnvelopeVerdictAndActor = 2,  // the verdict also goes to the creating process
};

// One row of a policy table.
struct EnvelopeSubRule {
    std::int32_t ruleNumbers[4];  // the rule numbers it applies to; 0 ends the list
    std::int32_t subId;
    std::int32_t eventId;
    std::uint16_t actorMaxReputation;  // 0: any
    std::uint64_t actorCategory;       // 0 any; kAnyEnvelopeCategory any but 0
    std::uint64_t actorMask;           // 0 any; else a shared bit
    std::uint16_t targetMaxReputation;
    std::uint64_t targetCategory;
    std::uint64_t targetMask;
    std::uint64_t flagMask;  // 0 no command-line test
    std::uint32_t depth;     // creations from the actor row to the target row, both counted
    std::uint16_t reputation;
    std::int32_t action;
};

// What one evaluation knows of its event.
struct EnvelopeContext {
    std::uint64_t actorCategoryId = 0;
    std::uint64_t targetCategoryId = 0;
    std::uint64_t actorMask = 0;
    std::uint64_t targetMask = 0;
    std::uint32_t actorReputation = 0;
    std::uint32_t targetReputation = 0;
    std::uint64_t commandLineFlags = 0;
    std::vector<EnvelopeContextRow> vector;  // oldest first; the event's own row last
};

// The reputation of the first row of the table that decides for this rule number, 0 when
// none does (or an allow row decides). `sub_id` receives the deciding row's sub id, 0 when
// none; it is the caller's own (one per call).
std::uint16_t EvaluateEnvelope(std::uint32_t rule_number, Rvn::IRvnRulesEngineHost* host,
                               Rvn::RuleEventContext* ctx, std::uint32_t event, Rvn::IRvnBaseObject* actor,
                               Rvn::IRvnBaseObject* target, std::int32_t* sub_id, const EnvelopeSubRule* table,
                               std::size_t count);

// Fills the values still 0 in `out` and always the vector: read back from the target when
// this event already stored it, else the actor's rows plus this creation, stored on the
// target.
void BuildContextVector(std::uint32_t rule_number, Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                        std::uint32_t event, Rvn::IRvnBaseObject* actor, Rvn::IRvnBaseObject* target,
                        EnvelopeContext& out);

bool MatchEnvelopeSubRule(const EnvelopeSubRule& row, const std::vector<EnvelopeContextRow>& vector);

// The target's command-line flags (0, 2 or 4); 0 on any event but a process creation.
std::uint64_t GetCommandLineFlags(std::uint32_t rule_number, Rvn::IRvnRulesEngineHost* host,
                                  Rvn::RuleEventContext* ctx, std::uint32_t event, Rvn::IRvnBaseObject* actor,
                                  Rvn::IRvnBaseObject* target, std::uint64_t actor_category_id,
                                  std::uint64_t target_category_id);

// Whole rows of a stored vector payload, oldest first; a remainder is ignored.
void AppendEnvelopeRows(const void* payload, std::size_t length, std::vector<EnvelopeContextRow>& out);

}  // namespace rvn_content
