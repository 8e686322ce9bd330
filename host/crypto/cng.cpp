/*
 * Answers CNG calls by way of OpenSSL: AES-CBC encryption and plain or HMAC digests. Opening a
 * provider records the algorithm in an object; creating a key or a hash copies what it needs from
 * that provider, so the new object stands alone afterwards. Later calls turn the handle back into
 * a shared pointer through one common table, check the object's kind, and then work on it. Keys
 * are used with a fresh cipher context per call, while a hash carries running state that its own
 * mutex guards. Allocation failures inside the calls that build objects or buffers become
 * STATUS_NO_MEMORY instead of leaving as C++ exceptions.
 */
#include "host/crypto/cng.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/crypto/handle_table.h"
#include "host/text/case.h"

namespace {

// The AES block size in bytes, which is also the IV size in CBC mode. It sizes the IV arrays and
// the padding arithmetic.
constexpr ULONG kBlock = 16;
// What "ObjectLength" answers. The key keeps its material in its own storage; a
// caller's key object buffer is only checked for size.
constexpr ULONG kKeyObjectLength = 64;
// What "ObjectLength" answers for hash providers: the same rule, the hash keeps its state.
constexpr ULONG kHashObjectLength = 64;

enum class Kind { Algorithm, Key, Hash };

// Base of whatever a handle can stand for. `kind` is fixed at construction, so it can be read
// without a lock, and it must match the derived type because the casts below rely on it alone.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

// Only CBC is offered; the mode is still kept so that a later mode slots in here.
enum class Mode { Cbc };

enum class AlgId { Aes, Md5, Sha1, Sha256, Sha384, Sha512 };

struct Algorithm final : Object {
    Algorithm(AlgId i, bool h) : Object(Kind::Algorithm), id(i), hmac(h) {}
    const AlgId id;
    const bool hmac;  // opened with BCRYPT_ALG_HANDLE_HMAC_FLAG
    Mode mode = Mode::Cbc;
};

// An AES key with its own copy of the secret. `secret_size` is 16, 24 or 32 once
// BCryptGenerateSymmetricKey has filled it; shorter secrets leave the rest of the array zero.
struct Key final : Object {
    Key() : Object(Kind::Key) {}
    // Clears the full 32 bytes rather than `secret_size`. OPENSSL_cleanse is used because a plain
    // memset just before the storage goes away may be optimised out.
    ~Key() override { OPENSSL_cleanse(secret.data(), secret.size()); }
    Mode mode = Mode::Cbc;
    std::array<unsigned char, 32> secret{};
    std::size_t secret_size = 0;
};

// The running state of one digest or HMAC. Either `md` is set, or `mac` and `initial` are; a
// non-null `mac` is how the data and finish calls recognise an HMAC. `id` and `reusable` are set
// before the handle is published and not changed later, so they need no lock.
struct Hash final : Object {
    Hash() : Object(Kind::Hash) {}
    // The OpenSSL free functions accept null, so an object that was only partly set up is released
    // correctly too.
    ~Hash() override {
        EVP_MD_CTX_free(md);
        EVP_MAC_CTX_free(mac);
        EVP_MAC_CTX_free(initial);
    }
    std::mutex mutex;  // a hash handle shared by mistake between threads stays sound
    AlgId id = AlgId::Sha256;
    bool reusable = false;
    bool finished = false;
    EVP_MD_CTX* md = nullptr;        // plain digest
    EVP_MAC_CTX* mac = nullptr;      // HMAC
    EVP_MAC_CTX* initial = nullptr;  // HMAC state right after keying, for reuse
};

using Handles = host::crypto::HandleTable<Object>;

Handles& handles() {
    static Handles* table = new Handles;  // never destroyed: handles may be used during exit
    return *table;
}

// Looks a handle up and casts it, giving null for an unknown handle or one of another kind. The
// caller must pass the `kind` that belongs to T, since the static cast checks nothing. The
// returned shared pointer keeps the object alive through the call even if another thread removes
// the handle meanwhile.
template <class T>
std::shared_ptr<T> find_as(void* h, Kind kind) {
    auto obj = handles().find(h);
    if (!obj || obj->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(obj);
}

// The kind test runs under the table's lock together with the removal, so a handle of the wrong
// kind stays in place. The object itself is released here, after that lock has been let go, unless
// a running call still holds it.
bool remove_kind(void* h, Kind kind) {
    return handles().remove(h, [kind](const Object& o) { return o.kind == kind; }) != nullptr;
}

const char* md_name(AlgId id) {
    switch (id) {
        case AlgId::Md5: return "MD5";
        case AlgId::Sha1: return "SHA1";
        case AlgId::Sha256: return "SHA256";
        case AlgId::Sha384: return "SHA384";
        case AlgId::Sha512: return "SHA512";
        case AlgId::Aes: break;
    }
    return nullptr;
}

// Output bytes per digest; BCryptFinishHash demands exactly this size. The 0 for AES is not
// reached by callers, which have ruled AES out.
ULONG digest_length(AlgId id) {
    switch (id) {
        case AlgId::Md5: return 16;
        case AlgId::Sha1: return 20;
        case AlgId::Sha256: return 32;
        case AlgId::Sha384: return 48;
        case AlgId::Sha512: return 64;
        case AlgId::Aes: break;
    }
    return 0;
}

// SHA-384 and SHA-512 work on 128-byte blocks, the other digests here on 64-byte ones.
ULONG hash_block_length(AlgId id) { return id == AlgId::Sha384 || id == AlgId::Sha512 ? 128 : 64; }

// A wide text of `size` bytes that may or may not hold its terminator.
std::u16string_view wide_value(const UCHAR* input, ULONG size) {
    // `size` counts bytes, so it is halved. "ChainingModeCBC" is 15 characters: 30 bytes without
    // the terminator and 32 with it both come out as the same 15-character view.
    std::u16string_view v(reinterpret_cast<const char16_t*>(input), size / 2);
    auto end = v.find(u'\0');
    return end == std::u16string_view::npos ? v : v.substr(0, end);
}

// Compares without regard to ASCII case, so "aes" opens AES. A null name matches nothing; any
// other must be zero-terminated, because its length is found by scanning.
bool is_name(LPCWSTR given, std::u16string_view name) {
    return given && host::text::equals_ascii_nocase(std::u16string_view(given), name);
}

// The common reply to a property query. The size is stored before anything can fail, so a size
// query and a short buffer both learn what is needed.
NTSTATUS answer(const void* value, ULONG size, UCHAR* output, ULONG output_size, ULONG* result) {
    *result = size;
    if (!output) return STATUS_SUCCESS;
    if (output_size < size) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(output, value, size);
    return STATUS_SUCCESS;
}

// A byte buffer that is wiped before it is released.
struct SecretBuffer {
    explicit SecretBuffer(std::size_t n) : bytes(n) {}
    ~SecretBuffer() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    std::vector<unsigned char> bytes;
};

// Chooses the cipher from the key length in bytes. Key creation also uses the null answer as its
// test for a valid secret size.
const EVP_CIPHER* cbc_cipher(std::size_t key_size) {
    switch (key_size) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

// Runs whole blocks through AES-CBC without padding; false when OpenSSL fails.
bool run_cbc(const Key& key, bool encrypt, const unsigned char* iv, const unsigned char* in, std::size_t size,
             unsigned char* out) {
    // Nothing to do for empty data, so no context is created and `out` is not touched.
    if (size == 0) return true;
    const EVP_CIPHER* cipher = cbc_cipher(key.secret_size);
    if (!cipher) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.secret.data(), iv, encrypt ? 1 : 0) != 1) return false;
    // Padding is done by the callers. Left on, OpenSSL would add a block when encrypting and check
    // and strip one when decrypting, and the size test at the end would no longer hold.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
    return static_cast<std::size_t>(n + tail) == size;
}

struct CipherCall {
    std::shared_ptr<Key> key;
    // Starts as zeros, and prepare leaves it so when the caller passes no IV.
    std::array<unsigned char, kBlock> iv{};
};

// The checks both directions share. On success `call` holds the key and the IV to use.
NTSTATUS prepare(BCRYPT_KEY_HANDLE handle, const UCHAR* input, ULONG input_size, const void* padding_info,
                 const UCHAR* iv, ULONG iv_size, const ULONG* result, ULONG flags, CipherCall& call) {
    // The handle is judged first, so a bad handle wins over bad parameters in the same call.
    call.key = find_as<Key>(handle, Kind::Key);
    if (!call.key) return STATUS_INVALID_HANDLE;
    if (!result || padding_info || (flags & ~BCRYPT_BLOCK_PADDING) != 0) return STATUS_INVALID_PARAMETER;
    if (!input && input_size != 0) return STATUS_INVALID_PARAMETER;
    if (iv) {
        // The IV is copied, so the caller's buffer stays unchanged until the call has succeeded.
        if (iv_size != kBlock) return STATUS_INVALID_PARAMETER;
        std::memcpy(call.iv.data(), iv, kBlock);
    } else if (iv_size != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithm_id, LPCWSTR implementation,
                                     ULONG flags) {
    if (!algorithm || !algorithm_id || (flags & ~BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    // No named implementations exist, so asking for any specific one finds nothing.
    if (implementation) return STATUS_NOT_FOUND;
    const bool hmac = flags & BCRYPT_ALG_HANDLE_HMAC_FLAG;
    AlgId id;
    if (is_name(algorithm_id, BCRYPT_AES_ALGORITHM))
        id = AlgId::Aes;
    else if (is_name(algorithm_id, BCRYPT_MD5_ALGORITHM))
        id = AlgId::Md5;
    else if (is_name(algorithm_id, BCRYPT_SHA1_ALGORITHM))
        id = AlgId::Sha1;
    else if (is_name(algorithm_id, BCRYPT_SHA256_ALGORITHM))
        id = AlgId::Sha256;
    else if (is_name(algorithm_id, BCRYPT_SHA384_ALGORITHM))
        id = AlgId::Sha384;
    else if (is_name(algorithm_id, BCRYPT_SHA512_ALGORITHM))
        id = AlgId::Sha512;
    else
        return STATUS_NOT_FOUND;
    // HMAC needs a digest underneath, which AES does not provide.
    if (hmac && id == AlgId::Aes) return STATUS_NOT_FOUND;
    try {
        *algorithm = handles().add(std::make_shared<Algorithm>(id, hmac));
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    if (flags != 0) return STATUS_INVALID_PARAMETER;
    return remove_kind(algorithm, Kind::Algorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output, ULONG output_size,
                           ULONG* result, ULONG flags) {
    // Any kind of handle is accepted here; the kind decides below which properties apply.
    auto obj = handles().find(object);
    if (!obj) return STATUS_INVALID_HANDLE;
    if (!property || !result || flags != 0) return STATUS_INVALID_PARAMETER;
    // The digest algorithm of a hash provider or hash object; none for AES.
    std::optional<AlgId> hash_id;
    if (obj->kind == Kind::Algorithm && static_cast<Algorithm&>(*obj).id != AlgId::Aes)
        hash_id = static_cast<Algorithm&>(*obj).id;
    if (obj->kind == Kind::Hash) hash_id = static_cast<Hash&>(*obj).id;
    // Hash providers and hash objects are answered completely in this branch. What falls through
    // is an AES provider or a key.
    if (hash_id) {
        ULONG v;
        if (is_name(property, BCRYPT_HASH_LENGTH))
            v = digest_length(*hash_id);
        else if (is_name(property, BCRYPT_HASH_BLOCK_LENGTH))
            v = hash_block_length(*hash_id);
        else if (is_name(property, BCRYPT_OBJECT_LENGTH) && obj->kind == Kind::Algorithm)
            v = kHashObjectLength;
        else
            return STATUS_NOT_SUPPORTED;
        return answer(&v, sizeof v, output, output_size, result);
    }
    if (is_name(property, BCRYPT_BLOCK_LENGTH)) {
        ULONG v = kBlock;
        return answer(&v, sizeof v, output, output_size, result);
    }
    if (is_name(property, BCRYPT_OBJECT_LENGTH) && obj->kind == Kind::Algorithm) {
        ULONG v = kKeyObjectLength;
        return answer(&v, sizeof v, output, output_size, result);
    }
    // The size includes the terminator: 16 characters of 2 bytes, so 32.
    if (is_name(property, BCRYPT_CHAINING_MODE))
        return answer(BCRYPT_CHAIN_MODE_CBC, sizeof BCRYPT_CHAIN_MODE_CBC, output, output_size, result);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* input, ULONG input_size, ULONG flags) {
    auto obj = handles().find(object);
    if (!obj) return STATUS_INVALID_HANDLE;
    if (!property || flags != 0) return STATUS_INVALID_PARAMETER;
    if (!is_name(property, BCRYPT_CHAINING_MODE) || obj->kind == Kind::Hash) return STATUS_NOT_SUPPORTED;
    // Past this point the object is an AES provider or a key, which is what makes the two-way cast
    // below correct.
    if (obj->kind == Kind::Algorithm && static_cast<Algorithm&>(*obj).id != AlgId::Aes) return STATUS_NOT_SUPPORTED;
    if (!input || input_size < 2) return STATUS_INVALID_PARAMETER;
    std::u16string_view mode = wide_value(input, input_size);
    // Mode values are compared exactly, including case, unlike property names.
    if (mode == BCRYPT_CHAIN_MODE_CBC) {
        if (obj->kind == Kind::Algorithm)
            static_cast<Algorithm&>(*obj).mode = Mode::Cbc;
        else
            static_cast<Key&>(*obj).mode = Mode::Cbc;
        return STATUS_SUCCESS;
    }
    // Known modes that are not offered are told apart from text that names no mode at all, which
    // gets STATUS_INVALID_PARAMETER.
    if (mode == BCRYPT_CHAIN_MODE_ECB || mode == BCRYPT_CHAIN_MODE_CFB || mode == BCRYPT_CHAIN_MODE_CCM ||
        mode == BCRYPT_CHAIN_MODE_GCM)
        return STATUS_NOT_SUPPORTED;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, UCHAR* key_object,
                                    ULONG key_object_size, UCHAR* secret, ULONG secret_size, ULONG flags) {
    auto alg = find_as<Algorithm>(algorithm, Kind::Algorithm);
    if (!alg || alg->id != AlgId::Aes) return STATUS_INVALID_HANDLE;
    if (!key || !secret || flags != 0) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    // This check must come before the copy below: it limits `secret_size` to at most 32, the size
    // of the key's array.
    if (!cbc_cipher(secret_size)) return STATUS_INVALID_PARAMETER;
    if (key_object && key_object_size < kKeyObjectLength) return STATUS_BUFFER_TOO_SMALL;
    try {
        // The key is filled in completely before it enters the table, because from then on other
        // threads can find it.
        auto k = std::make_shared<Key>();
        k->mode = alg->mode;
        std::memcpy(k->secret.data(), secret, secret_size);
        k->secret_size = secret_size;
        *key = handles().add(std::move(k));
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) {
    // A call still running with this key holds its own reference, so the wipe happens when the
    // last such call ends.
    return remove_kind(key, Kind::Key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, UCHAR* input, ULONG input_size, void* padding_info, UCHAR* iv,
                       ULONG iv_size, UCHAR* output, ULONG output_size, ULONG* result, ULONG flags) {
    CipherCall call;
    // Works because STATUS_SUCCESS is zero: any other status is returned at once.
    if (NTSTATUS s = prepare(key, input, input_size, padding_info, iv, iv_size, result, flags, call)) return s;
    const bool pad = flags & BCRYPT_BLOCK_PADDING;
    if (!pad && input_size % kBlock != 0) return STATUS_INVALID_BUFFER_SIZE;
    // Padding adds 1 to 16 bytes, so whole blocks still grow by one: 5 bytes need 16, 16 bytes
    // need 32, and empty input needs 16.
    const std::size_t needed = pad ? (std::size_t(input_size) / kBlock + 1) * kBlock : input_size;
    // The padded size can outgrow a ULONG: 0xFFFFFFFF input bytes would need 0x100000000.
    if (needed > 0xFFFFFFFFu) return STATUS_INVALID_BUFFER_SIZE;
    *result = static_cast<ULONG>(needed);
    if (!output) return STATUS_SUCCESS;
    if (output_size < needed) return STATUS_BUFFER_TOO_SMALL;
    try {
        // Encrypting from a copy gives room for the padding and lets `output` be the same buffer
        // as `input`. The copy is wiped on every way out of the block.
        SecretBuffer plain(needed);
        if (input_size) std::memcpy(plain.bytes.data(), input, input_size);
        // The value of a padding byte is the number of them: 13 input bytes get three bytes of 3,
        // and 16 get sixteen bytes of 16. Without padding the count is 0 and memset writes
        // nothing.
        const auto fill = static_cast<unsigned char>(needed - input_size);
        std::memset(plain.bytes.data() + input_size, fill, needed - input_size);
        if (!run_cbc(*call.key, true, call.iv.data(), plain.bytes.data(), needed, output)) return STATUS_UNSUCCESSFUL;
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    // Taken from the output, so it must follow the encryption. For 32 bytes it copies bytes 16 to
    // 31; with no output the caller's IV stays as it was.
    if (iv && needed) std::memcpy(iv, output + needed - kBlock, kBlock);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, UCHAR* input, ULONG input_size, void* padding_info, UCHAR* iv,
                       ULONG iv_size, UCHAR* output, ULONG output_size, ULONG* result, ULONG flags) {
    CipherCall call;
    if (NTSTATUS s = prepare(key, input, input_size, padding_info, iv, iv_size, result, flags, call)) return s;
    const bool pad = flags & BCRYPT_BLOCK_PADDING;
    // Padded data has at least one block, and reading the last byte further down depends on that.
    if (input_size % kBlock != 0 || (pad && input_size == 0)) return STATUS_INVALID_BUFFER_SIZE;
    if (!output) {
        *result = input_size;
        return STATUS_SUCCESS;
    }
    std::size_t plain_size = input_size;
    std::array<unsigned char, kBlock> next_iv{};
    // The last ciphertext block is saved now because writing the plaintext may overwrite it when
    // both share a buffer.
    if (input_size) std::memcpy(next_iv.data(), input + input_size - kBlock, kBlock);
    try {
        // Decrypting into a private buffer means that bad padding or a short output buffer leaves
        // `output` untouched.
        SecretBuffer plain(input_size);
        if (!run_cbc(*call.key, false, call.iv.data(), input, input_size, plain.bytes.data()))
            return STATUS_UNSUCCESSFUL;
        if (pad) {
            const unsigned char fill = plain.bytes[input_size - 1];
            bool ok = fill >= 1 && fill <= kBlock;
            // Walks back from the last byte: with `fill` 3 the last three bytes must all be 3. The
            // range test above keeps this within the final block.
            for (std::size_t i = 0; ok && i < fill; ++i) ok = plain.bytes[input_size - 1 - i] == fill;
            if (!ok) return STATUS_DATA_ERROR;
            plain_size = input_size - fill;
        }
        *result = static_cast<ULONG>(plain_size);
        // The exact size is known only after decrypting: 32 bytes ending in padding of 5 fit an
        // output of 27. Returning here leaves the caller's IV alone, so the call can be repeated
        // with a larger buffer.
        if (output_size < plain_size) return STATUS_BUFFER_TOO_SMALL;
        if (plain_size) std::memcpy(output, plain.bytes.data(), plain_size);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    if (iv) std::memcpy(iv, next_iv.data(), kBlock);
    return STATUS_SUCCESS;
}

namespace {

// Puts a fresh hash state in place (at creation, and after a finish when reusable).
bool start_hash(Hash& h, const unsigned char* secret, std::size_t secret_size, bool hmac) {
    if (!hmac) {
        // The digest context is allocated once; initialising it again is enough to start over.
        if (!h.md) h.md = EVP_MD_CTX_new();
        return h.md && EVP_DigestInit_ex2(h.md, EVP_get_digestbyname(md_name(h.id)), nullptr) == 1;
    }
    // Restart of a keyed hash: the keyed state is copied, so the secret is not needed again and
    // BCryptFinishHash can pass null for it.
    if (h.initial) {
        EVP_MAC_CTX_free(h.mac);
        h.mac = EVP_MAC_CTX_dup(h.initial);
        return h.mac != nullptr;
    }
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    if (!mac) return false;
    // Stored in the hash at once, so its destructor frees the context if a later step fails.
    h.initial = EVP_MAC_CTX_new(mac.get());
    if (!h.initial) return false;
    // A size of 0 tells OpenSSL to measure the digest name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name(h.id)), 0),
        OSSL_PARAM_construct_end()};
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
    static const unsigned char empty = 0;
    if (EVP_MAC_init(h.initial, secret_size ? secret : &empty, secret_size, params) != 1) return false;
    // Data goes into this copy, which keeps `initial` at the state just after keying.
    h.mac = EVP_MAC_CTX_dup(h.initial);
    return h.mac != nullptr;
}

}  // namespace

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* hash_object,
                          ULONG hash_object_size, UCHAR* secret, ULONG secret_size, ULONG flags) {
    auto alg = find_as<Algorithm>(algorithm, Kind::Algorithm);
    if (!alg || alg->id == AlgId::Aes) return STATUS_INVALID_HANDLE;
    if (!hash || (flags & ~BCRYPT_HASH_REUSABLE_FLAG) != 0) return STATUS_INVALID_PARAMETER;
    if (!secret && secret_size != 0) return STATUS_INVALID_PARAMETER;
    // A plain digest has no use for a key, so a non-empty one is refused rather than ignored.
    if (!alg->hmac && secret_size != 0) return STATUS_INVALID_PARAMETER;
    *hash = nullptr;
    if (hash_object && hash_object_size < kHashObjectLength) return STATUS_BUFFER_TOO_SMALL;
    try {
        auto h = std::make_shared<Hash>();
        h->id = alg->id;
        h->reusable = flags & BCRYPT_HASH_REUSABLE_FLAG;
        if (!start_hash(*h, secret, secret_size, alg->hmac)) return STATUS_UNSUCCESSFUL;
        *hash = handles().add(std::move(h));
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG input_size, ULONG flags) {
    auto h = find_as<Hash>(hash, Kind::Hash);
    if (!h) return STATUS_INVALID_HANDLE;
    if (flags != 0 || (!input && input_size != 0)) return STATUS_INVALID_PARAMETER;
    // The lock is taken before `finished` is read, so a finish on another thread cannot slip in
    // between the test and the update.
    std::lock_guard lock(h->mutex);
    if (h->finished) return STATUS_INVALID_HANDLE;
    if (input_size == 0) return STATUS_SUCCESS;
    const int ok = h->mac ? EVP_MAC_update(h->mac, input, input_size) : EVP_DigestUpdate(h->md, input, input_size);
    return ok == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG output_size, ULONG flags) {
    auto h = find_as<Hash>(hash, Kind::Hash);
    if (!h) return STATUS_INVALID_HANDLE;
    // Needs no lock, since `id` is fixed. The exact size also guarantees room for the digest
    // written below.
    if (flags != 0 || !output || output_size != digest_length(h->id)) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(h->mutex);
    if (h->finished) return STATUS_INVALID_HANDLE;
    int ok;
    if (h->mac) {
        std::size_t n = 0;
        ok = EVP_MAC_final(h->mac, output, &n, output_size) == 1 && n == output_size;
    } else {
        unsigned n = 0;
        ok = EVP_DigestFinal_ex(h->md, output, &n) == 1 && n == output_size;
    }
    if (!ok) return STATUS_UNSUCCESSFUL;
    // A one-time hash is closed for good. A reusable one is prepared right here for its next
    // message, and `mac` tells start_hash whether it is keyed.
    if (!h->reusable)
        h->finished = true;
    else if (!start_hash(*h, nullptr, 0, h->mac != nullptr))
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    return remove_kind(hash, Kind::Hash) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
