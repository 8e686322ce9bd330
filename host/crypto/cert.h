// Certificates, certificate stores and chains (the crypt32 calls), over OpenSSL 3.
//
// What is here: memory and collection stores; certificates added from DER, enumerated and
// found (any, by SHA-1 thumbprint, by issuer and serial number: CERT_FIND_SUBJECT_CERT);
// the properties SHA-1 and MD5 thumbprint, signature hash and friendly name (never set);
// CertGetNameStringW for the simple display name, the friendly display name, the whole
// name in CertNameToStr's string forms and one attribute by OID; and a chain builder.
// Windows x64 layouts with static_asserts.
// Failures return null or FALSE with the reason as the last error, in Windows numbers.
//
// Lifetimes as on Windows: a context returned to the caller is its own reference (free it
// with CertFreeCertificateContext, or pass it back as the previous context of a find or an
// enumeration, which frees it), and it keeps its store's certificates alive after the
// store is closed. A collection holds its member stores. Handles are plain pointers, as
// on Windows: a freed one must not be used again.
//
// The chain engine holds no trusted roots: trust is WinVerifyTrust's decision (host/trust).
// It only orders the certificates: from the leaf, each issuer found (by name, with its
// signature over the child checked) among the certificate's own store (a collection's
// members included) and the additional store, up to a self-signed certificate. Its status
// bits say CERT_TRUST_IS_UNTRUSTED_ROOT at a self-signed end, CERT_TRUST_IS_PARTIAL_CHAIN
// when no issuer was found, CERT_TRUST_IS_NOT_TIME_VALID for a certificate outside its
// validity at the given time (now when none).
#pragma once

#include <cstddef>

#include "host/crypto/wincrypt.h"
#include "host/win/guid.h"
#include "host/win/time.h"
#include "host/win/types.h"

using CRYPT_INTEGER_BLOB = CRYPT_DATA_BLOB;
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using CRYPT_DER_BLOB = CRYPT_DATA_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};
static_assert(sizeof(CRYPT_BIT_BLOB) == 24);
static_assert(offsetof(CRYPT_BIT_BLOB, cUnusedBits) == 16);

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
static_assert(sizeof(CRYPT_ALGORITHM_IDENTIFIER) == 24);

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
static_assert(sizeof(CERT_PUBLIC_KEY_INFO) == 48);

struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
static_assert(sizeof(CERT_EXTENSION) == 32);

// Serial numbers are little-endian here, as CryptoAPI holds them.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};
static_assert(sizeof(CERT_INFO) == 208);
static_assert(offsetof(CERT_INFO, SerialNumber) == 8);
static_assert(offsetof(CERT_INFO, SignatureAlgorithm) == 24);
static_assert(offsetof(CERT_INFO, Issuer) == 48);
static_assert(offsetof(CERT_INFO, NotBefore) == 64);
static_assert(offsetof(CERT_INFO, NotAfter) == 72);
static_assert(offsetof(CERT_INFO, Subject) == 80);
static_assert(offsetof(CERT_INFO, SubjectPublicKeyInfo) == 96);
static_assert(offsetof(CERT_INFO, IssuerUniqueId) == 144);
static_assert(offsetof(CERT_INFO, SubjectUniqueId) == 168);
static_assert(offsetof(CERT_INFO, cExtension) == 192);
static_assert(offsetof(CERT_INFO, rgExtension) == 200);

using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
static_assert(sizeof(CERT_CONTEXT) == 40);
static_assert(offsetof(CERT_CONTEXT, pbCertEncoded) == 8);
static_assert(offsetof(CERT_CONTEXT, cbCertEncoded) == 16);
static_assert(offsetof(CERT_CONTEXT, pCertInfo) == 24);
static_assert(offsetof(CERT_CONTEXT, hCertStore) == 32);
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
static_assert(sizeof(CERT_TRUST_STATUS) == 8);

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;
    void* pIssuanceUsage;
    void* pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};
static_assert(sizeof(CERT_CHAIN_ELEMENT) == 56);
static_assert(offsetof(CERT_CHAIN_ELEMENT, pCertContext) == 8);
static_assert(offsetof(CERT_CHAIN_ELEMENT, TrustStatus) == 16);
static_assert(offsetof(CERT_CHAIN_ELEMENT, pwszExtendedErrorInfo) == 48);

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    CERT_CHAIN_ELEMENT** rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
static_assert(sizeof(CERT_SIMPLE_CHAIN) == 40);
static_assert(offsetof(CERT_SIMPLE_CHAIN, cElement) == 12);
static_assert(offsetof(CERT_SIMPLE_CHAIN, rgpElement) == 16);

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
    DWORD cLowerQualityChainContext;
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID ChainId;
};
static_assert(sizeof(CERT_CHAIN_CONTEXT) == 72);
static_assert(offsetof(CERT_CHAIN_CONTEXT, cChain) == 12);
static_assert(offsetof(CERT_CHAIN_CONTEXT, rgpChain) == 16);
static_assert(offsetof(CERT_CHAIN_CONTEXT, rgpLowerQualityChainContext) == 32);
static_assert(offsetof(CERT_CHAIN_CONTEXT, dwCreateFlags) == 48);
static_assert(offsetof(CERT_CHAIN_CONTEXT, ChainId) == 52);
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};
struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
static_assert(sizeof(CERT_CHAIN_PARA) == 32);
static_assert(offsetof(CERT_CHAIN_PARA, RequestedUsage) == 8);

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Store providers are small numbers passed as the provider name.
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR CERT_STORE_PROV_COLLECTION = reinterpret_cast<LPCSTR>(11);
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 1u << 16;
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 11u << 16;

inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr DWORD CERT_SIGNATURE_HASH_PROP_ID = 15;

inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;
// The string forms of CERT_NAME_RDN_TYPE (a DWORD the type parameter points at): values
// only, "2.5.4.3=..." or "CN=..." (unknown attributes "OID.1.2.3=..."; values that are no
// text "#" and their DER in hex), each with the flags below. RDNs are in encoded order
// (most significant first) unless reversed, separated by ", "; values of one RDN by " + ".
inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

inline constexpr DWORD CERT_TRUST_NO_ERROR = 0;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const void* para);
// Always TRUE for a valid store; CERT_CLOSE_STORE_CHECK_FLAG is not reported.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// `sibling` joins the collection (kept alive by it); the priority orders nothing here.
BOOL CertAddStoreToCollection(HCERTSTORE collection, HCERTSTORE sibling, DWORD update_flags, DWORD priority);
// Into a memory store only (a collection answers E_ACCESSDENIED). CRYPT_E_ASN1_BADTAG
// for bytes that are not one DER certificate.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* added);
// A context in no store (its hCertStore is a store of its own, holding only it).
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
// Not found: null and CRYPT_E_NOT_FOUND. `previous` is freed in every case.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags, DWORD find_type,
                                          const void* find_para, PCCERT_CONTEXT previous);
// Size query with a null `data`; a short buffer answers ERROR_MORE_DATA. A property
// the certificate lacks: CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD property, void* data, DWORD* size);
// The characters written with the terminator (1 and an empty text when there is no such
// name); a null `name` asks for that count; a short buffer gets a cut, terminated text.
DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* type_para, LPWSTR name,
                         DWORD size);
// `engine` must be null (the default engine); `time` null means now.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
