/*
 * Learns the host's version, derives from it a set of feature bits that is computed once and kept
 * in Globals, and converts between bytes and hexadecimal text. FetchHostVersion or
 * DeriveHostVersion has to supply a version before ComputeFeatureBits can produce a final result.
 * ComputeFeatureBits then tests each table row's targets against the version and product id and
 * stores the bits, which GetFeatureBits reads back without computing anything.
 */
#include "rules/framework/features.h"

#include <algorithm>
#include <stdexcept>

#include "host/text/hex.h"
#include "rules/common/verdict.h"
#include "rules/framework/globals.h"

namespace rvn_content {

namespace {

// An empty text means an open bound: filled with 0 it lies below every version, filled with
// 0xFFFFFFFF above every version.
FivePartVersion parse_or(const std::string& text, std::uint32_t fill) {
    if (text.empty()) {
        FivePartVersion v;
        v.parts.fill(fill);
        return v;
    }
    return ParseVersion(text);
}

}  // namespace

// The bounds are parsed from the members, because the parameters have been moved from by then.
// This relies on lowerText and upperText being declared before lower and upper in the class.
ZtkFeatureTarget::ZtkFeatureTarget(std::string lower_text, std::string upper_text,
                                   std::vector<std::uint32_t> product_ids, bool include_flag)
    : lowerText(std::move(lower_text)), upperText(std::move(upper_text)), lower(parse_or(lowerText, 0)),
      upper(parse_or(upperText, 0xFFFFFFFFu)), products(std::move(product_ids)), include(include_flag) {}

bool ZtkFeatureTarget::Matches() const {
    if (lower > upper) return false;
    const FivePartVersion host = GetHostVersion();
    // An all-zero version means the host is not known yet, and then even an excluding target does
    // not match.
    if (host == FivePartVersion{}) return false;
    const bool in_range = lower <= host && host <= upper;
    const bool listed = std::find(products.begin(), products.end(), GetProductId()) != products.end();
    if (include) return in_range && (products.empty() || listed);
    // Excluding needs both conditions: a host inside the range fails even when its product is not
    // listed, and a listed product fails at any version.
    return !in_range && (products.empty() || !listed);
}

const std::vector<ZtkFeature>& FeatureTable() {
    static const std::vector<ZtkFeature> table = [] {
        auto from = [](std::uint64_t bit, const char* lower) {
            return ZtkFeature{bit, {ZtkFeatureTarget(lower, "", {}, true)}};
        };
        // Rows have only a lower bound and apply to all products. Host 2.1.4.1200 reaches the 871
        // and 1170 rows but not 1301 or 1590, which gives bits 0x01, 0x04, 0x08 and 0x40, together
        // 0x4D.
        return std::vector<ZtkFeature>{
            from(kFeaturePostCap50, "2.1.4.1170"),     from(kFeatureInterestingFiles, "2.1.4.871"),
            from(kFeatureKtnRep, "2.1.4.1301"),        from(kFeatureEnvelope, "2.1.4.871"),
            from(kFeatureOfflineHandling, "2.1.4.1590"), from(kFeatureElevateUnknown, "2.1.4.1590.1"),
            from(kFeaturePhaseGate, "2.1.4.1170"),
        };
    }();
    return table;
}

std::uint64_t ComputeFeatureBits() {
    std::atomic<std::uint64_t>& stored = Globals().featureBits;
    const std::uint64_t bits = stored.load(std::memory_order_acquire);
    if (bits & kFeatureComputed) return bits;
    // Returned without kFeatureComputed, so a later call tries again once the version is known.
    // After the bits are stored, a changed version no longer affects them.
    if (!HostVersionKnown()) return bits;
    std::uint64_t result = kFeatureComputed;
    // The check for empty targets is needed because all_of is true on an empty range, which would
    // switch such a feature on everywhere.
    for (const ZtkFeature& f : FeatureTable())
        if (!f.targets.empty() && std::all_of(f.targets.begin(), f.targets.end(),
                                              [](const ZtkFeatureTarget& t) { return t.Matches(); }))
            result |= f.bit;
    stored.store(result, std::memory_order_release);
    return result;
}

std::uint64_t GetFeatureBits() { return Globals().featureBits.load(std::memory_order_acquire); }

void DeriveHostVersion() {
    if (HostVersionKnown()) return;
    const std::uint32_t n = GetHostVersionNumber();
    FivePartVersion v;
    // Splits off the last two decimal digits: 214 becomes 2.1.4.0.0, which is below every lower
    // bound in the feature table, so a derived version of 2.1.4 enables none of them.
    v.parts = {n / 100, (n / 10) % 10, n % 10, 0, 0};
    SetHostVersion(v);
}

// A nonempty text from the host replaces even a version already known; when there is none,
// DeriveHostVersion fills in only if no version is set.
void FetchHostVersion(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* target) {
    RuleItem item(RVN_ITEM_ID_HOST_VERSION_TEXT);
    if (host && HostGetData(host, ctx, item, target) == 0 && item.has_value()) {
        const char* text = item.get_string();
        if (text && *text) {
            SetHostVersion(ParseVersion(text));
            return;
        }
    }
    DeriveHostVersion();
}

namespace {

template <class Char>
std::int32_t to_hex(const std::uint8_t* bytes, std::uint32_t length, Char* buffer, std::uint32_t buffer_length) {
    // Computed in 64 bits, since a length of 0x80000000 would wrap to 1 in 32 bits and pass the
    // size check. Three bytes need 7 characters, terminator included.
    const std::uint64_t need = 2ull * length + 1;
    if (!buffer || (length && !bytes) || buffer_length < need) return -1;
    host::text::write_hex(bytes, length, buffer);
    buffer[2 * length] = 0;
    return static_cast<std::int32_t>(need);
}

int nibble(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

std::int32_t BytesToHex(const std::uint8_t* bytes, std::uint32_t length, char* buffer, std::uint32_t buffer_length) {
    return to_hex(bytes, length, buffer, buffer_length);
}

std::int32_t BytesToHexW(const std::uint8_t* bytes, std::uint32_t length, char16_t* buffer,
                         std::uint32_t buffer_length) {
    return to_hex(bytes, length, buffer, buffer_length);
}

std::int32_t HexToBytes(const char16_t* text, std::uint32_t length, std::uint8_t* buffer,
                        std::uint32_t buffer_length) {
    // Length counts characters without a terminator; a length of 0 is accepted with null pointers
    // and returns 0.
    if ((length % 2) != 0 || buffer_length < length / 2 || (length && (!text || !buffer))) return -1;
    for (std::uint32_t i = 0; i < length / 2; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        // Bytes before a bad digit are already written: "12G4" leaves 0x12 in the buffer and
        // returns -1.
        if (hi < 0 || lo < 0) return -1;
        buffer[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return static_cast<std::int32_t>(length / 2);
}

}  // namespace rvn_content
