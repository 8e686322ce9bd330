/*
 * Turns the DER bytes of an X.509 certificate into the fields that signature checking needs, with
 * helpers for names and algorithms. X509Certificate::Parse drives the certificate steps, each
 * opening an element as a child DERReader and reading its fields in encoded order. That order also
 * matters to the code: key types and the curve, read from algorithm identifiers, decide how later
 * key and signature bits are read. No signature is verified here; the signed part's digest, the
 * public key and the signature value are collected for that. When a step fails, fields already
 * filled stay filled.
 */
#include "reputation/utils/authenticode/x509.h"

#include <algorithm>
#include <iterator>

#include "reputation/utils/authenticode/digest.h"

namespace Tarvex::LibTrust {

namespace {

struct AlgorithmRow {
    std::string_view oid;
    std::uint32_t keyType;
    std::uint32_t digestId;
};

// Rows with a digest name signature algorithms; rows with DigestNone name a key type alone. So
// 1.2.840.10045.4.3.2 means ECDSA with SHA-256, while 1.2.840.10045.2.1 only marks an EC key.
constexpr AlgorithmRow kAlgorithms[] = {
    {"1.2.840.113549.1.1.2", KeyRsa, DigestMD2},     {"1.3.14.7.2.3.1", KeyRsa, DigestMD2},
    {"1.2.840.113549.1.1.3", KeyRsa, DigestMD4},     {"1.3.14.3.2.2", KeyRsa, DigestMD4},
    {"1.3.14.3.2.4", KeyRsa, DigestMD4},             {"1.2.840.113549.1.1.4", KeyRsa, DigestMD5},
    {"1.3.14.3.2.3", KeyRsa, DigestMD5},             {"1.3.14.3.2.15", KeyRsa, DigestSHA0},
    {"1.2.840.113549.1.1.5", KeyRsa, DigestSHA1},    {"1.3.14.3.2.29", KeyRsa, DigestSHA1},
    {"1.2.840.10040.4.3", KeyDsa, DigestSHA1},       {"1.3.14.3.2.13", KeyDsa, DigestSHA1},
    {"1.3.14.3.2.27", KeyDsa, DigestSHA1},           {"1.2.840.10045.4.1", KeyEc, DigestSHA1},
    {"1.2.840.113549.1.1.11", KeyRsa, DigestSHA256}, {"1.2.840.113549.1.1.12", KeyRsa, DigestSHA384},
    {"1.2.840.113549.1.1.13", KeyRsa, DigestSHA512}, {"1.2.840.10045.4.3.2", KeyEc, DigestSHA256},
    {"1.2.840.10045.4.3.3", KeyEc, DigestSHA384},    {"1.2.840.10045.4.3.4", KeyEc, DigestSHA512},
    {"1.2.840.113549.1.1.1", KeyRsa, DigestNone},    {"1.2.840.10040.4.1", KeyDsa, DigestNone},
    {"1.3.14.3.2.12", KeyDsa, DigestNone},           {"1.2.840.10045.2.1", KeyEc, DigestNone},
};

// An OID missing from the table, such as that of RSA-PSS, gives null, and ParseAlgorithmIdentifier
// then fails.
const AlgorithmRow* find_algorithm(const OidText& oid) {
    for (const auto& row : kAlgorithms)
        if (oid == row.oid) return &row;
    return nullptr;
}

// Bytes per coordinate, rounded up: 521 bits take 66 bytes. For any other curve value, 0 makes
// ParseEcPoint fail.
std::size_t ec_coordinate_length(std::uint32_t curve) {
    switch (curve) {
    case CurveP256: return 32;
    case CurveP384: return 48;
    case CurveP521: return 66;
    default: return 0;
    }
}

bool parse_relative_name(DERReader& reader, X509Name& name) {
    DERReader set;
    if (!reader.EnterElement(0x31, set)) return false;
    RelativeName rdn;
    bool ok = true;
    while (!set.AtEnd(&ok)) {
        DERReader atv;
        OidText type;
        NameAttribute attribute;
        ok = set.EnterElement(0x30, atv) && atv.ReadOid(type) &&
             atv.ReadDirectoryString(attribute.value) && atv.AtEnd();
        attribute.type.assign(type.view());
        if (ok) rdn.push_back(std::move(attribute));
    }
    if (!ok) return false;
    std::stable_sort(rdn.begin(), rdn.end(),
                     [](const NameAttribute& a, const NameAttribute& b) { return a.type < b.type; });
    name.push_back(std::move(rdn));
    return true;
}

}  // namespace

// Algorithm parameters may be missing or an explicit NULL, 05 00; a NULL with content, such as 05
// 01 00, fails.
bool ReadAbsentOrNull(DERReader& reader) {
    bool absent = false;
    std::uint64_t length = 0;
    if (!reader.ExpectTag(0x05, &absent)) return false;
    return absent || (reader.ReadLength(length) && length == 0);
}

// Works in two ways. With digestId it reads a signature algorithm, ignores key and reports key
// type and digest. Without digestId it reads a public key's algorithm: key must be given, an OID
// that implies a digest is refused, and DSA parameters or the EC curve are stored in key.
bool ParseAlgorithmIdentifier(DERReader& reader, PublicKey* key, std::uint32_t& keyType,
                              std::uint32_t* digestId) {
    DERReader seq;
    OidText oid;
    if (!reader.EnterElement(0x30, seq) || !seq.ReadOid(oid)) return false;
    const AlgorithmRow* row = find_algorithm(oid);
    if (!row) return false;
    if (digestId) {
        keyType = row->keyType;
        *digestId = row->digestId;
        return ReadAbsentOrNull(seq) && seq.AtEnd();
    }
    if (row->digestId != DigestNone || !key) return false;
    keyType = row->keyType;
    switch (keyType) {
    case KeyRsa:
        return ReadAbsentOrNull(seq) && seq.AtEnd();
    case KeyDsa: {
        DERReader params;
        return seq.EnterElement(0x30, params) && params.ReadInteger(key->dsaP) &&
               params.ReadInteger(key->dsaQ) && params.ReadInteger(key->dsaG) && params.AtEnd() &&
               seq.AtEnd();
    }
    // The curve must be one of three named ones; parameters that spell out a curve fail at
    // ReadOid.
    case KeyEc: {
        OidText curve;
        if (!seq.ReadOid(curve)) return false;
        if (curve == "1.2.840.10045.3.1.7")
            key->curve = CurveP256;
        else if (curve == "1.3.132.0.34")
            key->curve = CurveP384;
        else if (curve == "1.3.132.0.35")
            key->curve = CurveP521;
        else
            return false;
        return seq.AtEnd();
    }
    default:
        return false;
    }
}

bool ParseSignaturePair(DERReader& reader, SignatureValue& value) {
    DERReader seq;
    return reader.EnterElement(0x30, seq) && seq.ReadInteger(value.r) && seq.ReadInteger(value.s) &&
           seq.AtEnd();
}

// Appends to name without clearing it, so callers pass an empty one. An empty sequence gives an
// empty name and succeeds.
bool ParseName(DERReader& reader, X509Name& name) {
    DERReader seq;
    if (!reader.EnterElement(0x30, seq)) return false;
    bool ok = true;
    while (!seq.AtEnd(&ok)) ok = parse_relative_name(seq, name);
    return ok;
}

// Values must match exactly, with no folding of case or spaces here, and the order of the relative
// names counts. Two empty names are equal.
bool NamesEqual(const X509Name& a, const X509Name& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t j = 0; j < a[i].size(); ++j)
            if (a[i][j].type != b[i][j].type || a[i][j].value != b[i][j].value) return false;
    }
    return true;
}

// Returns the first common name found anywhere in the name, and only if there is none the first
// organizational unit; the result is empty when both are missing.
std::string GetDisplayName(const X509Name& name) {
    for (std::string_view wanted : {std::string_view("2.5.4.3"), std::string_view("2.5.4.11")}) {
        for (const auto& rdn : name) {
            // Attributes are sorted by type, so the first one not less than wanted is either a
            // match or proof that there is none.
            auto it = std::find_if(rdn.begin(), rdn.end(),
                                   [&](const NameAttribute& a) { return !(a.type < wanted); });
            if (it != rdn.end() && it->type == wanted) return it->value;
        }
    }
    return {};
}

// The signature algorithm appears both inside and outside the signed part, and the two must agree,
// since only the inner one is covered by the signature. ParseSignatureValue depends on the inner
// one's key type, so it has to come after ParseTbsCertificate.
bool X509Certificate::Parse(DERReader& reader) {
    DERReader cert;
    std::uint32_t key_type = KeyNone, digest_id = DigestNone;
    return reader.EnterElement(0x30, cert) && ParseTbsCertificate(cert) &&
           ParseAlgorithmIdentifier(cert, nullptr, key_type, &digest_id) &&
           key_type == signatureKeyType && digest_id == signatureDigestId &&
           ParseSignatureValue(cert) && cert.AtEnd() && cert.DigestWhole(DigestSHA1, certificateSha1);
}

bool X509Certificate::ParseTbsCertificate(DERReader& reader) {
    DERReader tbs, unique_id;
    bool absent = false;
    if (!reader.EnterElement(0x30, tbs) || !ParseVersion(tbs) || !tbs.ReadSerialHex(serialNumber) ||
        !ParseAlgorithmIdentifier(tbs, nullptr, signatureKeyType, &signatureDigestId) ||
        !ParseName(tbs, issuer) || !ParseValidity(tbs) || !ParseName(tbs, subject) ||
        !ParseSubjectPublicKeyInfo(tbs))
        return false;
    // Optional issuer and subject unique identifiers, stepped over to reach the extensions; their
    // content is not used.
    if (!tbs.EnterElement(0x81, unique_id, &absent, true) ||
        !tbs.EnterElement(0x82, unique_id, &absent, true) || !ParseExtensions(tbs))
        return false;
    // An identifier naming only a key algorithm has no digest to check against.
    if (signatureDigestId == DigestNone || !tbs.DigestWhole(signatureDigestId, tbsDigest))
        return false;
    return tbs.AtEnd();
}

bool X509Certificate::ParseVersion(DERReader& reader) {
    DERReader explicit_version;
    bool absent = false;
    // The encoded number is one less than the version: 2 means version 3, and anything above 2 is
    // refused. A missing field means version 1.
    if (!reader.EnterElement(0xA0, explicit_version, &absent)) return false;
    if (absent) {
        version = 1;
        return true;
    }
    std::vector<std::uint8_t> value;
    if (!explicit_version.ReadInteger(value) || value.size() != 1 || value[0] > 2) return false;
    version = value[0] + 1;
    return explicit_version.AtEnd();
}

bool X509Certificate::ParseValidity(DERReader& reader) {
    DERReader validity;
    return reader.EnterElement(0x30, validity) && validity.ReadTime(notBefore) &&
           validity.ReadTime(notAfter) && validity.AtEnd();
}

// The algorithm has to be parsed first: it sets publicKeyType and, for EC, the curve that
// ParseSubjectPublicKey needs to read the bits.
bool X509Certificate::ParseSubjectPublicKeyInfo(DERReader& reader) {
    DERReader spki;
    return reader.EnterElement(0x30, spki) &&
           ParseAlgorithmIdentifier(spki, &publicKey, publicKeyType, nullptr) &&
           ParseSubjectPublicKey(spki) && spki.AtEnd();
}

bool X509Certificate::ParseSubjectPublicKey(DERReader& reader) {
    DERReader bits;
    if (!reader.ReadBitString(bits)) return false;
    bool ok = false;
    switch (publicKeyType) {
    case KeyRsa: {
        DERReader seq;
        ok = bits.EnterElement(0x30, seq) && seq.ReadInteger(publicKey.rsaModulus) &&
             seq.ReadInteger(publicKey.rsaExponent) && seq.AtEnd();
        break;
    }
    case KeyDsa:
        // Only the public value is in the bits; the other DSA numbers came from the algorithm
        // parameters.
        ok = bits.ReadInteger(publicKey.dsaY);
        break;
    case KeyEc:
        ok = ParseEcPoint(bits);
        break;
    default:
        break;
    }
    return ok && bits.AtEnd() && bits.DigestWhole(DigestSHA1, publicKeySha1);
}

// Accepts only the uncompressed form: 04, then both coordinates at full width. For P-256 that is 1
// + 64 bytes, split at 32; compressed points, which begin with 02 or 03, fail.
bool X509Certificate::ParseEcPoint(DERReader& reader) {
    const std::size_t n = ec_coordinate_length(publicKey.curve);
    std::uint8_t form = 0;
    std::vector<std::uint8_t> xy;
    if (n == 0 || !reader.ReadByte(form) || form != 0x04 || !reader.ReadRemainingBytes(xy) ||
        xy.size() != 2 * n)
        return false;
    publicKey.ecX.assign(xy.begin(), xy.begin() + static_cast<std::ptrdiff_t>(n));
    publicKey.ecY.assign(xy.begin() + static_cast<std::ptrdiff_t>(n), xy.end());
    return true;
}

// Extensions belong to version 3, so an earlier version that carries them is refused. A
// certificate without them passes, and isCA keeps the value it had.
bool X509Certificate::ParseExtensions(DERReader& reader) {
    DERReader explicit_extensions, seq;
    bool absent = false;
    if (!reader.EnterElement(0xA3, explicit_extensions, &absent)) return false;
    if (absent) return true;
    if (version != 3 || !explicit_extensions.EnterElement(0x30, seq)) return false;
    bool ok = true;
    while (!seq.AtEnd(&ok)) ok = ParseExtension(seq);
    return ok && explicit_extensions.AtEnd();
}

// Key usage and extended key usage are decoded for their syntax alone; only basic constraints
// leave a result. An extension with any other OID passes with its value unread.
bool X509Certificate::ParseExtension(DERReader& reader) {
    DERReader extension, value;
    OidText oid;
    bool critical = false;  // read for its syntax; unknown critical extensions are accepted
    if (!reader.EnterElement(0x30, extension) || !extension.ReadOid(oid) ||
        !extension.ReadBoolean(critical) || !extension.EnterElement(0x04, value, nullptr, true))
        return false;
    if (oid == "2.5.29.15") {
        std::vector<bool> usage;
        if (!value.ReadBits(usage) || !value.AtEnd()) return false;
    } else if (oid == "2.5.29.19") {
        DERReader constraints;
        bool ca = false;
        if (!value.EnterElement(0x30, constraints) || !constraints.ReadBoolean(ca)) return false;
        // The issuer walk in verify.cpp requires this of a candidate issuer, except for a signer
        // that issued itself.
        isCA = ca;
        std::vector<std::uint8_t> path_length;
        if (ca && !constraints.ReadIntegerOrZero(path_length)) return false;
        if (!value.AtEnd()) return false;
    } else if (oid == "2.5.29.37") {
        DERReader usages;
        bool ok = true;
        if (!value.EnterElement(0x30, usages)) return false;
        while (!usages.AtEnd(&ok)) {
            OidText usage;
            ok = usages.ReadOid(usage);
        }
        if (!ok || !value.AtEnd()) return false;
    }
    return extension.AtEnd();
}

// An RSA signature is the raw content of the bit string, while DSA and ECDSA wrap a DER sequence
// of two integers in it.
bool X509Certificate::ParseSignatureValue(DERReader& reader) {
    DERReader bits;
    switch (signatureKeyType) {
    case KeyRsa:
        return reader.ReadBitString(bits) && bits.ReadRemainingBytes(signature.rsa);
    case KeyDsa:
    case KeyEc:
        return reader.ReadBitString(bits) && ParseSignaturePair(bits, signature) && bits.AtEnd();
    default:
        return false;
    }
}

}  // namespace Tarvex::LibTrust
