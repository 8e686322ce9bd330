// Outside values into the suspicious-file rules: any attribute of the family's ids, of
// any type and length, on the actor or the target, and command lines, over a host double.
// A rule may refuse a value with an exception (as the executor sees it); it never crashes.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "reputation/engine/item_ids.h"
#include "rules/framework/registry.h"
#include "rules/framework/tests/fake_host.h"
#include "rules/suspicious/family.h"

namespace {

using namespace Rvn;

constexpr std::uint32_t kIds[] = {
    RVN_ITEM_ID_NAME, RVN_ITEM_ID_PROCESS_COMMAND_LINE, RVN_ITEM_ID_LOCAL_REPUTATION, RVN_ITEM_ID_ZTK_NETWORK_STATUS,
    RVN_ITEM_ID_CXQ_FILE_REPUTATION, RVN_ITEM_ID_VRD_REPUTATION, RVN_ITEM_ID_NWQ_FILE_REPUTATION,
    RVN_ITEM_ID_KTN_FILE_REPUTATION, RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE, RVN_ITEM_ID_ZTK_REPUTATION,
    RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED, RVN_ITEM_ID_ENTERPRISE_SIZE, RVN_ITEM_ID_ZTK_PREVALENCE,
    RVN_ITEM_ID_ENTERPRISE_FULL_PREVALENCE, RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME, RVN_ITEM_ID_ZTK_SERVER_TIME,
    RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, RVN_ITEM_ID_FILE_PREVALANCE_PPREV, RVN_ITEM_ID_FILE_SIGNED_BITS,
    RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1,
    RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, RVN_ITEM_ID_PARENT_LOCAL_REPUTATION,
    RVN_ITEM_ID_PARENT_IS_INTERNET_FACING_PROCESS, RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK,
    RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE,
    RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES,
    RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK,
    RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK, RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS,
    RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS,
    RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE, RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE,
    RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME,
    RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE};
constexpr std::uint32_t kEvents[] = {8192, 8208, 8224, 8225, 8304, 36912};

#define RULE_GETTER(Class) &rvn_content::Get_##Class,
Rvn::IRvnRule* (*const kRules[])() = {RVN_SUSPICIOUS_RULES(RULE_GETTER)};
#undef RULE_GETTER

// One value of the record's type from its bytes; a type the id does not name throws as
// the host's items do.
void fill(RvnComplexItem& v, std::uint8_t type, const std::vector<std::uint8_t>& bytes) {
    std::uint64_t scalar = 0;
    if (!bytes.empty()) std::memcpy(&scalar, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
    switch (type) {
        case ATTR_TYPE_INT32: v.set_int32(static_cast<std::int32_t>(scalar)); break;
        case ATTR_TYPE_INT64: v.set_int64(static_cast<std::int64_t>(scalar)); break;
        case ATTR_TYPE_UINT32: v.set_uint32(static_cast<std::uint32_t>(scalar)); break;
        case ATTR_TYPE_UINT64: v.set_uint64(scalar); break;
        case ATTR_TYPE_WSTRING: {
            std::u16string text(bytes.size() / 2, u'\0');
            if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
            v.set_wstring(text.c_str());
            break;
        }
        case ATTR_TYPE_CSTRING: {
            const std::string text(bytes.begin(), bytes.end());
            v.set_string(text.c_str());
            break;
        }
        case ATTR_TYPE_BUFFER: v.set_payload(bytes.data(), bytes.size(), ATTR_TYPE_BUFFER); break;
        default: break;  // present without a value
    }
}

}  // namespace

// Input: rule, event and level bytes, then records of object (0 actor, else target), id
// index, answer (0 a value, 1 absent, 2 a failure, 3 no value), type, 16-bit length, bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = (rvn_content::ContentLoad(), true);
    (void)loaded;
    if (size < 3) return 0;
    auto* rule = static_cast<rvn_content::Rule*>(kRules[data[0] % std::size(kRules)]());
    const std::uint32_t event = kEvents[data[1] % std::size(kEvents)];
    rules_fw_test::FakeHost host;
    host.level = 1 + data[2] % 3;
    IRvnBaseObject* actor = rules_fw_test::object(0);
    IRvnBaseObject* target = rules_fw_test::object(1);
    std::size_t at = 3;
    while (at + 6 <= size) {
        IRvnBaseObject* object = data[at] ? target : actor;
        const std::uint32_t id = kIds[data[at + 1] % std::size(kIds)];
        const std::uint8_t answer = data[at + 2] % 4;
        const std::uint8_t type = data[at + 3];
        std::size_t length = data[at + 4] | (std::size_t{data[at + 5]} << 8);
        at += 6;
        length = std::min(length, size - at);
        std::vector<std::uint8_t> bytes(data + at, data + at + length);
        at += length;
        if (answer == 1) continue;  // never answered: absent
        rules_fw_test::FakeHost::Answer a;
        if (answer == 2) a.code = 7;
        if (answer == 0) a.fill = [type, bytes](RvnComplexItem& v) { fill(v, type, bytes); };
        host.answers[{object, id}] = std::move(a);
    }
    RuleEventContext context{};
    try {
        rule->Evaluate(&host, &context, event, actor, target);
    } catch (const std::exception&) {
        // Refused as the executor would log it.
    }
    return 0;
}
