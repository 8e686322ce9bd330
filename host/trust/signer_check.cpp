/*
 * Decides whether a file's signature comes from an accepted signer, for callers that use Windows
 * types and lists. Both entry points build a SignedFile for signed_file_passes, which gets the
 * message from file_signature, establishes each signer's countersigned time, verifies at that
 * time, and then compares serial, name and root with the caller's lists. A file given by path must
 * also pass WinVerifyTrust, while a descriptor's bytes skip that step. Name and serial lists end
 * with a null entry and thumbprints come with a count; a null list sets no limit.
 */
#include "host/trust/signer_check.h"

#include <sys/stat.h>

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/trust/embedded.h"
#include "host/trust/system_path.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"

namespace host::trust {
namespace {

// The free function is a template argument, so the deleter carries no state of its own.
template <auto F>
struct Free {
    template <typename T>
    void operator()(T* p) const {
        F(p);
    }
};
// Frees the certificates along with the stack, so the stack must own a reference to each one it
// holds.
void free_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// OPENSSL_free is a macro and cannot be a template argument, so this function stands in for it.
void free_bytes(unsigned char* p) { OPENSSL_free(p); }
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo_free>>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), Free<free_certs>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Free<PKCS7_SIGNER_INFO_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Free<PKCS7_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Free<TS_TST_INFO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using BytesPtr = std::unique_ptr<unsigned char, Free<free_bytes>>;

constexpr const char* kOidCountersignature = "1.2.840.113549.1.9.6";
constexpr const char* kOidRfc3161Stamp = "1.3.6.1.4.1.311.3.3.1";

// Accepts exactly one signed-data message. Parsing moves p past what it read, so a p short of the
// end means trailing bytes, and those are refused.
CmsPtr parse_signature(std::span<const std::uint8_t> der) {
    if (der.empty() || der.size() > host::trust::kMaxSignatureSize) return nullptr;
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms || p != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return nullptr;
    return cms;
}

// Gives the dotted numbers, or an empty string on failure or when the text would not fit in the
// buffer. The empty string equals neither OID constant, so such an attribute is passed over.
std::string oid_text(const ASN1_OBJECT* obj) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// An unknown digest algorithm gives an empty result, which same_bytes refuses.
std::vector<std::uint8_t> digest_of(const EVP_MD* md, const unsigned char* data, std::size_t len) {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (!md || EVP_Digest(data, len, out.data(), &n, md, nullptr) != 1) return {};
    out.resize(n);
    return out;
}

// The test for an empty a matters: without it a failed digest would equal an empty string in the
// message.
bool same_bytes(const std::vector<std::uint8_t>& a, const ASN1_STRING* b) {
    return b && !a.empty() && static_cast<std::size_t>(ASN1_STRING_length(b)) == a.size() &&
           std::memcmp(a.data(), ASN1_STRING_get0_data(b), a.size()) == 0;
}

// Issuer and serial together name a certificate. The pointer returned is borrowed from the stack,
// and null means no match, no stack or no id.
X509* find_certificate(STACK_OF(X509) * certs, const PKCS7_ISSUER_AND_SERIAL* id) {
    if (!id) return nullptr;
    for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
        X509* c = sk_X509_value(certs, i);
        if (X509_NAME_cmp(X509_get_issuer_name(c), id->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(c), id->serial) == 0)
            return c;
    }
    return nullptr;
}

bool is_pinned_build_root(X509* c) {
    // This compares names and key identifiers but verifies no signature; the SHA-256 fingerprint
    // below is what settles the identity.
    if (X509_check_issued(c, c) != X509_V_OK) return false;
    std::array<std::uint8_t, 32> digest{};
    unsigned len = 0;
    return X509_digest(c, EVP_sha256(), digest.data(), &len) == 1 && len == digest.size() &&
           digest == host::trust::pinned_root_sha256();
}

// The countersigner's certificate chains to the pinned root at the time it claims (or
// now) and may stamp time.
bool countersigner_chain_ok(X509* cert, STACK_OF(X509) * certs, const std::optional<FILETIME>& at) {
    StorePtr store(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx) return false;
    // Only the pinned root becomes an anchor, and it is taken from the message's own certificates.
    // If it is not among them the store stays empty and verification fails. The other certificates
    // serve just to build the chain.
    for (int i = 0; i < sk_X509_num(certs); ++i)
        if (is_pinned_build_root(sk_X509_value(certs, i))) X509_STORE_add_cert(store.get(), sk_X509_value(certs, i));
    if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, certs) != 1) return false;
    // Without a stated time the parameter is left alone, and OpenSSL judges validity at the
    // present.
    if (at)
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()),
                                   static_cast<time_t>(host::win::unix_seconds_from_filetime(*at)));
    if (X509_verify_cert(ctx.get()) != 1) return false;
    std::uint32_t flags = X509_get_extension_flags(cert);
    // The flag must be tested first: for a certificate without the extension,
    // X509_get_extended_key_usage returns all bits set, which would look like permission to stamp
    // time.
    return (flags & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(cert) & XKU_TIMESTAMP);
}

// The countersigner's signature over its authenticated attributes, whose message digest
// must be the digest of `content`.
bool countersigner_signature_ok(PKCS7_SIGNER_INFO* si, X509* cert, const unsigned char* content,
                                std::size_t content_len) {
    // A signature made directly over the content, without authenticated attributes, is not
    // accepted.
    if (!si->auth_attr || sk_X509_ATTRIBUTE_num(si->auth_attr) == 0 || !si->enc_digest) return false;
    const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
    // This ties the attributes to the content. The signature below covers only the attributes, so
    // without this check it would say nothing about the content.
    if (!md || !same_bytes(digest_of(md, content, content_len), PKCS7_digest_from_attributes(si->auth_attr)))
        return false;
    unsigned char* raw = nullptr;
    // The signature covers the attributes encoded as a SET, not under the tag they have inside the
    // signer info. PKCS7_ATTR_VERIFY writes that form in the order received, since sorting again
    // could change the signed bytes.
    int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &raw, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    // Takes ownership at once, so each return below frees the buffer; raw stays usable until then.
    BytesPtr attrs(raw);
    if (len <= 0) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY* key = X509_get0_pubkey(cert);
    return ctx && key && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), si->enc_digest->data, static_cast<std::size_t>(si->enc_digest->length), raw,
                            static_cast<std::size_t>(len)) == 1;
}

// The signing time of the countersigner's attributes: only a UTCTime of 13 characters
// (15 bytes with its header) counts.
std::optional<FILETIME> stated_time(PKCS7_SIGNER_INFO* si, HRESULT& hr) {
    // No time together with S_OK means none was stated in the accepted form, and callers then
    // check the chain at the present. An error in hr means the digits were read but could not be
    // converted.
    hr = S_OK;
    ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_pkcs9_signingTime);
    if (!t || t->type != V_ASN1_UTCTIME || !t->value.utctime || t->value.utctime->length != 13) return std::nullopt;
    const unsigned char* d = t->value.utctime->data;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        if (d[2 * i] < '0' || d[2 * i] > '9' || d[2 * i + 1] < '0' || d[2 * i + 1] > '9') return std::nullopt;
        // Each pair of digits makes one field: "240315103000Z" gives 24, 3, 15, 10, 30 and 0, and
        // the thirteenth character must be the Z.
        v[i] = (d[2 * i] - '0') * 10 + (d[2 * i + 1] - '0');
    }
    if (d[12] != 'Z') return std::nullopt;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(v[0] < 70 ? 2000 + v[0] : 1900 + v[0]);
    st.wMonth = static_cast<WORD>(v[1]);
    st.wDay = static_cast<WORD>(v[2]);
    st.wHour = static_cast<WORD>(v[3]);
    st.wMinute = static_cast<WORD>(v[4]);
    st.wSecond = static_cast<WORD>(v[5]);
    auto ft = host::win::systemtime_to_filetime(st);
    if (!ft) hr = static_cast<HRESULT>(ERROR_INVALID_PARAMETER);
    return ft;
}

// A PKCS #9 countersignature over the outer signature value.
HRESULT check_countersignature(const ASN1_STRING* value, const ASN1_OCTET_STRING* outer, STACK_OF(X509) * certs,
                               std::optional<FILETIME>& time) {
    // The value is a bare signer info that brings no certificates, so the countersigner's must be
    // among those of the outer message.
    const unsigned char* p = ASN1_STRING_get0_data(value);
    SignerInfoPtr si(d2i_PKCS7_SIGNER_INFO(nullptr, &p, ASN1_STRING_length(value)));
    if (!si) return CRYPT_E_ASN1_BADTAG;
    X509* cert = find_certificate(certs, si->issuer_and_serial);
    // The content signed is the outer signature value itself, so a countersignature copied from
    // another signature does not match.
    if (!cert || !countersigner_signature_ok(si.get(), cert, outer->data, static_cast<std::size_t>(outer->length)))
        return TRUST_E_COUNTER_SIGNER;
    HRESULT hr = S_OK;
    // The time is read before the chain is checked, because the chain is judged at that time.
    time = stated_time(si.get(), hr);
    if (hr != S_OK) return hr;
    if (!countersigner_chain_ok(cert, certs, time)) return TRUST_E_COUNTER_SIGNER;
    return S_OK;
}

// An RFC 3161 time stamp token whose message imprint is the digest of the outer
// signature value.
HRESULT check_time_stamp(const ASN1_STRING* value, const ASN1_OCTET_STRING* outer, STACK_OF(X509) * outer_certs,
                         std::optional<FILETIME>& time) {
    const unsigned char* p = ASN1_STRING_get0_data(value);
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(value)));
    if (!token || !PKCS7_type_is_signed(token.get()) || !token->d.sign) return CRYPT_E_ASN1_BADTAG;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token.get());
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) == 0) return CRYPT_E_ASN1_BADTAG;
    // Only the token's first signer is considered.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);

    // The stamped content: TSTInfo carried as an octet string.
    PKCS7* inner = token->d.sign->contents;
    if (!inner || !inner->d.other || inner->d.other->type != V_ASN1_OCTET_STRING) return TRUST_E_TIME_STAMP;
    const ASN1_OCTET_STRING* content = inner->d.other->value.octet_string;
    TstInfoPtr tst(PKCS7_to_TS_TST_INFO(token.get()));
    if (!tst) return TRUST_E_TIME_STAMP;
    TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst.get());
    // The imprint names its own digest algorithm. With SHA-256 the outer signature value is hashed
    // to 32 bytes, which must equal the 32 in the token; this binds the token to this signature.
    const EVP_MD* imprint_md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
    if (!same_bytes(digest_of(imprint_md, outer->data, static_cast<std::size_t>(outer->length)),
                    TS_MSG_IMPRINT_get_msg(imprint)))
        return TRUST_E_TIME_STAMP;

    CertsPtr certs(sk_X509_new_null());
    if (!certs) return E_OUTOFMEMORY;
    // Gathers the token's certificates first and the outer message's after them, so the token's
    // own are found first. The stack takes a reference to each, and when a push fails that
    // reference is given back.
    for (STACK_OF(X509)* from : {token->d.sign->cert, outer_certs})
        for (int i = 0; from && i < sk_X509_num(from); ++i)
            if (X509* c = sk_X509_value(from, i); c && X509_up_ref(c) == 1 && !sk_X509_push(certs.get(), c))
                X509_free(c);
    X509* cert = find_certificate(certs.get(), si->issuer_and_serial);
    // The message digest is taken over the octet string's bytes as received, not over the parsed
    // TSTInfo.
    if (!cert || !countersigner_signature_ok(si, cert, content->data, static_cast<std::size_t>(content->length)))
        return TRUST_E_TIME_STAMP;
    HRESULT hr = S_OK;
    time = stated_time(si, hr);
    if (hr != S_OK) return hr;
    if (!countersigner_chain_ok(cert, certs.get(), time)) return TRUST_E_TIME_STAMP;
    return S_OK;
}

// Serial number bytes as Windows keeps them: the DER integer's content (a leading zero
// byte when the top bit is set), least significant first.
std::vector<std::uint8_t> windows_serial(const std::vector<std::uint8_t>& big_endian_magnitude) {
    std::vector<std::uint8_t> out(big_endian_magnitude.rbegin(), big_endian_magnitude.rend());
    // After the reversal the last byte is the most significant. The magnitude 01 23 becomes 23 01,
    // 80 becomes 80 00, and an empty one becomes a single 00.
    if (out.empty() || (out.back() & 0x80)) out.push_back(0);
    return out;
}

bool names_equal(const std::string& utf8, const WCHAR* wanted) {
    return host::text::equals_nocase(host::text::to_utf16(utf8), std::u16string_view(wanted, host::text::wcslen16(wanted)));
}

bool signer_passes_identity(const host::trust::Signer& s, const WCHAR* const* names, const BYTE* const* thumbprints,
                            DWORD count, const WCHAR* const* serials) {
    // The chain runs from the signer's certificate at the front to the root at the back, and both
    // ends are read below.
    if (s.chain.empty()) return false;
    auto serial = windows_serial(s.chain.front().serial);
    // A blocked serial refuses the signer whatever its name and root.
    if (serial_blocked(serial.data(), static_cast<DWORD>(serial.size()), serials)) return false;
    bool found = false;
    // S_OK only says that the list could be searched, so found is needed as well. root_pinned
    // resets found before it uses it again.
    if (signer_name_allowed(s.chain.front(), names, found) != S_OK || !found) return false;
    return root_pinned(s, thumbprints, count, found) == S_OK && found;
}

}  // namespace

bool serial_blocked(const BYTE* serial, DWORD length, const WCHAR* const* serials) {
    if (!serials || !serial) return false;
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string text;
    // Goes from the last byte down, which turns the stored order into ordinary hex. Bytes 23 01
    // read "0123" and 80 00 read "0080", so a list entry must carry its leading zeros: "123" or
    // "80" would not match.
    for (DWORD i = length; i > 0; --i) {
        text += kHex[serial[i - 1] >> 4];
        text += kHex[serial[i - 1] & 0xF];
    }
    for (const WCHAR* const* s = serials; *s; ++s)
        if (host::text::equals_ascii_nocase(text, std::u16string_view(*s, host::text::wcslen16(*s)))) return true;
    return false;
}

HRESULT signer_name_allowed(const host::trust::Certificate& certificate, const WCHAR* const* names, bool& found) {
    found = false;
    // A certificate without a display name is an error even when there is no list to compare with.
    if (certificate.display_name.empty()) return CRYPT_E_NOT_FOUND;
    // A null list accepts every name that is not empty, while a list holding just the closing null
    // accepts none.
    if (!names) {
        found = true;
        return S_OK;
    }
    for (const WCHAR* const* n = names; *n; ++n)
        if (names_equal(certificate.display_name, *n)) {
            found = true;
            break;
        }
    return S_OK;
}

HRESULT countersignature_time(std::span<const std::uint8_t> signature, DWORD signer_index,
                              std::optional<FILETIME>& time) {
    // Cleared first, so an early return cannot leave the caller's old value in place.
    time.reset();
    ERR_clear_error();
    CmsPtr cms = parse_signature(signature);
    if (!cms) return CRYPT_E_ASN1_BADTAG;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (!infos || signer_index >= static_cast<DWORD>(sk_CMS_SignerInfo_num(infos))) return CRYPT_E_NOT_FOUND;
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, static_cast<int>(signer_index));
    // Having no countersignature is not an error: the result is S_OK without a time, and
    // signed_file_passes then verifies at the present.
    if (CMS_unsigned_get_attr_count(si) <= 0) return S_OK;  // no unauthenticated attributes
    CertsPtr certs(CMS_get1_certs(cms.get()));
    // A message without certificates gives null here. An empty stack lets the search go on, since
    // a time stamp token may bring its own.
    if (!certs) certs.reset(sk_X509_new_null());
    ASN1_OCTET_STRING* outer = CMS_SignerInfo_get0_signature(si);
    if (!certs || !outer) return CRYPT_E_ASN1_BADTAG;

    HRESULT hr = S_OK;
    for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i) {
        X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, i);
        std::string oid = oid_text(X509_ATTRIBUTE_get0_object(attr));
        bool counter = oid == kOidCountersignature;
        if (!counter && oid != kOidRfc3161Stamp) continue;
        const ASN1_STRING* value = nullptr;
        // Takes the first value that is a SEQUENCE with content. An attribute without one ends the
        // search with an error and does not fall through to the next attribute.
        for (int j = 0; j < X509_ATTRIBUTE_count(attr) && !value; ++j) {
            ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, j);
            if (t && t->type == V_ASN1_SEQUENCE && t->value.sequence && t->value.sequence->length > 0)
                value = t->value.sequence;
        }
        if (!value) {
            hr = CRYPT_E_ASN1_BADTAG;
            break;
        }
        hr = counter ? check_countersignature(value, outer, certs.get(), time)
                     : check_time_stamp(value, outer, certs.get(), time);
        break;  // the first countersignature attribute decides
    }
    // Both checks fill in time before they judge the chain, so after a failure it may hold a time
    // that was not confirmed.
    if (hr != S_OK) time.reset();
    ERR_clear_error();
    return hr;
}

HRESULT root_pinned(const host::trust::Signer& chain, const BYTE* const* thumbprints, DWORD count, bool& found) {
    found = false;
    if (chain.chain.empty()) return CRYPT_E_NOT_FOUND;
    // No thumbprints means that no root is pinned, and every chain that is not empty passes.
    if (!thumbprints || count == 0) {
        found = true;
        return S_OK;
    }
    const auto& root = chain.chain.back().sha1;
    // Null entries are skipped and do not end the list, unlike in the name and serial lists. Each
    // other entry must point to at least as many bytes as the root's SHA-1.
    for (DWORD i = 0; i < count; ++i)
        if (thumbprints[i] && std::equal(root.begin(), root.end(), thumbprints[i])) {
            found = true;
            break;
        }
    return S_OK;
}

bool verdict_has_trusted_signer(const host::trust::Verdict& verdict, const WCHAR* const* names,
                                const BYTE* const* thumbprints, DWORD count, const WCHAR* const* serials,
                                bool accept_expired) {
    // One and the same signer must have both a good chain and the wanted identity; a trusted
    // signer and a separate one with the right name do not add up.
    for (const auto& s : verdict.signers) {
        bool chain_ok = s.status == host::trust::Status::Trusted ||
                        (accept_expired && s.status == host::trust::Status::Expired);
        if (chain_ok && signer_passes_identity(s, names, thumbprints, count, serials)) return true;
    }
    return false;
}

namespace {

// The check of one SignedFile. `whole_file`: the file's path, for the trust provider's
// second look at the whole file; null when the bytes judged are a descriptor's, which a
// path would not reach again.
bool signed_file_passes(const host::trust::SignedFile& file, LPCWSTR whole_file, const WCHAR* const* names,
                        const BYTE* const* thumbprints, DWORD count, const WCHAR* const* serials) {
    // A signature file that gave an error is a refusal and not a reason to fall back on the
    // embedded signature.
    if (file.error != 0 || file.signature_error != 0) return false;
    // "<file>.sig", or the signature embedded in the file when the program reads them.
    host::trust::FileSignature signature = host::trust::file_signature(file);
    if (signature.failure) return false;
    ERR_clear_error();
    CmsPtr cms = parse_signature(signature.message);
    // A message with content of its own would sign that content, while verify below is given the
    // file's content separately.
    if (!cms || CMS_is_detached(cms.get()) != 1) return false;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    int signers = infos ? sk_CMS_SignerInfo_num(infos) : 0;

    for (int i = 0; i < signers; ++i) {
        std::optional<FILETIME> at;
        // A countersignature that is present but fails rules this signer out, and the next one is
        // tried.
        if (countersignature_time(signature.message, static_cast<DWORD>(i), at) != S_OK) continue;
        host::trust::Options options;
        if (at) options.at = host::win::system_clock_from_filetime(*at);
        // The time applies to the whole run, so each signer gets a run at its own time. With two
        // signers stamped in different years, verify runs twice and only the entry for i is read
        // from each run.
        host::trust::Verdict v = host::trust::verify(*signature.content(file), signature.message, options);
        if (static_cast<std::size_t>(i) >= v.signers.size()) continue;
        // This needs v.signers to be in the order of the message's signer infos, since i also
        // chose the countersignature.
        const host::trust::Signer& s = v.signers[static_cast<std::size_t>(i)];
        if (s.status != host::trust::Status::Trusted || !signer_passes_identity(s, names, thumbprints, count, serials))
            continue;

        if (!whole_file) return true;
        // The whole file once more, as the system's trust provider sees it.
        WINTRUST_FILE_INFO info{sizeof(WINTRUST_FILE_INFO), whole_file, nullptr, nullptr};
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &info;
        // No state is kept between calls, so no closing call to WinVerifyTrust is needed.
        data.dwStateAction = WTD_STATEACTION_IGNORE;
        data.dwProvFlags =
            WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_HASH_ONLY_FLAG | WTD_REVOCATION_CHECK_NONE | WTD_NO_POLICY_USAGE_FLAG;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        // Zero is success. On another result the loop goes on to the next signer.
        if (WinVerifyTrust(nullptr, &action, &data) == 0) return true;
    }
    ERR_clear_error();
    return false;
}

}  // namespace

bool is_signed_by_trusted_signer(LPCWSTR path, const WCHAR* const* names, const BYTE* const* thumbprints, DWORD count,
                                 const WCHAR* const* serials) {
    if (!path || !*path) return false;
    auto linux_path = host::trust::linux_path_from_system(std::u16string_view(path, host::text::wcslen16(path)));
    if (!linux_path) return false;
    host::trust::SignedFile file = host::trust::open_signed_file(*linux_path);
    // The path goes along in its original form for WinVerifyTrust, while the converted one served
    // to open the file.
    return signed_file_passes(file, path, names, thumbprints, count, serials);
}

bool is_descriptor_signed_by_trusted_signer(int fd, LPCWSTR path, const WCHAR* const* names,
                                            const BYTE* const* thumbprints, DWORD count, const WCHAR* const* serials) {
    struct stat st {};
    // Only a regular file has an st_size that can be handed on below as the length of its content.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    host::trust::SignedFile file;
    // Without a path no signature file is looked for, and an embedded signature is the only one
    // that can count.
    if (path && *path) {
        auto linux_path = host::trust::linux_path_from_system(std::u16string_view(path, host::text::wcslen16(path)));
        if (!linux_path) return false;
        // Only its "<file>.sig" is taken; a name that is no file leaves the embedded road.
        file = host::trust::open_signed_file(*linux_path);
        if (file.signature_error != 0) return false;
        // Left set, this error would make signed_file_passes refuse at once, although the bytes
        // come from the descriptor.
        file.error = 0;
    }
    // The descriptor's bytes are judged, whatever is known of the path's file.
    file.known_unsigned.reset();
    file.opened = host::trust::descriptor_content(fd, static_cast<std::uint64_t>(st.st_size));
    file.content.clear();
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    return signed_file_passes(file, nullptr, names, thumbprints, count, serials);
}

namespace {
// The closing null is what stops the loop in signer_name_allowed, which gets no count. Letter case
// is ignored there.
constexpr const WCHAR* kMakerNames[] = {u"TARVEX, INC.", u"Tarvex Security, Inc.", u"Tarvex Software Limited",
                                        u"Tarvex Labs B.V.", nullptr};
// An empty list, not a null pointer; serial_blocked finds nothing to block with either.
constexpr const WCHAR* kNoSerials[] = {nullptr};
}  // namespace

const WCHAR* const* maker_signer_names() { return kMakerNames; }
const BYTE* const* maker_root_thumbprints() {
    // Static, because callers keep the pointer to this array after the function returns.
    static const BYTE* const roots[] = {host::trust::pinned_root_sha1().data()};
    return roots;
}
// Must equal the number of entries in maker_root_thumbprints, as root_pinned reads that many.
DWORD maker_root_thumbprint_count() { return 1; }
const WCHAR* const* maker_blocked_serials() { return kNoSerials; }

}  // namespace host::trust
