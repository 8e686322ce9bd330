// Fixtures shared by the library-loading and trust tests: captured log lines of the
// process logger, copies of signed libraries, registry values, and certificates and
// signatures made with OpenSSL under the build's signing CA.
#pragma once

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "host/registry/registry.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "platform/core/logging.h"
#include "testing/testing.h"

namespace loading_test_support {

namespace fs = std::filesystem;

inline const fs::path kFixtures = HALVO_CORE_FIXTURES;
inline const fs::path kSigning = HALVO_SIGNING_DIR;
inline fs::path staging() { return halvo::testing::staging_install_dir(); }

// The system's form of a Linux path ("C:\tmp\...").
inline std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }
inline std::string narrow(std::u16string_view s) { return host::text::to_utf8(s); }

// Copies a library file, with its signature unless told otherwise.
inline void copy_library(const fs::path& from, const fs::path& to, bool with_signature = true) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The ending is added to the whole name, so libx.so goes with libx.so.sig. Without a
    // signature, a .sig file already at the target is left as it is.
    if (with_signature) fs::copy_file(fs::path(from) += ".sig", fs::path(to) += ".sig", fs::copy_options::overwrite_existing);
}
// Changes the lowest bit of the middle byte, so the size stays the same and a second call restores
// the file. The file must hold at least one byte.
inline void flip_byte(const fs::path& p) {
    std::string s = halvo::testing::read_file(p);
    s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x01);
    halvo::testing::write_file(p, s);
}

// A string value under HKEY_LOCAL_MACHINE (the key is made as needed).
inline void set_hklm_string(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
    // The ASSERT macros return from the function they stand in, so this helper must return void. A
    // failure ends the helper but not the test that called it.
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              0);
    // The size is in bytes and includes the closing null: "ab" gives (2 + 1) * 2 = 6.
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              0);
    RegCloseKey(k);
}

// ---- log capture -------------------------------------------------------------------

// Takes the place of the process logger's logging object while it lives: every level
// passes, and each line is kept with its level.
class LogCapture final : public ETWLogging::CLoggingIf {
public:
    LogCapture() {
        // There may be no process logger. Then nothing is replaced or captured, and installed()
        // tells the test so.
        front_ = ETWLogging::get_logger();
        if (front_) {
            old_ = front_->logging;
            front_->logging = this;
        }
    }
    ~LogCapture() override {
        // Puts back the object found at construction. Captures that overlap must therefore end in
        // the reverse order of their creation, as nested locals do.
        if (front_) front_->logging = old_;
    }
    bool installed() const { return front_ != nullptr; }

    // Whether a line of that level holds the text.
    bool has(DWORD level, std::u16string_view text) const {
        // Lines may arrive from other threads while a test is asking, so readers take the same
        // lock as add().
        std::lock_guard lock(mutex_);
        for (const auto& [l, t] : lines_)
            if (l == level && t.find(text) != std::u16string::npos) return true;
        return false;
    }
    bool has(std::u16string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.second.find(text) != std::u16string::npos) return true;
        return false;
    }
    std::size_t count(std::u16string_view text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        // Counts lines, not occurrences: a line holding the text twice adds 1.
        for (const auto& line : lines_) n += line.second.find(text) != std::u16string::npos;
        return n;
    }
    // One line for each entry, the level number first, meant to be printed when an expectation
    // fails.
    std::string dump() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [l, t] : lines_) out += std::to_string(l) + " " + host::text::to_utf8(t) + "\n";
        return out;
    }

    // The logger's settings have no effect here: setters do nothing and getters give fixed
    // answers, so no level or size limit can hide a line from a test.
    DWORD Initialize(const WCHAR*, HMODULE, const WCHAR*, ETWLogging::LoggingConfigListenerIf*) override { return 0; }
    DWORD Start() override { return 0; }
    void GetQualifiedName(std::u16string&) override {}
    void GetGroupName(std::u16string&) override {}
    DWORD Uninitialize() override { return 0; }
    void SetEnabled(bool) override {}
    bool GetEnabled() override { return true; }
    DWORD Log(ETWLogging::LogLevel level, const WCHAR*, const WCHAR*, INT, const WCHAR* format,
              ETWLogging::FormatArgs args) override {
        // The text is formatted before the call returns, so the stored line does not depend on the
        // caller's arguments. A null format counts as empty.
        add(level, host::text::vformat(std::u16string_view(format ? format : u""), args));
        return 0;
    }
    DWORD Write(const WCHAR*, const WCHAR*, INT, ETWLogging::LogLevel level, const WCHAR* text) override {
        // This text is already complete and is stored as it stands, so a percent sign in it is not
        // treated as a format.
        add(level, text ? text : u"");
        return 0;
    }
    // Says yes to any level, so callers that ask before logging go on to log.
    DWORD IsEnabled(ETWLogging::LogLevel) override { return 1; }
    void SetMaxEntries(DWORD) override {}
    DWORD GetMaxEntries() override { return 0; }
    void SetMaxSize(DWORD) override {}
    DWORD GetMaxSize() override { return 0; }
    void SetSeverity(DWORD) override {}
    DWORD GetSeverity() override { return 1; }
    // The object lives as long as its scope, usually on the stack, so counting references must not
    // delete it.
    LONG AddRef() override { return 1; }
    LONG Release() override { return 1; }

private:
    void add(DWORD level, std::u16string text) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::move(text));
    }
    // Borrowed from the process logger and null if there was none, in which case the destructor
    // has nothing to undo.
    ETWLogging::LoggerFront* front_ = nullptr;
    ETWLogging::CLoggingIf* old_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::pair<DWORD, std::u16string>> lines_;
};


// ---- certificates and signatures ---------------------------------------------------

template <auto F>
struct Free {
    // The freeing function is a template argument, so the deleter stores nothing. Its result is
    // dropped, which lets functions such as BIO_free, which returns an int, serve as well.
    template <typename T>
    void operator()(T* p) const {
        F(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;

// A file that cannot be opened, or that holds no PEM certificate, gives an empty pointer, so
// callers can test the result.
inline X509Ptr read_cert(const fs::path& p) {
    std::unique_ptr<BIO, Free<BIO_free>> bio(BIO_new_file(p.c_str(), "r"));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}
inline KeyPtr read_key(const fs::path& p) {
    std::unique_ptr<BIO, Free<BIO_free>> bio(BIO_new_file(p.c_str(), "r"));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}
// Makes a new key on each call, so two identities built this way do not share one.
inline KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256")); }

inline std::time_t not_before(X509* c) {
    struct tm tm {};
    ASN1_TIME_to_tm(X509_get0_notBefore(c), &tm);
    // Certificate times are in UTC, which timegm expects; mktime would shift the result by the
    // local time zone.
    return timegm(&tm);
}

// Owns both parts and can be moved but not copied, which is why sign() takes pointers to
// identities.
struct Identity {
    X509Ptr cert;
    KeyPtr key;
};

// A leaf under `issuer`: CN and O `name`, valid from..to, with one extended usage
// (critical for time stamping, as time-stamp authorities have it).
inline Identity make_leaf(const std::string& name, const Identity& issuer, std::time_t from, std::time_t to,
                          int usage_nid) {
    Identity id{X509Ptr(X509_new()), new_key()};
    X509* c = id.cert.get();
    // The version field counts from zero: 2 means version 3, the one that may carry extensions.
    X509_set_version(c, 2);
    // Numbers start at 0x4D0001 and rise by one. CMS finds a signer's certificate by issuer and
    // serial number, so two leaves of one issuer must not share a number.
    static std::atomic<long> serial{0x4D0000};
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
    ASN1_TIME_set(X509_getm_notBefore(c), from);
    ASN1_TIME_set(X509_getm_notAfter(c), to);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(issuer.cert.get()));
    X509_set_pubkey(c, id.key.get());
    X509V3_CTX ctx;
    // Gives the extension code the issuer's certificate, from which the authority key identifier
    // is taken.
    X509V3_set_ctx(&ctx, issuer.cert.get(), c, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_add_ext(c, e, -1);
        X509_EXTENSION_free(e);
    };
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    // Any usage other than NID_time_stamp becomes code signing, whatever number was passed.
    add(NID_ext_key_usage, usage_nid == NID_time_stamp ? "critical,timeStamping" : "codeSigning");
    add(NID_authority_key_identifier, "keyid");
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would break it.
    X509_sign(c, issuer.key.get(), EVP_sha256());
    return id;
}

// The build's issuing CA (its key is in the build tree) and the chain to add to signatures.
inline Identity build_ca() { return {read_cert(kSigning / "ca.pem"), read_key(kSigning / "ca.key")}; }
inline Identity build_signer() { return {read_cert(kSigning / "signer.pem"), read_key(kSigning / "signer.key")}; }

// Frees the certificates along with the stack. The wrapper is needed because Free calls its
// function with one argument and sk_X509_pop_free takes two.
inline void free_cert_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// A detached CMS signature of `content` by each identity, with the build's CA and root.
inline CmsPtr sign(const std::string& content, const std::vector<const Identity*>& signers) {
    std::unique_ptr<STACK_OF(X509), Free<free_cert_stack>> chain(sk_X509_new_null());
    // release() hands each certificate over to the stack, whose deleter then frees it.
    for (const char* f : {"ca.pem", "root.pem"}) sk_X509_push(chain.get(), read_cert(kSigning / f).release());
    // This BIO reads straight from the string without copying it, so content must stay alive until
    // CMS_final is done.
    std::unique_ptr<BIO, Free<BIO_free>> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_PARTIAL leaves the structure open so that signers can be added afterwards. CMS_BINARY
    // keeps line endings as they are, and CMS_DETACHED leaves the content out of the result.
    CmsPtr cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr,
                        CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_PARTIAL));
    for (const Identity* s : signers)
        CMS_add1_signer(cms.get(), s->cert.get(), s->key.get(), EVP_sha256(), CMS_BINARY | CMS_NOSMIMECAP);
    // Digests the content and completes the signatures, so the signers have to be in place before
    // it.
    CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY | CMS_DETACHED);
    return cms;
}

inline std::string der(CMS_ContentInfo* cms) {
    // Starting from null makes OpenSSL allocate the buffer, which must go back through
    // OPENSSL_free. A failed encoding gives an empty string.
    unsigned char* p = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(n > 0 ? n : 0));
    OPENSSL_free(p);
    return out;
}

// How a countersignature is made.
enum class Counter { Valid, ForgedSignature, GeneralizedTime };

// Adds a PKCS #9 countersignature by `tsa` stating `when` to signer `index`.
inline void countersign(CMS_ContentInfo* cms, int index, const Identity& tsa, std::time_t when, Counter how) {
    // index counts the signers in the structure from 0 and must be in range, since the result is
    // used without a test.
    CMS_SignerInfo* outer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), index);
    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(outer);
    unsigned char md[32];
    unsigned mdlen = 0;
    // A countersignature covers the outer signer's signature bytes, not the signed content.
    // SHA-256 gives 32 bytes, which is the size of md.
    EVP_Digest(value->data, static_cast<std::size_t>(value->length), md, &mdlen, EVP_sha256(), nullptr);

    KeyPtr forged = how == Counter::ForgedSignature ? new_key() : nullptr;
    PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
    // The countersigner names the time-stamp certificate; a forged one signs with another key.
    PKCS7_SIGNER_INFO_set(si, tsa.cert.get(), forged ? forged.get() : tsa.key.get(), EVP_sha256());
    // The time's ASN.1 type has to match the type named in the next call, so both depend on the
    // same condition.
    ASN1_TIME* t = how == Counter::GeneralizedTime ? ASN1_GENERALIZEDTIME_set(nullptr, when) : ASN1_UTCTIME_set(nullptr, when);
    // The signer info takes over the time object, and the digest below likewise, so neither is
    // freed here.
    PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, how == Counter::GeneralizedTime ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME, t);
    ASN1_OCTET_STRING* digest = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(digest, md, static_cast<int>(mdlen));
    PKCS7_add_signed_attribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest);
    // The signature covers the signed attributes, so the time and the digest must both be added
    // before this call.
    PKCS7_SIGNER_INFO_sign(si);
    unsigned char* p = nullptr;
    int n = i2d_PKCS7_SIGNER_INFO(si, &p);
    // Goes in as an unsigned attribute, which the outer signature does not cover, so that
    // signature stays valid. The bytes are copied, and the buffer can be freed next.
    CMS_unsigned_add1_attr_by_NID(outer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, p, n);
    OPENSSL_free(p);
    PKCS7_SIGNER_INFO_free(si);
    // Puts the countersigner's certificate into the message, so that a verifier can find it there.
    CMS_add1_cert(cms, tsa.cert.get());
}

}  // namespace loading_test_support
