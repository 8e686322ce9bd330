// What every rule test shares: reading one attribute through the host, the typed reads
// of its value, the rule messages, and the verdict tail that ends a test with a verdict.
#pragma once

#include <cstdint>
#include <new>

#include "reputation/engine/item_ids.h"
#include "reputation/engine/rules/rules_boundary.h"
#include "rules/framework/log_route.h"
#include "rules/framework/rule.h"

namespace rvn_content {

// One attribute request and its answer. Built with the id's type fixed; an owned payload
// goes back to the shared allocator when the item goes.
class RuleItem {
public:
    explicit RuleItem(std::uint32_t id);
    ~RuleItem();
    RuleItem(const RuleItem&) = delete;
    RuleItem& operator=(const RuleItem&) = delete;

    Rvn::RvnItem* get() { return item_; }
    std::uint32_t id() const { return item_->id; }
    bool has_value() const { return item_->value.has_value != 0; }
    std::uint16_t length() const { return item_->value.length; }
    std::uint8_t type() const { return item_->value.type; }

    // Each checks the type byte only; another type throws std::runtime_error
    // "Invalid type conversion".
    std::int32_t get_int32() const;
    std::uint32_t get_uint32() const;
    std::uint64_t get_uint64() const;
    const void* get_buffer() const;
    const char16_t* get_wstring() const;  // never null for a type-6 value
    const char* get_string() const;       // type 7
    // A default for an answer without a value; a type-fixed item of another type throws.
    void set_uint32(std::uint32_t v);

private:
    alignas(Rvn::RvnItem) unsigned char storage_[sizeof(Rvn::RvnItem)];
    Rvn::RvnItem* item_;
};

// The host's GetData for this one item of the object within the event; its code unchanged
// (0 filled, possibly without a value; 4 not present; 1 no object; else an error).
std::uint32_t HostGetData(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, RuleItem& item,
                          Rvn::IRvnBaseObject* object);

// The enumerator name of an attribute id ("RVN_ITEM_ID_..."), or its hexadecimal value.
const char16_t* ItemIdName(std::uint32_t id);

// What a message shows of a command line or path, whose text never reaches a log:
// "length N digest D", D the 16 hexadecimal digits of its FNV-1a 64-bit digest (enough
// to tell lines apart and to match a known one; not a secret's protection).
std::u16string TextForLog(std::u16string_view text);

// A rule message, routed per line (host or disk log). Types: 0 traces, 1 missing
// attributes and verdicts.
template <class... Args>
void RuleLog(Rvn::IRvnRulesEngineHost* host, std::uint32_t type, const char16_t* format, const Args&... args) {
    RouteLog(host, type, format, args...);
}

// The frame's reads: a required attribute logs "missing attr"/"GetData error code"/"null
// attr" and answers false (the test returns 513); an optional one logs "missing optional
// attr" and adds 0x200 to `result`, answering whether a value came.
bool ReadRequired(Rule& rule, Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, RuleItem& item,
                  Rvn::IRvnBaseObject* object);
bool ReadOptional(Rule& rule, Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, RuleItem& item,
                  Rvn::IRvnBaseObject* object, std::uint32_t& result);

enum class VerdictMessage { fixed, computed };  // "setting rep" or "setting rep ex"

// The verdict tail: connectivity gate, post-event cap at 50 under feature 0x01, the
// reputation on the target, the deciding rule id, the messages; returns the final result.
std::uint32_t ApplyVerdict(Rule& rule, Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                           std::uint32_t event, Rvn::IRvnBaseObject* target, std::uint16_t reputation,
                           std::uint32_t result, VerdictMessage variant);

inline constexpr std::uint32_t kResultMissing = 0x201;  // 513

}  // namespace rvn_content
