/*
 * Gives the rules small checks and conversions that keep no state of their own. Event data comes
 * through HostGetData or the context the caller passes, and the day number takes its time from
 * HelperNow, so a clock set for tests moves it too. Failures come back as an empty text, false or
 * kHexFailure, while an attribute of the wrong type throws.
 */
#include "rules/helpers/rule_helpers.h"

#include <charconv>
#include <cstring>

#include "host/os/system.h"
#include "reputation/engine/item_ids.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/helpers/reference_lists.h"
#include "rules/helpers/shared_helpers.h"

namespace rvn_content {

using namespace Rvn;

namespace {
constexpr DWORD kPathBuffer = 260;
constexpr std::uint32_t kHexFailure = 0xFFFFFFFF;
}  // namespace

std::u16string ExpandPathUpper(std::u16string path) {
    char16_t buffer[kPathBuffer];
    // The returned count includes the terminator, so a result of exactly 260 still fits: 259 units
    // and the null.
    const DWORD needed = ExpandEnvironmentStringsW(path.c_str(), buffer, kPathBuffer);
    // 0: failed; above the buffer: nothing was written.
    if (needed == 0 || needed > kPathBuffer) return {};
    std::u16string out(buffer);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
    return out;
}

std::int64_t GetCurrentDayNumber() {
    std::int64_t seconds = static_cast<std::int64_t>(HelperNow() / 10000000);
    // The -1 becomes day 0 below, because integer division truncates toward zero: -1 / 86400 is 0.
    if (seconds >= 32535244800LL) seconds = -1;
    return seconds / 86400;
}

float ComputeObfuscationScore(const std::map<char16_t, float>& counts, std::uint64_t length) {
    const float total = static_cast<float>(length);
    float score = 0.0f;
    for (const auto& [c, n] : counts) {
        switch (c) {
        case u'%': case u'&': case u'\'': case u'+': case u',': case u'1':
        case u';': case u'^': case u'`': case u'{': case u'}':
            // With 4 '%' and 8 '^' in 64 units this adds 6.25 and 12.5, giving 18.75. The map's
            // ascending order fixes the order of the additions and so the float rounding.
            score += n / total * 100.0f;
            break;
        default:
            break;
        }
    }
    return score;
}

bool IsMicrosoftCodeSigningSigner(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    RuleItem issuer(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER);
    RuleItem subject(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
    const std::uint32_t issuer_code = HostGetData(host, ctx, issuer, object);
    const std::uint32_t subject_code = HostGetData(host, ctx, subject, object);
    if (issuer_code != 0 || subject_code != 0) return false;
    // An answer without text matches no row.
    const std::int32_t issuer_group = SignerNameGroup(CodeSigningIssuerNames, issuer.get_wstring());
    const std::int32_t subject_group = SignerNameGroup(CodeSigningSignerNames, subject.get_wstring());
    // The test for a group above 0 keeps two unknown names, both group 0, from counting as a
    // match.
    return subject_group == kVendorMaker || (issuer_group == subject_group && issuer_group > 0);
}

bool FindTrustedKeySha1(std::u16string text) {
    const char* list = GetKeyList();
    if (text.empty() || !list) return false;
    // Each byte of the list is one character: a unit above 0xFF occurs nowhere.
    std::string query(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without this test the cast would drop the high byte, and U+0141 would be searched for as
        // 'A'.
        if (text[i] > 0xFF) return false;
        query[i] = static_cast<char>(text[i]);
    }
    return std::string_view(list).find(query) != std::string_view::npos;
}

bool HasAllFlags(std::uint32_t mask, const RuleEventContext* ctx) {
    const std::uint64_t m = mask;
    return (ctx->attributeFlags & m) == m;
}

bool WStringStartsWith(std::u16string_view text, std::u16string_view prefix) { return text.starts_with(prefix); }

bool MatchWStringItem(IRvnRulesEngineHost* host, const RuleItem& item, std::u16string_view expected) {
    // Read before the presence test, so a wrong type throws even for an item without a value.
    const char16_t* text = item.get_wstring();  // throws for another type
    if (item.has_value()) return expected == text;
    RuleLog(host, 0, u"WString value %s doesn't match expected value %s", u"(none)", expected);
    return false;
}

std::string DoubleToFixedText(double value) {
    char buffer[400];  // the longest double in fixed notation with six decimals fits
    // The largest double needs 309 digits, a sign, the point and six decimals, 317 characters in
    // all, so the result's error code needs no test. to_chars writes no terminator; r.ptr marks
    // the end.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

std::uint32_t HexTextToBytes(const char* text, std::uint32_t length, std::uint8_t* buffer, std::uint32_t capacity) {
    if (length % 2 != 0 || capacity < length / 2 || (length && (!text || !buffer))) return kHexFailure;
    // One pair at a time through the wide twin, so both read digits by one rule.
    for (std::uint32_t i = 0; i < length / 2; ++i) {
        // The unsigned cast stops sign extension: where char is signed, byte 0xE9 would otherwise
        // widen to 0xFFE9.
        const char16_t pair[2] = {static_cast<unsigned char>(text[2 * i]), static_cast<unsigned char>(text[2 * i + 1])};
        if (HexToBytes(pair, 2, buffer + i, 1) != 1) return kHexFailure;
    }
    return length / 2;
}

}  // namespace rvn_content
