// The base of every rule of the content: its id, name, state rows, events and the gates
// that Execute applies before the rule's own test, Evaluate.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

using Rvn::IRvnBaseObject;
using Rvn::IRvnRulesEngineHost;
using Rvn::RuleEventContext;

// One state row: {security level, RuleState, required connectivity level (0, 1 or 2)}.
struct SecurityRow {
    std::uint32_t level;
    std::uint32_t state;
    std::uint32_t connectivity;
};
using SecurityTable = SecurityRow[3];

// The shared state tables, rows LOW, DEFAULT, HIGH. Their states are filled by the content's
// load (ContentLoad) before any rule is constructed; a rule copies its rows when built.
extern SecurityTable g_betaConnectivity2;
extern SecurityTable g_betaConnectivity1;
extern SecurityTable g_betaConnectivity0;
extern SecurityTable g_mandatory;
void FillSharedStateTables();

// Constant rows alike at every level: LOW, DEFAULT and HIGH with one state and one
// required connectivity.
template <std::uint32_t State, std::uint32_t Connectivity>
inline constexpr SecurityRow kSameRows[3] = {{Rvn::SECURITY_LEVEL_LOW, State, Connectivity},
                                             {Rvn::SECURITY_LEVEL_DEFAULT, State, Connectivity},
                                             {Rvn::SECURITY_LEVEL_HIGH, State, Connectivity}};
inline constexpr auto& kOnConnectivity0 = kSameRows<Rvn::RULE_STATE_ON, 0>;
inline constexpr auto& kOnConnectivity1 = kSameRows<Rvn::RULE_STATE_ON, 1>;
inline constexpr auto& kEvaluateConnectivity0 = kSameRows<Rvn::RULE_STATE_EVALUATE, 0>;
inline constexpr auto& kEvaluateConnectivity1 = kSameRows<Rvn::RULE_STATE_EVALUATE, 1>;
inline constexpr auto& kEvaluateConnectivity2 = kSameRows<Rvn::RULE_STATE_EVALUATE, 2>;

// Event lists several families register for, in registration order.
inline constexpr std::uint32_t kObjectEvents[] = {
    Rvn::RVN_EVENT_LOAD_LIBRARY_PRE,   Rvn::RVN_EVENT_LOAD_LIBRARY_POST, Rvn::RVN_EVENT_CREATE_PROCESS_PRE,
    Rvn::RVN_EVENT_CREATE_PROCESS_POST, Rvn::RVN_EVENT_LOAD_DRIVER_PRE,   Rvn::RVN_EVENT_LOAD_DRIVER_POST,
    Rvn::RVN_EVENT_PROCESS_IS_RUNNING, Rvn::RVN_EVENT_REP_CHANGE_RESCAN};
inline constexpr std::uint32_t kObjectScanEvents[] = {
    Rvn::RVN_EVENT_LOAD_LIBRARY_PRE,   Rvn::RVN_EVENT_LOAD_LIBRARY_POST,     Rvn::RVN_EVENT_CREATE_PROCESS_PRE,
    Rvn::RVN_EVENT_CREATE_PROCESS_POST, Rvn::RVN_EVENT_LOAD_DRIVER_PRE,      Rvn::RVN_EVENT_LOAD_DRIVER_POST,
    Rvn::RVN_EVENT_SCAN_AV_ODS_POST,   Rvn::RVN_EVENT_REP_CHANGE_RESCAN,    Rvn::RVN_EVENT_PROCESS_IS_RUNNING,
    Rvn::RVN_EVENT_FILE_REPUTATION_SCAN, Rvn::RVN_EVENT_SCAN_AV_DETECTION_COMMIT_PRE};
inline constexpr std::uint32_t kPreScanEvents[] = {Rvn::RVN_EVENT_LOAD_LIBRARY_PRE, Rvn::RVN_EVENT_CREATE_PROCESS_PRE,
                                                   Rvn::RVN_EVENT_LOAD_DRIVER_PRE,
                                                   Rvn::RVN_EVENT_FILE_REPUTATION_SCAN};
inline constexpr std::uint32_t kProcessEvents[] = {Rvn::RVN_EVENT_CREATE_PROCESS_PRE,
                                                   Rvn::RVN_EVENT_CREATE_PROCESS_POST,
                                                   Rvn::RVN_EVENT_PROCESS_IS_RUNNING,
                                                   Rvn::RVN_EVENT_REP_CHANGE_RESCAN};
inline constexpr std::uint32_t kCreatePostEvent[] = {Rvn::RVN_EVENT_CREATE_PROCESS_POST};

// ProductClass bits of a product id: 1 for 1, 12230-12245, 15200-15219, 28600-28699;
// 2 for 1, 16037-16050, 28800-28809; 0 otherwise.
std::uint32_t ProductClassOf(std::uint32_t product_id);

// The phase of an event under feature bit 0x40.
bool IsPostEvent(std::uint32_t event);  // 8193, 8209, 8225, 8288
bool IsPreEvent(std::uint32_t event);   // 8192, 8208, 8224, 36912

// Names used in log lines; unknown values give "".
const char16_t* RuleStateName(std::uint32_t state);
const char16_t* SecurityLevelName(std::uint32_t level);
const char16_t* EventName(std::uint32_t event);

// (event id, security level), compared event first.
using RegistrationKey = std::pair<std::uint32_t, std::uint32_t>;
using Registrations = std::map<RegistrationKey, std::uint32_t>;

class Rule : public Rvn::IRvnRule {
public:
    // Copies the three rows as they stand now; keeps the pointer to the events (a constant
    // array that outlives the rule).
    Rule(std::uint32_t id, const char16_t* description, const SecurityRow* rows, std::uint32_t event_count,
         const std::uint32_t* events, std::uint16_t reputation, std::uint32_t product_class,
         std::uint32_t minimum_version, std::uint32_t phase_mask);
    virtual ~Rule() = default;
    Rule(const Rule&) = delete;
    Rule& operator=(const Rule&) = delete;

    std::uint32_t Execute(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                          IRvnBaseObject* actor, IRvnBaseObject* target) final;
    std::uint32_t GetId() final { return m_id; }
    const char16_t* GetName() final { return m_name.c_str(); }
    std::uint32_t GetState(std::uint32_t event, std::uint32_t level) final;
    // Rules are static objects of the library.
    void Release() final {}

    std::uint32_t GetMaxState(std::uint32_t level) const;
    bool IsActive(std::uint32_t level) const { return GetMaxState(level) != Rvn::RULE_STATE_BETA; }
    std::uint32_t GetConnectivityLevel(std::uint32_t level) const;
    const Registrations& GetRegistrations() const { return m_registrations; }
    void BuildRegistrations();

    // The rule's own test; Execute passes its arguments through after the gates.
    virtual std::uint32_t Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                   IRvnBaseObject* actor, IRvnBaseObject* target) = 0;

    std::uint16_t reputation() const { return m_reputation; }
    std::uint32_t product_class() const { return m_productClass; }
    std::uint32_t minimum_version() const { return m_minimumRvnVersion; }
    std::uint32_t phase_mask() const { return m_phaseMask; }
    const SecurityRow* security_table() const { return m_securityTable; }
    std::uint32_t event_count() const { return m_eventCount; }
    const std::uint32_t* events() const { return m_events; }

protected:
    std::uint16_t m_reputation;  // 0xFFFF: computed by Evaluate
    std::uint32_t m_id;          // (revision << 16) | number
    std::u16string m_name;
    Registrations m_registrations;
    SecurityRow m_securityTable[3];
    std::uint32_t m_productClass;
    std::uint32_t m_minimumRvnVersion;
    std::uint32_t m_phaseMask;  // 1 pre, 2 post, 3 both
    std::uint32_t m_eventCount;
    const std::uint32_t* m_events;

private:
    // GetState runs for every rule on an event's list at every evaluation: it answers from
    // the events and rows BuildRegistrations last saw (a scan of a few words in the rule)
    // whenever they give exactly the map, and from the map otherwise.
    bool m_statesFromRows = false;
    std::uint32_t m_rowEventCount = 0;
    const std::uint32_t* m_rowEvents = nullptr;
    std::uint32_t m_rowLevels[3] = {};
    std::uint32_t m_rowStates[3] = {};
};

inline constexpr std::uint16_t kComputedReputation = 0xFFFF;

}  // namespace rvn_content
