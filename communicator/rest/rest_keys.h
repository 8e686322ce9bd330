// The words of the cloud reputation protocol: service names and paths (UTF-16, they go to
// the HTTP layer), and the JSON keys (8-bit; in protocol 3 the envelope keys are header
// names too). Keys compare exactly.
#pragma once

namespace halvo::rest::keys {

// Service names and request paths.
inline constexpr char16_t kServiceV1[] = u"KTN";
inline constexpr char16_t kServiceV3[] = u"ZCS";
inline constexpr char16_t kPathV1[] = u"/1";
inline constexpr char16_t kPathFileSha256[] = u"/reputation/file-sha256/v1.0";
inline constexpr char16_t kPathContentSignature[] = u"/trelvane/csig/v3.0";

// Registry keys of the library outside this client.
inline constexpr char16_t kZtkKey[] = u"SOFTWARE\\Tarvex\\Ztk";
inline constexpr char16_t kCorvexaKey[] = u"SOFTWARE\\Tarvex\\Corvexa";

// Envelope.
inline constexpr char kQueries[] = "q";
inline constexpr char kClientInfo[] = "ci";
inline constexpr char kRequestId[] = "rid";
inline constexpr char kClientId[] = "cliid";
inline constexpr char kCid[] = "cid";
inline constexpr char kAffiliateId[] = "affid";
inline constexpr char kProductName[] = "prn";
inline constexpr char kProductVersion[] = "pv";
inline constexpr char kManagementId[] = "uloid";
inline constexpr char kSdkVersion[] = "sdkv";
inline constexpr char kProtocolVersion[] = "pev";
inline constexpr char kReadOnly[] = "ro";
inline constexpr char kAnswers[] = "a";
inline constexpr char kReplyFlags[] = "rflag";
inline constexpr char kAnswerFlags[] = "aflag";
inline constexpr char kReport[] = "rpt";

// Query object.
inline constexpr char kMetadata[] = "qmd";
inline constexpr char kOperation[] = "op";
inline constexpr char kOpFile[] = "file";
inline constexpr char kOpCert[] = "cert";
inline constexpr char kOpUrl[] = "url";
inline constexpr char kOpIp[] = "ip";
inline constexpr char kMd5[] = "md5";
inline constexpr char kSha1[] = "sha1";
inline constexpr char kValue[] = "val";
inline constexpr char kPrevalence[] = "prev";
inline constexpr char kContentId[] = "conid";

// Content-signature query.
inline constexpr char kProductIdKey[] = "prodid";
inline constexpr char kProductVersionKey[] = "prodver";
inline constexpr char kReputationVersion[] = "repver";
inline constexpr char kReputationId[] = "repid";
inline constexpr char kContentVersion[] = "conver";

// Reply objects.
inline constexpr char kReputation[] = "rep";
inline constexpr char kCertFirstSeen[] = "fseen";
inline constexpr char kRevoked[] = "revoked";
inline constexpr char kFileCount[] = "fcount";
inline constexpr char kUrlGeography[] = "geo";
inline constexpr char kCategories[] = "cat";
inline constexpr char kPrevFirstSeen[] = "fseen";
inline constexpr char kLastSeen[] = "lseen";
inline constexpr char kLocalPrevalence[] = "lprev";
inline constexpr char kPartnerPrevalence[] = "pprev";
inline constexpr char kAllPrevalence[] = "aprev";
inline constexpr char kRegionPrevalence[] = "gprev";
inline constexpr char kReputationFlags[] = "repflag";
inline constexpr char kTimeToLive[] = "ttl";
inline constexpr char kSignatureGeography[] = "geo";

}  // namespace halvo::rest::keys
