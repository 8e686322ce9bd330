// Helpers every rule family shares: cached reads of the values many rules derive (network
// status, certificate reputation, PE time, file age, prevalence, enterprise ratio,
// self-signed state), reputation bands, digests as text and time arithmetic. Caches live
// in the event's RuleEventContext: one computation per event run.
#pragma once

#include <cstdint>
#include <string>

#include "host/win/time.h"
#include "reputation/engine/rules/rules_boundary.h"
#include "rules/common/verdict.h"

namespace rvn_content {

// Slots of RuleEventContext::helperCache; 0 is "not computed yet".
enum RuleHelperCacheSlot : std::uint32_t {
    kSlotEnterpriseRatio = 0,   // ratio * 100000
    kSlotFileAgeDays = 1,       // days * 100000
    kSlotPeTimeStamp = 2,       // 0 and all-ones: not cached
    kSlotNetworkStatus = 3,     // sign-extended INT32
    kSlotSelectionCriteria = 4, // all-ones: computed, none met
    kSlotSelfSigned = 5,        // 1 or 2
    kSlotActorCategory = 6,
    kSlotTargetCategory = 7,
};

// Network status values; 0 unknown.
inline constexpr std::int32_t kNetworkStatusOk = 1;
inline constexpr std::int32_t kNetworkStatusNoZtkUsedKtn = 2;
inline constexpr std::int32_t kNetworkStatusOffline = 3;

// The helpers' clock: 100-ns units since 1970-01-01 UTC. Tests install their own (null
// restores the system clock).
using HelperClock = std::uint64_t (*)();
void SetHelperClockForTest(HelperClock clock);
std::uint64_t HelperNow();

// Bit 0 of the context's rule flags.
bool IsReputationLookupBypassed(const Rvn::RuleEventContext* ctx);

std::int32_t GetNetworkStatus(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* object);
std::uint32_t GetCertificateReputation(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                       Rvn::IRvnBaseObject* object, std::uint32_t default_reputation);
// -1 when missing.
std::int64_t GetPeTimeStamp(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* object);
// The server time when read and plausible (after 1390000000 s), else the clock; 100-ns
// units since 1970, also written to `out`.
std::uint64_t GetReferenceTime(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                               Rvn::IRvnBaseObject* object, std::uint64_t* out = nullptr);
// Whole days since first seen (server, when status 1) or created; a start after the
// reference time is 0 days; -1.0 when no start is known.
double GetFileAgeDays(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* object);
// True when both values were read; a first-seen time in the future is 0 days.
bool GetFilePrevalence(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* object,
                       std::uint32_t* days, std::uint32_t* count);
// In (0, 1]; 0.0 when the prevalence is missing; -1.0 otherwise unknown.
double GetEnterprisePrevalenceRatio(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                    Rvn::IRvnBaseObject* object);
// 1 self-signed, 2 not, -1 a failed read.
std::int32_t IsSelfSignedCertificate(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                     Rvn::IRvnBaseObject* object);
// False only for two 20-byte hashes that differ; logs when a host is given.
bool IsSameKeyHash(const RuleItem& issuer, const RuleItem& certificate, Rvn::IRvnRulesEngineHost* host);

// 1; 2-15 15; 16-30 30; 31-69 50; 70-84 70; 85-98 85; 99-100 99; else 0.
std::uint32_t NormalizeReputation(const std::uint32_t* reputation);
// x with at most min(n, six) decimals, truncated.
double TruncateDecimals(double x, std::uint32_t decimals);

// "0x" and upper-case digits of exactly 16 (MD5) or 20 (SHA-1) bytes; empty for no
// digest or another length.
std::u16string Md5ToHexText(const void* digest, std::size_t length);
std::u16string Sha1ToHexText(const void* digest, std::size_t length);

// 100-ns units since 1601 and seconds since 1970.
std::uint64_t FileTimeToUnixTime(std::uint64_t file_time);           // 0 up to the epoch
std::uint64_t FileTimeToUnixTimeUnchecked(std::uint64_t file_time);
FILETIME UnixTimeToFileTime(std::uint64_t seconds, FILETIME* out = nullptr);
// Unit 1 years of 365 days, 2 months of 30 days, 3 days, else 100-ns units.
bool AddToSystemTime(SYSTEMTIME* time, std::uint32_t unit, std::int64_t n);
// Whole hours since `unix_seconds` at most days * 24.
bool IsWithinDays(std::uint64_t unix_seconds, std::uint32_t days);
bool IsRatioAtMost(double a, double b, double c, double limit);

}  // namespace rvn_content
