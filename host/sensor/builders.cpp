/*
 * Builds policy documents as XML text from three kinds of builder. Conditions collect in a match
 * set, match sets are copied into a rule as sub-rules or into a policy as numbered aggregates, and
 * rules are copied into the policy, whose document() wraps the result. Each step copies finished
 * text, so changing or restarting a builder later does not alter what was already added. Builders
 * arrive as interface pointers and are first looked up in a mutex-guarded set of live objects,
 * which keeps foreign pointers out.
 */
#include "host/sensor/builders.h"

#include <mutex>
#include <set>

#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "host/xml/xml.h"

namespace host::sensor {
namespace {

// Builders made here and still alive.
std::mutex live_mutex;
// Allocated once and never deleted, so a builder destroyed late in program exit can still remove
// itself.
std::set<const void*>& live() {
    static auto* set = new std::set<const void*>;
    return *set;
}

// Compares the address alone and casts down only when it is registered; null or an unknown address
// gives null. For a match, the interface pointer must have the same address that LiveBuilder was
// given.
template <class Own, class Interface>
Own* own(Interface* b) {
    std::lock_guard lock(live_mutex);
    return b && live().count(static_cast<const void*>(b)) ? static_cast<Own*>(b) : nullptr;
}

// Text for an XML attribute or element.
std::string escaped(std::u16string_view text) { return host::xml::escape(host::text::to_utf8(text)); }

// A null text counts as empty; anything else is escaped, so the result can go straight into
// markup.
std::string text_of(LPCWSTR text) { return text ? escaped(text) : std::string(); }
std::string hex(ULONGLONG v) {
    // The longest result is 0x, 16 digits and the terminating zero, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}
const char* op(BOOL exclude) { return exclude ? "PYX_OP_EXCLUDE" : "PYX_OP_INCLUDE"; }
// Inserts extra and values unchanged, so callers must escape text first; extra must begin with a
// space to stand apart from the attribute before it.
std::string match(DWORD type, BOOL exclude, const std::string& extra, const std::string& values) {
    return "<PyxMatchData MatchType=\"" + std::to_string(type) + "\" MatchOp=\"" + op(exclude) + "\"" + extra + ">" +
           values + "</PyxMatchData>";
}

constexpr std::size_t kMaxElements = 1 << 20;  // a policy is small; bound what a caller can grow

}  // namespace

// Registration lasts exactly as long as this object, so a destroyed builder's address no longer
// passes own().
LiveBuilder::LiveBuilder(const void* self) : self_(self) {
    std::lock_guard lock(live_mutex);
    live().insert(self);
}

LiveBuilder::~LiveBuilder() {
    std::lock_guard lock(live_mutex);
    live().erase(self_);
}

// Needs an object type set by Begin. The size is tested before appending, so a refused element
// leaves the set as it was. The limit is 1,048,576 bytes of UTF-8 markup, not a count of
// conditions.
DWORD MatchSetBuilder::add(const std::string& element) {
    if (!object_type_) return ERROR_INVALID_STATE;
    if (elements_.size() + element.size() > kMaxElements) return ERROR_NOT_ENOUGH_MEMORY;
    elements_ += element;
    return 0;
}

// Starts the set over and drops earlier conditions, which lets one builder serve several
// sub-rules. A refused type changes nothing.
DWORD MatchSetBuilder::Begin(DWORD object_type) {
    if (object_type == PYX_OBJECT_INVALID || object_type > PYX_OBJECT_USNJOURNAL) return ERROR_INVALID_PARAMETER;
    object_type_ = object_type;
    elements_.clear();
    return 0;
}

// Writes match type 1 with a string value. The numeric calls below refuse that type, so it cannot
// end up with a number in it.
DWORD MatchSetBuilder::AddName(LPCWSTR pattern, DWORD kind, BOOL exclude) {
    if (!pattern || !*pattern || kind != 1) return ERROR_INVALID_PARAMETER;
    return add(match(1, exclude, "", "<TYPE_STRING>" + escaped(pattern) + "</TYPE_STRING>"));
}

DWORD MatchSetBuilder::AddCondition(ULONGLONG value, DWORD match_type, BOOL exclude) {
    if (match_type == 1 || match_type == 2048) return ERROR_INVALID_PARAMETER;
    return add(match(match_type, exclude, "", "<TYPE_INT32>" + std::to_string(value) + "</TYPE_INT32>"));
}

// Both bounds are written as given, low first, and marked as a range. Equal bounds are accepted;
// reversed ones are refused.
DWORD MatchSetBuilder::AddRange(ULONGLONG low, ULONGLONG high, DWORD match_type, BOOL exclude) {
    if (low > high || match_type == 1 || match_type == 2048) return ERROR_INVALID_PARAMETER;
    return add(match(match_type, exclude, " IsRange=\"true\"",
                     "<TYPE_INT32>" + std::to_string(low) + "</TYPE_INT32><TYPE_INT32>" + std::to_string(high) +
                         "</TYPE_INT32>"));
}

// An empty mask is refused. A zero required leaves the RequiredBits attribute out altogether.
// Values are written in hex: 48 becomes 0x30.
DWORD MatchSetBuilder::AddBits(ULONGLONG bits, ULONGLONG required, DWORD match_type, BOOL exclude) {
    if (bits == 0 || match_type == 1 || match_type == 2048) return ERROR_INVALID_PARAMETER;
    std::string extra = required ? " RequiredBits=\"" + hex(required) + "\"" : std::string();
    return add(match(match_type, exclude, extra, "<TYPE_BITMASK>" + hex(bits) + "</TYPE_BITMASK>"));
}

// The name is counted, not zero-terminated, so exactly name_length characters are read, 1 to 64. A
// zero among them is refused, which also catches a length that includes the terminator.
DWORD MatchSetBuilder::AddProcessState(LPCWSTR name, DWORD name_length, ULONGLONG bits, DWORD match_type, BOOL exclude) {
    if (!name || name_length == 0 || name_length > 64 || match_type != 41) return ERROR_INVALID_PARAMETER;
    for (DWORD i = 0; i < name_length; ++i)
        if (!name[i]) return ERROR_INVALID_PARAMETER;
    return add(match(41, exclude, "",
                     "<TYPE_STRING>" + escaped(std::u16string_view(name, name_length)) + "</TYPE_STRING><TYPE_BITMASK>" +
                         hex(bits) + "</TYPE_BITMASK>"));
}

DWORD MatchSetBuilder::AddAggregateRef(DWORD aggregate_id, DWORD kind, BOOL exclude) {
    // Still demands Begin, so a call out of order fails the same way with or without an aggregate.
    if (aggregate_id == 0) return object_type_ ? 0 : ERROR_INVALID_STATE;  // no aggregate: no condition
    // The id is expected to be one that PolicyBuilder::AddAggregateMatch handed out, but it is not
    // checked here, since a match set does not know its policy.
    return add("<AggregateMatchRef AggMatchType=\"" + std::to_string(kind) + "\" MatchOp=\"" + op(exclude) +
               "\" RefId=\"" + std::to_string(aggregate_id) + "\"/>");
}

// Returns the rule to its blank state: without an id and a target, element() yields nothing until
// both are given again.
DWORD RuleBuilder::Clear() {
    has_id_ = has_target_ = ask_ = report_ = false;
    id_ = {};
    description_.clear();
    sub_rules_.clear();
    reaction_ = PYX_REACTION_ALLOW;
    return 0;
}

DWORD RuleBuilder::SetId(const GUID* rule_id, LPCWSTR description) {
    if (!rule_id) return ERROR_INVALID_PARAMETER;
    id_ = *rule_id;
    has_id_ = true;
    // Escaped once, when stored; element() inserts it as it stands, and escaping it there again
    // would garble it.
    description_ = text_of(description);
    return 0;
}

DWORD RuleBuilder::SetReaction(DWORD reaction, BOOL ask, BOOL report, BOOL reserved) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    reaction_ = reaction;
    ask_ = ask != 0;
    report_ = report != 0;
    return 0;
}

// Takes the set's present conditions under role 1 (initiator) or 2 (target). Begin must have been
// called on the set, but it may hold no conditions: the sub-rule then names just an object type.
DWORD RuleBuilder::AddSubRule(DWORD role, IPyxMatchSetBuilder* set) {
    MatchSetBuilder* s = own_match_set(set);
    if (!s || !s->object_type() || (role != 1 && role != 2)) return ERROR_INVALID_PARAMETER;
    if (sub_rules_.size() + s->elements().size() > kMaxElements) return ERROR_NOT_ENOUGH_MEMORY;
    sub_rules_ += std::string("<PyxSubRule Role=\"") + (role == 1 ? "PYX_ROLE_INITIATOR" : "PYX_ROLE_TARGET") +
                  "\"><PyxMatchObject ObjectType=\"" + std::to_string(s->object_type()) + "\">" + s->elements() +
                  "</PyxMatchObject></PyxSubRule>";
    // Stays set once a target was added, so a later initiator does not undo it. An initiator alone
    // is not enough for element().
    has_target_ = has_target_ || role == 2;
    return 0;
}

// An empty result means the rule is incomplete, lacking its id or a target; AddRule turns that
// into ERROR_INVALID_DATA.
std::string RuleBuilder::element() const {
    if (!has_id_ || !has_target_) return {};
    // Asking decides by the answer; the reaction then only says what an unasked rule does.
    DWORD reaction = ask_ ? PYX_REACTION_ASK_PP : reaction_;
    return "<PyxRule RuleGuid=\"" + host::win::format_guid_narrow(id_) + "\" ReactionType=\"" + std::to_string(reaction) +
           "\" ReportEvent=\"" + (report_ ? "true" : "false") + "\" IsEnabled=\"true\"><Description>" + description_ +
           "</Description>" + sub_rules_ + "</PyxRule>";
}

DWORD PolicyBuilder::Clear() {
    has_id_ = false;
    id_ = {};
    description_.clear();
    aggregates_.clear();
    rules_.clear();
    // Numbering restarts together with the emptied list, so ids handed out before belong to the
    // old content and must not be reused in new rules.
    next_aggregate_ = 1;
    return 0;
}

DWORD PolicyBuilder::SetId(const GUID* policy_id, LPCWSTR description) {
    if (!policy_id) return ERROR_INVALID_PARAMETER;
    id_ = *policy_id;
    has_id_ = true;
    description_ = text_of(description);
    return 0;
}

// Call this before building the conditions that refer to the aggregate, because they need the id
// it returns. Ids run 1, 2, 3; 0 is never the first, as AddAggregateRef reads it as no aggregate.
// The number is taken after all checks, so a failed call uses none up and leaves *id alone.
DWORD PolicyBuilder::AddAggregateMatch(IPyxMatchSetBuilder* set, LPCWSTR description, DWORD* id) {
    MatchSetBuilder* s = own_match_set(set);
    if (!s || !id || !s->object_type()) return ERROR_INVALID_PARAMETER;
    if (s->elements().empty()) return ERROR_INVALID_DATA;  // an aggregate without a condition
    if (aggregates_.size() + s->elements().size() > kMaxElements) return ERROR_NOT_ENOUGH_MEMORY;
    *id = next_aggregate_++;
    aggregates_ += "<PyxAggregateMatch Id=\"" + std::to_string(*id) + "\" Description=\"" + text_of(description) +
                   "\" ObjectType=\"" + std::to_string(s->object_type()) + "\">" + s->elements() + "</PyxAggregateMatch>";
    return 0;
}

// Stores the rule's text as it is now, so the same builder can be cleared and reused for the next
// one. Adding it twice writes it twice.
DWORD PolicyBuilder::AddRule(IPyxRuleBuilder* rule) {
    RuleBuilder* r = own_rule(rule);
    if (!r) return ERROR_INVALID_PARAMETER;
    std::string e = r->element();
    if (e.empty()) return ERROR_INVALID_DATA;
    if (rules_.size() + e.size() > kMaxElements) return ERROR_NOT_ENOUGH_MEMORY;
    rules_ += e;
    return 0;
}

// Gives an empty string until SetId has been called; a policy with no rules still gives a
// document. Aggregates come before the rules that refer to them. The parts were escaped when
// stored and are joined unchanged.
std::string PolicyBuilder::document(const GUID& product) const {
    if (!has_id_) return {};
    return "<?xml version=\"1.0\"?><PointProductList><PointProduct ProductGuid=\"" +
           host::win::format_guid_narrow(product) + "\"><PyxPolicy PolicyGuid=\"" + host::win::format_guid_narrow(id_) +
           "\" IsSticky=\"false\"><Description>" + description_ + "</Description>" + aggregates_ + rules_ +
           "</PyxPolicy></PointProduct></PointProductList>";
}

// The checks through which AddSubRule, AddAggregateMatch and AddRule turn a caller's interface
// pointer into the class whose text they read.
MatchSetBuilder* own_match_set(IPyxMatchSetBuilder* b) { return own<MatchSetBuilder>(b); }
RuleBuilder* own_rule(IPyxRuleBuilder* b) { return own<RuleBuilder>(b); }
PolicyBuilder* own_policy(IPyxPolicyBuilder* b) { return own<PolicyBuilder>(b); }

}  // namespace host::sensor
