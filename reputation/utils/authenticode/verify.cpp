// Signer, message digest, signer signature and issuer walk of a parsed signature.
// The public-key arithmetic is OpenSSL's low-level key API (deprecated in OpenSSL 3,
// still the plainest way to check a raw digest against numbers from our own parser).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <map>

#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/pkcs7.h"

namespace Tarvex::LibTrust {

namespace {

// Deleter for the OpenSSL handles below. OpenSSL's set0 calls take ownership of the numbers only
// when they succeed, so the code keeps each number in its smart pointer until then and releases it
// right after. Released earlier, it would leak on failure; not released, it would be freed twice.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using Rsa = std::unique_ptr<RSA, Freer<RSA, RSA_free>>;
using Dsa = std::unique_ptr<DSA, Freer<DSA, DSA_free>>;
using DsaSig = std::unique_ptr<DSA_SIG, Freer<DSA_SIG, DSA_SIG_free>>;
using EcKey = std::unique_ptr<EC_KEY, Freer<EC_KEY, EC_KEY_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using EcSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

// Reads the bytes as a big-endian number. An empty vector gives zero rather than null; null means
// too long or a failed allocation, and the verify functions then return false.
Bn to_bn(const std::vector<std::uint8_t>& bytes) {
    // OpenSSL counts in int; no real key number comes near that.
    if (bytes.size() > 0xFFFF) return Bn(nullptr);
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The DER of the digest OID of each id a signature may use.
std::vector<std::uint8_t> digest_oid(std::uint32_t id) {
    switch (id) {
    case DigestMD2: return {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02};
    case DigestMD5: return {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
    case DigestSHA1: return {0x2B, 0x0E, 0x03, 0x02, 0x1A};
    case DigestSHA256: return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    case DigestSHA384: return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
    case DigestSHA512: return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
    default: return {};
    }
}

// DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL or nothing }, OCTET STRING digest }.
std::vector<std::uint8_t> digest_info(const std::vector<std::uint8_t>& oid, bool withNull,
                                      const std::vector<std::uint8_t>& digest) {
    // Each length is written as a single byte, which DER allows only below 128. The longest
    // digest, SHA-512, fits: the algorithm part is 2 + 9 + 2 = 13 bytes, so inner is 2 + 13 + 2 +
    // 64 = 81.
    std::vector<std::uint8_t> algorithm{0x06, static_cast<std::uint8_t>(oid.size())};
    algorithm.insert(algorithm.end(), oid.begin(), oid.end());
    if (withNull) algorithm.insert(algorithm.end(), {0x05, 0x00});
    const std::size_t inner = 2 + algorithm.size() + 2 + digest.size();
    std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(inner), 0x30,
                                  static_cast<std::uint8_t>(algorithm.size())};
    out.insert(out.end(), algorithm.begin(), algorithm.end());
    out.insert(out.end(), {0x04, static_cast<std::uint8_t>(digest.size())});
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

enum class WalkState { Unvisited, OnPath, Good, Bad };

// Depth-first walk from the signer through its issuers, among the certificates of the signature
// itself; state runs parallel to signature.certificates. Take signer 0 issued by 1, and 1 issued
// by a self-signed 2: Walk(0) verifies 0 with the key of 1 and calls Walk(1), which does the same
// with 2. Walk(2) verifies 2 with its own key, finds itself OnPath, and all three end Good.
struct IssuerWalk {
    PKCS7SignedData& signature;
    std::size_t signer;
    std::vector<WalkState> state;

    // Each certificate's issuers are checked once per signature: a certificate met again
    // answers with its first result, and one on the walk's path (a self-signed root, a
    // loop) counts as good.
    bool Walk(std::size_t index) {
        // Set before the loop, so that a chain leading back here is not walked again. This ends
        // the recursion and keeps its depth within the number of certificates.
        state[index] = WalkState::OnPath;
        const X509Certificate& certificate = *signature.certificates[index];
        bool result = true;
        std::size_t candidates = 0;
        // Every certificate whose subject matches must pass, not just one of them, and the first
        // failure ends the loop. With no match the result stays true, so Good does not mean that a
        // root was reached.
        for (std::size_t j = 0; j < signature.certificates.size() && result; ++j) {
            const X509Certificate& candidate = *signature.certificates[j];
            if (!NamesEqual(candidate.subject, certificate.issuer)) continue;
            // A signer that issued itself need not be a CA.
            const bool self_issued_signer = j == signer && index == signer;
            if (++candidates > PKCS7SignedData::kMaxIssuerCandidates) result = false;
            if (!candidate.isCA && !self_issued_signer) result = false;
            // Names only select candidates; this check ties the certificate to the candidate's
            // key. The cheaper tests come first, so no public-key work is done once result is
            // false.
            if (result && !signature.checks->Verify(certificate.signatureDigestId, certificate.tbsDigest,
                                                    candidate.publicKeyType, candidate.publicKey,
                                                    certificate.signature))
                result = false;
            if (result && state[j] == WalkState::Unvisited) result = Walk(j);
            if (result && state[j] == WalkState::Bad) result = false;
            // Only the signer's own issuer is recorded, and if several candidates pass, the last
            // one stays.
            if (result && index == signer) signature.issuerCertificate = &candidate;
        }
        state[index] = result ? WalkState::Good : WalkState::Bad;
        return result;
    }
};

}  // namespace

// Returns the first certificate that matches both issuer and serial number. It stays owned by the
// signature; null means that the signer's certificate is not among those carried.
const X509Certificate* FindSignerCertificate(const PKCS7SignedData& signature) {
    for (const auto& certificate : signature.certificates)
        if (NamesEqual(certificate->issuer, signature.signerIssuer) &&
            certificate->serialNumber == signature.signerSerial)
            return certificate.get();
    return nullptr;
}

// PKCS #1 v1.5 check: the public-key operation recovers the DigestInfo that the signer encoded,
// which must equal one built here from the expected digest. A digest without an OID in digest_oid,
// such as SHA-224, is refused.
bool VerifyRsa(std::uint32_t digestId, const std::vector<std::uint8_t>& digest,
               const PublicKey& key, const SignatureValue& signature) {
    const std::vector<std::uint8_t> oid = digest_oid(digestId);
    if (oid.empty() || digest.size() != DigestLength(digestId) || key.rsaModulus.empty() ||
        signature.rsa.empty())
        return false;
    Rsa rsa(RSA_new());
    Bn n = to_bn(key.rsaModulus), e = to_bn(key.rsaExponent);
    if (!rsa || !n || !e || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) return false;
    n.release();
    e.release();
    const int size = RSA_size(rsa.get());
    if (size <= 0 || signature.rsa.size() > static_cast<std::size_t>(size)) return false;
    // The modulus size bounds the output, and the returned length then trims it: with SHA-256 and
    // a NULL parameter, 51 bytes remain.
    std::vector<std::uint8_t> recovered(static_cast<std::size_t>(size));
    const int length = RSA_public_decrypt(static_cast<int>(signature.rsa.size()), signature.rsa.data(),
                                          recovered.data(), rsa.get(), RSA_PKCS1_PADDING);
    if (length < 0) return false;
    recovered.resize(static_cast<std::size_t>(length));
    // The exact encoding, nothing more or less: a lenient reading lets forged padding through.
    return recovered == digest_info(oid, true, digest) || recovered == digest_info(oid, false, digest);
}

// Takes no digestId because a DSA signature, unlike an RSA one, does not name its hash algorithm;
// the digest is checked as raw bytes.
bool VerifyDsa(const std::vector<std::uint8_t>& digest, const PublicKey& key,
               const SignatureValue& signature) {
    Dsa dsa(DSA_new());
    Bn p = to_bn(key.dsaP), q = to_bn(key.dsaQ), g = to_bn(key.dsaG), y = to_bn(key.dsaY);
    if (!dsa || !p || !q || !g || !y || DSA_set0_pqg(dsa.get(), p.get(), q.get(), g.get()) != 1)
        return false;
    p.release();
    q.release();
    g.release();
    if (DSA_set0_key(dsa.get(), y.get(), nullptr) != 1) return false;
    y.release();
    DsaSig sig(DSA_SIG_new());
    Bn r = to_bn(signature.r), s = to_bn(signature.s);
    if (!sig || !r || !s || DSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    r.release();
    s.release();
    // The result is 1 for valid, 0 for invalid and -1 for an error, so a plain truth test would
    // let errors pass as valid.
    return DSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.get(), dsa.get()) == 1;
}

bool VerifyEcdsa(const std::vector<std::uint8_t>& digest, const PublicKey& key,
                 const SignatureValue& signature) {
    int nid = 0;
    switch (key.curve) {
    case CurveP256: nid = NID_X9_62_prime256v1; break;
    case CurveP384: nid = NID_secp384r1; break;
    case CurveP521: nid = NID_secp521r1; break;
    default: return false;
    }
    EcKey ec(EC_KEY_new_by_curve_name(nid));
    if (!ec) return false;
    const EC_GROUP* group = EC_KEY_get0_group(ec.get());
    EcPoint point(EC_POINT_new(group));
    // x and y are not released: OpenSSL copies the coordinates into the point and the point into
    // the key, so all three stay owned here. It also refuses coordinates that are not on the
    // curve.
    Bn x = to_bn(key.ecX), y = to_bn(key.ecY);
    if (!point || !x || !y ||
        EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), nullptr) != 1 ||
        EC_KEY_set_public_key(ec.get(), point.get()) != 1)
        return false;
    EcSig sig(ECDSA_SIG_new());
    Bn r = to_bn(signature.r), s = to_bn(signature.s);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    r.release();
    s.release();
    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.get(), ec.get()) == 1;
}

bool VerifyWithKey(std::uint32_t digestId, const std::vector<std::uint8_t>& digest,
                   std::uint32_t keyType, const PublicKey& key, const SignatureValue& signature) {
    switch (keyType) {
    case KeyRsa: return VerifyRsa(digestId, digest, key, signature);
    case KeyDsa: return VerifyDsa(digest, key, signature);
    case KeyEc: return VerifyEcdsa(digest, key, signature);
    default: return false;
    }
}

namespace {

// Each input with its length, so that no two different sets of inputs read the same.
void append_field(std::string& key, const std::vector<std::uint8_t>& bytes) {
    // Without the length, r = 01 with s = 02 03 would build the same key as r = 01 02 with s = 03,
    // and both would share one result.
    const std::uint64_t size = bytes.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(bytes.begin(), bytes.end());
}

void append_field(std::string& key, std::uint32_t value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

// Remembers the outcome of each distinct check, failures included, so that asking again costs no
// public-key operation.
bool SignatureChecks::Verify(std::uint32_t digestId, const std::vector<std::uint8_t>& digest,
                             std::uint32_t keyType, const PublicKey& key, const SignatureValue& signature) {
    // The result depends on these inputs only; the key is them, exactly, not a digest of them.
    std::string inputs;
    append_field(inputs, digestId);
    append_field(inputs, keyType);
    append_field(inputs, key.curve);
    // Each key or signature field that the verify functions read has to be in this list; one left
    // out would let different inputs share a result.
    for (const auto* field : {&digest, &key.rsaExponent, &key.rsaModulus, &key.dsaP, &key.dsaQ, &key.dsaG,
                              &key.dsaY, &key.ecX, &key.ecY, &signature.rsa, &signature.r, &signature.s})
        append_field(inputs, *field);
    // The entry starts as false and is filled in only when new, so verifications counts real
    // checks and not remembered answers.
    auto [it, fresh] = results.try_emplace(std::move(inputs), false);
    if (fresh) {
        ++verifications;
        it->second = VerifyWithKey(digestId, digest, keyType, key, signature);
    }
    return it->second;
}

// Needs checks to be set beforehand. The signer's key verifies attributesDigest, not the content,
// so the comparison of contentDigest with messageDigest is a separate condition; an empty
// contentDigest is refused, or two empty digests would count as equal.
bool PKCS7SignedData::Verify() {
    const X509Certificate* signer = FindSignerCertificate(*this);
    if (!signer || contentDigest.empty() || contentDigest != messageDigest) return false;
    if (!checks->Verify(digestId, attributesDigest, signer->publicKeyType, signer->publicKey, signature))
        return false;
    // Set before the issuer walk, so the signer is known even when the walk then fails.
    signerCertificate = signer;
    if (certificates.size() > kMaxCertificates) return false;
    // The search needs no bound, because signer points to one of these certificates and is sure to
    // be found.
    std::size_t index = 0;
    while (certificates[index].get() != signer) ++index;
    IssuerWalk walk{*this, index, std::vector<WalkState>(certificates.size(), WalkState::Unvisited)};
    return walk.Walk(index);
}

}  // namespace Tarvex::LibTrust
