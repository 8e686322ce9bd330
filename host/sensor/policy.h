// Sensor policies: the PointProductList document a point product adds, and the matching of
// one access against its rules.
//
// A property of an element (RuleGuid, ReactionType, ...) may be written as an attribute or
// as a child element holding the value as text. Match semantics:
//  - A sub-rule matches an object of its ObjectType when every group of its match data
//    holds; match data of one match type form a group (AggregateMatchRef elements of one
//    AggMatchType form one group), groups are AND-ed. A group holds when none of its excludes matches and,
//    if it has includes, one of them matches.
//  - A rule matches when its target sub-rules (alternatives) match the target and, if it
//    has initiator sub-rules, one of them matches the initiator (always a process).
//  - Names (TYPE_STRING): case-insensitive over the Windows path; "**" any text, "*" any
//    text within one component, "?" one character; a pattern without a backslash is
//    compared with the file name only. %Name% is a variable (RegVal), %systemroot% is
//    "C:\Windows" unless a variable names it; an unknown or unreadable variable makes
//    the pattern match nothing.
//  - Bit masks: match when (observed & mask & value) != 0, mask being RequiredBits when
//    it is given and not 0. Integers (TYPE_INT8/TYPE_INT32): equal; IsRange "true" takes
//    two values, low and high, inclusive.
//  - Linux has no transactions and no process-trust privileges: IS_TRANSACTED reads 0,
//    DWT_PRIVILEGES 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/win/guid.h"

namespace host::sensor {

enum class MatchType : std::uint32_t {
    ObjectName = 1,
    AccessMask = 11,
    CacheAttribute = 20,
    DwtPrivileges = 30,
    ProcessState = 41,
    IsTransacted = 44,
    CreateDisposition = 46,
    FileSize = 52,
    AggregateRef = 2048,
};

struct MatchData {
    MatchType type = MatchType::ObjectName;
    bool exclude = false;
    bool range = false;
    std::uint32_t key = 0;             // MatchKey (cache attribute id); AggregateRef: AggMatchType
    std::uint64_t required_bits = 0;   // 0: none given
    std::vector<std::u16string> patterns;  // upper case, variables expanded; empty entry: unresolvable
    std::vector<std::uint64_t> numbers;    // bit masks, integers, or {low, high}
    std::u16string state_name;             // PROCESS_STATE: the state's name
    std::uint32_t ref_id = 0;              // AggregateRef: the aggregate's Id
};

struct SubRule {
    std::uint32_t role = 0;  // 1 initiator, 2 target
    std::uint32_t object_type = 0;
    std::vector<MatchData> data;
};

struct Rule {
    GUID id{};
    std::uint32_t reaction = 0;
    bool report = false;
    bool enabled = false;
    std::u16string group;
    std::u16string description;
    std::vector<SubRule> initiators, targets;
};

struct Aggregate {
    std::uint32_t id = 0;
    std::uint32_t object_type = 0;
    std::vector<MatchData> data;
};

struct Policy {
    GUID product{};
    std::u16string product_name;
    GUID id{};
    bool sticky = false;
    std::u16string description;
    std::map<std::uint32_t, Aggregate> aggregates;
    std::vector<Rule> rules;
};

// A policy variable's value (RegVal: key path, value name); nullopt when unreadable.
using VariableReader = std::function<std::optional<std::u16string>(std::u16string_view key, std::u16string_view value)>;

struct ParsedPolicy {
    bool ok = false;
    Policy policy;
    std::string error;  // why it was refused
};

// Parses a PointProductList document with one PointProduct holding one PyxPolicy.
ParsedPolicy parse_policy(std::string_view xml, const VariableReader& variables);

// What a match looks at.
struct MatchObject {
    std::uint32_t type = 0;
    std::u16string path;  // Windows form; empty when unknown (names never match it)
    std::uint64_t access = 0;
    std::uint64_t size = 0;
    std::uint32_t disposition = 0;
    // The name-cache value of an attribute of the object's file (0 when unknown).
    std::function<std::uint64_t(std::uint32_t id)> cache_attribute;
    // The value of a process state of the object's process (0 when not set).
    std::function<std::uint64_t(std::u16string_view name)> process_state;
};

bool match_sub_rule(const Policy& policy, const SubRule& sub, const MatchObject& object);
bool match_rule(const Policy& policy, const Rule& rule, const MatchObject& initiator, const MatchObject& target);

// Pattern matching as above (pattern already upper case; text in any case).
bool match_name(std::u16string_view pattern, std::u16string_view path);

}  // namespace host::sensor
