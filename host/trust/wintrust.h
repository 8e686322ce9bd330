// WinVerifyTrust over our signatures: the file's detached "<file>.sig" counts as its
// embedded signature (trust.h); without one, the Authenticode signature of a PE image,
// installer package or cabinet when the program installed the reader (embedded.h). Only
// the action WINTRUST_ACTION_GENERIC_VERIFY_V2 on a file (WTD_CHOICE_FILE) is served.
//
// Honoured: dwStateAction (VERIFY keeps the verdict in hWVTStateData until CLOSE),
// WTD_HASH_ONLY_FLAG (signature over the bytes only), WTD_NO_POLICY_USAGE_FLAG
// (no code-signing usage required) and pSignatureSettings: WSS_GET_SECONDARY_SIG_COUNT
// reports the nested signatures of an embedded signature, WSS_VERIFY_SPECIFIC verifies
// the one at dwIndex (without it, the primary), an index past them giving
// TRUST_E_NOSIGNATURE; the verdict kept for WTD_STATEACTION_VERIFY is that signature's. Revocation, URL retrieval and UI settings have
// nothing to act on and are accepted as they are. WINTRUST_FILE_INFO's hFile is not used:
// the file is always opened by its path, without following a final symbolic link.
#pragma once

#include <cstddef>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace host::trust {
struct Verdict;
}

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};
static_assert(sizeof(WINTRUST_FILE_INFO) == 32);
static_assert(offsetof(WINTRUST_FILE_INFO, pcwszFilePath) == 8);
static_assert(offsetof(WINTRUST_FILE_INFO, hFile) == 16);
static_assert(offsetof(WINTRUST_FILE_INFO, pgKnownSubject) == 24);

struct WINTRUST_CATALOG_INFO;
struct WINTRUST_BLOB_INFO;
struct WINTRUST_SGNR_INFO;
struct WINTRUST_CERT_INFO;

// Which signature of the file to verify and, back, how many secondary (nested)
// signatures it carries.
struct WINTRUST_SIGNATURE_SETTINGS {
    DWORD cbStruct;
    DWORD dwIndex;             // WSS_VERIFY_SPECIFIC: 0 the primary, 1.. the nested ones
    DWORD dwFlags;
    DWORD cSecondarySigs;      // out, WSS_GET_SECONDARY_SIG_COUNT
    DWORD dwVerifiedSigIndex;  // out: the index that was verified
    void* pCryptoPolicy;       // not used
};
static_assert(sizeof(WINTRUST_SIGNATURE_SETTINGS) == 32);
static_assert(offsetof(WINTRUST_SIGNATURE_SETTINGS, dwIndex) == 4);
static_assert(offsetof(WINTRUST_SIGNATURE_SETTINGS, dwFlags) == 8);
static_assert(offsetof(WINTRUST_SIGNATURE_SETTINGS, cSecondarySigs) == 12);
static_assert(offsetof(WINTRUST_SIGNATURE_SETTINGS, dwVerifiedSigIndex) == 16);
static_assert(offsetof(WINTRUST_SIGNATURE_SETTINGS, pCryptoPolicy) == 24);
inline constexpr DWORD WSS_VERIFY_SPECIFIC = 0x1;
inline constexpr DWORD WSS_GET_SECONDARY_SIG_COUNT = 0x2;

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        WINTRUST_CATALOG_INFO* pCatalog;
        WINTRUST_BLOB_INFO* pBlob;
        WINTRUST_SGNR_INFO* pSgnr;
        WINTRUST_CERT_INFO* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    WINTRUST_SIGNATURE_SETTINGS* pSignatureSettings;
};
static_assert(sizeof(WINTRUST_DATA) == 88);
static_assert(offsetof(WINTRUST_DATA, pPolicyCallbackData) == 8);
static_assert(offsetof(WINTRUST_DATA, pSIPClientData) == 16);
static_assert(offsetof(WINTRUST_DATA, dwUIChoice) == 24);
static_assert(offsetof(WINTRUST_DATA, fdwRevocationChecks) == 28);
static_assert(offsetof(WINTRUST_DATA, dwUnionChoice) == 32);
static_assert(offsetof(WINTRUST_DATA, pFile) == 40);
static_assert(offsetof(WINTRUST_DATA, dwStateAction) == 48);
static_assert(offsetof(WINTRUST_DATA, hWVTStateData) == 56);
static_assert(offsetof(WINTRUST_DATA, pwszURLReference) == 64);
static_assert(offsetof(WINTRUST_DATA, dwProvFlags) == 72);
static_assert(offsetof(WINTRUST_DATA, dwUIContext) == 76);
static_assert(offsetof(WINTRUST_DATA, pSignatureSettings) == 80);

inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 =
    host::win::make_guid("00AAC56B-CD44-11D0-8CC2-00C04FC295EE");

inline constexpr DWORD WTD_UI_ALL = 1;
inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_UI_NOBAD = 3;
inline constexpr DWORD WTD_UI_NOGOOD = 4;

inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;

inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_CHOICE_CATALOG = 2;
inline constexpr DWORD WTD_CHOICE_BLOB = 3;
inline constexpr DWORD WTD_CHOICE_SIGNER = 4;
inline constexpr DWORD WTD_CHOICE_CERT = 5;

inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr DWORD WTD_STATEACTION_AUTO_CACHE = 3;
inline constexpr DWORD WTD_STATEACTION_AUTO_CACHE_FLUSH = 4;

inline constexpr DWORD WTD_USE_IE4_TRUST_FLAG = 0x1;
inline constexpr DWORD WTD_NO_IE4_CHAIN_FLAG = 0x2;
inline constexpr DWORD WTD_NO_POLICY_USAGE_FLAG = 0x4;
inline constexpr DWORD WTD_REVOCATION_CHECK_NONE = 0x10;
inline constexpr DWORD WTD_REVOCATION_CHECK_END_CERT = 0x20;
inline constexpr DWORD WTD_REVOCATION_CHECK_CHAIN = 0x40;
inline constexpr DWORD WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x80;
inline constexpr DWORD WTD_SAFER_FLAG = 0x100;
inline constexpr DWORD WTD_HASH_ONLY_FLAG = 0x200;
inline constexpr DWORD WTD_USE_DEFAULT_OSVER_CHECK = 0x400;
inline constexpr DWORD WTD_LIFETIME_SIGNING_FLAG = 0x800;
inline constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x1000;

// 0 when the file is trusted, else an HRESULT of the result table (trust.h), or
// ERROR_FILE_NOT_FOUND (2) when the file does not exist. A bad request gives
// TRUST_E_PROVIDER_UNKNOWN (another action), TRUST_E_SUBJECT_FORM_UNKNOWN (another
// subject form) or E_INVALIDARG. WTD_STATEACTION_CLOSE frees the state and gives 0.
LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

namespace host::trust {
// The verdict kept by a WTD_STATEACTION_VERIFY call, until its WTD_STATEACTION_CLOSE;
// null for any other handle. For readers of the signer (chain, names, times).
const Verdict* verdict_from_state(HANDLE state);
}  // namespace host::trust
