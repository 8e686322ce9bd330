// What the content keeps in the host's per-event context beyond the members the boundary
// names: the envelope flags in its scratch bytes, and the envelope context row stored on
// process objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

static_assert(sizeof(Rvn::RuleEventContext) == 1048);

// Scratch bytes the framework leaves unread, from the start of RuleEventContext::scratch.
inline constexpr std::size_t kEnvelopeFlagsOffset = 0;
inline constexpr std::size_t kCommandLineFlagsOffset = 8;

inline std::uint64_t ReadScratch(const Rvn::RuleEventContext& ctx, std::size_t offset) {
    std::uint64_t v;
    std::memcpy(&v, ctx.scratch + offset, sizeof v);
    return v;
}
inline void WriteScratch(Rvn::RuleEventContext& ctx, std::size_t offset, std::uint64_t v) {
    std::memcpy(ctx.scratch + offset, &v, sizeof v);
}

// Bit 0: the envelope context vector of this event is already stored on the target.
// Bit 1: the target's command-line flags of this event are known (at kCommandLineFlagsOffset).
inline constexpr std::uint64_t kEnvelopeVectorStored = 0x1;
inline constexpr std::uint64_t kEnvelopeCommandLineFlagsKnown = 0x2;
inline std::uint64_t GetEnvelopeFlags(const Rvn::RuleEventContext& ctx) { return ReadScratch(ctx, kEnvelopeFlagsOffset); }
inline void SetEnvelopeFlags(Rvn::RuleEventContext& ctx, std::uint64_t v) { WriteScratch(ctx, kEnvelopeFlagsOffset, v); }
inline std::uint64_t GetEventCommandLineFlags(const Rvn::RuleEventContext& ctx) {
    return ReadScratch(ctx, kCommandLineFlagsOffset);
}
inline void SetEventCommandLineFlags(Rvn::RuleEventContext& ctx, std::uint64_t v) {
    WriteScratch(ctx, kCommandLineFlagsOffset, v);
    SetEnvelopeFlags(ctx, GetEnvelopeFlags(ctx) | kEnvelopeCommandLineFlagsKnown);
}

// Bit 0 of executeFlags: the actor and target names of this event were logged.
inline constexpr std::uint64_t kExecuteNamesLogged = 0x1;
// Bit 0 of ruleFlags: the server reputation lookup is bypassed for this event.
inline constexpr std::uint64_t kRuleFlagLookupBypassed = 0x1;

// One process creation in a process's ancestry; rows back to back, oldest first, in the
// attribute 0x4146A8 of the process object.
#pragma pack(push, 1)
struct EnvelopeContextRow {
    std::uint32_t eventId;
    std::uint8_t reserved1[12];
    std::uint32_t actorCategoryId;
    std::uint8_t reserved2[144];
    std::uint8_t actorReputation;
    std::uint8_t reserved3[3];
    std::uint32_t targetCategoryId;
    std::uint8_t targetReputation;
    std::uint8_t reserved4[147];
    std::uint64_t commandLineFlags;
};
#pragma pack(pop)
static_assert(sizeof(EnvelopeContextRow) == 328);
static_assert(offsetof(EnvelopeContextRow, actorCategoryId) == 16);
static_assert(offsetof(EnvelopeContextRow, actorReputation) == 164);
static_assert(offsetof(EnvelopeContextRow, targetCategoryId) == 168);
static_assert(offsetof(EnvelopeContextRow, targetReputation) == 172);
static_assert(offsetof(EnvelopeContextRow, commandLineFlags) == 320);

inline constexpr std::uint32_t RVN_ITEM_ID_ENVELOPE_CONTEXT_VECTOR = 0x4146A8;

}  // namespace rvn_content
