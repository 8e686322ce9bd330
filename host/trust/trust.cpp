/*
 * Verifies a CMS signature over a file's bytes and the certificate chain behind it, and returns a
 * Verdict with a Signer entry for each signer that was checked. A path is first opened into a
 * SignedFile, which records failures as errno values and text; verify later turns those into a
 * Status. The bytes are reached through the Content interface and streamed once through the
 * digests, after which each signer goes through its own signature, the content digest, the chain
 * and the code-signing usages, in that order. A chain is anchored by the certificate with the
 * pinned SHA-256 or by a root in the caller's RootSet. Other certificates carried in a message
 * serve only as links towards such an anchor.
 */
#include "host/trust/trust.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "halvo/pinned_root.h"
#include "host/trust/embedded.h"
#include "host/trust/openssl_free.h"
#include "host/win/errors.h"

namespace host::trust {

struct RootSet::Impl {
    std::vector<X509*> roots;
    // Entry i is the digest of roots[i]. check_chain searches these to tell whether a chain ended
    // in one of the set's roots.
    std::vector<std::array<std::uint8_t, 32>> sha256;
    // Each pointer is one owned reference. add_pem relies on this for its local Impl as well: an
    // early return frees whatever was parsed up to then.
    ~Impl() {
        for (X509* c : roots) X509_free(c);
    }
};

namespace {

// More roots than any machine keeps: a bound on what one folder can cost each check.
constexpr std::size_t kMaxRoots = 1024;

struct Row {
    Status status;
    HRESULT hr;
    std::string_view text;
};
// Results and the WinVerifyTrust codes they stand for.
constexpr Row kResults[] = {
    {Status::Trusted, S_OK, "trusted"},
    {Status::FileNotFound, static_cast<HRESULT>(ERROR_FILE_NOT_FOUND), "file not found"},
    {Status::FileError, CRYPT_E_FILE_ERROR, "file cannot be read"},
    {Status::NoSignature, TRUST_E_NOSIGNATURE, "no signature"},
    {Status::Malformed, CRYPT_E_ASN1_BADTAG, "malformed signature"},
    {Status::NoSignerCert, TRUST_E_NO_SIGNER_CERT, "signer certificate missing"},
    {Status::BadDigest, TRUST_E_BAD_DIGEST, "digest mismatch"},
    {Status::CertSignature, TRUST_E_CERT_SIGNATURE, "certificate signature invalid"},
    {Status::UntrustedRoot, CERT_E_UNTRUSTEDROOT, "untrusted root"},
    {Status::Chaining, CERT_E_CHAINING, "no chain to a root"},
    {Status::Expired, CERT_E_EXPIRED, "certificate outside its validity period"},
    {Status::WrongUsage, CERT_E_WRONG_USAGE, "not a code-signing certificate"},
    {Status::Role, CERT_E_ROLE, "issuer is not a CA"},
    {Status::Failed, TRUST_E_FAIL, "trust failure"},
};

const Row& row(Status s) {
    for (const Row& r : kResults)
        if (r.status == s) return r;
    // A status without a row of its own reads as the last one, so Failed has to stay at the end of
    // the table.
    return kResults[std::size(kResults) - 1];
}

// Frees the stack and drops a reference on each certificate in it, which suits CMS_get1_certs,
// whose result the caller owns.
void free_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;
using CertsPtr = OpenSslPtr<STACK_OF(X509), free_certs>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// Descriptors -------------------------------------------------------------------------

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // Two owners of one number would close it twice, and the second close could hit an unrelated
    // file opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a regular file below dirfd without following a final link. 0 or an errno value.
int open_regular(int dirfd, const std::string& name, std::size_t limit, Fd& out, struct stat& st,
                 std::string& what) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both kinds are then turned away by the S_ISREG
    // test.
    out.fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (out.fd < 0) {
        int e = errno;
        // With O_NOFOLLOW, a link as the last component shows up as ELOOP. The text is a
        // predicate: callers put "the file " or "its signature file " in front of it.
        what = e == ELOOP ? "is a symbolic link" : e == ENOENT ? "does not exist" : "cannot be opened";
        return e;
    }
    // The checks are made on the descriptor, not the name, so they hold for the very file that is
    // read even if the name is replaced meanwhile. On failure the descriptor stays in out, whose
    // destructor closes it.
    if (::fstat(out.fd, &st) != 0) {
        what = "cannot be examined";
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        what = "is not a regular file";
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        what = "is too large";
        return EFBIG;
    }
    return 0;
}

// Device and inode say which file it is; change time and size say which state of it. The change
// time is used because, unlike the modification time, a program cannot set it to a chosen value. 2
// s and 5 ns become 2,000,000,005.
FileStamp stamp_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
            static_cast<std::uint64_t>(st.st_size)};
}

// Reads to the end, at most limit bytes. 0 or an errno value.
int read_all(int fd, std::size_t limit, std::vector<std::uint8_t>& out, std::string& what) {
    out.clear();
    std::uint8_t buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            what = "cannot be read";
            return errno;
        }
        if (n == 0) return 0;
        // The size seen by fstat may be out of date by now, so the limit is applied again before
        // each append and out never grows past it.
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            what = "is too large";
            return EFBIG;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

std::filesystem::path fd_path(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no terminator and does not report a cut path, so a completely filled buffer
    // counts as no answer. An empty path is the result of every failure here.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

// Certificates ------------------------------------------------------------------------

std::string name_text(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Without the ESC_MSB flag, characters outside ASCII stay readable UTF-8 instead of turning
    // into backslash escapes.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out before bio is
    // destroyed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string name_entry(const X509_NAME* name, int nid) {
    // Starting from -1 finds the first entry of this kind; later ones of the same kind are
    // ignored. An absent entry and one that cannot be converted both give an empty string.
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) return {};
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

std::optional<std::chrono::system_clock::time_point> to_time(const ASN1_TIME* t) {
    struct tm tm {};
    // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, which
    // would make a missing date look like a real one.
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Certificate describe_cert(X509* c) {
    Certificate out;
    const X509_NAME* subject = X509_get_subject_name(c);
    out.subject = name_text(subject);
    out.issuer = name_text(X509_get_issuer_name(c));
    out.common_name = name_entry(subject, NID_commonName);
    out.organization = name_entry(subject, NID_organizationName);
    out.display_name = display_name_of(subject);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
    const unsigned char* sd = ASN1_STRING_get0_data(serial);
    // These are the bytes of the number's magnitude, highest first, without the zero byte that DER
    // puts before a high first bit: DER content 00 80 gives the single byte 80. Lists of serials
    // have to use the same form to match.
    out.serial.assign(sd, sd + ASN1_STRING_length(serial));
    unsigned len = 0;
    X509_digest(c, EVP_sha1(), out.sha1.data(), &len);
    X509_digest(c, EVP_sha256(), out.sha256.data(), &len);
    // A date that cannot be read becomes the clock's epoch, so the epoch here may mean "unknown".
    out.not_before = to_time(X509_get0_notBefore(c)).value_or(std::chrono::system_clock::time_point{});
    out.not_after = to_time(X509_get0_notAfter(c)).value_or(std::chrono::system_clock::time_point{});
    // The first call only measures. The second writes and moves its pointer past the end, hence
    // the separate p.
    int dlen = i2d_X509(c, nullptr);
    if (dlen > 0) {
        out.der.resize(static_cast<std::size_t>(dlen));
        unsigned char* p = out.der.data();
        i2d_X509(c, &p);
    }
    return out;
}

bool is_pinned_root(X509* c) {
    // This compares names and key identifiers, not the signature. What identifies the root is the
    // SHA-256 over the whole certificate below.
    if (X509_check_issued(c, c) != X509_V_OK) return false;
    std::array<std::uint8_t, 32> digest{};
    unsigned len = 0;
    return X509_digest(c, EVP_sha256(), digest.data(), &len) == 1 && len == digest.size() &&
           digest == halvo_generated::kPinnedRootSha256;
}

// Chain errors, most serious first: a chain that does not reach the pinned root is
// reported as such even when its certificates have also expired.
Status chain_status(int err) {
    switch (err) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return Status::UntrustedRoot;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return Status::Chaining;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return Status::CertSignature;
        case X509_V_ERR_INVALID_CA:
            return Status::Role;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return Status::Expired;
        case X509_V_ERR_INVALID_PURPOSE:
            return Status::WrongUsage;
        // Codes without a case of their own, such as an exceeded path length, end here; severity
        // ranks Failed above a wrong usage or an expired certificate.
        default:
            return Status::Failed;
    }
}
// Lower is more serious. A chain with an expired signer (6) under an unknown root (0) is therefore
// reported as UntrustedRoot, whichever error OpenSSL raises first.
int severity(Status s) {
    switch (s) {
        case Status::UntrustedRoot: return 0;
        case Status::Chaining: return 1;
        case Status::CertSignature: return 2;
        case Status::Role: return 3;
        case Status::Failed: return 4;
        case Status::WrongUsage: return 5;
        case Status::Expired: return 6;
        default: return 7;
    }
}

// Lives on check_chain's stack and is reached by the callback through the context's app data, so
// it belongs to one verification alone.
struct ChainErrors {
    Status worst = Status::Trusted;
    std::string detail;
};
// OpenSSL also calls this with ok set for certificates that pass, and those calls change nothing.
// Since each error is waved through, X509_verify_cert can return 1 for a bad chain; errs->worst
// holds the real result.
int collect_chain_error(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* errs = static_cast<ChainErrors*>(X509_STORE_CTX_get_app_data(ctx));
        int err = X509_STORE_CTX_get_error(ctx);
        Status s = chain_status(err);
        // Trusted stands for "no error yet". The strict comparison keeps the first of two equally
        // serious errors, and its text with it.
        if (errs->worst == Status::Trusted || severity(s) < severity(errs->worst)) {
            errs->worst = s;
            errs->detail = X509_verify_cert_error_string(err);
        }
    }
    return 1;  // go on, so the whole chain is built and the worst error is the one kept
}

bool may_sign_code(X509* c, bool leaf) {
    std::uint32_t flags = X509_get_extension_flags(c);
    if (leaf) {
        // OpenSSL's usage getters return all bits set when the extension is absent, so the flag is
        // tested first; otherwise a signer certificate that lists no extended usage would pass. A
        // signer must name code signing itself, and "any usage" alone does not do.
        if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(c) & XKU_CODE_SIGN)) return false;
        // The plain key usage is optional, but if present it must include digital signatures.
        return !(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(c) & KU_DIGITAL_SIGNATURE);
    }
    // An issuing CA that restricts its usages must allow code signing.
    return !(flags & EXFLAG_XKUSAGE) || (X509_get_extended_key_usage(c) & (XKU_CODE_SIGN | XKU_ANYEKU));
}

void check_chain(X509* leaf, STACK_OF(X509) * certs, const Options& options, Signer& s) {
    // The context refers to the store, so the store is declared first and freed last.
    StorePtr store(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx) {
        s.status = Status::Failed;
        s.detail = "out of memory";
        return;
    }
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
        X509* c = sk_X509_value(certs, i);
        // Certificates that come with the message become anchors only if they are the pinned root.
        // The rest are handed to X509_STORE_CTX_init as candidates for building the chain, which
        // gives them no trust.
        if (is_pinned_root(c)) X509_STORE_add_cert(store.get(), c);
    }
    // The store takes references of its own, so freeing it leaves the RootSet's certificates
    // alive.
    if (options.machine_roots)
        for (X509* c : options.machine_roots->impl().roots) X509_STORE_add_cert(store.get(), c);
    ChainErrors errs;
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, certs) != 1) {
        s.status = Status::Failed;
        s.detail = "cannot set up chain building";
        return;
    }
    // Set after the init call, which resets the context's app data and callback.
    X509_STORE_CTX_set_app_data(ctx.get(), &errs);
    X509_STORE_CTX_set_verify_cb(ctx.get(), collect_chain_error);
    // Without a requested time, validity is checked against the current clock.
    if (options.at) X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()),
                                               std::chrono::system_clock::to_time_t(*options.at));
    int ok = X509_verify_cert(ctx.get());
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // The chain is borrowed from the context and described even when verification failed, so a
    // Verdict can show which root a refused signer leads to.
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) s.chain.push_back(describe_cert(sk_X509_value(chain, i)));
    if (options.machine_roots && !s.chain.empty()) {
        const auto& known = options.machine_roots->impl().sha256;
        // Says only where the chain ended. It is set before the errors are weighed, so it can be
        // true for a signer that is refused.
        s.machine_root = std::find(known.begin(), known.end(), s.chain.back().sha256) != known.end();
    }
    // Expiry is reported last: the usage is still checked behind it.
    if (errs.worst != Status::Trusted && errs.worst != Status::Expired) {
        s.status = errs.worst;
        s.detail = errs.detail;
        return;
    }
    // Catches a failure that never reached the callback, such as an internal one, which would
    // otherwise pass as Trusted through errs.worst.
    if (ok != 1 && errs.worst == Status::Trusted) {
        s.status = Status::Failed;
        s.detail = "the chain could not be verified";
        return;
    }
    if (!options.no_usage_check) {
        // The last certificate is left out. In a chain of three, i = 0 is checked as the signer
        // and i = 1 as an issuing CA, while the root at 2 is skipped; roots of a RootSet had their
        // usages checked in add_pem.
        for (int i = 0; chain && i + 1 < sk_X509_num(chain); ++i) {
            if (!may_sign_code(sk_X509_value(chain, i), i == 0)) {
                s.status = Status::WrongUsage;
                s.detail = i == 0 ? "the signer certificate is not for code signing"
                                  : "an issuing certificate does not allow code signing";
                return;
            }
        }
    }
    // Only Trusted or Expired can be left at this point, so Expired means that reaching the root
    // and the usages were in order.
    s.status = errs.worst;
    s.detail = errs.detail;
}

// The time the signer states in the signed attributes. It is only reported: check_chain takes its
// time from options.at or the clock, not from here.
std::optional<std::chrono::system_clock::time_point> signing_time(CMS_SignerInfo* si) {
    int idx = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    if (idx < 0) return std::nullopt;
    ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, idx), 0);
    if (!t || (t->type != V_ASN1_UTCTIME && t->type != V_ASN1_GENERALIZEDTIME)) return std::nullopt;
    // Both time types share one union slot with the same layout, so utctime reads a
    // GeneralizedTime as well.
    return to_time(t->value.utctime);
}

Signer check_signer(CMS_SignerInfo* si, BIO* digests, STACK_OF(X509) * certs, const Options& options) {
    Signer s;
    s.signing_time = signing_time(si);
    X509* cert = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, &cert, nullptr, nullptr);
    // The certificate is borrowed from the message. It is null when CMS_set1_signers_certs, called
    // earlier by verify, found no match for this signer.
    if (!cert) {
        s.status = Status::NoSignerCert;
        s.detail = "the signer's certificate is not in the signature";
        return s;
    }
    // The count is negative when there are no signed attributes. The signature then covers the
    // content directly and the next step checks it; with attributes, this step checks the
    // signature over them and the next compares the digest they hold with the file's.
    if (CMS_signed_get_attr_count(si) >= 0 && CMS_SignerInfo_verify(si) != 1) {
        s.status = Status::BadDigest;
        s.detail = "the signature over the signed attributes does not verify";
        return s;
    }
    // Takes the digest from the filter chain, so the whole content must have passed through
    // digests before this call.
    if (CMS_SignerInfo_verify_content(si, digests) != 1) {
        s.status = Status::BadDigest;
        s.detail = "the file's bytes do not match the signed digest";
        return s;
    }
    // Stops before any chain is built: Trusted then says only that the bytes match the signature,
    // and the chain holds just the signer's certificate.
    if (options.hash_only) {
        s.chain.push_back(describe_cert(cert));
        s.status = Status::Trusted;
        return s;
    }
    check_chain(cert, certs, options, s);
    return s;
}

// A trust anchor a machine may keep for code signing: a self-signed CA whose usages, when
// it lists any, allow code signing.
bool code_signing_root(X509* c, std::string& why) {
    if (!(X509_get_extension_flags(c) & EXFLAG_CA)) {
        why = "is not a CA certificate";
        return false;
    }
    const int issued = X509_check_issued(c, c);
    // Singled out from the other mismatches so that a certificate whose key usage lacks
    // certificate signing gets its own explanation.
    if (issued == X509_V_ERR_KEYUSAGE_NO_CERTSIGN) {
        why = "may not sign certificates";
        return false;
    }
    // A matching issuer name proves nothing by itself, so the certificate's signature is also
    // checked with its own public key.
    if (issued != X509_V_OK || X509_verify(c, X509_get0_pubkey(c)) != 1) {
        why = "is not a self-signed root";
        return false;
    }
    if (!may_sign_code(c, false)) {
        why = "does not allow code signing";
        return false;
    }
    return true;
}

Verdict fail(Status s, std::string detail) {
    Verdict v;
    v.status = s;
    v.detail = std::move(detail);
    return v;
}

}  // namespace

RootSet::RootSet() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
RootSet::~RootSet() = default;
std::size_t RootSet::size() const { return impl_->roots.size(); }

// Adds all certificates of the text or none: they collect in a local Impl and move over only once
// the last block has passed. Calls add to what the set already holds, and a root given twice is
// kept twice. On failure, why gets a predicate such as "block 2 is not a CA certificate".
bool RootSet::add_pem(std::string_view pem, std::string& why) {
    if (pem.empty() || pem.size() > kMaxSignatureSize) {
        why = pem.empty() ? "holds no certificate" : "is too large";
        return false;
    }
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        why = "cannot be read";
        return false;
    }
    Impl added;
    for (int block = 1;; ++block) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            // PEM_R_NO_START_LINE is how the reader says that no further block follows. The error
            // queue is cleared before each read, so an older error cannot be mistaken for that
            // end.
            const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            if (at_end && !added.roots.empty()) break;
            why = at_end ? "holds no certificate" : "block " + std::to_string(block) + " is not valid PEM";
            return false;
        }
        const bool certificate = std::string_view(name) == "CERTIFICATE";
        const unsigned char* p = data;
        X509* c = certificate ? d2i_X509(nullptr, &p, length) : nullptr;
        // d2i_X509 moves p past what it parsed; bytes left over behind the certificate make the
        // block invalid.
        const bool whole = c && p == data + length;
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        ERR_clear_error();
        // Handed to added before it is judged, so a certificate that is refused below is freed
        // along with the others.
        if (c) added.roots.push_back(c);
        std::string fault = !certificate ? "is not a certificate" : !whole ? "is not a DER certificate" : "";
        if (fault.empty()) code_signing_root(c, fault);
        if (!fault.empty()) {
            why = "block " + std::to_string(block) + " " + fault;
            return false;
        }
        // Counts the roots already held as well: with 1000 in the set, the 25th new one makes 1025
        // and the whole text is refused, while exactly 1024 is accepted.
        if (impl_->roots.size() + added.roots.size() > kMaxRoots) {
            why = "more than " + std::to_string(kMaxRoots) + " roots";
            return false;
        }
        std::array<std::uint8_t, 32> digest{};
        unsigned len = 0;
        X509_digest(c, EVP_sha256(), digest.data(), &len);
        added.sha256.push_back(digest);
    }
    impl_->roots.insert(impl_->roots.end(), added.roots.begin(), added.roots.end());
    impl_->sha256.insert(impl_->sha256.end(), added.sha256.begin(), added.sha256.end());
    // The references now belong to impl_. If they stayed in added, its destructor would free
    // certificates that the set still uses.
    added.roots.clear();
    return true;
}

HRESULT to_hresult(Status s) { return row(s).hr; }
std::string_view describe(Status s) { return row(s).text; }

const std::array<std::uint8_t, 20>& pinned_root_sha1() { return halvo_generated::kPinnedRootSha1; }
const std::array<std::uint8_t, 32>& pinned_root_sha256() { return halvo_generated::kPinnedRootSha256; }

namespace {

// Borrows the bytes without copying them, so the caller's buffer has to outlive this object.
class MemoryContent final : public Content {
public:
    explicit MemoryContent(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) override {
        // Written as a subtraction because offset + length could wrap around. With 10 bytes,
        // offset 8 and length 4, only 2 remain and the read is refused.
        if (offset > bytes_.size() || bytes_.size() - offset < length) return false;
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
        return true;
    }
    bool unchanged() const override { return true; }
    // There is no file behind the bytes, so there is no stamp to give.
    bool current_stamp(FileStamp&) const override { return false; }

private:
    std::span<const std::uint8_t> bytes_;
};

// Reads through a descriptor it does not own, within the size given at construction.
class DescriptorContent : public Content {
public:
    DescriptorContent(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) override {
        if (offset > size_ || size_ - offset < length) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (length != 0) {
            // pread leaves the descriptor's own position alone, so reads may come in any order. It
            // may also return less than asked, hence the loop.
            ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // an error, or the file was cut short meanwhile
            out += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // read stops at size_ and so cannot notice that the file grew; comparing the size afterwards
    // does.
    bool unchanged() const override {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size_;
    }
    bool current_stamp(FileStamp& out) const override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return false;
        out = stamp_of(st);
        return true;
    }

private:
    int fd_;
    std::uint64_t size_;
};

// The descriptor goes with the content.
class OwnedDescriptorContent final : public DescriptorContent {
public:
    OwnedDescriptorContent(int fd, std::uint64_t size) : DescriptorContent(fd, size), fd_(fd) {}

private:
    // The base class keeps the number for reading, while this member owns it and closes it.
    Fd fd_;
};

// The folder a file is opened in (its path followed as the caller's may be).
bool open_folder(const std::filesystem::path& dir, SignedFile& f, Fd& dirfd) {
    // The path of a bare file name has an empty parent, which means the current folder. O_PATH
    // needs no read permission on the folder, and because the file and its ".sig" are both opened
    // below this one descriptor, replacing the folder's name in between cannot pair files from two
    // folders.
    dirfd.fd = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd.fd >= 0) return true;
    f.error = errno;
    f.what = "its folder cannot be opened";
    return false;
}

// Opens <dirfd>/<name> and its "<name>.sig" and reads the signature; the file's own
// descriptor is left in `fd`.
void open_files(const Fd& dirfd, const std::string& name, SignedFile& f, Fd& fd, struct stat& st) {
    if ((f.error = open_regular(dirfd.fd, name, kMaxFileSize, fd, st, f.what)) != 0) return;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.stamp = stamp_of(st);
    f.real_path = fd_path(fd.fd);

    Fd sig;
    struct stat sig_st {};
    // Kept apart from f.what so that a missing signature file, which is no error, leaves no text
    // behind.
    std::string what;
    int e = open_regular(dirfd.fd, name + ".sig", kMaxSignatureSize, sig, sig_st, what);
    if (e == 0) {
        std::vector<std::uint8_t> bytes;
        e = read_all(sig.fd, kMaxSignatureSize, bytes, what);
        // Set only after the whole file was read. An empty signature file gives a present but
        // empty value, which is not the same as having none.
        if (e == 0) f.signature = std::move(bytes);
    }
    // ENOENT just means that no signature file lies beside the file: signature stays unset and
    // signature_error stays 0.
    if (e != 0 && e != ENOENT) {
        f.signature_error = e;
        f.what = "its signature file " + what;
    }
}

}  // namespace

std::shared_ptr<Content> memory_content(std::span<const std::uint8_t> bytes) {
    return std::make_shared<MemoryContent>(bytes);
}

std::shared_ptr<Content> descriptor_content(int fd, std::uint64_t size) {
    return std::make_shared<DescriptorContent>(fd, size);
}

// Loads the whole file into memory, unlike open_signed_file, which keeps a descriptor. Callers
// check error first.
SignedFile read_signed_file(const std::filesystem::path& dir, const std::string& name) {
    SignedFile f;
    Fd fd;
    struct stat st {};
    Fd dirfd;
    if (!open_folder(dir, f, dirfd)) return f;
    open_files(dirfd, name, f, fd, st);
    if (f.error != 0) return f;
    f.content.reserve(static_cast<std::size_t>(st.st_size));  // large images: one allocation, no regrowth copies
    // If reading fails, what is known of the signature is dropped too, so that the result
    // describes a single failure; f.what already holds the text of the read error.
    if (int e = read_all(fd.fd, kMaxFileSize, f.content, f.what); e != 0) {
        f.error = e;
        f.signature.reset();
        f.signature_error = 0;
    }
    return f;
}

SignedFile read_signed_file(const std::filesystem::path& path) {
    return read_signed_file(path.parent_path(), path.filename().string());
}

namespace {

// A file found unsigned before, looked at without an open: the same checks as
// open_files's (no link as the last component, a regular file within the size limit, no
// "<file>.sig" beside it), and the thread's file ids may read it (AT_EACCESS: an
// impersonated user's, not the process's).
bool known_unsigned_file(const Fd& dirfd, const std::string& name, SignedFile& f) {
    Fd look(::openat(dirfd.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {}, sig {};
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so it is the S_ISREG test
    // that turns links away. Returning false reports nothing: the caller goes on to open_files,
    // which finds the exact reason.
    if (look.fd < 0 || ::fstat(look.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileSize ||
        ::faccessat(look.fd, "", R_OK, AT_EACCESS | AT_EMPTY_PATH) != 0)
        return false;
    // Only a definite ENOENT counts as "no signature file"; any other error leaves the decision to
    // the full path.
    if (::fstatat(dirfd.fd, (name + ".sig").c_str(), &sig, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
    // The stamp is the key, so a file that was written to or had its mode changed has a new change
    // time and no longer matches.
    std::shared_ptr<const FileSignature> known = known_unsigned(stamp_of(st));
    if (!known) return false;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.stamp = stamp_of(st);
    f.real_path = fd_path(look.fd);
    f.known_unsigned = std::move(known);
    return true;
}

}  // namespace

// Ends in one of three states: error is set, known_unsigned is set and the file was never opened
// for reading, or opened holds a descriptor from which the bytes are read on demand.
SignedFile open_signed_file(const std::filesystem::path& path) {
    SignedFile f;
    Fd dirfd;
    if (!open_folder(path.parent_path(), f, dirfd)) return f;
    const std::string name = path.filename().string();
    if (known_unsigned_file(dirfd, name, f)) return f;
    Fd fd;
    struct stat st {};
    open_files(dirfd, name, f, fd, st);
    if (f.error != 0) return f;
    const int owned = fd.fd;
    // Gives the descriptor up before the content takes it over, so that it is closed once, by the
    // content.
    fd.fd = -1;
    f.opened = std::make_shared<OwnedDescriptorContent>(owned, static_cast<std::uint64_t>(st.st_size));
    return f;
}

std::shared_ptr<Content> content_of(const SignedFile& file) {
    // Without a descriptor the content points into file.content, so the SignedFile must outlive
    // what is returned.
    return file.opened ? file.opened : memory_content(file.content);
}

Verdict verify(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
               const Options& options) {
    return verify(*memory_content(content), signature, options);
}

// The content is read only after the message has passed all checks of its form, so a malformed
// signature costs no file reading. It expects a detached message; bytes carried inside one are
// refused.
Verdict verify(Content& content, std::span<const std::uint8_t> signature, const Options& options) {
    if (signature.empty()) return fail(Status::NoSignature, "the signature file is empty");
    if (signature.size() > kMaxSignatureSize || content.size() > kMaxFileSize)
        return fail(Status::Malformed, "too large");
    ERR_clear_error();
    const unsigned char* p = signature.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())));
    // The pointer must have reached the end: extra bytes behind the DER message make it malformed.
    if (!cms || p != signature.data() + signature.size())
        return fail(Status::Malformed, "the signature file is not a DER CMS message");
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return fail(Status::Malformed, "the signature file is not CMS signed-data");
    if (CMS_is_detached(cms.get()) != 1) return fail(Status::Malformed, "the signature is not detached");
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || sk_CMS_SignerInfo_num(infos) == 0) return fail(Status::NoSignature, "the signature has no signer");

    // Matches each signer with a certificate carried in the message itself, as no others are
    // passed. Without this step check_signer would find no certificate.
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    // May be null when the message carries no certificates; check_chain allows for that.
    CertsPtr certs(CMS_get1_certs(cms.get()));

    // The content runs once through the digests of every signer, a piece at a time: a
    // memory buffer in front of the digest filters is filled and drained per piece.
    BioPtr data(BIO_new(BIO_s_mem()));
    // An emptied buffer then reads as a plain end instead of asking for a retry.
    if (data) BIO_set_mem_eof_return(data.get(), 0);
    BIO* digests = data ? CMS_dataInit(cms.get(), data.get()) : nullptr;
    if (!digests) {
        ERR_clear_error();
        return fail(Status::Malformed, "unsupported digest algorithm");
    }
    // Frees the digest filters CMS_dataInit pushed in front of the content.
    auto free_filters = [&] {
        // Stops at data, which BioPtr frees. This has to run on every way out from here on, and
        // only after check_signer has last used digests.
        while (digests && digests != data.get()) {
            BIO* next = BIO_pop(digests);
            BIO_free(digests);
            digests = next;
        }
        ERR_clear_error();
    };
    std::vector<std::uint8_t> piece(std::size_t{1} << 16);
    std::uint8_t sink[1 << 16];
    for (std::uint64_t at = 0, size = content.size(); at < size;) {
        // A file of 150,000 bytes goes through as pieces of 65,536, 65,536 and 18,928.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        if (!content.read(at, piece.data(), n)) {
            free_filters();
            return fail(Status::FileError, "the file cannot be read");
        }
        if (BIO_write(data.get(), piece.data(), static_cast<int>(n)) != static_cast<int>(n)) {
            free_filters();
            return fail(Status::Failed, "out of memory");
        }
        // Reading is what moves the bytes through the digest filters; the output itself is thrown
        // away. Draining after each write keeps the buffer at one piece, whatever the file's size.
        while (BIO_read(digests, sink, sizeof sink) > 0) {
        }
        at += n;
    }
    // Asked after the last read and before any signer is judged, so a file that grew is not
    // trusted on the strength of its first part.
    if (!content.unchanged()) {
        free_filters();
        return fail(Status::FileError, "the file changed while it was read");
    }

    Verdict v;
    for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
        v.signers.push_back(check_signer(sk_CMS_SignerInfo_value(infos, i), digests, certs.get(), options));
        // One trusted signer is enough, but the rest are still checked so that the Verdict lists
        // them all.
        if (v.signers.back().status == Status::Trusted) {
            v.status = Status::Trusted;
            v.detail.clear();
        }
    }
    if (v.status != Status::Trusted) {
        // With no trusted signer the first one speaks for the whole: Expired followed by
        // UntrustedRoot gives Expired. There is a first one, since a message without signers was
        // refused above.
        v.status = v.signers.front().status;
        v.detail = v.signers.front().detail;
    }
    free_filters();
    return v;
}

Verdict verify(const SignedFile& file, const Options& options) {
    if (file.error != 0)
        return fail(file.error == ENOENT ? Status::FileNotFound : Status::FileError, "the file " + file.what);
    if (file.signature_error != 0) return fail(Status::FileError, file.what);
    FileSignature sig = file_signature(file, options.signature);
    Verdict v = sig.failure ? fail(*sig.failure, std::move(sig.detail)) : verify(*sig.content(file), sig.message, options);
    // The digest ran over what sig.content returned; this asks the file's own content as well
    // before an embedded signature is trusted.
    if (sig.embedded && v.trusted() && !content_of(file)->unchanged())
        v = fail(Status::FileError, "the file changed while it was read");
    // Set last, because fail builds a fresh Verdict and would lose these values.
    v.embedded = sig.embedded;
    v.nested_signatures = sig.nested;
    return v;
}

Verdict verify_file(const std::filesystem::path& path, const Options& options) {
    return verify(open_signed_file(path), options);
}

std::string display_name_of(const X509_NAME* name) {
    // The first attribute with text wins, in this order. A subject without a common name but with
    // unit "Tools" and organization "Example" is shown as "Tools"; one with none of the four gives
    // an empty string.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string v = name_entry(name, nid);
        if (!v.empty()) return v;
    }
    return {};
}

}  // namespace host::trust
