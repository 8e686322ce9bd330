/*
 * Asks the cloud service about one file, certificate, URL, IP address or content signature and
 * writes the decoded answer through the caller's pointers. Run wraps RunSteps and turns its
 * exceptions into a failure; RunSteps creates the request and the query, lets the derived Compose
 * fill it, sends it, and calls the derived Parse only after status, answer object and flags have
 * passed. The Parse methods finish their reads into locals before they write a result, so a read
 * that throws leaves the caller's values as they were. Retry counts, times and failures go into
 * statistics shared through the services object.
 */
#include "communicator/rest/lookups.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "communicator/records/telemetry_records.h"
#include "communicator/records/value_helpers.h"
#include "communicator/rest/rest_keys.h"
#include "communicator/rest/rest_trace.h"
#include "host/text/utf.h"
#include "reputation/engine/item_ids.h"
#include "reputation/runtime/rvn_rts.h"

namespace halvo::rest {
namespace {

// Bit 29 of the answer flags. RunSteps fails a lookup whose answer carries it, even though the
// response status is 0.
constexpr std::int64_t kFailedObject = 0x20000000;

// Attribute ids the lookups read beyond the shared ones.
constexpr std::uint32_t kFileTypeMask = 0x200465;
constexpr std::uint32_t kReputationVersion = 0x40E2A7;
constexpr std::uint32_t kReputationId = 0x40E1A4;
constexpr std::uint32_t kContentVersion = 0x40E3A7;

// Counts in the unit of steady_clock, which does not jump when the wall clock is set. Only the
// difference of two values means anything.
std::uint64_t ticks() {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

double ticks_to_milliseconds(std::uint64_t ticks) {
    using period = std::chrono::steady_clock::period;
    // The conversion to double comes first, so the multiplication cannot overflow an integer. With
    // a nanosecond clock 2500000 ticks give 2.5 ms.
    return static_cast<double>(ticks) * 1000.0 * period::num / period::den;
}

std::string image(const AttributeMap& attributes, std::uint32_t id, std::int32_t mode) {
    return Rvn::Image(attributes.Find(id), mode).str();
}

// "rep" read as a number of 32 bits (signed or not); a larger one is no reputation at all,
// not its low bits.
bool read_reputation(IKtnResponseObject& reply, std::int64_t& v) {
    // False means the member could not be read, and each Parse decides for itself whether that is
    // a failure.
    if (!reply.GetInt64(keys::kReputation, nullptr, &v)) return false;
    // Without this test 0x100000002 would shrink to 2 and pass as a file reputation of 15. The
    // exception ends the lookup in Run.
    if (v < INT32_MIN || v > static_cast<std::int64_t>(UINT32_MAX)) throw std::out_of_range("reputation out of range");
    return true;
}

bool read_text(IKtnResponseObject& reply, const char* name, const char* sub, std::string& out) {
    char* text = nullptr;
    // On success the reply hands over a buffer that has to go back through RvnFree, so it is
    // copied first. On false there is nothing to release and out keeps its value.
    if (!reply.GetString(name, sub, &text)) return false;
    out = text;
    Rvn::RvnFree(text);
    return true;
}

// A URL or address reply: "rep" on the address scale and "geo" when it is a text; false
// (nothing read) without "rep".
bool read_address_reply(IKtnResponseObject& reply, std::uint32_t kind, std::uint16_t& reputation,
                        std::optional<std::string>& geography) {
    std::int64_t v = 0;
    // The kind is used only for the trace; URL and address replies are read alike.
    if (!read_reputation(reply, v)) {
        RestTraceError(kTraceLookupFailed, kind);
        return false;
    }
    reputation = UrlReputationOf(v);
    std::string text;
    // If the text is absent the optional stays empty, and the callers then leave the geography of
    // their own caller alone.
    if (read_text(reply, keys::kUrlGeography, nullptr, text)) geography = std::move(text);
    return true;
}

// A null output pointer means that the caller does not want that result.
template <class T>
void put(T* out, const T& value) {
    if (out) *out = value;
}

}  // namespace

std::uint16_t FileReputationOf(std::int64_t rep) {
    // Only the low byte counts, so 0x102 is read as 2 and gives 15. The cases are single bits: a
    // byte with two of them set, such as 6, falls to the default of 50.
    switch (rep & 0xFF) {
    case 8: return 1;
    case 2: return 15;
    case 4:
    case 16:
    case 32: return 30;
    case 64: return 85;
    case 128: return 99;
    default: return 50;
    }
}

std::uint16_t UrlReputationOf(std::int64_t rep) {
    // Brings the signed and the unsigned spelling of a value together: 4294967170 and -126 have
    // the same 32 bits and both give 99.
    const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(rep));
    // The bounds rise from here on and each test relies on the ones before it having failed, so
    // their order matters. For example -125 to -21 give 85, -20 to 14 give 70, and 127 or more
    // gives 1.
    if (v <= -127) return 100;
    if (v == -126) return 99;
    if (v <= -21) return 85;
    if (v <= 14) return 70;
    if (v <= 29) return 50;
    if (v <= 49) return 30;
    if (v <= 126) return 15;
    return 1;
}

std::uint16_t ContentSignatureReputationOf(std::int64_t rep) {
    // The whole value is compared here, not its low byte, so 257 is unknown and gives 0 rather
    // than 1.
    switch (rep) {
    case 1: return 1;
    case 50: return 85;
    case 100: return 99;
    default: return 0;
    }
}

std::string FormatDottedIPv4(std::uint32_t address) {
    // The top part needs no mask, because shifting an unsigned 32-bit value right by 24 leaves
    // only 8 bits.
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Lookup::Lookup(std::uint8_t protocol3, std::u16string path, ILookupServices& services, const AttributeMap& attributes,
               std::uint8_t statistics_selector)
    : protocol3_(protocol3),
      path_(std::move(path)),
      services_(services),
      attributes_(attributes),
      source_(attributes),
      selector_(statistics_selector) {}

// Refused metadata is traced and the lookup carries on without it.
void Lookup::AddMetadata(IKtnQueryObject& query, const char* name, const std::string& value) {
    if (!query.AddMetadata(name, value.c_str())) RestTrace(kTraceMetadataRefused);
}

void Lookup::AddProductInfo(IKtnQueryObject& query) {
    try {
        // If the record cannot be built only member "7" is missing; without this local catch the
        // exception would reach Run and end the lookup.
        AddMetadata(query, "7", Rvn::productInfoTelemetry(services_.GetProductId()).ToBase64());
    } catch (const std::exception&) {
        RestTraceError(kTraceRecordFailed, std::uint32_t{7});
    }
}

std::uint32_t Lookup::Run(const LookupQuery& query) {
    // An exception may come before anything is sent, from Compose, or after the reply has already
    // been counted as a good connection, from Parse. The result is the same failure either way.
    try {
        return RunSteps(query);
    } catch (const std::exception&) {
        // A reply member or an attribute of another type than the lookup reads.
        RestTraceError(kTraceLookupFailed, query.kind);
        return kRestFailure;
    }
}

std::uint32_t Lookup::RunSteps(const LookupQuery& query) {
    Rvn::LookupStatistics& statistics = *services_.GetStatistics();
    // A nonzero selector books this lookup under the secure counters and zero under the ordinary
    // ones; the three references must all follow the same choice.
    auto& times = selector_ ? statistics.secure_times : statistics.request_times;
    // The counters named bytes collect the number of retries here, not sizes.
    auto& resends = selector_ ? statistics.secure_bytes : statistics.request_bytes;
    auto& failures = selector_ ? statistics.secure_failures : statistics.request_failures;

    request_.reset(services_.CreateRequest(protocol3_, path_));
    if (!request_) {
        RestTraceError(kTraceLookupFailed, query.kind);
        return kRestFailure;
    }
    // The query comes from the request itself, so its form fits the protocol chosen by protocol3_.
    query_.reset(request_->CreateQueryObject(query));
    if (!query_) {
        RestTraceError(kTraceLookupFailed, query.kind);
        return kRestFailure;
    }
    AddProductInfo(*query_);
    // Product information is already in place, so a derived Compose adds only what is special to
    // its kind. An exception it lets out stops the lookup before anything is sent.
    Compose(*query_);
    // The request gets a plain pointer while query_ keeps ownership, so the query stays alive
    // until the lookup is destroyed or run again.
    if (!request_->AddQuery(query_.get())) {
        RestTraceError(kTraceLookupFailed, query.kind);
        return kRestFailure;
    }
    // The clock starts after composing, so the measured time covers sending, including its
    // retries, and fetching the answer object.
    const std::uint64_t start = ticks();
    IKtnRestResponse* response = request_->Send();
    if (!response) {
        RestTraceError(kTraceLookupFailed, query.kind);
        return kRestFailure;
    }
    // Counted before the status is looked at, so the retries of a send that failed in the end are
    // included.
    resends.fetch_add(static_cast<std::int64_t>(response->GetRetryCount()));
    if (response->GetStatus() != 0) {
        RestTraceError(kTraceLookupStatus, response->GetStatus());
        // This is the one exit that counts a failure and reports a bad connection; the other
        // failing exits leave both alone.
        failures.fetch_add(1);
        services_.ReportConnectionResult(0);
        return kRestFailure;
    }
    // One query was added, so only the first answer is of interest.
    std::shared_ptr<IKtnResponseObject> reply = response->GetObject(0);
    // A reply without an answer object says nothing about the item: no success.
    if (!reply || !reply->IsObject()) {
        RestTraceError(kTraceLookupNoReply, query.kind);
        return kRestFailure;
    }
    // Time and good connection are recorded before the flags are checked: a flagged answer fails
    // the lookup, but it did arrive.
    times.Add(ticks_to_milliseconds(ticks() - start));
    services_.ReportConnectionResult(1);
    std::int64_t flags = 0;
    // An answer without the flags member counts as not flagged.
    if (reply->GetInt64(keys::kAnswerFlags, nullptr, &flags) && (flags & kFailedObject)) {
        RestTraceError(kTraceLookupFlagged, query.kind);
        return kRestFailure;
    }
    // A second check, on the response as a whole rather than on the flags of its answer object.
    if (response->IsFlagged()) {
        RestTraceError(kTraceLookupFlagged, query.kind);
        return kRestFailure;
    }
    const std::uint32_t result = Parse(*reply);
    RestTrace(kTraceLookupDone, query.kind, result);
    return result;
}

// ---- file ---------------------------------------------------------------------------

FileLookup::FileLookup(std::uint8_t protocol3, std::u16string path, ILookupServices& services,
                       const AttributeMap& attributes, std::uint8_t selector, bool new_hash, std::uint16_t* reputation,
                       FilePrevalence* prevalence, std::int32_t* raw)
    : Lookup(protocol3, std::move(path), services, attributes, selector),
      new_hash_(new_hash),
      reputation_(reputation),
      prevalence_(prevalence),
      raw_(raw) {}

void FileLookup::Compose(IKtnQueryObject& query) {
    // The metadata names the two hashes that are not the query's identifier.
    if (protocol3_ == 1) AddMetadata(query, keys::kMd5, image(attributes_, RVN_ITEM_ID_FILE_MD5, 2));
    // With protocol 3 the metadata is MD5 and SHA-1 beside a SHA-256 identifier; otherwise it is
    // SHA-1 and SHA-256 beside an MD5 identifier. SHA-1 is sent in both cases.
    AddMetadata(query, keys::kSha1, image(attributes_, RVN_ITEM_ID_FILE_SHA1, 2));
    if (protocol3_ != 1) AddMetadata(query, "sha256", image(attributes_, RVN_ITEM_ID_FILE_SHA256, 2));
    AddMetadata(query, "1", new_hash_ ? "1" : "0");
    // There is no local catch here, unlike in the certificate lookup: a record that throws fails
    // the whole file lookup.
    AddMetadata(query, "5", Rvn::primaryCertTelemetry(source_).ToBase64());
    AddMetadata(query, "fsize", image(attributes_, RVN_ITEM_ID_FILE_SIZE_BYTES, 0));
    AddMetadata(query, "11", image(attributes_, kFileTypeMask, 0));
}

std::uint32_t FileLookup::Parse(IKtnResponseObject& reply) {
    // Read into copies: a member of the wrong type leaves the caller's results untouched.
    std::uint16_t reputation = reputation_ ? *reputation_ : 0;
    // Starting from the caller's value means that a member missing from the reply is written back
    // unchanged.
    std::int32_t raw = raw_ ? *raw_ : 0;
    FilePrevalence prevalence = prevalence_ ? *prevalence_ : FilePrevalence{};
    std::int64_t v = 0;
    if (read_reputation(reply, v)) {
        // Going through 32 unsigned bits keeps the bit pattern: 4294967168 becomes -128.
        raw = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        reputation = FileReputationOf(v);
    }
    // A member of "prev" that reads sets its value and its flag.
    auto read_prevalence = [&](const char* key, bool& present, auto& value) {
        std::int64_t n = 0;
        // A member that cannot be read leaves its flag as the caller passed it, so a flag that was
        // already true stays true.
        if (!reply.GetInt64(keys::kPrevalence, key, &n)) return;
        present = true;
        value = static_cast<std::remove_reference_t<decltype(value)>>(n);
    };
    read_prevalence(keys::kPrevFirstSeen, prevalence.fseen_present, prevalence.fseen);
    read_prevalence(keys::kLastSeen, prevalence.lseen_present, prevalence.lseen);
    read_prevalence(keys::kLocalPrevalence, prevalence.lprev_present, prevalence.lprev);
    read_prevalence(keys::kPartnerPrevalence, prevalence.pprev_present, prevalence.pprev);
    read_prevalence(keys::kAllPrevalence, prevalence.aprev_present, prevalence.aprev);
    std::string regions;
    // The regional counts come as one text and are replaced as a whole; the flag follows the
    // presence of that text.
    if (read_text(reply, keys::kPrevalence, keys::kRegionPrevalence, regions)) {
        Rvn::RegionPrevalence record;
        Rvn::ParseRegionPrevalence(regions.c_str(), &record);
        prevalence.regions = record.counts;
        prevalence.regions_present = true;
    }
    // Writing starts only here, after the last read that can throw on a wrong type.
    put(reputation_, reputation);
    put(raw_, raw);
    put(prevalence_, prevalence);
    // A reply without "rep" is still a success for files: reputation and raw value keep what the
    // caller had, and the prevalence may be all that was learned.
    return kRestOk;
}

// ---- certificate --------------------------------------------------------------------

CertLookup::CertLookup(ILookupServices& services, const AttributeMap& attributes, std::uint16_t* reputation,
                       std::uint8_t* cleared, bool* revoked, std::uint64_t* file_count, std::uint64_t* first_seen,
                       std::uint32_t* flags)
    : Lookup(0, std::u16string(), services, attributes),
      reputation_(reputation),
      cleared_(cleared),
      revoked_(revoked),
      file_count_(file_count),
      first_seen_(first_seen),
      flags_(flags) {}

void CertLookup::Compose(IKtnQueryObject& query) {
    try {
        // A signature record that cannot be built is left out and the certificate is still looked
        // up.
        AddMetadata(query, "4", Rvn::digiSigInfoTelemetry(source_).ToBase64());
    } catch (const std::exception&) {
        RestTraceError(kTraceRecordFailed, std::uint32_t{4});
    }
}

std::uint32_t CertLookup::Parse(IKtnResponseObject& reply) {
    std::int64_t v = 0;
    // Unlike for files, an answer without a reputation is a failure here, and nothing is written.
    if (!read_reputation(reply, v)) {
        RestTraceError(kTraceLookupFailed, std::uint32_t{2});
        return kRestFailure;
    }
    raw_ = v;
    std::uint32_t flags = 0;
    // The code is the low byte read as signed, so 200 (0xC8) is passed as -56. It must be mapped
    // before v is reused for the other numbers below.
    const std::uint16_t reputation =
        Rvn::MapCertificateReputationCode(static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xFF)), &flags);
    // The caller's values are the defaults for members that the reply does not hold.
    std::uint64_t first_seen = first_seen_ ? *first_seen_ : 0;
    std::uint64_t file_count = file_count_ ? *file_count_ : 0;
    bool revoked = revoked_ ? *revoked_ : false;
    if (reply.GetInt64(keys::kCertFirstSeen, nullptr, &v)) first_seen = static_cast<std::uint64_t>(v);
    reply.GetBool(keys::kRevoked, nullptr, &revoked);
    if (reply.GetInt64(keys::kFileCount, nullptr, &v)) file_count = static_cast<std::uint64_t>(v);
    put(reputation_, reputation);
    put(flags_, flags);
    put(first_seen_, first_seen);
    put(revoked_, revoked);
    put(file_count_, file_count);
    // No reply member feeds this one; a successful lookup sets it to 0.
    put(cleared_, std::uint8_t{0});
    return kRestOk;
}

// ---- URL and IP address ---------------------------------------------------------------

UrlLookup::UrlLookup(ILookupServices& services, const AttributeMap& attributes, std::uint32_t address,
                     std::uint16_t* reputation, std::int32_t* status, std::string* geography,
                     std::int32_t* categories, std::uint32_t capacity)
    : Lookup(0, std::u16string(), services, attributes),
      address_(address),
      reputation_(reputation),
      status_(status),
      geography_(geography),
      categories_(categories),
      capacity_(capacity) {}

void UrlLookup::Compose(IKtnQueryObject& query) {
    if (address_ != 0) query.SetString(keys::kOpIp, FormatDottedIPv4(address_).c_str());
}

std::uint32_t UrlLookup::Parse(IKtnResponseObject& reply) {
    std::uint16_t reputation = 0;
    std::optional<std::string> geography;
    if (!read_address_reply(reply, 3, reputation, geography)) return kRestFailure;
    // Elements the reply does not hold keep the caller's values.
    std::vector<std::int32_t> categories(categories_ ? categories_ : nullptr,
                                         categories_ ? categories_ + capacity_ : nullptr);
    // The reply is asked for categories only when there is a buffer to fill. The vector has
    // exactly capacity_ elements then, which is the limit passed to the read.
    const bool has_categories =
        categories_ && capacity_ && reply.GetIntArray(keys::kCategories, nullptr, categories.data(), capacity_);
    put(reputation_, reputation);
    // Success stores -1 here whatever the reply holds.
    put(status_, std::int32_t{-1});
    if (geography) put(geography_, *geography);
    // Copies back capacity_ elements, not just those found in the reply, so the caller's array
    // must really be that long.
    if (has_categories) std::copy(categories.begin(), categories.end(), categories_);
    return kRestOk;
}

IpLookup::IpLookup(ILookupServices& services, const AttributeMap& attributes, std::uint16_t* reputation,
                   std::string* geography)
    : Lookup(0, std::u16string(), services, attributes), reputation_(reputation), geography_(geography) {}

std::uint32_t IpLookup::Parse(IKtnResponseObject& reply) {
    std::uint16_t reputation = 0;
    std::optional<std::string> geography;
    // On failure the return comes before the first write, so both results keep their values.
    if (!read_address_reply(reply, 4, reputation, geography)) return kRestFailure;
    put(reputation_, reputation);
    if (geography) put(geography_, *geography);
    return kRestOk;
}

// ---- content signature ------------------------------------------------------------------

ContentSignatureLookup::ContentSignatureLookup(ILookupServices& services, const AttributeMap& attributes,
                                               std::uint16_t* reputation, std::int32_t* flags, std::int32_t* ttl,
                                               std::string* geography)
    : Lookup(1, keys::kPathContentSignature, services, attributes),
      reputation_(reputation),
      flags_(flags),
      ttl_(ttl),
      geography_(geography) {}

void ContentSignatureLookup::Compose(IKtnQueryObject& query) {
    query.SetInt(keys::kProductIdKey, static_cast<std::int32_t>(services_.GetProductId()));
    const char16_t* version = services_.GetProductVersion();
    // A missing version is sent as an empty text. The converted string is a temporary that lives
    // until the end of this statement, so its pointer is valid during the call and must not be
    // kept in a variable.
    query.SetString(keys::kProductVersionKey, version ? host::text::to_utf8(version).c_str() : "");
    // The typed reads throw the type-check error for an attribute of another type.
    const Rvn::RvnComplexItem& reputation_version = attributes_.Find(kReputationVersion);
    // An attribute without a value is left out of the query, while one whose text pointer is null
    // is sent as an empty text.
    if (reputation_version.has_value) {
        const char* text = reputation_version.get_string();
        query.SetString(keys::kReputationVersion, text ? text : "");
    }
    const Rvn::RvnComplexItem& reputation_id = attributes_.Find(kReputationId);
    if (reputation_id.has_value)
        query.SetInt(keys::kReputationId, static_cast<std::int32_t>(reputation_id.get_uint32()));
    const Rvn::RvnComplexItem& content_version = attributes_.Find(kContentVersion);
    if (content_version.has_value) {
        const char* text = content_version.get_string();
        query.SetString(keys::kContentVersion, text ? text : "");
    }
    // An exception from this record is not caught here, so it fails the lookup before the request
    // is sent.
    AddMetadata(query, "troid", Rvn::trelvaneOidTelemetry(source_).ToBase64());
}

std::uint32_t ContentSignatureLookup::Parse(IKtnResponseObject& reply) {
    std::uint32_t result = kRestFailure;
    std::int64_t v = 0;
    std::int64_t flags = 0;
    std::int64_t ttl = 0;
    std::string geography;
    // The four reads are done before the first write, so a member of a wrong type cannot leave the
    // results half updated.
    const bool has_reputation = read_reputation(reply, v);
    const bool has_flags = reply.GetInt64(keys::kReputationFlags, nullptr, &flags);
    const bool has_ttl = reply.GetInt64(keys::kTimeToLive, nullptr, &ttl);
    const bool has_geography = read_text(reply, keys::kSignatureGeography, nullptr, geography);
    // The reputation alone decides on success. Flags, time to live and geography are written when
    // present even if the lookup then returns a failure.
    if (has_reputation) {
        put(reputation_, ContentSignatureReputationOf(v));
        result = kRestOk;
    }
    // Keeps the low 32 bits as a signed number, so 4294967295 is stored as -1.
    if (has_flags) put(flags_, static_cast<std::int32_t>(static_cast<std::uint32_t>(flags)));
    if (has_ttl) put(ttl_, static_cast<std::int32_t>(static_cast<std::uint32_t>(ttl)));
    if (has_geography) put(geography_, geography);
    if (result != kRestOk) RestTraceError(kTraceLookupFailed, std::uint32_t{5});
    return result;
}

}  // namespace halvo::rest
