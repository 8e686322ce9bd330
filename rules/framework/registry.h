// The content's single registry object behind GetInterface: sets up logging and the key
// list when the host initialises it, registers the rules of the rule table, and answers
// the host's questions for the rules of an event.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "reputation/engine/rules/rules_boundary.h"
#include "rules/framework/rule.h"
#include "rules/framework/rule_table.h"

namespace SimpleLogger {
class DiskLogger;
}

namespace rvn_content {

using Rvn::RuleGetter;

// A family defines a position's getter with this, inside namespace rvn_content, in the
// unit that defines the class: the rule object is built once, by ContentLoad, in table order.
#define RVN_CONTENT_RULE_GETTER(Class) \
    Rvn::IRvnRule* Get_##Class() {     \
        static Class rule;             \
        return &rule;                  \
    }

#define RVN_CONTENT_DECLARE_GETTER(position, Class, id) Rvn::IRvnRule* Get_##Class();
RVN_CONTENT_RULES(RVN_CONTENT_DECLARE_GETTER)
#undef RVN_CONTENT_DECLARE_GETTER

inline constexpr std::size_t kRuleTableSize = 109;
struct RuleTableEntry {
    std::uint32_t position;  // from 1
    RuleGetter getter;       // null: the family is not in this build
    std::uint32_t id;
};
// The rule table as built into this library.
std::span<const RuleTableEntry> RuleTable();

// Each family's tables, built by ContentLoad before the shared state tables and the
// rules; a family defines its function when it has tables.
void BuildFrameworkTables();
void BuildEnvelopeTables();
void BuildTrustTables();
void BuildSuspiciousTables();
void BuildCatalogueTables();

// The library's load, in this order: the families' tables, the shared state tables'
// states, then every rule of the table in table order. Runs once.
void ContentLoad();

class IRvnRulesContent : public Rvn::IRvnRules2 {
public:
    virtual std::map<std::uint32_t, std::uint32_t> GetRuleMap() = 0;
    virtual std::uint32_t InitializeQuiet(Rvn::IRvnRulesEngineHost* host, std::uint32_t product_id,
                                          std::uint32_t host_version_number) = 0;

protected:
    ~IRvnRulesContent() = default;
};

class RvnRules final : public IRvnRulesContent {
public:
    // The getters Init registers, in order; the library's object takes the rule table.
    explicit RvnRules(std::vector<RuleGetter> getters);
    ~RvnRules() = default;

    std::uint32_t Init(Rvn::IRvnRulesEngineHost* host, std::uint32_t product_id) override;
    void Shutdown() override;
    std::uint32_t GetRulesForEvent(std::uint32_t event, const RuleGetter** first, std::uint32_t* count) override;
    Rvn::IRvnRule* GetRule(std::uint32_t id) override;
    std::uint32_t Initialize(Rvn::IRvnRulesEngineHost* host, std::uint32_t product_id,
                             std::uint32_t host_version_number) override;
    std::uint32_t Initialize2(Rvn::IRvnRulesEngineHost* host, Rvn::IRuleHostInfo* info, std::uint32_t product_id,
                              std::uint32_t host_version_number) override;
    std::map<std::uint32_t, std::uint32_t> GetRuleMap() override;
    std::uint32_t InitializeQuiet(Rvn::IRvnRulesEngineHost* host, std::uint32_t product_id,
                                  std::uint32_t host_version_number) override;

    std::uint32_t RegisterRule(RuleGetter getter);
    Rvn::IRvnRulesEngineHost* host() const { return m_host; }
    bool disk_log_active() const { return m_diskLogger != nullptr; }

private:
    std::vector<RuleGetter> m_getters;
    std::shared_ptr<SimpleLogger::DiskLogger> m_diskLogger;
    Rvn::IRvnRulesEngineHost* m_host = nullptr;
    std::map<RegistrationKey, std::vector<RuleGetter>> m_ruleLists;
    std::map<std::uint32_t, RuleGetter> m_ruleIndex;
    std::map<std::uint32_t, std::uint32_t> m_registrationOrder;
};

// The library's object (GetInterface hands it out).
RvnRules& Rules();
// The host of the last Init, for log lines that go through it.
Rvn::IRvnRulesEngineHost* ContentHost();

}  // namespace rvn_content
