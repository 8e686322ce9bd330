// Certificates for the tests' servers, made with OpenSSL once per process.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "testing/https/https.h"

namespace halvo::testing::https {
namespace {

// The free function is a template argument, so the deleter has no state and a unique_ptr can be
// built from the raw pointer alone.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr new_key() {
    KeyPtr k(EVP_RSA_gen(2048));
    check(k != nullptr, "key");
    return k;
}

// Writes the key unencrypted (no cipher, no passphrase). The memory BIO owns the bytes that data
// points to, so they are copied into the string before BIO_free.
std::string key_pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

std::string cert_pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
}

// The BIO is freed before the check, so a throw on unreadable text leaks nothing.
KeyPtr read_key(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    KeyPtr k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    check(k != nullptr, "read key");
    return k;
}

// Reads the first certificate in the text and ignores what follows, so a PEM holding a chain
// stands for its first certificate.
CertPtr read_cert(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    CertPtr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    check(x != nullptr, "read certificate");
    return x;
}

// Builds an extension from OpenSSL's configuration syntax. The context names both certificates
// because some values are computed: "hash" comes from the subject's public key, "keyid" from the
// issuer's subject key identifier. Both must therefore be in place before the call.
void add_ext(X509* x, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(e != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// Certificates of one issuer need different serial numbers. The counter is atomic so that threads
// making certificates at once do not share one; the first gets 1000.
std::atomic<long> serial{1000};

// Returns a certificate that is not finished: it has no issuer, extensions or signature. The
// caller adds them in that order, with the signature last because it covers all the rest.
CertPtr new_cert(EVP_PKEY* key, const std::string& cn, std::chrono::seconds from, std::chrono::seconds to) {
    CertPtr x(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    // Both limits are offsets in seconds from the current time, and negative ones lie in the past:
    // -24 hours becomes -86400.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), static_cast<long>(from.count()));
    X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(to.count()));
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halvo tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return x;
}

}  // namespace

namespace {

// A CA certificate with path length 0, issued by `issuer` (null: by itself).
Pem ca_certificate(const std::string& common_name, const Pem* issuer) {
    KeyPtr key = new_key();
    CertPtr x = new_cert(key.get(), common_name, std::chrono::hours(-24), std::chrono::hours(24 * 365));
    CertPtr issuer_cert = issuer ? read_cert(issuer->cert) : nullptr;
    KeyPtr issuer_key = issuer ? read_key(issuer->key) : nullptr;
    // A self-signed CA is its own signer, so its issuer name below is a copy of its own subject,
    // which new_cert has already filled in.
    X509* signer = issuer ? issuer_cert.get() : x.get();
    X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Certificates issued by this CA look this identifier up for their own authority key
    // identifier. With "keyid:always" they cannot be made if it is absent.
    add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(x.get(), signer, NID_authority_key_identifier, "keyid:always");
    // X509_sign returns the signature's length, or 0 on failure, hence the comparison with 0.
    check(X509_sign(x.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256()) > 0, "sign CA");
    return {cert_pem(x.get()), key_pem(key.get())};
}

}  // namespace

Pem Pki::make_ca(const std::string& common_name) { return ca_certificate(common_name, nullptr); }

Pem Pki::make_intermediate(const Pem& issuer, const std::string& common_name) {
    return ca_certificate(common_name, &issuer);
}

Pem Pki::make_leaf(const Pem& issuer, const std::vector<std::string>& names, std::chrono::seconds not_before,
                   std::chrono::seconds not_after) {
    CertPtr ca = read_cert(issuer.cert);
    KeyPtr ca_key = read_key(issuer.key);
    KeyPtr key = new_key();
    CertPtr x = new_cert(key.get(), names.empty() ? "leaf" : names.front(), not_before, not_after);
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& n : names) {
        in_addr a{};
        if (!san.empty()) san += ",";
        san += (inet_pton(AF_INET, n.c_str(), &a) == 1 ? "IP:" : "DNS:") + n;
    }
    // Without names the extension is left out, since an empty value cannot be parsed into one.
    if (!san.empty()) add_ext(x.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(x.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(x.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(x.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");
    return {cert_pem(x.get()), key_pem(key.get())};
}

std::string Pki::der(const std::string& pem_cert) {
    CertPtr x = read_cert(pem_cert);
    unsigned char* out = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it is
    // released with OPENSSL_free.
    int n = i2d_X509(x.get(), &out);
    check(n > 0, "der");
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return s;
}

const Pki& Pki::get() {
    // A static local is initialised once even when several threads arrive together. If making a
    // certificate throws, nothing is stored and the next call tries again.
    static const Pki pki = [] {
        Pki p;
        std::vector<std::string> local = {"127.0.0.1", "localhost"};
        p.ca = make_ca("Halvo Test CA");
        p.leaf = make_leaf(p.ca, local);
        // Valid from three days ago until one day ago. The CA and names match those of leaf, so
        // the date is the one thing a client can object to.
        p.expired_leaf = make_leaf(p.ca, local, std::chrono::hours(-72), std::chrono::hours(-24));
        p.other_host_leaf = make_leaf(p.ca, {"other.invalid"});
        p.other_ca = make_ca("Other Test CA");
        // Names and dates are as good as leaf's; only the issuer differs, which isolates the trust
        // check.
        p.other_ca_leaf = make_leaf(p.other_ca, local);
        return p;
    }();
    return pki;
}

}  // namespace halvo::testing::https
