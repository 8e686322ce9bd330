// Rules of a probe family for the content library's tests: five positions of the table
// with their real constructor values, whose test only reports what the framework gave it.
#include "rules/common/verdict.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"

namespace rvn_content {
namespace {

// Registers five rules that give no verdict and serve only to show what the framework hands to a
// rule. They share one Evaluate, which logs the rule id and event together with the product,
// feature and version values, so the concrete classes differ only in constructor arguments. Those
// arguments carry the event lists and state rows defined here.
constexpr std::uint32_t kAll[] = {8192, 8193, 8208, 8209, 8224, 8225, 8288, 8304, 36881, 36912, 37120};
// The number before an event array in a constructor call is its length: 11 for kAll, 4 for this
// one, 1 for kCreatePost. Adding or removing an event means changing that number too.
constexpr std::uint32_t kPreScan[] = {8192, 8208, 8224, 36912};
constexpr std::uint32_t kCreatePost[] = {8225};
const SecurityRow kOn[3] = {{1, Rvn::RULE_STATE_ON, 0}, {2, Rvn::RULE_STATE_ON, 0}, {3, Rvn::RULE_STATE_ON, 0}};

class Probe : public Rule {
public:
    using Rule::Rule;
    // The objects and the context are left unnamed because nothing is read from them, so the
    // returned value is the same for every event.
    std::uint32_t Evaluate(IRvnRulesEngineHost* host, RuleEventContext*, std::uint32_t event, IRvnBaseObject*,
                           IRvnBaseObject*) override {
        const FivePartVersion v = GetHostVersion();
        RuleLog(host, 1, u"probe %d event %d features=0x%I64X version=%u.%u.%u.%u.%u product=%u", m_id, event,
                GetFeatureBits(), v.parts[0], v.parts[1], v.parts[2], v.parts[3], v.parts[4], GetProductId());
        return Rvn::RULE_RESULT_NO_VERDICT;
    }
};

}  // namespace

class Rule_TestSampleTRv3 final : public Probe {
public:
    Rule_TestSampleTRv3() : Probe(65570, u"Probe TRv3", kOn, 4, kPreScan, 1, 3, 214, 1) {}
};
class Rule_TestSampleCommonBase final : public Probe {
public:
    Rule_TestSampleCommonBase() : Probe(196643, u"Probe CommonBase", g_mandatory, 11, kAll, 1, 3, 100, 3) {}
};
class Rule_TestSampleLivgard final : public Probe {
public:
    Rule_TestSampleLivgard() : Probe(65573, u"Probe Livgard", g_mandatory, 11, kAll, 50, 2, 200, 3) {}
};
class Rule_CmdThreat final : public Probe {
public:
    Rule_CmdThreat() : Probe(524527, u"Probe CmdThreat", kOn, 1, kCreatePost, 0xFFFF, 3, 212, 2) {}
};
class Rule_AdminFileRep final : public Probe {
public:
    Rule_AdminFileRep() : Probe(131074, u"Probe AdminFileRep", g_mandatory, 11, kAll, 0xFFFF, 1, 100, 1) {}
};

RVN_CONTENT_RULE_GETTER(Rule_TestSampleTRv3)
RVN_CONTENT_RULE_GETTER(Rule_TestSampleCommonBase)
RVN_CONTENT_RULE_GETTER(Rule_TestSampleLivgard)
RVN_CONTENT_RULE_GETTER(Rule_CmdThreat)
RVN_CONTENT_RULE_GETTER(Rule_AdminFileRep)

}  // namespace rvn_content
