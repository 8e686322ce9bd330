/*
 * Hashes buffers and files, computes HMACs, and reads who signed a file, on top of CryptoAPI, CNG
 * and WinTrust. One object holds the provider handles for its lifetime; each call makes its own
 * hash or verification state from them and releases it on every way out. Signature queries verify
 * first, then read signer, counter-signer and issuer chain from the verification state before it
 * is closed. A catalog query finds the catalog that lists the file's hash and runs the embedded
 * path on that catalog. Errors keep the category of the API that raised them, and get_signatures
 * relies on this to tell an unsigned file from a failed check.
 */
#include "vazavozer/crypto/crypto.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "host/crypto/catalog.h"
#include "host/crypto/cert.h"
#include "host/crypto/cng.h"
#include "host/crypto/wincrypt.h"
#include "host/crypto/wthelper.h"
#include "host/fs/fileio.h"
#include "host/sync/sync.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"
#include "vazavozer/base/error.h"
#include "vazavozer/crypto/crypto_impl.h"

namespace nqa {
namespace {

namespace kb = keelbase::v1;

// Bytes read per step when a file is hashed. It bounds the memory used whatever the file size, and
// it fits the DWORD that ReadFile takes.
constexpr std::size_t kPiece = 65536;

// The text comes from the Windows category, but the separate category keeps a WinVerifyTrust
// verdict from comparing equal to a catalog or Win32 error with the same number.
class winverify_error_cat final : public std::error_category {
public:
    const char* name() const noexcept override { return "nqa.winverify"; }
    std::string message(int code) const override { return kb::windows_category().message(code); }
};
class catadmin_error_cat final : public std::error_category {
public:
    const char* name() const noexcept override { return "nqa.catadmin"; }
    std::string message(int code) const override { return kb::windows_category().message(code); }
};
class crypto_error_cat final : public std::error_category {
public:
    const char* name() const noexcept override { return "nqa.crypto"; }
    std::string message(int code) const override {
        return code == crypto_not_signed ? "target is not signed" : "unknown error";
    }
};

// LONG verdicts such as TRUST_E_NOSIGNATURE are negative as int; codes compare equal only when
// built through this same helper.
std::error_code winverify_error(LONG code) { return std::error_code(code, winverify_category()); }
std::error_code catadmin_error(DWORD code) { return std::error_code(static_cast<int>(code), catadmin_category()); }
std::error_code not_signed() { return std::error_code(crypto_not_signed, crypto_category()); }
// STATUS_SUCCESS is 0, so success passes through here too and callers can return the result
// without a branch of their own.
std::error_code status_error(NTSTATUS s) { return kb::make_win32_error(static_cast<std::uint32_t>(s)); }
std::error_code bad_hash_type() { return std::make_error_code(std::errc::invalid_argument); }

// digest_length answers 0 for a value that names no hash type, so it doubles as the validity
// check.
bool known(hash_type type) { return digest_length(type) != 0; }

// Anything but SHA-1 and SHA-256 becomes MD5, so callers must have turned unknown types away with
// known() first.
ALG_ID algorithm_of(hash_type type) {
    switch (type) {
        case hash_sha1: return CALG_SHA1;
        case hash_sha256: return CALG_SHA_256;
        default: return CALG_MD5;
    }
}

// Releases a CryptoAPI hash in every case.
struct hash_guard {
    // Stays 0 when CryptCreateHash fails, and the destructor then has nothing to destroy.
    HCRYPTHASH hash = 0;
    ~hash_guard() {
        if (hash) CryptDestroyHash(hash);
    }
};

// HP_HASHSIZE, then HP_HASHVAL.
result<std::vector<std::uint8_t>> read_digest(HCRYPTHASH hash) {
    // n is in and out: the room offered, then the bytes written. For SHA-256 the first call puts
    // 32 into size, and the second fills 32 bytes. Reading HP_HASHVAL finishes the hash, so no
    // more data can be added to it afterwards.
    DWORD size = 0, n = sizeof size;
    if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &n, 0)) return kb::last_win32_error();
    std::vector<std::uint8_t> digest(size);
    n = size;
    if (!CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &n, 0)) return kb::last_win32_error();
    digest.resize(n);
    return digest;
}

// Closes the handle that open_for_reading hands over; that function returns only usable handles,
// so there is no check here.
struct handle_guard {
    HANDLE handle;
    ~handle_guard() { CloseHandle(handle); }
};

// Opens a file for reading with backup semantics; a failure is reported under `tag`, at
// level 6 for a sharing violation (the file is open elsewhere) and 4 otherwise.
result<HANDLE> open_for_reading(const std::u16string& path, ACCESS_MASK access, const char16_t* tag) {
    // Sharing only for reading means the open fails while another handle has the file open for
    // writing, and that no writer can open it until this handle is closed.
    HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE && file) return file;
    // Taken before the report is made, because later calls may overwrite the thread's last error.
    const std::error_code e = kb::last_win32_error();
    const std::uint8_t level = e.value() == ERROR_SHARING_VIOLATION ? kb::log_level_trace : kb::log_level_failure;
    return KB_REPORT(e, tag, level, u"failed to open '%ls'", path.c_str());
}

// The first call returns the length with the terminating null, so 1 means an empty name. For "abc"
// n is 4: four units are allocated, filled, and cut back to three. A failure of the second call
// also ends in an empty string, never in an error.
std::u16string name_of(PCCERT_CONTEXT cert, DWORD type, DWORD flags) {
    DWORD n = CertGetNameStringW(cert, type, flags, nullptr, nullptr, 0);
    if (n <= 1) return {};
    std::u16string name(n, u'\0');
    n = CertGetNameStringW(cert, type, flags, nullptr, name.data(), n);
    name.resize(n ? n - 1 : 0);
    return name;
}

// Asks for the size, then for the bytes. A certificate without the property is an error here, and
// certificate_record passes it on, so one missing property fails the whole record.
result<std::vector<std::uint8_t>> property_of(PCCERT_CONTEXT cert, DWORD id) {
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(cert, id, nullptr, &n)) return kb::last_win32_error();
    std::vector<std::uint8_t> value(n);
    if (!CertGetCertificateContextProperty(cert, id, value.data(), &n)) return kb::last_win32_error();
    value.resize(n);
    return value;
}

// get_embedded_signatures passes only 0 and CERT_E_UNTRUSTEDROOT, since it returns any other
// verdict as an error; the latter becomes signature_weak.
std::uint32_t status_of(LONG verdict) {
    if (verdict == 0) return signature_verified;
    if (verdict == CERT_E_EXPIRED || verdict == CERT_E_UNTRUSTEDROOT || verdict == CERT_E_CHAINING ||
        verdict == CERT_E_UNTRUSTEDTESTROOT)
        return signature_weak;
    return signature_other;
}

// An incremental HMAC: key, any number of updates, finish. The constructor cannot return an error,
// so a failed keying is kept in status_ and comes back from update and finish.
class hmac_sha2_impl final : public hmac_sha2 {
public:
    hmac_sha2_impl(BCRYPT_ALG_HANDLE algorithm, const std::uint8_t* key, std::size_t key_length)
        : algorithm_(algorithm) {
        rekey(key, key_length);
    }
    ~hmac_sha2_impl() override {
        if (hash_) BCryptDestroyHash(hash_);
    }
    // Drops whatever was hashed so far and starts over with the new key. The old hash goes before
    // the checks, so after a failed rekey the object has no hash at all and cannot go on silently
    // under the old key.
    std::error_code rekey(const std::uint8_t* key, std::size_t key_length) override {
        if (hash_) BCryptDestroyHash(hash_);
        hash_ = nullptr;
        // The comma expression stores the status as well as returning it, so later calls report
        // the same cause.
        if (key_length > std::numeric_limits<ULONG>::max()) return status_ = STATUS_INVALID_PARAMETER, status_error(status_);
        status_ = BCryptCreateHash(algorithm_, &hash_, nullptr, 0, const_cast<std::uint8_t*>(key),
                                   static_cast<ULONG>(key_length), 0);
        if (status_ != STATUS_SUCCESS) hash_ = nullptr;
        return status_error(status_);
    }
    std::error_code update(const std::uint8_t* bytes, std::size_t length) override {
        if (!hash_) return status_error(status_ ? status_ : STATUS_INVALID_HANDLE);
        while (length > 0) {
            // CNG takes a ULONG length, so longer input goes in pieces: 5368709120 bytes become
            // 4294967295 and then 1073741825. A length of 0 skips the loop and succeeds.
            const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(length, std::numeric_limits<ULONG>::max()));
            if (NTSTATUS s = BCryptHashData(hash_, const_cast<std::uint8_t*>(bytes), piece, 0)) return status_error(s);
            bytes += piece;
            length -= piece;
        }
        return {};
    }
    // The hash is not created as reusable, so after a finish the object needs a rekey before it
    // can take data for another digest.
    result<std::array<std::uint8_t, 32>> finish() override {
        if (!hash_) return status_error(status_ ? status_ : STATUS_INVALID_HANDLE);
        std::array<std::uint8_t, 32> digest{};
        if (NTSTATUS s = BCryptFinishHash(hash_, digest.data(), 32, 0)) return status_error(s);
        return digest;
    }

private:
    BCRYPT_ALG_HANDLE algorithm_;  // the crypto object's, not owned
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    NTSTATUS status_ = STATUS_SUCCESS;  // of the last keying
};

class crypto_impl final : public crypto {
public:
    // CNG calls return a status where 0 is success, while CryptAcquireContextW returns a BOOL
    // where 0 is failure, hence the opposite tests.
    explicit crypto_impl(win_verify_trust_fn verify) : verify_(verify) {
        // A provider that cannot be opened stays empty; its users then fail.
        if (BCryptOpenAlgorithmProvider(&hmac_sha1_, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG))
            hmac_sha1_ = nullptr;
        if (BCryptOpenAlgorithmProvider(&hmac_sha256_, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG))
            hmac_sha256_ = nullptr;
        // PROV_RSA_AES is the provider type that offers SHA-256 next to MD5 and SHA-1.
        // CRYPT_VERIFYCONTEXT asks for no stored key container, which plain hashing does not need.
        if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) provider_ = 0;
    }
    ~crypto_impl() override {
        if (provider_) CryptReleaseContext(provider_, 0);
        if (hmac_sha256_) BCryptCloseAlgorithmProvider(hmac_sha256_, 0);
        if (hmac_sha1_) BCryptCloseAlgorithmProvider(hmac_sha1_, 0);
    }

    // Hashes memory in DWORD-sized pieces. The second field of the result, which hash_file_impl
    // fills with the file size, is 0 here.
    result<digest_result> hash_buffer(const void* bytes, std::size_t length, hash_type type) override {
        if (!known(type)) return bad_hash_type();
        hash_guard h;
        if (!CryptCreateHash(provider_, algorithm_of(type), 0, 0, &h.hash)) return kb::last_win32_error();
        auto* p = static_cast<const BYTE*>(bytes);
        // The test is at the end, so an empty buffer still makes one call with length 0 and yields
        // the digest of empty input.
        do {
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length, std::numeric_limits<DWORD>::max()));
            if (!CryptHashData(h.hash, p, piece, 0)) return kb::last_win32_error();
            p += piece;
            length -= piece;
        } while (length > 0);
        auto digest = read_digest(h.hash);
        if (!digest) return digest.error();
        return digest_result{std::move(*digest), 0};
    }

    std::error_code hash_file(file_io& io, const file_handle& handle, const hash_request& request) override;

    std::error_code hash_file_by_path(const std::u16string& path, const hash_request* first,
                                      const hash_request* last) override {
        // Every request is checked first: none is served when one names no hash type.
        for (const hash_request* r = first; r != last; ++r)
            if (!known(r->type)) return bad_hash_type();
        // The file is opened and read anew for each request. A failure stops the loop, but outputs
        // of earlier requests are already written. An empty range succeeds without touching the
        // file.
        for (const hash_request* r = first; r != last; ++r) {
            auto digest = hash_file_impl(path, r->type);
            if (!digest) return digest.error();
            // The caller's output must have room for digest_length(type) bytes, for instance 20
            // for SHA-1; no length is passed along to check it.
            std::memcpy(r->output, digest->digest.data(), std::min(digest->digest.size(), digest_length(r->type)));
        }
        return {};
    }

    result<std::vector<signature_info>> get_signatures(const std::u16string& path, signing_type type,
                                                       std::uint32_t options) override;

    // A one-shot HMAC. Each step runs only if the one before succeeded, so s holds the first
    // failure and the hash is destroyed in one place. Unlike hmac_sha2 it does not split long data
    // but refuses lengths beyond a ULONG.
    std::error_code hmac_sha1(const std::vector<std::uint8_t>& key, const void* data, std::size_t length,
                              std::vector<std::uint8_t>& output) override {
        if (key.size() > std::numeric_limits<ULONG>::max() || length > std::numeric_limits<ULONG>::max())
            return status_error(STATUS_INVALID_PARAMETER);
        BCRYPT_HASH_HANDLE hash = nullptr;
        NTSTATUS s = BCryptCreateHash(hmac_sha1_, &hash, nullptr, 0, const_cast<std::uint8_t*>(key.data()),
                                      static_cast<ULONG>(key.size()), 0);
        if (s == STATUS_SUCCESS)
            s = BCryptHashData(hash, static_cast<UCHAR*>(const_cast<void*>(data)), static_cast<ULONG>(length), 0);
        ULONG size = 0, got = 0;
        if (s == STATUS_SUCCESS)
            s = BCryptGetProperty(hash, BCRYPT_HASH_LENGTH, reinterpret_cast<UCHAR*>(&size), sizeof size, &got, 0);
        if (s == STATUS_SUCCESS) {
            // Until this point output is untouched, so a failure in keying or hashing leaves the
            // caller's old content in place.
            output.resize(size);
            s = BCryptFinishHash(hash, output.data(), size, 0);
        }
        if (hash) BCryptDestroyHash(hash);
        return status_error(s);
    }

    // The returned object borrows hmac_sha256_, so this crypto object must outlive it. A bad key
    // does not give a null pointer; the error shows up at the first update or finish.
    std::unique_ptr<hmac_sha2> make_hmac_sha2(const std::uint8_t* key, std::size_t key_length) override {
        return std::make_unique<hmac_sha2_impl>(hmac_sha256_, key, key_length);
    }

private:
    // Does not check the type itself; hash_file_by_path does that for all requests beforehand.
    result<digest_result> hash_file_impl(const std::u16string& path, hash_type type);
    result<std::vector<signature_info>> get_embedded_signatures(const std::u16string& path, std::uint32_t options);
    result<std::vector<signature_info>> get_catalog_signatures(HCATADMIN admin, const std::u16string& path,
                                                               std::uint32_t options);
    result<signature_info> signature_from_state(HANDLE state);
    result<std::unique_ptr<certificate_info>> signer_record(CRYPT_PROVIDER_DATA* data, CRYPT_PROVIDER_SGNR* signer);
    result<std::unique_ptr<certificate_info>> certificate_record(PCCERT_CONTEXT cert);

    // The verification function, for both opening and closing a state; make_crypto passes
    // WinVerifyTrust.
    win_verify_trust_fn verify_;
    BCRYPT_ALG_HANDLE hmac_sha1_ = nullptr;
    BCRYPT_ALG_HANDLE hmac_sha256_ = nullptr;
    HCRYPTPROV provider_ = 0;
};

// Hashes through the caller's file_io and handle, from wherever reading that handle starts until a
// read gives 0 bytes. It neither seeks nor closes the handle, and request.output is written only
// after everything succeeded.
std::error_code crypto_impl::hash_file(file_io& io, const file_handle& handle, const hash_request& request) {
    if (!known(request.type)) return bad_hash_type();
    hash_guard h;
    if (!CryptCreateHash(provider_, algorithm_of(request.type), 0, 0, &h.hash)) return kb::last_win32_error();
    auto details = io.get_file_details(handle);
    if (!details) return details.error();
    std::vector<BYTE> buffer(kPiece);
    for (;;) {
        auto read = io.read(handle, buffer.data(), buffer.size());
        if (!read) return read.error();
        if (*read == 0) break;
        if (!CryptHashData(h.hash, buffer.data(), *read, 0)) return kb::last_win32_error();
    }
    auto digest = read_digest(h.hash);
    if (!digest) return digest.error();
    std::memcpy(request.output, digest->data(), std::min(digest->size(), digest_length(request.type)));
    return {};
}

result<digest_result> crypto_impl::hash_file_impl(const std::u16string& path, hash_type type) {
    hash_guard h;
    if (!CryptCreateHash(provider_, algorithm_of(type), 0, 0, &h.hash)) return kb::last_win32_error();
    auto opened = open_for_reading(path, FILE_READ_DATA, u"crypto");
    if (!opened) return opened.error();
    const HANDLE file = *opened;
    handle_guard closer{file};
    LARGE_INTEGER size{};
    // A size that cannot be had is not fatal: the digest is still computed and returned with size
    // 0.
    if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;
    std::vector<BYTE> buffer(kPiece);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return kb::last_win32_error();
        if (read == 0) break;
        if (!CryptHashData(h.hash, buffer.data(), read, 0)) return kb::last_win32_error();
    }
    auto digest = read_digest(h.hash);
    if (!digest) return digest.error();
    return digest_result{std::move(*digest), static_cast<std::uint64_t>(size.QuadPart)};
}

// Copies what is kept out of the certificate context, so the record stays valid after the context
// is freed. The issuer link stays unset; signer_record fills it in.
result<std::unique_ptr<certificate_info>> crypto_impl::certificate_record(PCCERT_CONTEXT cert) {
    auto record = std::make_unique<certificate_info>();
    record->subject_name = name_of(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0);
    record->issuer_name = name_of(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG);
    auto signature_hash = property_of(cert, CERT_SIGNATURE_HASH_PROP_ID);
    if (!signature_hash) return signature_hash.error();
    record->signature_hash = std::move(*signature_hash);
    record->not_before = host::win::to_u64(cert->pCertInfo->NotBefore);
    record->not_after = host::win::to_u64(cert->pCertInfo->NotAfter);
    auto thumbprint = property_of(cert, CERT_SHA1_HASH_PROP_ID);
    if (!thumbprint) return thumbprint.error();
    record->thumbprint = std::move(*thumbprint);
    // Only the key bits are digested, without the algorithm identifier that stands beside them in
    // SubjectPublicKeyInfo.
    const CRYPT_BIT_BLOB& key = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    auto key_digest = hash_buffer(key.pbData, key.cbData, hash_sha1);
    if (!key_digest) return key_digest.error();
    record->public_key_digest = std::move(key_digest->digest);
    return record;
}

// Finds the signer's certificate among the stores the provider gathered, then builds a linked list
// of records from it up through its issuers.
result<std::unique_ptr<certificate_info>> crypto_impl::signer_record(CRYPT_PROVIDER_DATA* data,
                                                                     CRYPT_PROVIDER_SGNR* signer) {
    HCERTSTORE all = CertOpenStore(CERT_STORE_PROV_COLLECTION, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
    if (!all) return kb::last_win32_error();
    struct store_guard {
        HCERTSTORE store;
        ~store_guard() { CertCloseStore(store, 0); }
    } close_store{all};
    // The collection lets one search cover all of the provider's stores.
    for (DWORD i = 0; i < data->chStores; ++i)
        if (!CertAddStoreToCollection(all, data->pahStores[i], 0, 0)) return kb::last_win32_error();

    // CERT_FIND_SUBJECT_CERT matches on issuer and serial number alone, so the rest of the
    // structure can stay zero. Both blobs still point into the signer's data, which outlives the
    // search.
    CERT_INFO wanted{};
    wanted.Issuer = signer->psSigner->Issuer;
    wanted.SerialNumber = signer->psSigner->SerialNumber;
    PCCERT_CONTEXT cert = CertFindCertificateInStore(all, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    if (!cert) return kb::last_win32_error();
    struct cert_guard {
        PCCERT_CONTEXT cert;
        ~cert_guard() { CertFreeCertificateContext(cert); }
    } free_cert{cert};

    auto record = certificate_record(cert);
    if (!record) return record.error();
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain))
        return kb::last_win32_error();
    struct chain_guard {
        PCCERT_CHAIN_CONTEXT chain;
        ~chain_guard() { CertFreeCertificateChain(chain); }
    } free_chain{chain};
    // The chain is used only to list the issuers; its trust status is not read, as the verdict
    // comes from the verification function.
    if (chain->cChain >= 1) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        certificate_info* below = record->get();
        // Element 0 is the signer's certificate, already recorded. With signer, intermediate and
        // root, cElement is 3: i = 1 becomes the record's issuer and i = 2 the issuer of that one.
        // A lone certificate gets no issuer.
        for (DWORD i = 1; i < simple->cElement; ++i) {
            auto issuer = certificate_record(simple->rgpElement[i]->pCertContext);
            if (!issuer) return issuer.error();
            below->issuer = std::move(*issuer);
            below = below->issuer.get();
        }
    }
    return std::move(*record);
}

// Everything reached through data belongs to the verification state, so this must run before that
// state is closed; the result holds copies only.
result<signature_info> crypto_impl::signature_from_state(HANDLE state) {
    CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
    if (!data) return kb::last_win32_error();
    signature_info signature;
    // The first pass takes the signer, the second its first counter-signer. A missing signer is an
    // error, while a missing counter-signer just leaves counter_signature empty.
    for (BOOL counter : {FALSE, TRUE}) {
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, counter, 0);
        if (!signer) {
            if (!counter) return kb::last_win32_error();
            continue;
        }
        // A signer without a certificate is skipped, so the signature may come back with a null
        // certificate; readers such as the log in get_signatures have to test for it.
        if (!WTHelperGetProvCertFromChain(signer, 0)) continue;
        auto record = signer_record(data, signer);
        if (!record) return record.error();
        if (!counter) {
            signature.certificate = std::move(*record);
        } else {
            signature.counter_signature = std::make_unique<signature_info>();
            signature.counter_signature->certificate = std::move(*record);
        }
    }
    return signature;
}

result<std::vector<signature_info>> crypto_impl::get_embedded_signatures(const std::u16string& path,
                                                                         std::uint32_t options) {
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    WINTRUST_SIGNATURE_SETTINGS settings{};
    settings.cbStruct = sizeof settings;
    // The first flag verifies just the signature at dwIndex, the second has the call fill in
    // cSecondarySigs, which ends the loop below.
    settings.dwFlags = WSS_VERIFY_SPECIFIC | WSS_GET_SECONDARY_SIG_COUNT;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.pSignatureSettings = &settings;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

    // Whatever ends an iteration, the verification state it opened is closed.
    struct state_guard {
        win_verify_trust_fn verify;
        GUID* action;
        WINTRUST_DATA* data;
        bool open = false;
        // Clears open first, so the destructor does not close the same state a second time after
        // an explicit close.
        LONG close() {
            open = false;
            data->dwStateAction = WTD_STATEACTION_CLOSE;
            return verify(nullptr, action, data);
        }
        ~state_guard() {
            if (open) close();
        }
    };

    std::vector<signature_info> list;
    for (;;) {
        state_guard state{verify_, &action, &data};
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        data.hWVTStateData = nullptr;
        const LONG verdict = verify_(nullptr, &action, &data);
        // Set whatever the verdict, because a failed verification can also leave state that has to
        // be closed.
        state.open = true;
        if (verdict != 0) {
            // Only an untrusted root can be let through, and only on request. Any other bad
            // verdict, even on a later signature, ends the call with an error and drops the
            // signatures collected so far.
            if (verdict != CERT_E_UNTRUSTEDROOT || !(options & accept_untrusted_root)) return winverify_error(verdict);
            KB_LOG(kb::log_level_trace, u"[sig] ignore CERT_E_UNTRUSTEDROOT for '%ls'", path.c_str());
        }
        auto signature = signature_from_state(data.hWVTStateData);
        if (!signature) return signature.error();
        signature->status = status_of(verdict);
        list.push_back(std::move(*signature));
        // Closing comes after the signature was read and before the next round, which resets
        // hWVTStateData in the same structure.
        if (state.close() != 0) return kb::last_win32_error();
        ++settings.dwIndex;
        // Index 0 is the primary signature. With two secondary ones, indexes 0, 1 and 2 are
        // verified; then dwIndex is 3, 2 < 3 holds, and three entries are returned.
        if (settings.cSecondarySigs < settings.dwIndex) return list;
    }
}

// The file is hashed the way catalogs list it, and the first catalog found for that hash is
// verified in its place. The signatures returned are therefore the catalog's own.
result<std::vector<signature_info>> crypto_impl::get_catalog_signatures(HCATADMIN admin, const std::u16string& path,
                                                                        std::uint32_t options) {
    auto opened = open_for_reading(path, GENERIC_READ, u"sig");
    if (!opened) return opened.error();
    const HANDLE file = *opened;
    handle_guard closer{file};
    DWORD size = 0;
    // This call only asks for the hash size; its result is not tested because a size still at 0
    // shows the failure.
    CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, nullptr, 0);
    if (size == 0) return catadmin_error(GetLastError());
    std::vector<BYTE> hash(size);
    if (!CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, hash.data(), 0)) return catadmin_error(GetLastError());
    HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin, hash.data(), size, 0, nullptr);
    if (!catalog) return catadmin_error(GetLastError());
    CATALOG_INFO info{};
    info.cbStruct = sizeof info;
    if (!CryptCATCatalogInfoFromContext(catalog, &info, 0)) {
        // The error is captured before the release, which might change the last error.
        const std::error_code e = catadmin_error(GetLastError());
        CryptCATAdminReleaseCatalogContext(admin, catalog, 0);
        return e;
    }
    auto signatures = get_embedded_signatures(info.wszCatalogFile, options);
    CryptCATAdminReleaseCatalogContext(admin, catalog, 0);
    return signatures;
}

result<std::vector<signature_info>> crypto_impl::get_signatures(const std::u16string& path, signing_type type,
                                                                std::uint32_t options) {
    const char16_t* label = to_string(type);
    // A result needs some value to start with; both branches below replace it.
    result<std::vector<signature_info>> signatures = std::error_code();
    if (type == signing_embedded) {
        signatures = get_embedded_signatures(path, options);
    } else {
        HCATADMIN admin = nullptr;
        if (!CryptCATAdminAcquireContext2(&admin, &DRIVER_ACTION_VERIFY, nullptr, nullptr, 0))
            return KB_REPORT(catadmin_error(GetLastError()), u"sig", kb::log_level_failure, u"get catalog admin");
        signatures = get_catalog_signatures(admin, path, options);
        CryptCATAdminReleaseContext(admin, 0);
    }
    if (signatures) {
        const std::size_t n = signatures->size();
        for (std::size_t i = 0; i < n; ++i) {
            const certificate_info* cert = (*signatures)[i].certificate.get();
            KB_LOG(kb::log_level_trace, u"[sig] '%ls' %ls signature %zu/%zu:'%ls' issued by '%ls'", path.c_str(),
                   label, i + 1, n, cert ? cert->subject_name.c_str() : u"", cert ? cert->issuer_name.c_str() : u"");
        }
        return signatures;
    }
    // Comparing codes compares the category too. TRUST_E_NOSIGNATURE therefore means unsigned only
    // for an embedded query, and for a catalog query only a failed catalog look-up with
    // ERROR_NOT_FOUND does.
    const std::error_code e = signatures.error();
    const bool unsigned_file =
        type == signing_embedded
            ? e == winverify_error(TRUST_E_NOSIGNATURE) || e == winverify_error(TRUST_E_SUBJECT_FORM_UNKNOWN)
            : e == catadmin_error(ERROR_NOT_FOUND);
    if (unsigned_file) {
        KB_LOG(kb::log_level_trace, u"[sig] '%ls' is not %ls signed", path.c_str(), label);
        return not_signed();
    }
    // Files that cannot be read at the moment are ordinary, so they are logged at trace level; the
    // caller gets the error either way.
    const bool expected = e == winverify_error(CRYPT_E_FILE_ERROR) || e == kb::make_win32_error(ERROR_SHARING_VIOLATION) ||
                          e == kb::make_win32_error(ERROR_FILE_INVALID);
    return KB_REPORT(e, u"sig", expected ? kb::log_level_trace : kb::log_level_failure,
                     u"failed to validate '%ls' signature of '%ls'", label, path.c_str());
}

}  // namespace

std::size_t digest_length(hash_type type) noexcept {
    switch (type) {
        case hash_md5: return 16;
        case hash_sha1: return 20;
        case hash_sha256: return 32;
    }
    // Reached by a value outside the enumeration; known() depends on this 0.
    return 0;
}

const char16_t* to_string(signing_type type) noexcept {
    switch (type) {
        case signing_embedded: return u"embedded";
        case signing_catalog: return u"catalog";
    }
    return u"unknown signing_type";
}

// Error categories are compared by address, so each of these functions must hand out one and the
// same object; a function-local static is also initialised safely across threads.
const std::error_category& winverify_category() noexcept {
    static const winverify_error_cat category;
    return category;
}
const std::error_category& catadmin_category() noexcept {
    static const catadmin_error_cat category;
    return category;
}
const std::error_category& crypto_category() noexcept {
    static const crypto_error_cat category;
    return category;
}

// Makes a new object on each call, never the shared one, with verification going through the given
// function.
std::shared_ptr<crypto> make_crypto_with(win_verify_trust_fn verify) { return std::make_shared<crypto_impl>(verify); }

// Callers share one object for as long as somebody holds it. The weak pointer does not keep it
// alive, so after the last holder lets go the providers are closed and the next call opens them
// anew.
std::shared_ptr<crypto> make_crypto() {
    static std::mutex mutex;
    static std::weak_ptr<crypto> current;
    // Covers both the look-up and the store, so two threads that find nothing cannot each create
    // an object.
    std::lock_guard lock(mutex);
    if (auto held = current.lock()) return held;
    auto fresh = make_crypto_with(&WinVerifyTrust);
    current = fresh;
    return fresh;
}

}  // namespace nqa
