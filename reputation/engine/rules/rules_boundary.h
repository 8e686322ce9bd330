// What the reputation module and its rules content library share: the content's single
// export and its registry interfaces, the rule interface, the host's callbacks, and the
// vocabulary of states, levels, events and result bits. Both libraries compile this
// header; the interfaces' slot order is the binary contract between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/text/format.h"
#include "reputation/engine/config/version.h"
#include "reputation/engine/rules/run_record.h"
#include "reputation/engine/values.h"

namespace Rvn {

class IRvnBaseObject;

enum RuleState : std::uint32_t {
    RULE_STATE_OFF = 0,
    RULE_STATE_ON = 1,
    RULE_STATE_BETA = 2,
    RULE_STATE_MANDATORY = 3,
    RULE_STATE_EVALUATE = 4,
};

enum SecurityLevel : std::uint32_t {
    SECURITY_LEVEL_LOW = 1,
    SECURITY_LEVEL_DEFAULT = 2,
    SECURITY_LEVEL_HIGH = 3,
};

enum RvnEventId : std::uint32_t {
    RVN_EVENT_LOAD_LIBRARY_PRE = 0x2000,
    RVN_EVENT_LOAD_LIBRARY_POST = 0x2001,
    RVN_EVENT_LOAD_DRIVER_PRE = 0x2010,
    RVN_EVENT_LOAD_DRIVER_POST = 0x2011,
    RVN_EVENT_CREATE_PROCESS_PRE = 0x2020,
    RVN_EVENT_CREATE_PROCESS_POST = 0x2021,
    RVN_EVENT_PROCESS_IS_RUNNING = 0x2060,
    RVN_EVENT_REP_CHANGE_RESCAN = 0x2070,
    RVN_EVENT_SCAN_AV_OAS_PRE = 0x9000,
    RVN_EVENT_SCAN_AV_OAS_POST = 0x9001,
    RVN_EVENT_SCAN_AV_ODS_PRE = 0x9010,
    RVN_EVENT_SCAN_AV_ODS_POST = 0x9011,
    RVN_EVENT_FILE_REPUTATION_SCAN = 0x9030,
    RVN_EVENT_SCAN_AV_DETECTION_COMMIT_PRE = 0x9100,
};

// A rule's result bits.
enum RuleResult : std::uint32_t {
    RULE_RESULT_NO_VERDICT = 0x1,
    RULE_RESULT_VERDICT = 0x4,
    RULE_RESULT_PROMPT = 0x8,
    RULE_RESULT_DISALLOW_BLOCK = 0x10,
    RULE_RESULT_DISALLOW_REPAIR = 0x20,
    RULE_RESULT_ALLOW_REPAIR = 0x40,
    RULE_RESULT_ATTRIBUTE_MISSING = 0x200,
    RULE_RESULT_CONNECTIVITY_EXIT = 0x400,
    RULE_RESULT_FINAL = 0x1000,
    RULE_RESULT_TRACK_INTERNET_FILES = 0x4000,
    RULE_RESULT_CONTENT_INTERPRETER = 0x8000,
    RULE_RESULT_TRACE_ONLY_1 = 0x10000,
    RULE_RESULT_TRACE_ONLY_2 = 0x20000,
};

// Made and zero-filled by the host for each event, lent to every rule of it.
struct RuleEventContext {
    std::uint32_t missingAttributeCount;
    std::uint32_t reserved1;
    std::uint32_t decidingRuleId;
    std::uint32_t reserved2;
    std::uint64_t helperCache[8];
    std::uint64_t ruleFlags;
    std::uint64_t attributeFlags;
    std::uint64_t certificateReputationCache;
    std::uint8_t scratch[1024 - 8 * 8 - 4 * 8];
    std::uint64_t executeFlags;
    RuleRunRecord* runRecord;
};
static_assert(sizeof(RuleEventContext) == 1048);
static_assert(offsetof(RuleEventContext, decidingRuleId) == 8);
static_assert(offsetof(RuleEventContext, helperCache) == 16);
static_assert(offsetof(RuleEventContext, executeFlags) == 1032);
static_assert(offsetof(RuleEventContext, runRecord) == 1040);

class IRvnRulesEngineHost;

// A rule of the content: a static object of the content library, never freed by the host.
class IRvnRule {
public:
    virtual std::uint32_t Execute(IRvnRulesEngineHost* host, RuleEventContext* context, std::uint32_t event,
                                  IRvnBaseObject* actor, IRvnBaseObject* target) = 0;
    virtual std::uint32_t GetId() = 0;
    virtual const char16_t* GetName() = 0;
    virtual std::uint32_t GetState(std::uint32_t event, std::uint32_t level) = 0;
    // Whoever got the rule from a getter calls this when done with it.
    virtual void Release() = 0;

protected:
    ~IRvnRule() = default;
};

using RuleGetter = IRvnRule* (*)();

// What the host offers the content. The logging operations take the arguments packed by
// host::text::make_format_args; the content logs through LogRule.
class IRvnRulesEngineHost {
public:
    virtual std::uint32_t GetSecurityLevel() = 0;
    // 0 success, 4 attribute not available, other codes errors; 1 without an object.
    virtual std::uint32_t GetData(RuleRunRecord* record, IRvnBaseObject* object, RvnItem* items,
                                  std::uint32_t count) = 0;
    virtual std::uint32_t SetReputation(IRvnBaseObject* object, std::uint32_t reputation) = 0;
    virtual std::uint32_t GetReputation(IRvnBaseObject* object, std::uint16_t* reputation) = 0;
    virtual void Log(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                     std::size_t count) = 0;
    virtual void LogRule(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                         std::size_t count) = 0;
    virtual void LogDetail(std::uint32_t level, const char16_t* format, const host::text::FormatArg* args,
                           std::size_t count) = 0;

protected:
    ~IRvnRulesEngineHost() = default;
};

// Handed to the content by Initialize2.
class IRuleHostInfo {
public:
    virtual const FivePartVersion* HostVersion() = 0;
    virtual const FivePartVersion* SecondVersion() = 0;
    virtual std::uint32_t GetHostIdCount() = 0;
    // True, and the ids in ascending order, when `ids` is not null and `count` is the
    // current count; otherwise false and nothing copied.
    virtual bool CopyHostIds(std::uint32_t* ids, std::uint32_t count) = 0;

protected:
    ~IRuleHostInfo() = default;
};

// The content's rules registry ("IRvnRules"). The list GetRulesForEvent hands out stays
// the content's.
class IRvnRules {
public:
    virtual std::uint32_t Init(IRvnRulesEngineHost* host, std::uint32_t product_id) = 0;
    virtual void Shutdown() = 0;
    virtual std::uint32_t GetRulesForEvent(std::uint32_t event, const RuleGetter** first, std::uint32_t* count) = 0;
    virtual IRvnRule* GetRule(std::uint32_t id) = 0;
    virtual std::uint32_t Initialize(IRvnRulesEngineHost* host, std::uint32_t product_id,
                                     std::uint32_t host_version_number) = 0;

protected:
    ~IRvnRules() = default;
};

// "IRvnRules2".
class IRvnRules2 : public IRvnRules {
public:
    virtual std::uint32_t Initialize2(IRvnRulesEngineHost* host, IRuleHostInfo* info, std::uint32_t product_id,
                                      std::uint32_t host_version_number) = 0;

protected:
    ~IRvnRules2() = default;
};

// The content library's export "GetInterface": 0 and, for "IRvnRules2", an IRvnRules2
// pointer, for "IRvnRules" an IRvnRules pointer.
using GetInterfaceFn = std::uint32_t (*)(void** out, const char* name);
inline constexpr const char kRulesInterface2[] = "IRvnRules2";
inline constexpr const char kRulesInterface[] = "IRvnRules";

}  // namespace Rvn
