/*
 * Answers questions about the object under evaluation, such as its age, prevalence, certificate
 * and network status, by asking the host for attributes, and supplies the time, digest and ratio
 * arithmetic around them. Costly answers are kept in the event context, where a stored 0 means not
 * yet known; a result that is itself 0 is therefore worked out again on the next call. Lookups
 * that fail mostly return -1 or the caller's default without being stored, so a later call can
 * still succeed. Clock readings go through HelperNow, which a test can replace.
 */
#include "rules/helpers/shared_helpers.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "host/text/hex.h"
#include "reputation/engine/item_ids.h"
#include "reputation/runtime/rvn_rts.h"
#include "rules/framework/features.h"
#include "rules/helpers/rule_helpers.h"

namespace rvn_content {

using namespace Rvn;

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kTicksPerHour = 36000000000;
constexpr std::uint64_t kFileTimeEpoch = 116444736000000000;  // 1970 in 100-ns units since 1601
constexpr std::uint64_t kEpochSeconds = 11644473600;
constexpr std::uint64_t kPlausibleServerTime = 1390000000;
// Cached values are integers, so they are scaled to keep five decimals: a ratio of 0.25 is stored
// as 25000, an age of 3 days as 300000.
constexpr std::uint64_t kCacheScale = 100000;

// Counts 100-ns ticks since 1970, not since 1601 as a FILETIME does. Comparing it with a file time
// needs a conversion first.
std::uint64_t system_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

// Null selects the system clock. The pointer is atomic because rules may read it on one thread
// while another sets it.
std::atomic<HelperClock> g_clock{nullptr};

// A zero code alone is not enough: the host can answer successfully and still leave the item
// without a value.
bool present(std::uint32_t code, const RuleItem& item) { return code == 0 && item.has_value(); }

// Two items in one request, laid out as the host expects them (one array).
class ItemPair {
public:
    // Builds both items by placement new in raw storage, which keeps them adjacent as one array.
    // The low four bits of an id give the value type to request, and type_fixed is set along with
    // it.
    ItemPair(std::uint32_t first, std::uint32_t second) {
        for (std::uint32_t i = 0; i < 2; ++i) {
            RvnItem* item = new (storage_ + i * sizeof(RvnItem)) RvnItem;
            item->id = i == 0 ? first : second;
            item->value.type = static_cast<std::uint8_t>(item->id & 0xF);
            item->value.type_fixed = 1;
        }
    }
    // Raw storage runs no item destructors, so payloads the items own are released here, also when
    // scalar throws.
    ~ItemPair() {
        for (std::uint32_t i = 0; i < 2; ++i) {
            RvnComplexItem& v = items()[i].value;
            if (v.owns_payload() && v.payload) RvnFree(v.payload);
        }
    }
    // A copy would hold the same payload pointers and free them a second time.
    ItemPair(const ItemPair&) = delete;
    ItemPair& operator=(const ItemPair&) = delete;

    RvnItem* items() { return std::launder(reinterpret_cast<RvnItem*>(storage_)); }
    // The value of item i when it has one of the expected type; throws for another type.
    std::uint64_t scalar(std::uint32_t i, std::uint8_t type) {
        const RvnComplexItem& v = items()[i].value;
        // The type is compared again after the request, since the scalar would be misread if the
        // item now held another type.
        if (v.type != type) throw std::runtime_error("Invalid type conversion");
        return v.scalar;
    }
    bool has_value(std::uint32_t i) { return items()[i].value.has_value != 0; }

private:
    alignas(RvnItem) unsigned char storage_[2 * sizeof(RvnItem)];
};

std::u16string digest_text(const void* digest, std::size_t length, std::size_t expected) {
    if (!digest || length != expected) return {};
    // A 16-byte digest gives 34 characters: the prefix and 32 upper-case digits.
    std::u16string text = u"0x";
    host::text::append_hex(text, digest, length, host::text::HexCase::upper);
    return text;
}

// Whole days from `start_seconds` to `now_ticks`; a start after now is 0 days.
std::uint64_t days_between(std::uint64_t start_seconds, std::uint64_t now_ticks, std::uint64_t unit_ticks,
                           std::uint64_t units_per_day) {
    // Comparing in seconds first keeps the unsigned arithmetic below in range: the start in ticks
    // can then neither overflow nor exceed now_ticks.
    if (start_seconds > now_ticks / kTicksPerSecond) return 0;
    // Dividing by the unit and then by units per day lets callers choose the result: hours with 24
    // gives days, seconds with 86400 gives days, and hours with 1 gives plain hours.
    return (now_ticks - start_seconds * kTicksPerSecond) / unit_ticks / units_per_day;
}

// Truncated toward zero; beyond the range saturates and NaN is 0, never undefined.
std::uint64_t saturating_u64(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, lands
    // here together with zero and negatives.
    if (!(v > 0.0)) return 0;
    // The constant is 2^64, the first double that no longer fits; converting it would be
    // undefined.
    if (v >= 18446744073709551616.0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// Passing null returns to the system clock.
void SetHelperClockForTest(HelperClock clock) { g_clock.store(clock); }

std::uint64_t HelperNow() {
    const HelperClock clock = g_clock.load();
    return clock ? clock() : system_now();
}

bool IsReputationLookupBypassed(const RuleEventContext* ctx) { return (ctx->ruleFlags & 1) != 0; }

std::int32_t GetNetworkStatus(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    std::uint64_t& slot = ctx->helperCache[kSlotNetworkStatus];
    if (slot == 0) {
        RuleItem status(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
        HostGetData(host, ctx, status, object);
        // The value is sign-extended into the slot and cut back to 32 bits on return, so a status
        // of -1 survives the round trip. Status 0 looks like an empty slot and is asked for again.
        if (status.has_value()) slot = static_cast<std::uint64_t>(static_cast<std::int64_t>(status.get_int32()));
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(slot));
}

// Tries the cached value, then the certificate's own reputation, then the network status.
std::uint32_t GetCertificateReputation(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object,
                                       std::uint32_t default_reputation) {
    if (ctx->certificateReputationCache > 0) return static_cast<std::uint32_t>(ctx->certificateReputationCache);
    RuleItem rep(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    const std::uint32_t code = HostGetData(host, ctx, rep, object);
    if (present(code, rep)) {
        // Keeps the low 16 bits: 0x10032 becomes 0x32, which is 50. A 0 is returned to this
        // caller, but the test at the top does not accept it as cached.
        ctx->certificateReputationCache = rep.get_uint32() & 0xFFFF;
        return static_cast<std::uint32_t>(ctx->certificateReputationCache);
    }
    if (GetNetworkStatus(host, ctx, object) == kNetworkStatusOffline) {
        // The offline answer is stored, so it stays for the rest of this context even if a later
        // caller passes another default.
        ctx->certificateReputationCache = 50;
        return 50;
    }
    // Not stored, because the default belongs to this call and another caller may pass a different
    // one.
    return default_reputation;
}

std::int64_t GetPeTimeStamp(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    std::uint64_t& slot = ctx->helperCache[kSlotPeTimeStamp];
    // Both 0 and all ones count as unset, so a time stamp with either value is fetched again.
    if (slot != 0 && slot != ~std::uint64_t{0}) return static_cast<std::int64_t>(slot);
    RuleItem time(RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME);
    const std::uint32_t code = HostGetData(host, ctx, time, object);
    if (!present(code, time)) return -1;
    slot = time.get_uint64();
    return static_cast<std::int64_t>(slot);
}

std::uint64_t GetReferenceTime(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object,
                               std::uint64_t* out) {
    RuleItem server(RVN_ITEM_ID_ZTK_SERVER_TIME);
    const std::uint32_t code = HostGetData(host, ctx, server, object);
    std::uint64_t seconds = 0;
    if (present(code, server)) seconds = server.get_uint64();
    // Server time arrives in seconds and must exceed the threshold to be used; a missing one stays
    // 0 and falls back to the local clock. Both branches yield ticks since 1970.
    const std::uint64_t reference = seconds > kPlausibleServerTime ? seconds * kTicksPerSecond : HelperNow();
    if (out) *out = reference;
    return reference;
}

double GetFileAgeDays(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    std::uint64_t& slot = ctx->helperCache[kSlotFileAgeDays];
    // The slot holds whole days times the scale, so this division is exact. A file aged 0 days
    // leaves the slot at 0 and is computed afresh.
    if (slot != 0) return static_cast<double>(slot / kCacheScale);

    RuleItem first_seen(RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME);
    const std::uint32_t seen_code = HostGetData(host, ctx, first_seen, object);
    RuleItem status(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
    const std::uint32_t status_code = HostGetData(host, ctx, status, object);

    std::uint64_t start = 0;
    // The first-seen time counts only when the network status arrived and is OK. In other cases
    // the file's creation time stands in.
    if (present(seen_code, first_seen) && present(status_code, status) && status.get_int32() == kNetworkStatusOk) {
        start = first_seen.get_uint64();
    } else {
        RuleItem created(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME);
        const std::uint32_t code = HostGetData(host, ctx, created, object);
        // The creation time is a FILETIME; requiring it to lie after 1970 keeps the subtraction of
        // the epoch from wrapping.
        if (present(code, created) && created.get_uint64() > kFileTimeEpoch)
            start = created.get_uint64() / kTicksPerSecond - kEpochSeconds;
    }
    // No usable start from either source: the age is unknown, and nothing is cached.
    if (start == 0) return -1.0;

    // 64-bit throughout: a start in the future is 0 days, and old files keep their age.
    const std::uint64_t days = days_between(start, GetReferenceTime(host, ctx, object), kTicksPerHour, 24);
    slot = days * kCacheScale;
    return static_cast<double>(slot / kCacheScale);
}

bool GetFilePrevalence(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object,
                       std::uint32_t* days, std::uint32_t* count) {
    // Both attributes go to the host in a single call, which is why this uses ItemPair and not two
    // RuleItem objects.
    ItemPair items(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, RVN_ITEM_ID_FILE_PREVALANCE_PPREV);
    const std::uint32_t code = host->GetData(ctx ? ctx->runRecord : nullptr, object, items.items(), 2);
    // Leaves *days and *count untouched on failure, so callers must check the result before
    // reading them.
    if (code != 0 || !items.has_value(0) || !items.has_value(1)) return false;
    const std::uint64_t first_seen = items.scalar(0, ATTR_TYPE_UINT64);
    const std::uint32_t prevalence = static_cast<std::uint32_t>(items.scalar(1, ATTR_TYPE_UINT32));
    // A first-seen time of 0 gives 0 days. Age here follows HelperNow, not the server time that
    // GetFileAgeDays prefers, and is capped at 32 bits below.
    const std::uint64_t d = first_seen == 0 ? 0 : days_between(first_seen, HelperNow(), kTicksPerSecond, 86400);
    *days = d > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(d);
    *count = prevalence;
    return true;
}

double GetEnterprisePrevalenceRatio(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    std::uint64_t& slot = ctx->helperCache[kSlotEnterpriseRatio];
    // A cached ratio carries five decimals: 1/3 is returned in full the first time and as 0.33333
    // afterwards.
    if (slot != 0) return static_cast<double>(slot) / static_cast<double>(kCacheScale);

    RuleItem prevalence(RVN_ITEM_ID_ZTK_PREVALENCE);
    const std::uint32_t prevalence_code = HostGetData(host, ctx, prevalence, object);
    RuleItem size(RVN_ITEM_ID_ENTERPRISE_SIZE);
    const std::uint32_t size_code = HostGetData(host, ctx, size, object);
    RuleItem full(RVN_ITEM_ID_ENTERPRISE_FULL_PREVALENCE);
    const std::uint32_t full_code = HostGetData(host, ctx, full, object);

    // Must come before the presence test, which would turn this code into -1.0 like other
    // failures.
    if (prevalence_code == 4) return 0.0;
    if (!present(prevalence_code, prevalence)) return -1.0;
    if (!present(size_code, size)) {
        RuleLog(host, 0, u"Enterprise size not found.");
        return -1.0;
    }
    const std::uint64_t p = prevalence.get_uint32();
    const std::uint64_t n = size.get_uint64();
    const std::uint32_t flag = present(full_code, full) ? full.get_uint32() : 0;
    // Rules out division by zero and a ratio above 1.
    if (p == 0 || n == 0 || p > n) return -1.0;
    // A flag of 1 overrides the division: p = 5 and n = 100 then give 1.0, not 0.05. A missing
    // flag counts as 0.
    const double ratio = flag == 1 ? 1.0 : static_cast<double>(p) / static_cast<double>(n);
    // A ratio below 0.00001 scales to 0 and so stays uncached: 1 / 200000 gives 0.5, truncated to
    // 0.
    if (ratio > 0.0 && ratio <= 1.0) slot = static_cast<std::uint64_t>(ratio * static_cast<double>(kCacheScale));
    return ratio;
}

// Returns 1 for self-signed, 2 for not and -1 when a lookup fails. Using 2 for the negative answer
// leaves 0 free to mean an empty slot; -1 is not stored.
std::int32_t IsSelfSignedCertificate(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* object) {
    std::uint64_t& slot = ctx->helperCache[kSlotSelfSigned];
    if (slot != 0) return static_cast<std::int32_t>(slot);
    RuleItem issuer(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1);
    if (HostGetData(host, ctx, issuer, object) != 0) {
        RuleLog(host, 1, u"CertSelfSign : DataResult Error for pkIssuer ");
        return -1;
    }
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1);
    if (HostGetData(host, ctx, certificate, object) != 0) {
        RuleLog(host, 1, u"CertSelfSign : DataResult Error for pkCert ");
        return -1;
    }
    slot = IsSameKeyHash(issuer, certificate, host) ? 1 : 2;
    return static_cast<std::int32_t>(slot);
}

bool IsSameKeyHash(const RuleItem& issuer, const RuleItem& certificate, IRvnRulesEngineHost* host) {
    if (!issuer.has_value() || !certificate.has_value()) return true;
    const void* a = issuer.get_buffer();
    const void* b = certificate.get_buffer();
    // Past this test both buffers are present and 20 bytes long, as memcmp and the hex conversion
    // below require.
    if (issuer.length() != 20 || issuer.length() != certificate.length() || !a || !b) {
        if (host)
            RuleLog(host, 1, u"IsSelfSignedCert : Incorrect SHA1 size : pkIssuer(%i) pkCert(%i)",
                    static_cast<std::int32_t>(issuer.length()), static_cast<std::int32_t>(certificate.length()));
        return true;
    }
    if (std::memcmp(a, b, 20) != 0) return false;
    if (host) {
        // 40 digits for 20 bytes, plus the terminator.
        char16_t text[41];
        BytesToHexW(static_cast<const std::uint8_t*>(a), 20, text, 41);
        RuleLog(host, 0, u"IsSelfSignedCert : Self signed : PK Issuer : 0x%s", text);
        BytesToHexW(static_cast<const std::uint8_t*>(b), 20, text, 41);
        RuleLog(host, 0, u"IsSelfSignedCert : Self signed : PK Subject : 0x%s", text);
    }
    return true;
}

// Snaps a reputation to one representative per band: 10 becomes 15, 45 becomes 50, 98 becomes 85
// and 100 becomes 99. Null, 0 and values above 100 give 0. Representatives map to themselves, so
// normalizing twice changes nothing.
std::uint32_t NormalizeReputation(const std::uint32_t* reputation) {
    if (!reputation) return 0;
    const std::uint32_t r = *reputation;
    if (r == 1) return 1;
    if (r >= 2 && r <= 15) return 15;
    if (r >= 16 && r <= 30) return 30;
    if (r >= 31 && r <= 69) return 50;
    if (r >= 70 && r <= 84) return 70;
    if (r >= 85 && r <= 98) return 85;
    if (r == 99 || r == 100) return 99;
    return 0;
}

// Cuts digits off without rounding: 3.14159 with 2 decimals is scaled to 314.159, truncated to 314
// and divided back to 3.14.
double TruncateDecimals(double x, std::uint32_t decimals) {
    const std::string text = DoubleToFixedText(x);
    const std::size_t point = text.find('.');
    const std::uint32_t after = point == std::string::npos ? 0 : static_cast<std::uint32_t>(text.size() - point - 1);
    // Fixed text carries six decimals, so larger requests are capped at 6. Infinity and NaN have
    // no point in their text and use 0.
    const std::uint32_t d = decimals < after ? decimals : after;
    const double scale = std::pow(10.0, d);
    const double scaled = std::trunc(x * scale);
    // The integer part is 32-bit; out of range saturates and NaN is 0 rather than undefined.
    std::int32_t whole = 0;
    // The limit applies to the scaled number, so more decimals leave less range: with six, results
    // stop at 2147.483647.
    if (scaled >= 2147483647.0) whole = std::numeric_limits<std::int32_t>::max();
    else if (scaled <= -2147483648.0) whole = std::numeric_limits<std::int32_t>::min();
    else if (scaled == scaled) whole = static_cast<std::int32_t>(scaled);
    return static_cast<double>(whole) / scale;
}

std::u16string Md5ToHexText(const void* digest, std::size_t length) { return digest_text(digest, length, 16); }
std::u16string Sha1ToHexText(const void* digest, std::size_t length) { return digest_text(digest, length, 20); }

// Times at or before 1970 give 0, because the unchecked form would wrap below zero.
std::uint64_t FileTimeToUnixTime(std::uint64_t file_time) {
    return file_time <= kFileTimeEpoch ? 0 : FileTimeToUnixTimeUnchecked(file_time);
}
// The caller must pass a time no earlier than 1970. For example, 116444736010000000 gives
// 11644473601 - 11644473600 = 1.
std::uint64_t FileTimeToUnixTimeUnchecked(std::uint64_t file_time) {
    return file_time / kTicksPerSecond - kEpochSeconds;
}
FILETIME UnixTimeToFileTime(std::uint64_t seconds, FILETIME* out) {
    const FILETIME ft = host::win::to_filetime(seconds * kTicksPerSecond + kFileTimeEpoch);
    if (out) *out = ft;
    return ft;
}

// Unit 1 steps by 365 days, 2 by 30 days, 3 by one day, and another value by single 100-ns ticks.
// These are fixed lengths, not calendar steps: 1 March 2023 plus one of unit 1 is 29 February
// 2024. A negative n goes back.
bool AddToSystemTime(SYSTEMTIME* time, std::uint32_t unit, std::int64_t n) {
    FILETIME ft;
    if (!time || !SystemTimeToFileTime(time, &ft)) return false;
    std::int64_t step = 1;
    if (unit == 1) step = 315360000000000;
    else if (unit == 2) step = 25920000000000;
    else if (unit == 3) step = 864000000000;
    // A step that leaves the file time's range fails as the conversion would.
    std::int64_t delta = 0, moved = 0;
    // The builtins return true on overflow, and the short circuit stops before an invalid delta is
    // used.
    if (__builtin_mul_overflow(n, step, &delta) ||
        __builtin_add_overflow(static_cast<std::int64_t>(host::win::to_u64(ft)), delta, &moved) || moved < 0)
        return false;
    const FILETIME next = host::win::to_filetime(static_cast<std::uint64_t>(moved));
    SYSTEMTIME out;
    // Converted into a local first, so the caller's time is unchanged when this fails.
    if (!FileTimeToSystemTime(&next, &out)) return false;
    *time = out;
    return true;
}

// Counts whole hours, so with 7 days an age of 168 hours 59 minutes is still within. A time in the
// future counts as 0 hours.
bool IsWithinDays(std::uint64_t unix_seconds, std::uint32_t days) {
    const std::uint64_t hours = days_between(unix_seconds, HelperNow(), kTicksPerHour, 1);
    return hours <= std::uint64_t{days} * 24;
}

bool IsRatioAtMost(double a, double b, double c, double limit) {
    // Here c is a floor for a, and a must also reach b, so for positive b the ratio tested below
    // is at least 1.
    if (a < c || a < b || limit < 0) return false;
    // Both sides are truncated to ten-thousandths: 300.01 / 200 is 1.50005, becomes 15000 and
    // still passes a limit of 1.5.
    return saturating_u64(limit * 10000) >= saturating_u64(a / b * 10000);
}

}  // namespace rvn_content
