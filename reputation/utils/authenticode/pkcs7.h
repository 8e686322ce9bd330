// PKCS#7 signed data of an Authenticode signature: parsed strictly, digested while
// read, then checked (signer, message digest, signer signature, issuer walk).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reputation/utils/authenticode/der_reader.h"
#include "reputation/utils/authenticode/x509.h"

namespace Tarvex::LibTrust {

// What a signature and its nested signatures share while they are read and checked:
// a public-key check runs once for the same inputs (a certificate under an issuer's
// key), and the certificates and nested signatures of the whole tree count together.
struct SignatureChecks {
    // VerifyWithKey, answered from the results of earlier calls with the same inputs.
    bool Verify(std::uint32_t digestId, const std::vector<std::uint8_t>& digest, std::uint32_t keyType,
                const PublicKey& key, const SignatureValue& signature);

    std::map<std::string, bool> results;
    std::size_t verifications = 0;  // public-key checks run
    std::size_t certificates = 0;   // certificates read
    std::size_t nested = 0;         // nested signatures read
};

class PKCS7SignedData {
public:
    // More certificates than this in a signature and its nested ones together is refused.
    static constexpr std::size_t kMaxCertificates = 100;
    // More nested signatures than this is refused; real files carry one or two.
    static constexpr std::size_t kMaxNestedSignatures = 8;
    // More certificates than this named as the issuer of one certificate is refused.
    static constexpr std::size_t kMaxIssuerCandidates = 16;

    PKCS7SignedData(std::uint64_t depth, std::uint64_t maxDepth) : depth(depth), maxDepth(maxDepth) {}
    virtual ~PKCS7SignedData();
    PKCS7SignedData(const PKCS7SignedData&) = delete;
    PKCS7SignedData& operator=(const PKCS7SignedData&) = delete;

    virtual std::shared_ptr<PKCS7SignedData> CreateNested(std::uint64_t depth) = 0;
    virtual void GetContentType(OidText& type) const = 0;
    virtual bool ParseDigestAlgorithms(DERReader& reader);
    virtual bool ParseContent(DERReader& reader);
    virtual bool ParseContentBody(DERReader& reader) = 0;
    virtual bool ParseSignerInfo(DERReader& reader);

    // One ContentInfo at the reader's position; true when it parses and verifies.
    bool Parse(DERReader& reader);
    bool Verify();

    std::uint32_t digestId = 0;
    std::vector<std::uint8_t> contentDigest;
    std::vector<std::unique_ptr<X509Certificate>> certificates;
    X509Name signerIssuer;
    std::string signerSerial;
    std::vector<std::uint8_t> messageDigest;
    std::vector<std::uint8_t> attributesDigest;
    std::uint32_t signatureKeyType = KeyNone;
    SignatureValue signature;
    const X509Certificate* signerCertificate = nullptr;
    const X509Certificate* issuerCertificate = nullptr;
    std::uint64_t depth;
    std::uint64_t maxDepth;
    std::vector<std::shared_ptr<PKCS7SignedData>> nestedSignatures;
    // Shared with the nested signatures this one reads.
    std::shared_ptr<SignatureChecks> checks = std::make_shared<SignatureChecks>();

protected:
    bool ParseSignedData(DERReader& reader);
    bool ParseCertificates(DERReader& reader);
    bool ParseAuthenticatedAttributes(DERReader& reader);
    bool ParseUnauthenticatedAttributes(DERReader& reader);

    OidText attributeContentType;
};

// An Authenticode signature: content SPC indirect data, which carries the file digest.
class EmbeddedSignature : public PKCS7SignedData {
public:
    using PKCS7SignedData::PKCS7SignedData;
    ~EmbeddedSignature() override;

    std::shared_ptr<PKCS7SignedData> CreateNested(std::uint64_t depth) override;
    void GetContentType(OidText& type) const override;
    bool ParseContentBody(DERReader& reader) override;

    std::vector<std::uint8_t> indirectDataDigest;
};

// A digest AlgorithmIdentifier of a signature: SEQUENCE of OID and absent or NULL parameters.
bool ParseDigestAlgorithm(DERReader& reader, std::uint32_t& digestId);

// The public-key checks, over OpenSSL.
bool VerifyWithKey(std::uint32_t digestId, const std::vector<std::uint8_t>& digest,
                   std::uint32_t keyType, const PublicKey& key, const SignatureValue& signature);
bool VerifyRsa(std::uint32_t digestId, const std::vector<std::uint8_t>& digest,
               const PublicKey& key, const SignatureValue& signature);
bool VerifyDsa(const std::vector<std::uint8_t>& digest, const PublicKey& key,
               const SignatureValue& signature);
bool VerifyEcdsa(const std::vector<std::uint8_t>& digest, const PublicKey& key,
                 const SignatureValue& signature);
const X509Certificate* FindSignerCertificate(const PKCS7SignedData& signature);

}  // namespace Tarvex::LibTrust
