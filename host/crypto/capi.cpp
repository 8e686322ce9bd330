/*
 * Answers a set of CryptoAPI calls (hashing, HMAC, plaintext key import, random bytes) with
 * OpenSSL's EVP layer. What callers hold are entries in one process-wide handle table, and a call
 * looks its handle up by the kind it expects before using it. A provider comes first; a plain hash
 * made from it takes data at once, while an HMAC needs an imported key and then CryptSetHashParam
 * to name its digest. CryptHashData feeds the EVP context, and the first successful read of the
 * value in CryptGetHashParam finishes the hash. Failures leave their code in the last error and
 * return FALSE.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/crypto/handle_table.h"
#include "host/crypto/wincrypt.h"
#include "host/text/case.h"
#include "host/win/errors.h"

namespace {

// Tested before an object is downcast or removed, so a key handle passed where a hash is expected
// is refused instead of being misread.
enum class Kind { Provider, Hash, Key };

// Common base that lets one table hold providers, hashes and keys. The kind is const, so it can be
// read without a lock.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

// The type is kept because it decides which digests a hash made from this provider may use; see
// digest_of.
struct Provider final : Object {
    explicit Provider(DWORD t) : Object(Kind::Provider), type(t) {}
    const DWORD type;
};

// An HMAC key's bytes, wiped when the key goes.
struct Key final : Object {
    Key() : Object(Kind::Key) {}
    ~Key() override {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    std::vector<unsigned char> bytes;
};

// A digest (ctx) or an HMAC (mac, made when HP_HMAC_INFO names its digest).
struct Hash final : Object {
    Hash() : Object(Kind::Hash) {}
    // Runs when the last shared_ptr goes, so destroying the handle during another thread's call
    // does not free the contexts under that call. Both free functions accept null. The key is
    // still here if the digest was never chosen.
    ~Hash() override {
        EVP_MD_CTX_free(ctx);
        EVP_MAC_CTX_free(mac);
        if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    }
    // Guards the contexts, the key, the digest size and the finished value. The fields alg and
    // provider_type are set before the handle is handed out and do not change, so they are read
    // without it.
    std::mutex mutex;
    ALG_ID alg = 0;
    DWORD provider_type = 0;
    EVP_MD_CTX* ctx = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    std::vector<unsigned char> key;  // HMAC only, until the digest is chosen
    // Stays 0 for an HMAC until CryptSetHashParam names the digest; the size and value queries
    // check ready() first, so that 0 is not reported.
    DWORD digest_size = 0;
    bool finished = false;
    // Holds the result after finishing, because an EVP context can be finalised only once while
    // callers may read the value repeatedly.
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned size = 0;

    // False only for an HMAC whose digest has not been chosen; a plain hash gets its ctx before
    // its handle exists.
    bool ready() const { return ctx || mac; }
};

using Handles = host::crypto::HandleTable<Object>;
Handles& handles() {
    static Handles* table = new Handles;  // never destroyed: handles may be used during exit
    return *table;
}

// The kind check is what makes the static cast valid. The returned shared_ptr keeps the object
// alive for the whole call, even if its handle is removed meanwhile.
template <class T>
std::shared_ptr<T> find_as(ULONG_PTR h, Kind kind) {
    auto obj = handles().find(reinterpret_cast<const void*>(h));
    if (!obj || obj->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(obj);
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool is_name(LPCWSTR given, std::u16string_view name) {
    return host::text::equals_ascii_nocase(std::u16string_view(given), name);
}

// The digest of an algorithm the provider type offers, or null.
const EVP_MD* digest_of(DWORD type, ALG_ID alg) {
    // MD5 and SHA-1 are offered by both provider types, SHA-2 only by PROV_RSA_AES. CALG_SHA_256
    // with PROV_RSA_FULL therefore gives null, which callers report as NTE_BAD_ALGID.
    switch (alg) {
        case CALG_MD5: return EVP_md5();
        case CALG_SHA1: return EVP_sha1();
        case CALG_SHA_256: return type == PROV_RSA_AES ? EVP_sha256() : nullptr;
        case CALG_SHA_384: return type == PROV_RSA_AES ? EVP_sha384() : nullptr;
        case CALG_SHA_512: return type == PROV_RSA_AES ? EVP_sha512() : nullptr;
        default: return nullptr;
    }
}

// The usual size protocol: without a buffer it reports the size and succeeds; with too small a one
// it reports the size and fails. For a 4-byte value and *data_size of 2, *data_size becomes 4 and
// the error is ERROR_MORE_DATA. The pointer data_size must not be null.
BOOL answer(const void* value, DWORD size, BYTE* data, DWORD* data_size) {
    if (!data) {
        *data_size = size;
        return TRUE;
    }
    if (*data_size < size) {
        *data_size = size;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(data, value, size);
    *data_size = size;
    return TRUE;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
    if (!prov) return fail(ERROR_INVALID_PARAMETER);
    *prov = 0;
    if (type != PROV_RSA_FULL && type != PROV_RSA_AES) return fail(NTE_BAD_PROV_TYPE);
    if (provider) {
        const bool aes = is_name(provider, MS_ENH_RSA_AES_PROV_W);
        const bool full = is_name(provider, MS_DEF_PROV_W) || is_name(provider, MS_ENHANCED_PROV_W) ||
                          is_name(provider, MS_STRONG_PROV_W);
        if (!aes && !full) return fail(NTE_KEYSET_NOT_DEF);
        // The name and the type must agree: the AES provider's name with PROV_RSA_FULL compares
        // true with false and is refused, as is a full provider's name with PROV_RSA_AES.
        if (aes != (type == PROV_RSA_AES)) return fail(NTE_PROV_TYPE_NO_MATCH);
    }
    // CRYPT_NEWKEYSET beside CRYPT_VERIFYCONTEXT makes nothing: there is no container.
    if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT | CRYPT_NEWKEYSET)) != 0 && (flags & CRYPT_VERIFYCONTEXT))
        return fail(NTE_BAD_FLAGS);
    // Key containers do not exist here; a verification context needs none.
    if (!(flags & CRYPT_VERIFYCONTEXT) || container) return fail(NTE_BAD_KEYSET);
    try {
        *prov = reinterpret_cast<HCRYPTPROV>(handles().add(std::make_shared<Provider>(type)));
    } catch (const std::bad_alloc&) {
        return fail(NTE_NO_MEMORY);
    }
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    // The predicate limits removal to providers. Hashes made from this one go on working, since
    // they copied its type.
    auto removed = handles().remove(reinterpret_cast<const void*>(prov),
                                    [](const Object& o) { return o.kind == Kind::Provider; });
    return removed ? TRUE : fail(NTE_BAD_UID);
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    auto p = find_as<Provider>(prov, Kind::Provider);
    if (!p) return fail(NTE_BAD_UID);
    if (!hash) return fail(ERROR_INVALID_PARAMETER);
    *hash = 0;
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    std::shared_ptr<Key> k;
    // An HMAC must come with a key handle, and any other algorithm must come without one.
    if (algorithm == CALG_HMAC) {
        k = find_as<Key>(key, Kind::Key);
        if (!k) return fail(NTE_BAD_KEY);
    } else if (key != 0) {
        return fail(NTE_BAD_KEY);
    }
    // Null is expected for an HMAC, whose digest is named later, so the next check has to look at
    // the algorithm as well.
    const EVP_MD* md = algorithm == CALG_HMAC ? nullptr : digest_of(p->type, algorithm);
    if (!md && algorithm != CALG_HMAC) return fail(NTE_BAD_ALGID);
    try {
        auto h = std::make_shared<Hash>();
        h->alg = algorithm;
        h->provider_type = p->type;
        if (k) {
            h->key = k->bytes;  // the key may be destroyed before the hash
        } else {
            h->ctx = EVP_MD_CTX_new();
            // Returning here leaks nothing: the context already belongs to h, whose destructor
            // frees it.
            if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) return fail(NTE_NO_MEMORY);
            h->digest_size = static_cast<DWORD>(EVP_MD_get_size(md));
        }
        *hash = reinterpret_cast<HCRYPTHASH>(handles().add(std::move(h)));
    } catch (const std::bad_alloc&) {
        return fail(NTE_NO_MEMORY);
    }
    return TRUE;
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
    auto h = find_as<Hash>(hash, Kind::Hash);
    if (!h) return fail(NTE_BAD_HASH);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (param != HP_HMAC_INFO || h->alg != CALG_HMAC) return fail(NTE_BAD_TYPE);
    if (!data) return fail(ERROR_INVALID_PARAMETER);
    HMAC_INFO info;
    // Copied out because the caller's byte pointer need not be aligned for HMAC_INFO.
    std::memcpy(&info, data, sizeof info);
    // Taken before the ready() test so that two threads cannot both install a MAC context. A
    // digest can be chosen once only.
    std::lock_guard lock(h->mutex);
    if (h->ready()) return fail(NTE_BAD_HASH_STATE);
    // Only the standard inner and outer pads.
    if (info.cbInnerString != 0 || info.cbOuterString != 0) return fail(NTE_BAD_DATA);
    const EVP_MD* md = digest_of(h->provider_type, info.HashAlgid);
    if (!md) return fail(NTE_BAD_ALGID);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so the fetched one can go now; freeing
    // null is harmless.
    EVP_MAC_free(mac);
    if (!ctx) return fail(NTE_NO_MEMORY);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    static const unsigned char no_key = 0;  // a key of length 0 still needs an address
    if (EVP_MAC_init(ctx, h->key.empty() ? &no_key : h->key.data(), h->key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return fail(NTE_BAD_KEY);
    }
    // Stored only once initialisation has succeeded. After a failure the hash is still not ready
    // and its key is intact, so the call can be repeated.
    h->mac = ctx;
    h->digest_size = static_cast<DWORD>(EVP_MD_get_size(md));
    // The MAC context has been keyed by now, so this copy is wiped instead of staying in memory
    // for the life of the hash.
    OPENSSL_cleanse(h->key.data(), h->key.size());
    h->key.clear();
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags) {
    auto h = find_as<Hash>(hash, Kind::Hash);
    if (!h) return fail(NTE_BAD_HASH);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (!data && size != 0) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(h->mutex);
    if (h->finished || !h->ready()) return fail(NTE_BAD_HASH_STATE);
    // Comes after the state test, so even empty input is refused on a finished hash. It also keeps
    // a null pointer with size 0 away from OpenSSL.
    if (size == 0) return TRUE;
    const int ok = h->mac ? EVP_MAC_update(h->mac, data, size) : EVP_DigestUpdate(h->ctx, data, size);
    return ok == 1 ? TRUE : fail(NTE_BAD_HASH);
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
    auto h = find_as<Hash>(hash, Kind::Hash);
    if (!h) return fail(NTE_BAD_HASH);
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    std::lock_guard lock(h->mutex);
    const DWORD digest_size = h->digest_size;
    // Answered before the ready() test: an HMAC without a digest can still report its algorithm,
    // CALG_HMAC.
    if (param == HP_ALGID) return answer(&h->alg, sizeof h->alg, data, size);
    if ((param == HP_HASHSIZE || param == HP_HASHVAL) && !h->ready()) return fail(NTE_BAD_HASH_STATE);
    switch (param) {
        case HP_HASHSIZE: return answer(&digest_size, sizeof digest_size, data, size);
        case HP_HASHVAL:
            // Asking for the size does not finish the hash, so more data can follow.
            if (!data) {
                *size = digest_size;
                return TRUE;
            }
            // Checked before finalising, so a short buffer does not end the hash either. For SHA-1
            // with *size of 16, *size becomes 20 and CryptHashData still works.
            if (*size < digest_size) {
                *size = digest_size;
                return fail(ERROR_MORE_DATA);
            }
            if (!h->finished) {
                if (h->mac) {
                    std::size_t n = 0;
                    if (EVP_MAC_final(h->mac, h->value.data(), &n, h->value.size()) != 1) return fail(NTE_BAD_HASH);
                    h->size = static_cast<unsigned>(n);
                } else if (EVP_DigestFinal_ex(h->ctx, h->value.data(), &h->size) != 1) {
                    return fail(NTE_BAD_HASH);
                }
                // Set only on success. From here CryptHashData refuses input, and later reads
                // return the stored value.
                h->finished = true;
            }
            return answer(h->value.data(), h->size, data, size);
        default: return fail(NTE_BAD_TYPE);
    }
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    auto removed = handles().remove(reinterpret_cast<const void*>(hash),
                                    [](const Object& o) { return o.kind == Kind::Hash; });
    return removed ? TRUE : fail(NTE_BAD_HASH);
}

BOOL CryptImportKey(HCRYPTPROV prov, const BYTE* data, DWORD size, HCRYPTKEY pub_key, DWORD flags, HCRYPTKEY* key) {
    if (!find_as<Provider>(prov, Kind::Provider)) return fail(NTE_BAD_UID);
    if (!key || !data) return fail(ERROR_INVALID_PARAMETER);
    *key = 0;
    if (pub_key != 0) return fail(NTE_BAD_KEY);
    if (flags != CRYPT_IPSEC_HMAC_KEY) return fail(NTE_BAD_FLAGS);
    BLOBHEADER header;
    DWORD length = 0;
    // The blob is a BLOBHEADER, a DWORD length and then the key bytes. This test must come first,
    // or the subtraction in the later length test could wrap around.
    if (size < sizeof header + sizeof length) return fail(NTE_BAD_LEN);
    std::memcpy(&header, data, sizeof header);
    std::memcpy(&length, data + sizeof header, sizeof length);
    if (header.bType != PLAINTEXTKEYBLOB) return fail(NTE_BAD_TYPE);
    if (header.bVersion != CUR_BLOB_VERSION) return fail(NTE_BAD_VER);
    // Bytes after the key are tolerated: with 20 bytes behind the length field, a length of 16 is
    // accepted and 21 is refused.
    if (length > size - sizeof header - sizeof length) return fail(NTE_BAD_LEN);
    try {
        auto k = std::make_shared<Key>();
        const BYTE* bytes = data + sizeof header + sizeof length;
        // The key gets its own copy, so the caller may reuse the blob. A length of 0 gives an
        // empty key, which CryptSetHashParam handles.
        k->bytes.assign(bytes, bytes + length);
        *key = reinterpret_cast<HCRYPTKEY>(handles().add(std::move(k)));
    } catch (const std::bad_alloc&) {
        return fail(NTE_NO_MEMORY);
    }
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
    auto removed = handles().remove(reinterpret_cast<const void*>(key),
                                    [](const Object& o) { return o.kind == Kind::Key; });
    return removed ? TRUE : fail(NTE_BAD_KEY);
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD size, BYTE* buffer) {
    if (!find_as<Provider>(prov, Kind::Provider)) return fail(NTE_BAD_UID);
    if (size == 0) return TRUE;
    if (!buffer) return fail(ERROR_INVALID_PARAMETER);
    // RAND_bytes takes an int count, so a DWORD size is split into pieces of at most 2^30 bytes; 3
    // GiB takes three rounds. If a later round fails, the earlier part of the buffer has already
    // been filled.
    for (DWORD done = 0; done < size;) {
        const DWORD n = std::min<DWORD>(size - done, 1u << 30);
        if (RAND_bytes(buffer + done, static_cast<int>(n)) != 1) return fail(NTE_FAIL);
        done += n;
    }
    return TRUE;
}
