// Outside values into the reputation, offline, installer, verification and merge rules:
// any attribute the family reads, of its own type or another, of any length, absent or
// failing, over a host double, with any feature bits. A rule may refuse a value of the
// wrong type with an exception (the executor logs it); it never crashes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "reputation/engine/item_ids.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/framework/tests/fake_host.h"

namespace {

using namespace Rvn;

constexpr std::uint32_t kIds[] = {
    RVN_ITEM_ID_NAME, RVN_ITEM_ID_PROCESS_COMMAND_LINE, RVN_ITEM_ID_ZTK_NETWORK_STATUS,
    RVN_ITEM_ID_KTN_FILE_REPUTATION, RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE,
    RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, RVN_ITEM_ID_ZTK_REPUTATION, RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED,
    RVN_ITEM_ID_CERT_REP_OVERRIDDEN_FILE_REPUTATION, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION,
    RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER,
    RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1,
    RVN_ITEM_ID_DWT_VALIDATION_STATE, RVN_ITEM_ID_DWT_TRUST_PRIVILEGES, RVN_ITEM_ID_FILE_SIGNED_BITS,
    RVN_ITEM_ID_FILE_MD5, RVN_ITEM_ID_FILE_SHA1, RVN_ITEM_ID_ENGRIX_TRUST_BITS_MASK,
    RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME,
    RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION,
    RVN_ITEM_ID_ENTERPRISE_SIZE, RVN_ITEM_ID_ENTERPRISE_MIN_LOCAL_REPUTATION,
    RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION, RVN_ITEM_ID_ENTERPRISE_MAX_LOCAL_REPUTATION,
    RVN_ITEM_ID_ZTK_PREVALENCE, RVN_ITEM_ID_PARENT_LOCAL_REPUTATION, 0x201CA4, 0x201BA4,
    RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME, RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME,
    RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE,
    RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES,
    RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS,
    RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS};
constexpr std::uint32_t kEvents[] = {8192, 8193, 8208, 8224, 8225, 8288, 8304, 36912};

#define RULE_GETTER(Class) &rvn_content::Get_##Class,
Rvn::IRvnRule* (*const kRules[])() = {RVN_CATALOGUE_RULES(RULE_GETTER)};
#undef RULE_GETTER

// A value of `type` from the bytes (scalars from the first eight, texts and buffers whole).
void Fill(RvnComplexItem& v, std::uint8_t type, const std::vector<std::uint8_t>& bytes) {
    std::uint64_t scalar = 0;
    if (!bytes.empty()) std::memcpy(&scalar, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
    if (type == ATTR_TYPE_WSTRING) {
        std::u16string text(bytes.size() / 2, u'\0');
        if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
        v.set_wstring(text.c_str());
    } else if (type == ATTR_TYPE_BUFFER) {
        v.set_payload(bytes.data(), bytes.size(), ATTR_TYPE_BUFFER);
    } else if (type == ATTR_TYPE_INT32) {
        v.set_int32(static_cast<std::int32_t>(scalar));
    } else if (type == ATTR_TYPE_UINT32) {
        v.set_uint32(static_cast<std::uint32_t>(scalar));
    } else {
        v.set_uint64(scalar);
    }
}

}  // namespace

// Input: rule, event, level and feature bytes (the attribute-storing bit stays clear: the
// double's objects are not real), then records of id index, kind (0 own type, 1 another
// type, 2 failure, 3 no value; absent when not given), 16-bit length, bytes; all on the target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool loaded = (rvn_content::ContentLoad(), true);
    (void)loaded;
    if (size < 4) return 0;
    auto* rule = static_cast<rvn_content::Rule*>(kRules[data[0] % std::size(kRules)]());
    const std::uint32_t event = kEvents[data[1] % std::size(kEvents)];
    rules_fw_test::FakeHost host;
    host.level = 1 + data[2] % 3;
    rvn_content::Globals().featureBits =
        rvn_content::kFeatureComputed | (data[3] & ~rvn_content::kFeatureInterestingFiles);
    IRvnBaseObject* actor = rules_fw_test::object(0);
    IRvnBaseObject* target = rules_fw_test::object(1);
    std::size_t at = 4;
    while (at + 4 <= size) {
        const std::uint32_t id = kIds[data[at] % std::size(kIds)];
        const std::uint8_t kind = data[at + 1] % 4;
        std::size_t length = data[at + 2] | (std::size_t{data[at + 3]} << 8);
        at += 4;
        length = std::min(length, size - at);
        std::vector<std::uint8_t> bytes(data + at, data + at + length);
        at += length;
        rules_fw_test::FakeHost::Answer a;
        const std::uint8_t own = id & 0xF;
        const std::uint8_t type = kind == 1 ? static_cast<std::uint8_t>(own == ATTR_TYPE_UINT32 ? ATTR_TYPE_UINT64 : ATTR_TYPE_UINT32) : own;
        if (kind == 2) a.code = 7;
        if (kind <= 1) a.fill = [type, bytes](RvnComplexItem& v) { Fill(v, type, bytes); };
        host.answers[{target, id}] = std::move(a);
    }
    RuleEventContext context{};
    try {
        rule->Evaluate(&host, &context, event, actor, target);
    } catch (const std::exception&) {
        // Refused as the executor would log it.
    }
    return 0;
}
