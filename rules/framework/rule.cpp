/*
 * Carries a rule from its rows and events to a result. The constructor copies three rows and
 * expands them with the events into a map from (event, level) to state, which GetState answers
 * from directly or through a faster copy. Execute first sees to the host version and feature bits,
 * then applies the phase, version and product gates in that order, and only then calls the rule's
 * Evaluate. The context carries a flag and a count from rule to rule, so the names are logged once
 * and missing attributes add up.
 */
#include "rules/framework/rule.h"

#include <algorithm>
#include <set>

#include "rules/common/verdict.h"
#include "rules/framework/context.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"

namespace rvn_content {

using namespace Rvn;

// The 0 in the state column is a placeholder until FillSharedStateTables runs; the last column is
// the required connectivity.
SecurityTable g_betaConnectivity2 = {{SECURITY_LEVEL_LOW, 0, 2}, {SECURITY_LEVEL_DEFAULT, 0, 2}, {SECURITY_LEVEL_HIGH, 0, 2}};
SecurityTable g_betaConnectivity1 = {{SECURITY_LEVEL_LOW, 0, 1}, {SECURITY_LEVEL_DEFAULT, 0, 1}, {SECURITY_LEVEL_HIGH, 0, 1}};
SecurityTable g_betaConnectivity0 = {{SECURITY_LEVEL_LOW, 0, 0}, {SECURITY_LEVEL_DEFAULT, 0, 0}, {SECURITY_LEVEL_HIGH, 0, 0}};
SecurityTable g_mandatory = {{SECURITY_LEVEL_LOW, 0, 0}, {SECURITY_LEVEL_DEFAULT, 0, 0}, {SECURITY_LEVEL_HIGH, 0, 0}};

void FillSharedStateTables() {
    for (SecurityTable* t : {&g_betaConnectivity2, &g_betaConnectivity1, &g_betaConnectivity0})
        for (SecurityRow& row : *t) row.state = RULE_STATE_BETA;
    for (SecurityRow& row : g_mandatory) row.state = RULE_STATE_MANDATORY;
}

// Product 1 gives 3, 28605 gives 1, 28805 gives 2 and 28700 gives 0; with 0, Execute skips its
// product gate.
std::uint32_t ProductClassOf(std::uint32_t id) {
    std::uint32_t c = 0;
    if (id == 1 || (id >= 12230 && id <= 12245) || (id >= 15200 && id <= 15219) || (id >= 28600 && id <= 28699))
        c |= 1;
    if (id == 1 || (id >= 16037 && id <= 16050) || (id >= 28800 && id <= 28809)) c |= 2;
    return c;
}

// Events in neither this list nor IsPreEvent's, such as RVN_EVENT_REP_CHANGE_RESCAN, pass the
// phase gate whatever the mask.
bool IsPostEvent(std::uint32_t e) {
    return e == RVN_EVENT_LOAD_LIBRARY_POST || e == RVN_EVENT_LOAD_DRIVER_POST || e == RVN_EVENT_CREATE_PROCESS_POST ||
           e == RVN_EVENT_PROCESS_IS_RUNNING;
}

bool IsPreEvent(std::uint32_t e) {
    return e == RVN_EVENT_LOAD_LIBRARY_PRE || e == RVN_EVENT_LOAD_DRIVER_PRE || e == RVN_EVENT_CREATE_PROCESS_PRE ||
           e == RVN_EVENT_FILE_REPUTATION_SCAN;
}

const char16_t* RuleStateName(std::uint32_t state) {
    // The state value is the index, so the order must follow the RuleState values.
    static constexpr const char16_t* names[] = {u"off", u"on", u"beta", u"mandatory", u"evaluate"};
    return state < std::size(names) ? names[state] : u"";
}

const char16_t* SecurityLevelName(std::uint32_t level) {
    switch (level) {
        case SECURITY_LEVEL_LOW: return u"LOW";
        case SECURITY_LEVEL_DEFAULT: return u"DEFAULT";
        case SECURITY_LEVEL_HIGH: return u"HIGH";
        default: return u"";
    }
}

const char16_t* EventName(std::uint32_t event) {
    switch (event) {
        case RVN_EVENT_LOAD_LIBRARY_PRE: return u"RVN_EVENT_LOAD_LIBRARY_PRE";
        case RVN_EVENT_LOAD_LIBRARY_POST: return u"RVN_EVENT_LOAD_LIBRARY_POST";
        case RVN_EVENT_LOAD_DRIVER_PRE: return u"RVN_EVENT_LOAD_DRIVER_PRE";
        case RVN_EVENT_LOAD_DRIVER_POST: return u"RVN_EVENT_LOAD_DRIVER_POST";
        case RVN_EVENT_CREATE_PROCESS_PRE: return u"RVN_EVENT_CREATE_PROCESS_PRE";
        case RVN_EVENT_CREATE_PROCESS_POST: return u"RVN_EVENT_CREATE_PROCESS_POST";
        case RVN_EVENT_PROCESS_IS_RUNNING: return u"RVN_EVENT_PROCESS_IS_RUNNING";
        case RVN_EVENT_REP_CHANGE_RESCAN: return u"RVN_EVENT_REP_CHANGE_RESCAN";
        case RVN_EVENT_SCAN_AV_OAS_PRE: return u"RVN_EVENT_SCAN_AV_OAS_PRE";
        case RVN_EVENT_SCAN_AV_OAS_POST: return u"RVN_EVENT_SCAN_AV_OAS_POST";
        case RVN_EVENT_SCAN_AV_ODS_PRE: return u"RVN_EVENT_SCAN_AV_ODS_PRE";
        case RVN_EVENT_SCAN_AV_ODS_POST: return u"RVN_EVENT_SCAN_AV_ODS_POST";
        case RVN_EVENT_FILE_REPUTATION_SCAN: return u"RVN_EVENT_FILE_REPUTATION_SCAN";
        case RVN_EVENT_SCAN_AV_DETECTION_COMMIT_PRE: return u"RVN_EVENT_SCAN_AV_DETECTION_COMMIT_PRE";
        default: return u"";
    }
}

Rule::Rule(std::uint32_t id, const char16_t* description, const SecurityRow* rows, std::uint32_t event_count,
           const std::uint32_t* events, std::uint16_t reputation, std::uint32_t product_class,
           std::uint32_t minimum_version, std::uint32_t phase_mask)
    : m_reputation(reputation), m_id(id), m_name(description ? description : u""), m_securityTable{rows[0], rows[1], rows[2]},
      m_productClass(product_class), m_minimumRvnVersion(minimum_version), m_phaseMask(phase_mask),
      m_eventCount(event_count), m_events(events) {
    BuildRegistrations();
}

// Adds and overwrites but does not clear: GetState sees changed rows or events only once this has
// run again, and keys of the old events stay in the map.
void Rule::BuildRegistrations() {
    for (std::uint32_t i = 0; i < m_eventCount; ++i)
        for (const SecurityRow& row : m_securityTable) m_registrations[{m_events[i], row.level}] = row.state;
    m_rowEventCount = m_eventCount;
    m_rowEvents = m_events;
    for (int i = 0; i < 3; ++i) {
        m_rowLevels[i] = m_securityTable[i].level;
        m_rowStates[i] = m_securityTable[i].state;
    }
    // The rows answer exactly what the map holds unless an earlier build left other keys.
    std::set<std::uint32_t> events(m_events, m_events + m_eventCount);
    std::set<std::uint32_t> levels(std::begin(m_rowLevels), std::end(m_rowLevels));
    // The map holds at least every event and level pair just written, so equal sizes mean no other
    // keys. Four events at three levels give 12; rebuilding with one new event instead makes 15
    // against 1 * 3, and GetState then uses the map. Sets are used because repeated events or
    // levels share a key.
    m_statesFromRows = m_registrations.size() == events.size() * levels.size();
}

std::uint32_t Rule::GetState(std::uint32_t event, std::uint32_t level) {
    if (m_statesFromRows) {
        if (std::find(m_rowEvents, m_rowEvents + m_rowEventCount, event) == m_rowEvents + m_rowEventCount)
            return RULE_STATE_OFF;
        // A later row of the same level overwrote an earlier one in the map.
        for (int i = 2; i >= 0; --i)
            if (m_rowLevels[i] == level) return m_rowStates[i];
        return RULE_STATE_OFF;
    }
    const auto it = m_registrations.find({event, level});
    return it == m_registrations.end() ? RULE_STATE_OFF : it->second;
}

// Compares states as numbers, so the answer depends on the order of the RuleState values; a level
// without registrations gives off.
std::uint32_t Rule::GetMaxState(std::uint32_t level) const {
    std::uint32_t max = RULE_STATE_OFF;
    for (const auto& [key, state] : m_registrations)
        if (key.second == level) max = std::max(max, state);
    return max;
}

std::uint32_t Rule::GetConnectivityLevel(std::uint32_t level) const {
    for (const SecurityRow& row : m_securityTable)
        if (row.level == level) return row.connectivity;
    return 0;
}

namespace {

// The object's name as the event's first line shows it (by length and digest: a path never
// reaches a log); a failure changes the kept result.
std::u16string read_name(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object,
                         std::uint32_t& kept, std::uint32_t missing) {
    RuleItem item(RVN_ITEM_ID_NAME);
    const std::uint32_t code = HostGetData(host, ctx, item, object);
    if (code != 0) {
        RouteLog(host, 1, u"Rule: %s : missing optional attr: RVN_ITEM_ID_NAME", rule.GetName());
        RouteLog(host, 0, u"Rule: %s : GetData error code: %d", rule.GetName(), code);
    } else if (!item.has_value()) {
        RouteLog(host, 1, u"Rule: %s : null optional attr: RVN_ITEM_ID_NAME", rule.GetName());
    } else {
        const char16_t* name = item.get_wstring();
        return TextForLog(name ? name : u"");
    }
    // Both a failed call and an empty item end here; a null string in a present item counts as an
    // empty name and leaves kept alone.
    kept = missing;
    return u"<undefined>";
}

}  // namespace

std::uint32_t Rule::Execute(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                            IRvnBaseObject* actor, IRvnBaseObject* target) {
    // Nothing can be read without a host: the rule could not judge, as for a missing
    // attribute. A verdict bit here would end the event on a verdict nobody set.
    if (!host) return RULE_RESULT_NO_VERDICT | RULE_RESULT_ATTRIBUTE_MISSING;
    if (!HostVersionKnown()) FetchHostVersion(host, ctx, target);
    // The version comes first because the feature bits depend on it; kFeatureComputed tells a
    // finished result without features from one not yet computed.
    std::uint64_t features = GetFeatureBits();
    if (!(features & kFeatureComputed)) features = ComputeFeatureBits();
    if (features & kFeaturePhaseGate) {
        // A mask of 1 stops post events and 2 stops pre events, before the names are read, so a
        // later rule can still log them.
        if (IsPostEvent(event) && !(m_phaseMask & 2)) return RULE_RESULT_NO_VERDICT;
        if (IsPreEvent(event) && !(m_phaseMask & 1)) return RULE_RESULT_NO_VERDICT;
    }
    RouteLog(host, 0, u"Execute Rules  begins");
    std::uint32_t kept = RULE_RESULT_NO_VERDICT;
    if (!(ctx->executeFlags & kExecuteNamesLogged)) {
        // A missing target sets kept to 0x201; a missing actor then adds 0x200, which leaves 0x201
        // as it is. The target has to be read first, as its failure overwrites kept.
        const std::u16string target_name = read_name(*this, host, ctx, target, kept, 0x201);
        const std::u16string actor_name = read_name(*this, host, ctx, actor, kept, kept | 0x200);
        RouteLog(host, 0, u"Execute Rules  EventId %d Actor: %s Target: %s", event, actor_name.c_str(),
                 target_name.c_str());
        ctx->executeFlags |= kExecuteNamesLogged;
    }
    const std::uint32_t version = GetHostVersionNumber();
    // The kept result reaches the caller only through this gate and the next; once Evaluate runs,
    // its result stands alone.
    if (version < m_minimumRvnVersion) {
        RouteLog(host, 0, u"Rule: %s (%d) exiting: rvn version=%u < m_minimumRvnVersion=%u", m_name.c_str(), m_id,
                 version, m_minimumRvnVersion);
        return kept;
    }
    const std::uint32_t product_class = ProductClassOf(GetProductId());
    // Product 28605 has class 1, so a rule with m_productClass 2 stops here, while product 1 with
    // class 3 passes for either bit.
    if (product_class != 0 && !(product_class & m_productClass)) {
        RouteLog(host, 0, u"Rule: %s (%d) exiting: prodClass=%u, m_productClass=%u", m_name.c_str(), m_id,
                 product_class, m_productClass);
        return kept;
    }
    RouteLog(host, 0, u"Rule: %s (%d) : entering", m_name.c_str(), m_id);
    const std::uint32_t result = Evaluate(host, ctx, event, actor, target);
    // Only Evaluate's result is counted; name failures returned by the gates above are not.
    if (result & RULE_RESULT_ATTRIBUTE_MISSING) ++ctx->missingAttributeCount;
    // The low 16 bits are the rule number: id 0x0002000A is logged as 10 here, but whole as 131082
    // on entering.
    RouteLog(host, 0, u"Rule: (%d) : exiting", m_id & 0xFFFF);
    return result;
}

}  // namespace rvn_content
