#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "host/crypto/handle_table.h"
#include "host/crypto/wincrypt.h"
#include "host/text/case.h"
#include "host/win/errors.h"

namespace {

enum class Kind { Provider, Hash };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

struct Provider final : Object {
    explicit Provider(DWORD t) : Object(Kind::Provider), type(t) {}
    const DWORD type;
};

struct Hash final : Object {
    Hash() : Object(Kind::Hash) {}
    ~Hash() override { EVP_MD_CTX_free(ctx); }
    std::mutex mutex;
    ALG_ID alg = 0;
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned size = 0;
};

using Handles = host::crypto::HandleTable<Object>;
Handles& handles() {
    static Handles* table = new Handles;  // never destroyed: handles may be used during exit
    return *table;
}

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
    switch (alg) {
        case CALG_MD5: return EVP_md5();
        case CALG_SHA1: return EVP_sha1();
        case CALG_SHA_256: return type == PROV_RSA_AES ? EVP_sha256() : nullptr;
        case CALG_SHA_384: return type == PROV_RSA_AES ? EVP_sha384() : nullptr;
        case CALG_SHA_512: return type == PROV_RSA_AES ? EVP_sha512() : nullptr;
        default: return nullptr;
    }
}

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
        if (aes != (type == PROV_RSA_AES)) return fail(NTE_PROV_TYPE_NO_MATCH);
    }
    if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) != 0 && (flags & CRYPT_VERIFYCONTEXT)) return fail(NTE_BAD_FLAGS);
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
    if (key != 0) return fail(NTE_BAD_KEY);
    const EVP_MD* md = digest_of(p->type, algorithm);
    if (!md) return fail(NTE_BAD_ALGID);
    try {
        auto h = std::make_shared<Hash>();
        h->alg = algorithm;
        h->ctx = EVP_MD_CTX_new();
        if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) return fail(NTE_NO_MEMORY);
        *hash = reinterpret_cast<HCRYPTHASH>(handles().add(std::move(h)));
    } catch (const std::bad_alloc&) {
        return fail(NTE_NO_MEMORY);
    }
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags) {
    auto h = find_as<Hash>(hash, Kind::Hash);
    if (!h) return fail(NTE_BAD_HASH);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (!data && size != 0) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(h->mutex);
    if (h->finished) return fail(NTE_BAD_HASH_STATE);
    if (size && EVP_DigestUpdate(h->ctx, data, size) != 1) return fail(NTE_BAD_HASH);
    return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
    auto h = find_as<Hash>(hash, Kind::Hash);
    if (!h) return fail(NTE_BAD_HASH);
    if (!size) return fail(ERROR_INVALID_PARAMETER);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    std::lock_guard lock(h->mutex);
    const DWORD digest_size = static_cast<DWORD>(EVP_MD_CTX_get_size(h->ctx));
    switch (param) {
        case HP_ALGID: return answer(&h->alg, sizeof h->alg, data, size);
        case HP_HASHSIZE: return answer(&digest_size, sizeof digest_size, data, size);
        case HP_HASHVAL:
            if (!data) {
                *size = digest_size;
                return TRUE;
            }
            if (*size < digest_size) {
                *size = digest_size;
                return fail(ERROR_MORE_DATA);
            }
            if (!h->finished) {
                if (EVP_DigestFinal_ex(h->ctx, h->value.data(), &h->size) != 1) return fail(NTE_BAD_HASH);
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
