/*
 * Judges an event by the chain of events that led to it, against a table of sub-rules.
 * BuildContextVector takes the rows stored on the actor, appends one for this event and stores the
 * chain on the target, so it continues when the target acts in turn. MatchEnvelopeSubRule searches
 * that chain for an actor row and a target row, and EvaluateEnvelope turns the first matching
 * entry into a reputation or 0. Several rules can run for one event, so flags in the event context
 * keep the command line match and the stored row from being made again.
 */
#include "rules/envelope/envelope_core.h"

#include <cstring>
#include <new>
#include <string>

#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/runtime/rvn_rts.h"
#include "rules/common/verdict.h"
#include "rules/envelope/envelope_patterns.h"
#include "rules/helpers/categories.h"

namespace rvn_content {

using namespace Rvn;

namespace {

constexpr std::uint32_t kDefaultReputation = 50;

// A missing, empty or zero local reputation counts as 50.
std::uint32_t ReadReputation(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    RuleItem item(RVN_ITEM_ID_LOCAL_REPUTATION);
    if (HostGetData(host, ctx, item, object) != 0) return kDefaultReputation;
    if (!item.has_value()) item.set_uint32(kDefaultReputation);
    const std::uint32_t v = item.get_uint32();
    // Zero must not leave this function: BuildContextVector takes a zero reputation for one not
    // read yet.
    return v == 0 ? kDefaultReputation : v;
}

// The stored rows of an object; nothing when the read fails.
void ReadStoredVector(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object,
                      std::vector<EnvelopeContextRow>& out) {
    RuleItem item(RVN_ITEM_ID_ENVELOPE_CONTEXT_VECTOR);
    // Rows are appended to `out`, so after a failed read it keeps what it held.
    if (HostGetData(host, ctx, item, object) != 0) return;
    const void* payload = item.get_buffer();
    AppendEnvelopeRows(payload, payload ? item.length() : 0, out);
}

void StoreVector(IRvnBaseObject* target, const std::vector<EnvelopeContextRow>& vector) {
    // Empty, or too long for one value: stored without value, so the children start afresh.
    RuleItem item(RVN_ITEM_ID_ENVELOPE_CONTEXT_VECTOR);
    // The value's length field has 16 bits, so the row limit has to keep the byte count within it;
    // otherwise the cast below would cut it.
    if (!vector.empty() && vector.size() <= kMaxStoredEnvelopeRows) {
        const std::size_t bytes = vector.size() * sizeof(EnvelopeContextRow);
        // Has to come from RvnAlloc, because RuleItem's destructor returns it with RvnFree.
        void* payload = RvnAlloc(bytes);
        if (payload == nullptr) throw std::bad_alloc();
        std::memcpy(payload, vector.data(), bytes);
        RvnComplexItem& v = item.get()->value;
        v.payload = payload;  // the item gives it back to the allocator when it goes
        v.length = static_cast<std::uint16_t>(bytes);
        v.has_value = 1;
    }
    target->SetAttribute(*item.get());
}

// A wanted 0 sets no condition, and kAnyEnvelopeCategory takes every id but 0; anything else must
// be equal.
bool CategoryHolds(std::uint64_t wanted, std::uint32_t id) {
    return wanted == 0 || wanted == id || (wanted == kAnyEnvelopeCategory && id != 0);
}

// One common bit is enough: wanted 6 accepts a category whose mask is 4. A wanted 0 sets no
// condition.
bool MaskHolds(std::uint64_t wanted, std::uint32_t id) {
    return wanted == 0 || (wanted & GetCategoryMask(id)) != 0;
}

// All conditions must hold in the same row. The reputation limit is inclusive, so 30 admits 30 but
// not 31, and a limit of 0 means no limit.
bool ActorHolds(const EnvelopeSubRule& r, const EnvelopeContextRow& row) {
    return static_cast<std::int64_t>(row.eventId) == r.eventId &&
           (r.actorMaxReputation == 0 || row.actorReputation <= r.actorMaxReputation) &&
           CategoryHolds(r.actorCategory, row.actorCategoryId) && MaskHolds(r.actorMask, row.actorCategoryId);
}

// Uses the same eventId as ActorHolds, so the actor row and the target row of a match are both
// rows of that one event type. They may be the same row.
bool TargetHolds(const EnvelopeSubRule& r, const EnvelopeContextRow& row) {
    return static_cast<std::int64_t>(row.eventId) == r.eventId &&
           (r.targetMaxReputation == 0 || row.targetReputation <= r.targetMaxReputation) &&
           CategoryHolds(r.targetCategory, row.targetCategoryId) && MaskHolds(r.targetMask, row.targetCategoryId);
}

bool ListsRule(const EnvelopeSubRule& r, std::uint32_t rule_number) {
    for (std::int32_t n : r.ruleNumbers) {
        // A zero ends the list early; a list that fills the array needs none. Rule number 0
        // therefore can't be listed.
        if (n == 0) return false;
        if (static_cast<std::uint32_t>(n) == rule_number) return true;
    }
    return false;
}

}  // namespace

void AppendEnvelopeRows(const void* payload, std::size_t length, std::vector<EnvelopeContextRow>& out) {
    if (payload == nullptr) return;
    // Only whole rows count: a length of two and a half rows gives two, and the rest is ignored.
    const std::size_t rows = length / sizeof(EnvelopeContextRow);
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    for (std::size_t i = 0; i < rows; ++i) {
        EnvelopeContextRow row;
        // Copied bytewise because the payload need not be aligned for a row.
        std::memcpy(&row, bytes + i * sizeof row, sizeof row);
        out.push_back(row);
    }
}

std::uint64_t GetCommandLineFlags(std::uint32_t, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                  std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target, std::uint64_t,
                                  std::uint64_t target_category_id) {
    // Other events give no flags, and their command line is not read.
    if (event != RVN_EVENT_CREATE_PROCESS_POST) return 0;
    RuleItem item(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    std::u16string_view text;
    if (HostGetData(host, ctx, item, target) == 0) {
        const char16_t* value = item.get_wstring();  // a value of another type throws
        // The view points into the item's payload, so the item must live until the match below is
        // done.
        if (item.has_value()) text = value;
    }
    // Also called with empty text, when the read failed or brought no value; the patterns of the
    // category then decide.
    return MatchCommandLinePatterns(target_category_id, text);
}

// A zero field in `out` means not known yet, so values the caller has filled in are kept. The
// categories must be settled before the masks and the command line flags, which are derived from
// them.
void BuildContextVector(std::uint32_t rule_number, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                        std::uint32_t event, IRvnBaseObject* actor, IRvnBaseObject* target, EnvelopeContext& out) {
    if (out.actorReputation == 0) out.actorReputation = ReadReputation(host, ctx, actor);
    if (out.actorCategoryId == 0) out.actorCategoryId = GetActorCategoryId(host, ctx, actor);
    if (out.actorMask == 0 && out.actorCategoryId != kCategoryNone) out.actorMask = GetCategoryMask(out.actorCategoryId);
    if (out.targetReputation == 0) out.targetReputation = ReadReputation(host, ctx, target);
    if (out.targetCategoryId == 0) out.targetCategoryId = GetTargetCategoryId(host, ctx, target);
    if (out.targetMask == 0 && out.targetCategoryId != kCategoryNone)
        out.targetMask = GetCategoryMask(out.targetCategoryId);
    // Once per event: every envelope rule of the event would match the same line again.
    if (out.commandLineFlags == 0) {
        // The flag tells whether the match was done, not the value, since a line that matches
        // nothing also gives 0.
        if (GetEnvelopeFlags(*ctx) & kEnvelopeCommandLineFlagsKnown) {
            out.commandLineFlags = GetEventCommandLineFlags(*ctx);
        } else {
            out.commandLineFlags = GetCommandLineFlags(rule_number, host, ctx, event, actor, target,
                                                       out.actorCategoryId, out.targetCategoryId);
            SetEventCommandLineFlags(*ctx, out.commandLineFlags);
        }
    }

    // A later rule of the same event takes the finished chain from the target, without a second
    // append and store.
    if (GetEnvelopeFlags(*ctx) & kEnvelopeVectorStored) {
        // This event's row is already the last stored one.
        ReadStoredVector(host, ctx, target, out.vector);
        return;
    }
    // The actor's history goes in first, which keeps the rows in order from oldest to newest; the
    // matching relies on this event being last.
    ReadStoredVector(host, ctx, actor, out.vector);
    EnvelopeContextRow row{};
    row.eventId = event;
    // Rows are narrower than the context: categories must fit in 32 bits and reputations in 8.
    row.actorCategoryId = static_cast<std::uint32_t>(out.actorCategoryId);
    row.actorReputation = static_cast<std::uint8_t>(out.actorReputation);
    row.targetCategoryId = static_cast<std::uint32_t>(out.targetCategoryId);
    row.targetReputation = static_cast<std::uint8_t>(out.targetReputation);
    row.commandLineFlags = out.commandLineFlags;
    out.vector.push_back(row);
    // Stored before any sub-rule is tried, so the target carries the chain whether or not one
    // matches.
    StoreVector(target, out.vector);
    // Set only after the store: if that throws, the flag stays clear and the next rule builds the
    // chain again. The other flags are kept.
    SetEnvelopeFlags(*ctx, GetEnvelopeFlags(*ctx) | kEnvelopeVectorStored);
}

// Looks for the earliest row whose actor fits, then from that same row onward for a target that
// fits. The depth limits how many rows the two may span.
bool MatchEnvelopeSubRule(const EnvelopeSubRule& r, const std::vector<EnvelopeContextRow>& v) {
    const std::size_t n = v.size();
    std::size_t j0 = 0;
    while (j0 < n && !ActorHolds(r, v[j0])) ++j0;
    // Also the way out for an empty chain, where both are 0.
    if (j0 == n) return false;
    for (std::size_t j = j0; j < n; ++j) {
        if (!TargetHolds(r, v[j])) continue;
        // An allow entry must fit the current event, the last row; a fit earlier in the chain
        // excuses nothing.
        if (r.action == kEnvelopeAllow && j != n - 1) continue;
        // Counts both ends: an actor in row 1 and a target in row 3 give 3, which a depth of 2
        // refuses. The same row gives 1.
        const std::uint64_t d = j - j0 + 1;
        if (r.flagMask != 0) {
            const std::uint64_t m = v[j].commandLineFlags & r.flagMask;
            // When the benign flag is all that the mask and the row share, the entry matches at
            // any distance; the depth is not looked at.
            if (m == kCommandLineBenign) return true;
            // No wanted flag in this row, so a later target row may still fit.
            if (m == 0) continue;
        }
        // The first target row to get this far decides, and the search does not go on if it is too
        // distant.
        return d <= r.depth;
    }
    return false;
}

// Returns the reputation to apply, or 0 both for an allow and for no match; `sub_id` names the
// entry that matched. Table order is priority, so an allow must stand before the verdict entry it
// is meant to override.
std::uint16_t EvaluateEnvelope(std::uint32_t rule_number, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                               std::uint32_t event, IRvnBaseObject* actor, IRvnBaseObject* target,
                               std::int32_t* sub_id, const EnvelopeSubRule* table, std::size_t count) {
    *sub_id = 0;
    EnvelopeContext c;
    BuildContextVector(rule_number, host, ctx, event, actor, target, c);
    RuleLog(host, 0,
            u"Evaluating Actor and Target ... actor: rep=%d, id=%d, mask=%I64u   target: rep=%d, id=%d, mask=%I64u",
            c.actorReputation, c.actorCategoryId, c.actorMask, c.targetReputation, c.targetCategoryId, c.targetMask);
    // The text grows with the chain, so it is built only when the line will be written.
    if (LogLineWanted(host, 0)) {
        std::u16string dump;
        auto number = [&dump](std::uint64_t v) {
            const std::string s = std::to_string(v);
            // The digits are plain ASCII, so each char widens to one UTF-16 unit.
            dump.append(s.begin(), s.end());
        };
        for (const EnvelopeContextRow& row : c.vector) {
            dump += u" Event { id=";
            number(row.eventId);
            dump += u" actor=";
            number(row.actorCategoryId);
            dump += u" rep=";
            number(row.actorReputation);
            dump += u" target=";
            number(row.targetCategoryId);
            dump += u" rep=";
            number(row.targetReputation);
            dump += u" flg=";
            number(row.commandLineFlags);
            dump += u" }\n";
        }
        RuleLog(host, 0, u"Context Vector: \n%s", dump.c_str());
    }
    for (std::size_t i = 0; i < count; ++i) {
        const EnvelopeSubRule& r = table[i];
        // The list is checked first, which spares the walk through the chain for entries of other
        // rules.
        if (!ListsRule(r, rule_number) || !MatchEnvelopeSubRule(r, c.vector)) continue;
        *sub_id = r.subId;
        RuleLog(host, 0, u"Rule SubID that matches is %d\n", *sub_id);
        switch (r.action) {
            case kEnvelopeAllow:
                RuleLog(host, 0,
                        u"Envelope RuleID: %d(%d) Exceptional Allow eventId:%d actorId:%d actorMask:%I64u actorRep:%d "
                        u"targetId:%d targetMask:%I64u targetRep:%d flag:%I64u",
                        rule_number, *sub_id, event, c.actorCategoryId, c.actorMask, c.actorReputation,
                        c.targetCategoryId, c.targetMask, c.targetReputation, c.commandLineFlags);
                // Leaves at once, so later entries can't bring a verdict for this rule.
                return 0;
            case kEnvelopeVerdict:
                RuleLog(host, 0,
                        u"Envelope RuleID: %d(%d) eventId:%d actorId:%d actorMask:%I64u actorRep:%d targetId:%d "
                        u"targetMask:%I64u targetRep:%d flag:%I64u",
                        rule_number, *sub_id, event, c.actorCategoryId, c.actorMask, c.actorReputation,
                        c.targetCategoryId, c.targetMask, c.targetReputation, c.commandLineFlags);
                // Only reported here; setting it on the target is left to the caller.
                return r.reputation;
            case kEnvelopeVerdictAndActor:
                // The creating process is convicted at once, whatever the verdict tail decides.
                host->SetReputation(actor, r.reputation);
                // The actor's reputation in this line is the one read before the change just made.
                RuleLog(host, 0,
                        u"Envelope RuleID: %d(%d) eventId:%d actorId:%d actorMask:%I64u actorRep:%d targetId:%d "
                        u"targetMask:%I64u targetRep:%d ",
                        rule_number, *sub_id, event, c.actorCategoryId, c.actorMask, c.actorReputation,
                        c.targetCategoryId, c.targetMask, c.targetReputation);
                return r.reputation;
            // An entry with another action does not end the search. Its id stays in `sub_id`
            // unless a later match replaces it, even though the result may be 0.
            default:
                break;
        }
    }
    return 0;
}

}  // namespace rvn_content
