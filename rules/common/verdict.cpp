/*
 * Reads attributes from the rules host in checked form and ends a rule with its verdict. A rule
 * builds a RuleItem for an attribute id, HostGetData lets the host fill it, and the typed getters
 * check the type before handing out the value. ReadRequired and ReadOptional add the logging
 * around that read. ApplyVerdict reads the network status the same way, then writes the reputation
 * to the host and the rule id to the event context. The result is a set of bits handed along, to
 * which the optional read and the verdict tail add their own.
 */
#include "rules/common/verdict.h"

#include <stdexcept>
#include <string>

#include "host/text/utf.h"
#include "reputation/runtime/rvn_rts.h"
#include "rules/framework/features.h"

namespace rvn_content {

using namespace Rvn;

namespace {

// The getters do not convert: an unsigned answer asked for as int32 ends here even if its number
// would fit.
[[noreturn]] void invalid_conversion() { throw std::runtime_error("Invalid type conversion"); }

struct ItemName {
    std::uint32_t id;
    const char16_t* name;
};
// Generated from reputation/engine/item_ids.h at configure time.
constexpr ItemName kItemNames[] = {
#include "rules_item_names.inc"
};

}  // namespace

// The item lives in storage_, inside the object itself. A copied RuleItem would point into the
// other's storage and free the same payload twice, which is why copying is deleted.
RuleItem::RuleItem(std::uint32_t id) : item_(new (storage_) RvnItem) {
    // The low four bits of an id are its value type, so an id ending in hexadecimal 6 asks for
    // wide text.
    item_->id = id;
    // The value's type is the id's, fixed before the host fills it.
    item_->value.type = static_cast<std::uint8_t>(id & 0xF);
    // Keeps set_uint32 from turning an item of another type into a number.
    item_->value.type_fixed = 1;
}

RuleItem::~RuleItem() {
    // The values library is the engine's; the payload came from the shared allocator.
    RvnComplexItem& v = item_->value;
    if (v.owns_payload() && v.payload) RvnFree(v.payload);
}

std::int32_t RuleItem::get_int32() const {
    if (item_->value.type != ATTR_TYPE_INT32) invalid_conversion();
    // Reads the low 32 bits as signed, so 0xFFFFFFFF comes back as -1. Without a value this is
    // just what the scalar holds; has_value tells the difference.
    return static_cast<std::int32_t>(item_->value.scalar);
}
std::uint32_t RuleItem::get_uint32() const {
    if (item_->value.type != ATTR_TYPE_UINT32) invalid_conversion();
    return static_cast<std::uint32_t>(item_->value.scalar);
}
std::uint64_t RuleItem::get_uint64() const {
    if (item_->value.type != ATTR_TYPE_UINT64) invalid_conversion();
    return item_->value.scalar;
}
const void* RuleItem::get_buffer() const {
    if (item_->value.type != ATTR_TYPE_BUFFER) invalid_conversion();
    // Null means the right type without a value; a wrong type has already thrown.
    return item_->value.has_value ? item_->value.payload : nullptr;
}
const char16_t* RuleItem::get_wstring() const {
    if (item_->value.type != ATTR_TYPE_WSTRING) invalid_conversion();
    const auto* text = item_->value.has_value ? static_cast<const char16_t*>(item_->value.payload) : nullptr;
    return text ? text : u"";
}
const char* RuleItem::get_string() const {
    if (item_->value.type != ATTR_TYPE_CSTRING) invalid_conversion();
    const auto* text = item_->value.has_value ? static_cast<const char*>(item_->value.payload) : nullptr;
    return text ? text : "";
}
void RuleItem::set_uint32(std::uint32_t v) {
    RvnComplexItem& value = item_->value;
    // Checked before anything is changed, so a refused call leaves the item as it was.
    if (value.type_fixed && value.type != ATTR_TYPE_UINT32) invalid_conversion();
    // The old payload goes back first, since the writes below replace the type and value that
    // describe it.
    if (value.owns_payload() && value.payload) RvnFree(value.payload);
    value.scalar = v;
    value.length = 4;
    value.type = ATTR_TYPE_UINT32;
    value.has_value = 1;
}

std::u16string TextForLog(std::u16string_view text) {
    std::uint64_t digest = 0xCBF29CE484222325ull;
    for (char16_t unit : text) {
        // The low byte goes first whatever the machine's byte order, so digests compare across
        // hosts: "A" feeds 0x41, then 0x00.
        for (int shift : {0, 8}) {
            digest ^= static_cast<std::uint8_t>(unit >> shift);
            digest *= 0x100000001B3ull;
        }
    }
    // The length counts UTF-16 units, so a character outside the basic plane counts as two.
    std::u16string out = u"length " + host::text::to_utf16(std::to_string(text.size())) + u" digest ";
    // Takes four bits at a time from the top, which keeps leading zeros and gives 16 digits each
    // time.
    for (int shift = 60; shift >= 0; shift -= 4) out += u"0123456789ABCDEF"[(digest >> shift) & 0xF];
    return out;
}

std::uint32_t HostGetData(IRvnRulesEngineHost* host, RuleEventContext* ctx, RuleItem& item, IRvnBaseObject* object) {
    // A null context is allowed here and passes a null run record.
    return host->GetData(ctx ? ctx->runRecord : nullptr, object, item.get(), 1);
}

const char16_t* ItemIdName(std::uint32_t id) {
    for (const ItemName& n : kItemNames)
        if (n.id == id) return n.name;
    // An unlisted id still gets printable text, so the result can go straight into a %s message.
    return u"RVN_ITEM_ID_UNKNOWN";
}

bool ReadRequired(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, RuleItem& item,
                  IRvnBaseObject* object) {
    const std::uint32_t code = HostGetData(host, ctx, item, object);
    if (code != 0) {
        RuleLog(host, 1, u"Rule: %s : missing attr: %s", rule.GetName(), ItemIdName(item.id()));
        // Code 4 is ordinary absence and needs no second line.
        if (code != 4) RuleLog(host, 0, u"Rule: %s : GetData error code: %d", rule.GetName(), code);
        return false;
    }
    // Success does not promise a value; without this check a getter would hand out a default as if
    // the host had answered.
    if (!item.has_value()) {
        RuleLog(host, 1, u"Rule: %s : null attr: %s", rule.GetName(), ItemIdName(item.id()));
        return false;
    }
    return true;
}

bool ReadOptional(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, RuleItem& item,
                  IRvnBaseObject* object, std::uint32_t& result) {
    const std::uint32_t code = HostGetData(host, ctx, item, object);
    if (code != 0) {
        RuleLog(host, 1, u"Rule: %s : missing optional attr: %s", rule.GetName(), ItemIdName(item.id()));
        RuleLog(host, 0, u"Rule: %s : GetData error code: %d", rule.GetName(), code);
        result |= RULE_RESULT_ATTRIBUTE_MISSING;
        return false;
    }
    // An answer without a value gives false but leaves `result` alone, unlike a failed read.
    return item.has_value();
}

std::uint32_t ApplyVerdict(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                           IRvnBaseObject* target, std::uint16_t reputation, std::uint32_t result,
                           VerdictMessage variant) {
    // The need comes from the rule's setting at the host's current security level, so the same
    // rule can be gated at one level and not at another.
    const std::uint32_t need = rule.GetConnectivityLevel(host->GetSecurityLevel());
    if (need != 0) {
        RuleItem status(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
        // A status that can't be read closes the gate.
        bool closed = HostGetData(host, ctx, status, target) != 0;
        if (!closed) {
            const std::int32_t s = status.get_int32();
            // 0 and 3 close it for both needs, 2 only for need 2; other values, such as 7, leave
            // it open.
            closed = s == 0 || s == 3 || (s == 2 && need == 2);
        }
        if (closed) {
            result |= RULE_RESULT_CONNECTIVITY_EXIT;
            RuleLog(host, 0, u"Rule: %s (%d) exiting from connectivityLevel:%d ", rule.GetName(), rule.GetId(), need);
            return result;
        }
    }
    // Returns before anything is written: with the feature on, 85 on a post event leaves the
    // result as it came, while 50 goes through.
    if ((GetFeatureBits() & kFeaturePostCap50) && IsPostEvent(event) && reputation > 50) return result;
    host->SetReputation(target, reputation);
    // From here on the context must not be null, although the reads above accept that.
    ctx->decidingRuleId = rule.GetId();
    RuleLog(host, 1, variant == VerdictMessage::fixed ? u"Rule: %s : setting rep" : u"Rule: %s : setting rep ex",
            rule.GetName());
    // Clears the no-verdict bit as it sets the verdict bit, so the two don't stand together; 1
    // becomes 4.
    result = (result & ~std::uint32_t{RULE_RESULT_NO_VERDICT}) | RULE_RESULT_VERDICT;
    RuleLog(host, 1, u"Rule: %s : finalized", rule.GetName());
    return result;
}

}  // namespace rvn_content
