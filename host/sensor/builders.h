// The policy, rule and match-set builders of a control: they write the policy document
// that AddPolicy reads, so a policy built in code and one read from a file match alike.
#pragma once

#include <string>
#include <vector>

#include "host/sensor/pyx_control.h"
#include "host/win/library_object.h"

namespace host::sensor {

// Registers a builder as this library's own while it lives.
class LiveBuilder {
public:
    explicit LiveBuilder(const void* self);
    ~LiveBuilder();
    LiveBuilder(const LiveBuilder&) = delete;
    LiveBuilder& operator=(const LiveBuilder&) = delete;

private:
    const void* self_;
};

class MatchSetBuilder final : public host::win::Counted<MatchSetBuilder, IPyxMatchSetBuilder> {
public:
    DWORD Begin(DWORD object_type) override;
    DWORD AddName(LPCWSTR pattern, DWORD kind, BOOL exclude) override;
    DWORD AddCondition(ULONGLONG value, DWORD match_type, BOOL exclude) override;
    DWORD AddRange(ULONGLONG low, ULONGLONG high, DWORD match_type, BOOL exclude) override;
    DWORD AddBits(ULONGLONG bits, ULONGLONG required, DWORD match_type, BOOL exclude) override;
    DWORD AddProcessState(LPCWSTR name, DWORD name_length, ULONGLONG bits, DWORD match_type, BOOL exclude) override;
    DWORD AddAggregateRef(DWORD aggregate_id, DWORD kind, BOOL exclude) override;

    DWORD object_type() const { return object_type_; }
    // The PyxMatchData and AggregateMatchRef elements.
    const std::string& elements() const { return elements_; }

private:
    DWORD add(const std::string& element);
    LiveBuilder live_{static_cast<IPyxMatchSetBuilder*>(this)};
    DWORD object_type_ = 0;
    std::string elements_;
};

class RuleBuilder final : public host::win::Counted<RuleBuilder, IPyxRuleBuilder> {
public:
    DWORD Clear() override;
    DWORD SetId(const GUID* rule_id, LPCWSTR description) override;
    DWORD SetReaction(DWORD reaction, BOOL ask, BOOL report, BOOL reserved) override;
    DWORD AddSubRule(DWORD role, IPyxMatchSetBuilder* set) override;
    // The PyxRule element; empty without an id or a target sub-rule.
    std::string element() const;

private:
    LiveBuilder live_{static_cast<IPyxRuleBuilder*>(this)};
    bool has_id_ = false, has_target_ = false;
    GUID id_{};
    std::string description_, sub_rules_;
    DWORD reaction_ = PYX_REACTION_ALLOW;
    bool ask_ = false, report_ = false;
};

class PolicyBuilder final : public host::win::Counted<PolicyBuilder, IPyxPolicyBuilder> {
public:
    DWORD Clear() override;
    DWORD SetId(const GUID* policy_id, LPCWSTR description) override;
    DWORD AddAggregateMatch(IPyxMatchSetBuilder* set, LPCWSTR description, DWORD* id) override;
    DWORD AddRule(IPyxRuleBuilder* rule) override;
    // The whole document for the point product; empty without an id.
    std::string document(const GUID& product) const;

private:
    LiveBuilder live_{static_cast<IPyxPolicyBuilder*>(this)};
    bool has_id_ = false;
    GUID id_{};
    std::string description_, aggregates_, rules_;
    DWORD next_aggregate_ = 1;
};

// Builders this library handed out (a caller's own object is refused, never cast).
MatchSetBuilder* own_match_set(IPyxMatchSetBuilder* b);
RuleBuilder* own_rule(IPyxRuleBuilder* b);
PolicyBuilder* own_policy(IPyxPolicyBuilder* b);

}  // namespace host::sensor
