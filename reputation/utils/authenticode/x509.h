// The signature code's own reading of an X.509 certificate: what the signature checks
// and the certificate records need, with digests taken while reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reputation/utils/authenticode/der_reader.h"

namespace Tarvex::LibTrust {

enum KeyType : std::uint32_t { KeyNone = 0, KeyRsa = 1, KeyDsa = 2, KeyEc = 3 };
enum CurveId : std::uint32_t { CurveP256 = 0, CurveP384 = 1, CurveP521 = 2 };

// Big-endian magnitudes, as DERReader::ReadInteger gives them.
struct PublicKey {
    std::vector<std::uint8_t> rsaExponent;
    std::vector<std::uint8_t> rsaModulus;
    std::vector<std::uint8_t> dsaP, dsaQ, dsaG, dsaY;
    std::uint32_t curve = CurveP256;
    std::vector<std::uint8_t> ecX, ecY;
};

// RSA signature bytes, or the DSA / ECDSA pair.
struct SignatureValue {
    std::vector<std::uint8_t> rsa;
    std::vector<std::uint8_t> r, s;
};

struct NameAttribute {
    std::string type;   // dotted OID
    std::string value;  // as DERReader::ReadDirectoryString reads it
};
using RelativeName = std::vector<NameAttribute>;  // sorted by type
using X509Name = std::vector<RelativeName>;       // in encoded order

class X509Certificate {
public:
    bool Parse(DERReader& reader);

    std::int32_t version = 0;
    std::string serialNumber;
    X509Name issuer;
    X509Name subject;
    std::int64_t notBefore = 0;  // seconds since 1970, negative before it
    std::int64_t notAfter = 0;
    std::uint32_t publicKeyType = KeyNone;
    PublicKey publicKey;
    std::vector<std::uint8_t> publicKeySha1;
    std::uint32_t signatureDigestId = 0;
    std::uint32_t signatureKeyType = KeyNone;
    std::vector<std::uint8_t> tbsDigest;
    std::vector<std::uint8_t> certificateSha1;
    bool isCA = false;
    SignatureValue signature;

private:
    bool ParseTbsCertificate(DERReader& reader);
    bool ParseVersion(DERReader& reader);
    bool ParseValidity(DERReader& reader);
    bool ParseSubjectPublicKeyInfo(DERReader& reader);
    bool ParseSubjectPublicKey(DERReader& reader);
    bool ParseEcPoint(DERReader& reader);
    bool ParseExtensions(DERReader& reader);
    bool ParseExtension(DERReader& reader);
    bool ParseSignatureValue(DERReader& reader);
};

// Algorithm parameters that must be absent or NULL.
bool ReadAbsentOrNull(DERReader& reader);
// With digestId: a signature algorithm; without: a public-key algorithm whose
// parameters go into key.
bool ParseAlgorithmIdentifier(DERReader& reader, PublicKey* key, std::uint32_t& keyType,
                              std::uint32_t* digestId);
// A SEQUENCE of two non-negative INTEGERs r and s.
bool ParseSignaturePair(DERReader& reader, SignatureValue& value);
bool ParseName(DERReader& reader, X509Name& name);
bool NamesEqual(const X509Name& a, const X509Name& b);
std::string GetDisplayName(const X509Name& name);

}  // namespace Tarvex::LibTrust
