// The library's one gateway to the platform's cryptography and trust services: digests of
// buffers and files, keyed hashes, and the signatures of a file (its own, or its catalog's)
// with the signer's certificate chain. One instance per process (make_crypto).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "vazavozer/base/result.h"
#include "vazavozer/io/file_io.h"

namespace nqa {

// MD5, SHA-1, SHA-256; any other value is refused with generic 22 (invalid argument).
enum hash_type : std::uint32_t { hash_md5 = 0, hash_sha1 = 1, hash_sha256 = 2 };
// 16, 20 or 32; 0 for a value that is no hash type.
std::size_t digest_length(hash_type type) noexcept;

// One digest asked of a file: the caller's output holds digest_length(type) bytes.
struct hash_request {
    hash_type type = hash_sha256;
    std::uint8_t* output = nullptr;
};

struct digest_result {
    std::vector<std::uint8_t> digest;
    std::uint64_t file_size = 0;  // file digests only
};

enum signing_type : std::uint32_t { signing_embedded = 0, signing_catalog = 1 };
// "embedded", "catalog", "unknown signing_type" (handled as a catalog).
const char16_t* to_string(signing_type type) noexcept;

// Options of get_signatures (bit set).
inline constexpr std::uint32_t accept_untrusted_root = 1;

struct certificate_info {
    std::u16string subject_name;  // friendly display name
    std::u16string issuer_name;   // the issuer's simple display name
    std::vector<std::uint8_t> signature_hash;
    std::uint64_t not_before = 0;  // file times
    std::uint64_t not_after = 0;
    std::vector<std::uint8_t> thumbprint;         // SHA-1
    std::vector<std::uint8_t> public_key_digest;  // SHA-1 of the public key bits
    std::unique_ptr<certificate_info> issuer;     // the next one up the chain
};

// 2 verified; 1 an expired certificate, an accepted untrusted root, a chaining failure or
// an untrusted test root; 0 anything else (and every counter-signature).
inline constexpr std::uint32_t signature_verified = 2;
inline constexpr std::uint32_t signature_weak = 1;
inline constexpr std::uint32_t signature_other = 0;

struct signature_info {
    std::uint32_t status = signature_other;
    std::unique_ptr<certificate_info> certificate;       // the signer's
    std::unique_ptr<signature_info> counter_signature;  // absent when there is none
};

// HMAC-SHA-256 fed piece by piece; one thread at a time; serves nothing after finish.
class hmac_sha2 {
public:
    virtual ~hmac_sha2() = default;
    // Starts over with a new key.
    virtual std::error_code rekey(const std::uint8_t* key, std::size_t key_length) = 0;
    virtual std::error_code update(const std::uint8_t* bytes, std::size_t length) = 0;
    virtual result<std::array<std::uint8_t, 32>> finish() = 0;
};

class crypto {
public:
    virtual ~crypto() = default;
    virtual result<digest_result> hash_buffer(const void* bytes, std::size_t length, hash_type type) = 0;
    // Digests what the file I/O object reads from the handle, into the request's output.
    virtual std::error_code hash_file(file_io& io, const file_handle& handle, const hash_request& request) = 0;
    // Each request in order, reading the file once per request; the first failure ends it.
    virtual std::error_code hash_file_by_path(const std::u16string& path, const hash_request* first,
                                              const hash_request* last) = 0;
    // The primary signature, then each nested one in index order; "nqa.crypto" 1 when the
    // file (embedded) or no catalog (catalog) is signed.
    virtual result<std::vector<signature_info>> get_signatures(const std::u16string& path, signing_type type,
                                                               std::uint32_t options) = 0;
    virtual std::error_code hmac_sha1(const std::vector<std::uint8_t>& key, const void* data, std::size_t length,
                                      std::vector<std::uint8_t>& output) = 0;
    virtual std::unique_ptr<hmac_sha2> make_hmac_sha2(const std::uint8_t* key, std::size_t key_length) = 0;
};

// The process-wide instance: the current one while anybody holds it, else a new one.
std::shared_ptr<crypto> make_crypto();

// "nqa.winverify" (trust verdicts), "nqa.catadmin" (catalog functions): the "win32"
// messages; "nqa.crypto": 1 "target is not signed", else "unknown error".
const std::error_category& winverify_category() noexcept;
const std::error_category& catadmin_category() noexcept;
const std::error_category& crypto_category() noexcept;
inline constexpr int crypto_not_signed = 1;

}  // namespace nqa
