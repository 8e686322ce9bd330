#include "host/crypto/cng.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/text/case.h"

namespace {

constexpr ULONG kBlock = 16;
// What "ObjectLength" answers. The key keeps its material in its own storage; a
// caller's key object buffer is only checked for size.
constexpr ULONG kKeyObjectLength = 64;

enum class Kind { Algorithm, Key };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

// Only CBC is offered; the mode is still kept so that a later mode slots in here.
enum class Mode { Cbc };

struct Algorithm final : Object {
    Algorithm() : Object(Kind::Algorithm) {}
    Mode mode = Mode::Cbc;
};

struct Key final : Object {
    Key() : Object(Kind::Key) {}
    ~Key() override { OPENSSL_cleanse(secret.data(), secret.size()); }
    Mode mode = Mode::Cbc;
    std::array<unsigned char, 32> secret{};
    std::size_t secret_size = 0;
};

// The handle table: a handle is the object's address, valid while it is in the table.
class Handles {
public:
    void* add(std::shared_ptr<Object> obj) {
        void* h = obj.get();
        std::lock_guard lock(mutex_);
        objects_.emplace(h, std::move(obj));
        return h;
    }
    std::shared_ptr<Object> find(void* h) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(h);
        return it == objects_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Object> remove(void* h, Kind kind) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(h);
        if (it == objects_.end() || it->second->kind != kind) return nullptr;
        auto obj = std::move(it->second);
        objects_.erase(it);
        return obj;
    }

private:
    std::mutex mutex_;
    std::unordered_map<void*, std::shared_ptr<Object>> objects_;
};

Handles& handles() {
    static Handles* table = new Handles;  // never destroyed: handles may be used during exit
    return *table;
}

template <class T>
std::shared_ptr<T> find_as(void* h, Kind kind) {
    auto obj = handles().find(h);
    if (!obj || obj->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(obj);
}

// A wide text of `size` bytes that may or may not hold its terminator.
std::u16string_view wide_value(const UCHAR* input, ULONG size) {
    std::u16string_view v(reinterpret_cast<const char16_t*>(input), size / 2);
    auto end = v.find(u'\0');
    return end == std::u16string_view::npos ? v : v.substr(0, end);
}

bool is_name(LPCWSTR given, std::u16string_view name) {
    return given && host::text::equals_ascii_nocase(std::u16string_view(given), name);
}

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
    if (size == 0) return true;
    const EVP_CIPHER* cipher = cbc_cipher(key.secret_size);
    if (!cipher) return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.secret.data(), iv, encrypt ? 1 : 0) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
    return static_cast<std::size_t>(n + tail) == size;
}

struct CipherCall {
    std::shared_ptr<Key> key;
    std::array<unsigned char, kBlock> iv{};
};

// The checks both directions share. On success `call` holds the key and the IV to use.
NTSTATUS prepare(BCRYPT_KEY_HANDLE handle, const UCHAR* input, ULONG input_size, const void* padding_info,
                 const UCHAR* iv, ULONG iv_size, const ULONG* result, ULONG flags, CipherCall& call) {
    call.key = find_as<Key>(handle, Kind::Key);
    if (!call.key) return STATUS_INVALID_HANDLE;
    if (!result || padding_info || (flags & ~BCRYPT_BLOCK_PADDING) != 0) return STATUS_INVALID_PARAMETER;
    if (!input && input_size != 0) return STATUS_INVALID_PARAMETER;
    if (iv) {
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
    if (!algorithm || !algorithm_id || flags != 0) return STATUS_INVALID_PARAMETER;
    *algorithm = nullptr;
    if (implementation || !is_name(algorithm_id, BCRYPT_AES_ALGORITHM)) return STATUS_NOT_FOUND;
    try {
        *algorithm = handles().add(std::make_shared<Algorithm>());
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    if (flags != 0) return STATUS_INVALID_PARAMETER;
    return handles().remove(algorithm, Kind::Algorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output, ULONG output_size,
                           ULONG* result, ULONG flags) {
    auto obj = handles().find(object);
    if (!obj) return STATUS_INVALID_HANDLE;
    if (!property || !result || flags != 0) return STATUS_INVALID_PARAMETER;
    if (is_name(property, BCRYPT_BLOCK_LENGTH)) {
        ULONG v = kBlock;
        return answer(&v, sizeof v, output, output_size, result);
    }
    if (is_name(property, BCRYPT_OBJECT_LENGTH) && obj->kind == Kind::Algorithm) {
        ULONG v = kKeyObjectLength;
        return answer(&v, sizeof v, output, output_size, result);
    }
    if (is_name(property, BCRYPT_CHAINING_MODE))
        return answer(BCRYPT_CHAIN_MODE_CBC, sizeof BCRYPT_CHAIN_MODE_CBC, output, output_size, result);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* input, ULONG input_size, ULONG flags) {
    auto obj = handles().find(object);
    if (!obj) return STATUS_INVALID_HANDLE;
    if (!property || flags != 0) return STATUS_INVALID_PARAMETER;
    if (!is_name(property, BCRYPT_CHAINING_MODE)) return STATUS_NOT_SUPPORTED;
    if (!input || input_size < 2) return STATUS_INVALID_PARAMETER;
    std::u16string_view mode = wide_value(input, input_size);
    if (mode == BCRYPT_CHAIN_MODE_CBC) {
        if (obj->kind == Kind::Algorithm)
            static_cast<Algorithm&>(*obj).mode = Mode::Cbc;
        else
            static_cast<Key&>(*obj).mode = Mode::Cbc;
        return STATUS_SUCCESS;
    }
    if (mode == BCRYPT_CHAIN_MODE_ECB || mode == BCRYPT_CHAIN_MODE_CFB || mode == BCRYPT_CHAIN_MODE_CCM ||
        mode == BCRYPT_CHAIN_MODE_GCM)
        return STATUS_NOT_SUPPORTED;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, UCHAR* key_object,
                                    ULONG key_object_size, UCHAR* secret, ULONG secret_size, ULONG flags) {
    auto alg = find_as<Algorithm>(algorithm, Kind::Algorithm);
    if (!alg) return STATUS_INVALID_HANDLE;
    if (!key || !secret || flags != 0) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    if (!cbc_cipher(secret_size)) return STATUS_INVALID_PARAMETER;
    if (key_object && key_object_size < kKeyObjectLength) return STATUS_BUFFER_TOO_SMALL;
    try {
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
    return handles().remove(key, Kind::Key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, UCHAR* input, ULONG input_size, void* padding_info, UCHAR* iv,
                       ULONG iv_size, UCHAR* output, ULONG output_size, ULONG* result, ULONG flags) {
    CipherCall call;
    if (NTSTATUS s = prepare(key, input, input_size, padding_info, iv, iv_size, result, flags, call)) return s;
    const bool pad = flags & BCRYPT_BLOCK_PADDING;
    if (!pad && input_size % kBlock != 0) return STATUS_INVALID_BUFFER_SIZE;
    const std::size_t needed = pad ? (std::size_t(input_size) / kBlock + 1) * kBlock : input_size;
    if (needed > 0xFFFFFFFFu) return STATUS_INVALID_BUFFER_SIZE;
    *result = static_cast<ULONG>(needed);
    if (!output) return STATUS_SUCCESS;
    if (output_size < needed) return STATUS_BUFFER_TOO_SMALL;
    try {
        SecretBuffer plain(needed);
        if (input_size) std::memcpy(plain.bytes.data(), input, input_size);
        const auto fill = static_cast<unsigned char>(needed - input_size);
        std::memset(plain.bytes.data() + input_size, fill, needed - input_size);
        if (!run_cbc(*call.key, true, call.iv.data(), plain.bytes.data(), needed, output)) return STATUS_UNSUCCESSFUL;
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    if (iv && needed) std::memcpy(iv, output + needed - kBlock, kBlock);
    return STATUS_SUCCESS;
}

NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, UCHAR* input, ULONG input_size, void* padding_info, UCHAR* iv,
                       ULONG iv_size, UCHAR* output, ULONG output_size, ULONG* result, ULONG flags) {
    CipherCall call;
    if (NTSTATUS s = prepare(key, input, input_size, padding_info, iv, iv_size, result, flags, call)) return s;
    const bool pad = flags & BCRYPT_BLOCK_PADDING;
    if (input_size % kBlock != 0 || (pad && input_size == 0)) return STATUS_INVALID_BUFFER_SIZE;
    if (!output) {
        *result = input_size;
        return STATUS_SUCCESS;
    }
    std::size_t plain_size = input_size;
    std::array<unsigned char, kBlock> next_iv{};
    if (input_size) std::memcpy(next_iv.data(), input + input_size - kBlock, kBlock);
    try {
        SecretBuffer plain(input_size);
        if (!run_cbc(*call.key, false, call.iv.data(), input, input_size, plain.bytes.data()))
            return STATUS_UNSUCCESSFUL;
        if (pad) {
            const unsigned char fill = plain.bytes[input_size - 1];
            bool ok = fill >= 1 && fill <= kBlock;
            for (std::size_t i = 0; ok && i < fill; ++i) ok = plain.bytes[input_size - 1 - i] == fill;
            if (!ok) return STATUS_DATA_ERROR;
            plain_size = input_size - fill;
        }
        *result = static_cast<ULONG>(plain_size);
        if (output_size < plain_size) return STATUS_BUFFER_TOO_SMALL;
        if (plain_size) std::memcpy(output, plain.bytes.data(), plain_size);
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    if (iv) std::memcpy(iv, next_iv.data(), kBlock);
    return STATUS_SUCCESS;
}
