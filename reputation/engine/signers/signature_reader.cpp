/*
 * Turns the signers that the trust library finds in a file into a linked list of records that no
 * longer needs the library's objects. read_signers asks the control for a result, walks its
 * signers and their certificates, and passes each encoded certificate through a CryptoAPI context
 * to build_cert_info, which takes its digests from hash_pair. Records are linked through `issuer`
 * in the order the library lists them, and the last one points to itself. The hash provider is
 * acquired once in the constructor, and without it no certificate yields a record.
 */
#include "reputation/engine/signers/signature_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Rvn {
namespace {

constexpr DWORD kSignaturesFlags = 0x41;
constexpr DWORD kCommitFlag = 0x80;
constexpr DWORD kNextSignerFlags = 0x40;
constexpr DWORD kDerEncoding = 1;
// Key bits up to and including 0x100000 bytes (1 MiB) are hashed; a longer key leaves its
// certificate without a record.
constexpr DWORD kLargestPublicKey = 0x100000;
// The reverse flag turns the order of the name's parts round: a subject encoded as C, O, CN reads
// "CN=..., O=..., C=...".
constexpr DWORD kDistinguishedName = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;

// Copies the terminator too, into malloc memory like the texts of name_of, and throws when there
// is none.
char16_t* c_copy(const char16_t* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    auto* out = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
    if (!out) throw std::bad_alloc();
    std::memcpy(out, text, (n + 1) * sizeof(char16_t));
    return out;
}

// The name as CertGetNameStringW gives it, in a C-allocated text; null when it is empty.
char16_t* name_of(PCCERT_CONTEXT context, DWORD type, DWORD flags, DWORD strType) {
    // Only the RDN type reads a string format through this pointer; the display name takes null.
    void* para = type == CERT_NAME_RDN_TYPE ? &strType : nullptr;
    const DWORD n = CertGetNameStringW(context, type, flags, para, nullptr, 0);
    // The length counts the terminator, so 1 already means an empty name.
    if (n <= 1) return nullptr;
    auto* out = static_cast<char16_t*>(std::calloc(n, sizeof(char16_t)));
    if (!out) throw std::bad_alloc();
    CertGetNameStringW(context, type, flags, para, out, n);
    if (!out[0]) {
        std::free(out);
        return nullptr;
    }
    return out;
}

struct SignatureResultRelease {
    void operator()(IDwtSignatureResult* r) const { r->Release(); }
};

// Reads the flags straight from the object's memory at a fixed offset, so each implementation, a
// test double too, must keep them there. memcpy avoids a typed read through a cast pointer.
DWORD flag_word(const IDwtSignatureResult* result) {
    DWORD flags = 0;
    std::memcpy(&flags, reinterpret_cast<const BYTE*>(result) + kDwtSignatureFlagsOffset, sizeof flags);
    return flags;
}

}  // namespace

SignatureReader::SignatureReader(IDwtValidationControl* control) : control_(control) {
    // A verify context needs no stored key container, which is enough for hashing.
    if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        provider_ = 0;
}

SignatureReader::~SignatureReader() {
    if (provider_) CryptReleaseContext(provider_, 0);
}

bool SignatureReader::hash_pair(const BYTE* bytes, DWORD length, BYTE sha1[20], BYTE md5[16]) {
    if (!provider_) return false;
    // Zeroed first, so that after a failure halfway the loop below destroys just the hashes that
    // were created.
    HCRYPTHASH hashes[2] = {};
    bool ok = CryptCreateHash(provider_, CALG_MD5, 0, 0, &hashes[0]) &&
              CryptCreateHash(provider_, CALG_SHA1, 0, 0, &hashes[1]) &&
              CryptHashData(hashes[0], bytes, length, 0) && CryptHashData(hashes[1], bytes, length, 0);
    // In: the room in the buffers. Out: the bytes written, which must match the digest lengths
    // exactly.
    DWORD md5Size = 16, sha1Size = 20;
    ok = ok && CryptGetHashParam(hashes[0], HP_HASHVAL, md5, &md5Size, 0) &&
         CryptGetHashParam(hashes[1], HP_HASHVAL, sha1, &sha1Size, 0) && md5Size == 16 && sha1Size == 20;
    for (HCRYPTHASH h : hashes)
        if (h) CryptDestroyHash(h);
    return ok;
}

CertInfo* SignatureReader::build_cert_info(PCCERT_CONTEXT context) {
    if (!context || !context->pCertInfo) return nullptr;
    const CERT_INFO& info = *context->pCertInfo;
    auto cert = std::make_unique<CertInfo>();
    const bool certHashed = hash_pair(context->pbCertEncoded, context->cbCertEncoded, cert->certificateSha1,
                                      cert->certificateMd5);
    cert->notBefore = host::win::to_u64(info.NotBefore);
    cert->notAfter = host::win::to_u64(info.NotAfter);
    bool keyHashed = false;
    const CRYPT_BIT_BLOB& key = info.SubjectPublicKeyInfo.PublicKey;
    // When this is skipped the key digests and both display names stay unset, and the check at the
    // end drops the record.
    if (certHashed && key.cbData <= kLargestPublicKey) {
        const std::vector<BYTE> bits(key.pbData, key.pbData + key.cbData);
        keyHashed =
            hash_pair(bits.data(), static_cast<DWORD>(bits.size()), cert->publicKeySha1, cert->publicKeyMd5);
        cert->subjectName = name_of(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, 0);
        if (cert->subjectName)
            cert->issuerName = name_of(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, 0);
    }
    cert->subjectDN = name_of(context, CERT_NAME_RDN_TYPE, 0, kDistinguishedName);
    cert->issuerDN = name_of(context, CERT_NAME_RDN_TYPE, CERT_NAME_ISSUER_FLAG, kDistinguishedName);
    // CryptoAPI holds the serial least significant byte first.
    cert->serialNumber.assign(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData);
    // Serial 0x010203 is held as 03 02 01 and becomes 01 02 03 here.
    std::reverse(cert->serialNumber.begin(), cert->serialNumber.end());
    if (info.SignatureAlgorithm.pszObjId) {
        // The entry found belongs to CryptoAPI and must not be freed, so the record gets its own
        // copy of the name.
        PCCRYPT_OID_INFO algorithm = CryptFindOIDInfo(
            CRYPT_OID_INFO_OID_KEY, info.SignatureAlgorithm.pszObjId, CRYPT_SIGN_ALG_OID_GROUP_ID);
        if (algorithm && algorithm->pwszName) cert->signatureAlgorithm = c_copy(algorithm->pwszName);
    }
    const bool complete = certHashed && keyHashed && cert->subjectName && cert->issuerName &&
                          cert->subjectDN && cert->issuerDN && !cert->serialNumber.empty() &&
                          cert->signatureAlgorithm;
    // All or nothing: an incomplete record is freed here with what it holds, a complete one passes
    // to the caller, who deletes it.
    return complete ? cert.release() : nullptr;
}

CertSignInfo** SignatureReader::read_signers(const char16_t* fileName, bool detectionCommit) {
    if (!control_) return nullptr;
    auto** holder = new (std::nothrow) CertSignInfo*(nullptr);
    if (!holder) return nullptr;
    IDwtSignatureResult* raw = nullptr;
    const DWORD flags = kSignaturesFlags | (detectionCommit ? kCommitFlag : 0);
    if (control_->GetSignatureInfo(fileName, flags, &raw) != 0 || !raw) return holder;
    // Declared outside the try block, so the result outlives the walk over its signers and is
    // released once on each way out.
    std::unique_ptr<IDwtSignatureResult, SignatureResultRelease> result(raw);
    try {
        IDwtSigner* signer =
            (flag_word(raw) & kDwtSignersListed) ? raw->NextSigner(nullptr, kNextSignerFlags) : nullptr;
        // `tail` is the place for the next signer: first the holder itself, then the `next` of the
        // signer added last, so the list keeps the library's order.
        CertSignInfo** tail = holder;
        for (; signer; signer = raw->NextSigner(signer, kNextSignerFlags)) {
            const BYTE signerFlags = signer->Flags();
            // Linked before its certificates are read, so the handler below frees it with the list
            // if memory runs out. Kind 1 is a trusted signer, 2 any other.
            auto* info = new CertSignInfo((signerFlags & kDwtSignerTrusted) ? 1 : 2);
            *tail = info;
            tail = &info->next;
            CertInfo* last = nullptr;
            for (IDwtCertificate* c = signer->NextCertificate(nullptr); c; c = signer->NextCertificate(c)) {
                DWORD size = 0;
                if (c->GetEncoded(kDerEncoding, &size, nullptr) != 0 || size == 0) continue;
                std::vector<BYTE> der(size);
                if (c->GetEncoded(kDerEncoding, &size, der.data()) != 0) continue;
                PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
                if (!context) continue;
                CertInfo* cert = nullptr;
                // The context is a bare handle, so it has to be freed by hand before the exception
                // goes on.
                try {
                    cert = build_cert_info(context);
                } catch (...) {
                    CertFreeCertificateContext(context);
                    throw;
                }
                CertFreeCertificateContext(context);
                // One that gives no record is skipped: the chain goes on from the one before.
                if (!cert) continue;
                if (last)
                    last->issuer = cert;
                else
                    info->firstCertificate = cert;
                last = cert;
            }
            if (last) {
                // The self-link marks the end of the chain: code that follows issuers stops where
                // a record is its own issuer, not at null. It is set whether or not that
                // certificate signed itself.
                last->issuer = last;
                info->lastCertificate = last;
            }
        }
    } catch (const std::bad_alloc&) {
        // No partial list is handed out: the signers read so far go with the holder.
        release_signature_info(holder);
        return nullptr;
    }
    return holder;
}

}  // namespace Rvn
