// CryptoAPI (the legacy providers) over OpenSSL 3: verification contexts and digests.
//
// What is here: CryptAcquireContextW for verification contexts (CRYPT_VERIFYCONTEXT) of
// PROV_RSA_FULL and PROV_RSA_AES under the default or a named provider, and hash objects
// for MD5, SHA-1 (both types) and SHA-256, SHA-384, SHA-512 (PROV_RSA_AES only);
// CryptGenRandom; HMAC keys imported from plain-text key blobs (CRYPT_IPSEC_HMAC_KEY) and
// CALG_HMAC hashes over them; and CryptFindOIDInfo over a fixed table of digest and
// signature algorithms.
// No key containers exist: any other flags answer NTE_BAD_KEYSET. Failures return FALSE
// with the reason as the last error (host/win/errors.h), with the Windows numbers.
//
// Handles are entries of a process-wide table: a released or made-up handle answers
// NTE_BAD_UID (provider) or NTE_BAD_HASH (hash). Releasing the provider leaves its hashes
// usable, as on Windows. A hash is finished by the first read of HP_HASHVAL; after that
// the value can be read again and CryptHashData answers NTE_BAD_HASH_STATE.
#pragma once

#include <cstddef>

#include "host/win/types.h"

struct CRYPT_DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
static_assert(sizeof(CRYPT_DATA_BLOB) == 16);
static_assert(offsetof(CRYPT_DATA_BLOB, pbData) == 8);

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = std::uint32_t;

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;

inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008u;
inline constexpr DWORD CRYPT_SILENT = 0x00000040u;

inline constexpr WCHAR MS_DEF_PROV_W[] = u"Microsoft Base Cryptographic Provider v1.0";
inline constexpr WCHAR MS_ENHANCED_PROV_W[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr WCHAR MS_STRONG_PROV_W[] = u"Microsoft Strong Cryptographic Provider";
inline constexpr WCHAR MS_ENH_RSA_AES_PROV_W[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";

inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_HMAC = 0x8009;
inline constexpr ALG_ID CALG_RC2 = 0x6602;

inline constexpr DWORD HP_ALGID = 0x0001;
inline constexpr DWORD HP_HASHVAL = 0x0002;
inline constexpr DWORD HP_HASHSIZE = 0x0004;
inline constexpr DWORD HP_HMAC_INFO = 0x0005;

// The CryptoAPI codes not in host/win's table.
inline constexpr DWORD NTE_BAD_UID = 0x80090001u;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002u;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000Cu;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016u;
inline constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001Bu;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019u;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004u;
inline constexpr DWORD NTE_BAD_VER = 0x80090007u;
inline constexpr DWORD NTE_FAIL = 0x80090020u;

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
// `flags` must be 0. A digest takes `key` 0; CALG_HMAC takes an imported HMAC key and
// its digest from HP_HMAC_INFO (CryptSetHashParam) before the first data.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags);
// HP_ALGID and HP_HASHSIZE (a DWORD each), HP_HASHVAL (the digest). A null `data` asks
// for the size; a short buffer answers ERROR_MORE_DATA with the size needed. An HMAC
// hash whose digest was not chosen answers NTE_BAD_HASH_STATE.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* size, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// HP_HMAC_INFO: the digest of an HMAC hash (MD5, SHA-1, SHA-256/384/512 as the provider
// offers them). Inner and outer strings other than the standard ones (null or empty)
// answer NTE_BAD_DATA.
struct HMAC_INFO {
    ALG_ID HashAlgid;
    BYTE* pbInnerString;
    DWORD cbInnerString;
    BYTE* pbOuterString;
    DWORD cbOuterString;
};
static_assert(sizeof(HMAC_INFO) == 40);
static_assert(offsetof(HMAC_INFO, pbInnerString) == 8 && offsetof(HMAC_INFO, pbOuterString) == 24);
// HP_HMAC_INFO once, before any data (else NTE_BAD_HASH_STATE); other parameters:
// NTE_BAD_TYPE.
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);

// Key blobs: the header, then (PLAINTEXTKEYBLOB) a DWORD key length and the key bytes.
struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
static_assert(sizeof(BLOBHEADER) == 8);
using PUBLICKEYSTRUC = BLOBHEADER;
inline constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
inline constexpr BYTE CUR_BLOB_VERSION = 2;
inline constexpr DWORD CRYPT_IPSEC_HMAC_KEY = 0x00000100u;

// Only HMAC keys: a PLAINTEXTKEYBLOB of version 2 with CRYPT_IPSEC_HMAC_KEY (the blob's
// algorithm names no cipher then; any is taken), no public key, any length up to the
// blob's. Other blob types or flags: NTE_BAD_TYPE / NTE_BAD_FLAGS; a length past the
// blob: NTE_BAD_LEN. The key bytes are copied and wiped when the key is destroyed.
BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD size, HCRYPTKEY pub_key, DWORD flags, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
// `size` bytes from the system's random source.
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD size, BYTE* buffer);

// One entry of the object-identifier table: the identifier, its friendly name, its group
// and the digest's ALG_ID (signature algorithms: the digest they sign with; 0 when there
// is none of ours).
struct CRYPT_OID_INFO {
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;
    union {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };
    CRYPT_DATA_BLOB ExtraInfo;
};
static_assert(sizeof(CRYPT_OID_INFO) == 48);
static_assert(offsetof(CRYPT_OID_INFO, dwGroupId) == 24 && offsetof(CRYPT_OID_INFO, ExtraInfo) == 32);
using PCCRYPT_OID_INFO = const CRYPT_OID_INFO*;

inline constexpr DWORD CRYPT_OID_INFO_OID_KEY = 1;
inline constexpr DWORD CRYPT_OID_INFO_NAME_KEY = 2;
inline constexpr DWORD CRYPT_OID_INFO_ALGID_KEY = 3;
inline constexpr DWORD CRYPT_HASH_ALG_OID_GROUP_ID = 1;
inline constexpr DWORD CRYPT_SIGN_ALG_OID_GROUP_ID = 4;

// The entry whose identifier (a narrow dotted text), name (wide, compared ignoring the
// case of A to Z) or ALG_ID (a DWORD the key points at) matches, in `group` (0: any);
// null when none does. Entries live as long as the process.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD key_type, const void* key, DWORD group);
