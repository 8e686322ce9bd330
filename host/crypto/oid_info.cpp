// The object-identifier table of CryptFindOIDInfo: digests and the signature algorithms
// certificates and signatures use, with CryptoAPI's names for them.
#include <cstring>
#include <string_view>

#include "host/crypto/wincrypt.h"

namespace {

// Marks a row whose digest the identifier alone does not settle, such as RSASSA-PSS, where the
// parameters name it. A search by algorithm passes over these rows, so a key of 0 finds nothing.
constexpr ALG_ID kNoAlgorithm = 0;
constexpr ALG_ID kMd2 = 0x8001, kMd4 = 0x8002;

// Both macros fill CRYPT_OID_INFO by position, so their values must stay in the order of its
// members.
#define HASH(oid, name, alg)                                                                  \
    {                                                                                         \
        sizeof(CRYPT_OID_INFO), oid, name, CRYPT_HASH_ALG_OID_GROUP_ID, {alg}, { 0, nullptr } \
    }
#define SIGN(oid, name, alg)                                                                  \
    {                                                                                         \
        sizeof(CRYPT_OID_INFO), oid, name, CRYPT_SIGN_ALG_OID_GROUP_ID, {alg}, { 0, nullptr } \
    }

// The order of rows decides ties, because the search returns the first match. CALG_SHA1 with group
// 0 gives the "sha1" digest row; with the signature group it gives 1.2.840.113549.1.1.5, and so
// does the name "sha1RSA", which 1.3.14.3.2.29 also carries.
const CRYPT_OID_INFO kTable[] = {
    HASH("1.3.14.3.2.26", u"sha1", CALG_SHA1),
    HASH("1.2.840.113549.2.5", u"md5", CALG_MD5),
    HASH("1.2.840.113549.2.4", u"md4", kMd4),
    HASH("1.2.840.113549.2.2", u"md2", kMd2),
    HASH("2.16.840.1.101.3.4.2.1", u"sha256", CALG_SHA_256),
    HASH("2.16.840.1.101.3.4.2.2", u"sha384", CALG_SHA_384),
    HASH("2.16.840.1.101.3.4.2.3", u"sha512", CALG_SHA_512),
    SIGN("1.2.840.113549.1.1.5", u"sha1RSA", CALG_SHA1),
    SIGN("1.2.840.113549.1.1.4", u"md5RSA", CALG_MD5),
    SIGN("1.2.840.113549.1.1.3", u"md4RSA", kMd4),
    SIGN("1.2.840.113549.1.1.2", u"md2RSA", kMd2),
    SIGN("1.3.14.3.2.29", u"sha1RSA", CALG_SHA1),
    SIGN("1.2.840.113549.1.1.11", u"sha256RSA", CALG_SHA_256),
    SIGN("1.2.840.113549.1.1.12", u"sha384RSA", CALG_SHA_384),
    SIGN("1.2.840.113549.1.1.13", u"sha512RSA", CALG_SHA_512),
    SIGN("1.2.840.113549.1.1.10", u"RSASSA-PSS", kNoAlgorithm),
    SIGN("1.2.840.10040.4.3", u"sha1DSA", CALG_SHA1),
    SIGN("1.3.14.3.2.27", u"dsaSHA1", CALG_SHA1),
    SIGN("1.2.840.10045.4.1", u"sha1ECDSA", CALG_SHA1),
    SIGN("1.2.840.10045.4.3", u"specifiedECDSA", kNoAlgorithm),
    SIGN("1.2.840.10045.4.3.2", u"sha256ECDSA", CALG_SHA_256),
    SIGN("1.2.840.10045.4.3.3", u"sha384ECDSA", CALG_SHA_384),
    SIGN("1.2.840.10045.4.3.4", u"sha512ECDSA", CALG_SHA_512),
};

#undef HASH
#undef SIGN

// Folds ASCII letters only, which covers the names in the table and keeps the result independent
// of the locale.
char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// The length test comes first because the loop indexes both views by the length of a.
bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace

// The result points into the static table, so the caller must not free it and it stays valid for
// the life of the program. The type behind key depends on key_type: a char string, a char16_t
// string or an ALG_ID, the strings ending in a zero.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD key_type, const void* key, DWORD group) {
    if (!key) return nullptr;
    for (const CRYPT_OID_INFO& info : kTable) {
        // Group 0 searches all rows.
        if (group != 0 && info.dwGroupId != group) continue;
        switch (key_type) {
            case CRYPT_OID_INFO_OID_KEY:
                if (std::strcmp(static_cast<const char*>(key), info.pszOID) == 0) return &info;
                break;
            case CRYPT_OID_INFO_NAME_KEY:
                if (same_name(static_cast<const char16_t*>(key), info.pwszName)) return &info;
                break;
            case CRYPT_OID_INFO_ALGID_KEY:
                if (info.Algid != kNoAlgorithm && *static_cast<const ALG_ID*>(key) == info.Algid)
                    return &info;
                break;
            default:
                return nullptr;
        }
    }
    return nullptr;
}
