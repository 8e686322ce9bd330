/*
 * Reads a PKCS#7 signed-data structure in one forward pass and verifies it at the end. Parse
 * unwraps the outer ContentInfo, ParseSignedData takes the fields in their encoded order, and the
 * results collect in members that Verify then uses. The digest algorithm is read first because the
 * content and the signed attributes are digested with it during parsing. Nested signatures go
 * through the same Parse as objects of their own and share one SignatureChecks with their parent.
 * EmbeddedSignature supplies the expected content type and the reading of the content body.
 */
#include "reputation/utils/authenticode/pkcs7.h"

#include "reputation/utils/authenticode/digest.h"

namespace Tarvex::LibTrust {

namespace {

constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr std::string_view kPeImageData = "1.3.6.1.4.1.311.2.1.15";
constexpr std::string_view kContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kOpusInfo = "1.3.6.1.4.1.311.2.1.12";
constexpr std::string_view kNestedSignature = "1.3.6.1.4.1.311.2.4.1";

// Steps over an optional element by entering it with a reader that is then dropped; the contents
// are not examined.
bool skip_optional(DERReader& reader, std::uint8_t tag, bool& present) {
    DERReader unread;
    bool absent = false;
    if (!reader.EnterElement(tag, unread, &absent)) return false;
    present = !absent;
    return true;
}

// A primitive element with an implicit tag, as bytes.
bool read_implicit(DERReader& reader, std::uint8_t tag, bool& present,
                   std::vector<std::uint8_t>& bytes) {
    DERReader element;
    bool absent = false;
    if (!reader.EnterElement(tag, element, &absent, true)) return false;
    present = !absent;
    // An absent element is a success with `bytes` untouched, so callers must look at `present`
    // before using them.
    return absent || element.ReadRemainingBytes(bytes);
}

// SpcString: [0] BMPString or [1] IA5String.
bool parse_spc_string(DERReader& reader) {
    std::vector<std::uint8_t> bytes;
    bool present = false;
    if (!read_implicit(reader, 0x80, present, bytes)) return false;
    // BMPString characters take two bytes, so an odd length is malformed.
    if (present) return bytes.size() % 2 == 0;
    // This is the last alternative of the choice, so finding neither is an error. The text itself
    // is only checked, not kept.
    return read_implicit(reader, 0x81, present, bytes) && present;
}

// SpcLink: [0] URL, [1] serialized object, or [2] SpcString.
bool parse_spc_link(DERReader& reader) {
    std::vector<std::uint8_t> bytes;
    bool present = false;
    if (!read_implicit(reader, 0x80, present, bytes)) return false;
    if (present) return true;
    DERReader element;
    bool absent = false;
    if (!reader.EnterElement(0xA1, element, &absent)) return false;
    if (!absent) {
        std::vector<std::uint8_t> class_id, data;
        return element.ReadOctetString(class_id) && element.ReadOctetString(data) &&
               element.AtEnd();
    }
    // As the last alternative, [2] must be there. SpcString is itself a choice, so its own tag
    // sits inside this one and is parsed separately.
    if (!reader.EnterElement(0xA2, element, &absent) || absent) return false;
    return parse_spc_string(element) && element.AtEnd();
}

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET }.
bool enter_attribute(DERReader& reader, DERReader& attribute, OidText& type, DERReader& values) {
    // On success `values` stands at the start of the SET and `attribute` just behind it. Callers
    // check the end of `attribute` to refuse extra fields after the values.
    return reader.EnterElement(0x30, attribute) && attribute.ReadOid(type) &&
           attribute.EnterElement(0x31, values);
}

// Both fields are optional, so an empty SEQUENCE passes. Program name and link are checked for
// form and then dropped.
bool parse_opus_info(DERReader& reader) {
    DERReader seq, program_name, more_info;
    bool absent = false;
    if (!reader.EnterElement(0x30, seq)) return false;
    if (!seq.EnterElement(0xA0, program_name, &absent)) return false;
    if (!absent && !(parse_spc_string(program_name) && program_name.AtEnd())) return false;
    if (!seq.EnterElement(0xA1, more_info, &absent)) return false;
    if (!absent && !(parse_spc_link(more_info) && more_info.AtEnd())) return false;
    return seq.AtEnd();
}

}  // namespace

// Besides the plain digest identifiers, the table takes sha1WithRSAEncryption
// (1.2.840.113549.1.1.5) as SHA-1. An identifier outside the table leaves digestId at DigestNone
// and fails.
bool ParseDigestAlgorithm(DERReader& reader, std::uint32_t& digestId) {
    static constexpr struct {
        std::string_view oid;
        std::uint32_t id;
    } kDigests[] = {
        {"1.2.840.113549.2.2", DigestMD2},       {"1.2.840.113549.2.5", DigestMD5},
        {"1.3.14.3.2.26", DigestSHA1},           {"1.2.840.113549.1.1.5", DigestSHA1},
        {"2.16.840.1.101.3.4.2.1", DigestSHA256}, {"2.16.840.1.101.3.4.2.2", DigestSHA384},
        {"2.16.840.1.101.3.4.2.3", DigestSHA512},
    };
    DERReader seq;
    OidText oid;
    if (!reader.EnterElement(0x30, seq) || !seq.ReadOid(oid)) return false;
    digestId = DigestNone;
    for (const auto& row : kDigests)
        if (oid == row.oid) digestId = row.id;
    if (digestId == DigestNone) return false;
    return ReadAbsentOrNull(seq) && seq.AtEnd();
}

PKCS7SignedData::~PKCS7SignedData() = default;

// Verify comes last because it works on what the parsers stored. The end of `reader` itself is not
// checked: padding may follow the signature in a PE certificate table, and further nested
// signatures may follow in the same SET.
bool PKCS7SignedData::Parse(DERReader& reader) {
    DERReader content_info, explicit_content;
    OidText type;
    return reader.EnterElement(0x30, content_info) && content_info.ReadOid(type) &&
           type == kSignedData && content_info.EnterElement(0xA0, explicit_content) &&
           ParseSignedData(explicit_content) && explicit_content.AtEnd() && content_info.AtEnd() &&
           Verify();
}

bool PKCS7SignedData::ParseSignedData(DERReader& reader) {
    DERReader signed_data, content_info, crls, signer_infos;
    std::vector<std::uint8_t> version;
    OidText type, expected;
    bool crls_present = false;
    if (!reader.EnterElement(0x30, signed_data) || !signed_data.ReadInteger(version) ||
        version.size() != 1 || version[0] < 1 || version[0] > 5)
        return false;
    // This sets digestId, which ParseContent and ParseSignerInfo depend on, so it has to run
    // before both.
    if (!ParseDigestAlgorithms(signed_data)) return false;
    GetContentType(expected);
    if (!signed_data.EnterElement(0x30, content_info) || !content_info.ReadOid(type) ||
        !(type == expected) || !ParseContent(content_info) || !content_info.AtEnd())
        return false;
    // Revocation lists may be present but are skipped unread.
    if (!ParseCertificates(signed_data) || !skip_optional(signed_data, 0xA1, crls_present))
        return false;
    // The end check after one ParseSignerInfo means a signature has exactly one signer.
    return signed_data.EnterElement(0x31, signer_infos) && ParseSignerInfo(signer_infos) &&
           signer_infos.AtEnd() && signed_data.AtEnd();
}

bool PKCS7SignedData::ParseDigestAlgorithms(DERReader& reader) {
    DERReader set;
    // Exactly one algorithm is accepted; a second one in the SET fails the end check.
    return reader.EnterElement(0x31, set) && ParseDigestAlgorithm(set, digestId) && set.AtEnd();
}

bool PKCS7SignedData::ParseContent(DERReader& reader) {
    DERReader explicit_content, octets;
    bool absent = false;
    // 0x24 is OCTET STRING (0x04) with the constructed bit (0x20). When it is absent, the content
    // SEQUENCE follows directly.
    if (!reader.EnterElement(0xA0, explicit_content) ||
        !explicit_content.EnterElement(0x24, octets, &absent))
        return false;
    if (!absent) {
        // The content is the value of one primitive OCTET STRING: digest all of it.
        DERReader value, body;
        if (!octets.EnterElement(0x04, value, nullptr, true) ||
            !value.DigestContent(digestId, contentDigest) || !value.EnterElement(0x30, body) ||
            !ParseContentBody(body) || !body.AtEnd() || !value.AtEnd() || !octets.AtEnd())
            return false;
    } else {
        DERReader body;
        // Here the digest covers what is inside the SEQUENCE, without its tag and length, as
        // PKCS#7 prescribes. In the branch above, the SEQUENCE header is part of the octet
        // string's value and is digested with it.
        if (!explicit_content.EnterElement(0x30, body) || !ParseContentBody(body) ||
            !body.AtEnd() || !body.DigestContent(digestId, contentDigest))
            return false;
    }
    return explicit_content.AtEnd();
}

bool PKCS7SignedData::ParseCertificates(DERReader& reader) {
    DERReader set;
    if (!reader.EnterElement(0xA0, set)) return false;
    bool ok = true;
    while (!set.AtEnd(&ok)) {
        auto certificate = std::make_unique<X509Certificate>();
        // The counter is shared by the whole signature tree and rises before the duplicate check,
        // so repeated certificates count too. The 100th is still read, the 101st fails the parse.
        ok = ++checks->certificates <= kMaxCertificates && certificate->Parse(set);
        if (!ok) break;
        bool duplicate = false;
        // Issuer and serial number together identify a certificate, and the signer info names its
        // signer by that pair. Keeping just the first copy leaves one match for it.
        for (const auto& kept : certificates)
            duplicate = duplicate || (kept->serialNumber == certificate->serialNumber &&
                                      NamesEqual(kept->issuer, certificate->issuer));
        if (!duplicate) certificates.push_back(std::move(certificate));
    }
    return ok;
}

bool PKCS7SignedData::ParseSignerInfo(DERReader& reader) {
    DERReader signer_info, issuer_serial, encryption, encrypted;
    std::uint32_t signer_digest = DigestNone;
    OidText algorithm;
    // The signer must use the digest algorithm announced at the top. That is settled before the
    // attributes are read, because they are digested with digestId.
    if (!reader.EnterElement(0x30, signer_info) || !signer_info.ReadVersionOne() ||
        !signer_info.EnterElement(0x30, issuer_serial) || !ParseName(issuer_serial, signerIssuer) ||
        !issuer_serial.ReadSerialHex(signerSerial) || !issuer_serial.AtEnd() ||
        !ParseDigestAlgorithm(signer_info, signer_digest) || signer_digest != digestId ||
        !ParseAuthenticatedAttributes(signer_info))
        return false;
    // A key algorithm only: combined signature identifiers are refused.
    if (!signer_info.EnterElement(0x30, encryption) || !encryption.ReadOid(algorithm)) return false;
    if (algorithm == "1.2.840.113549.1.1.1")
        signatureKeyType = KeyRsa;
    else if (algorithm == "1.2.840.10040.4.1" || algorithm == "1.3.14.3.2.12")
        signatureKeyType = KeyDsa;
    else if (algorithm == "1.2.840.10045.2.1")
        signatureKeyType = KeyEc;
    else
        return false;
    if (!ReadAbsentOrNull(encryption) || !encryption.AtEnd()) return false;
    // An RSA signature is the raw content of the octet string, while DSA and EC signatures are a
    // DER-encoded pair of numbers inside it.
    if (signatureKeyType == KeyRsa) {
        if (!signer_info.ReadOctetString(signature.rsa)) return false;
    } else if (!signer_info.EnterElement(0x04, encrypted, nullptr, true) ||
               !ParseSignaturePair(encrypted, signature) || !encrypted.AtEnd()) {
        return false;
    }
    return ParseUnauthenticatedAttributes(signer_info) && signer_info.AtEnd();
}

bool PKCS7SignedData::ParseAuthenticatedAttributes(DERReader& reader) {
    DERReader attributes;
    // These attributes are mandatory: no absent flag is passed, so a signature without them fails.
    if (!reader.EnterElement(0xA0, attributes)) return false;
    bool ok = true;
    while (!attributes.AtEnd(&ok)) {
        DERReader attribute, values;
        OidText type;
        if (!(ok = enter_attribute(attributes, attribute, type, values))) break;
        // Attributes of other types fall through with their values unread; only their outer
        // structure is checked.
        if (type == kContentType)
            ok = values.ReadOid(attributeContentType) && values.AtEnd();
        else if (type == kMessageDigest)
            ok = values.ReadOctetString(messageDigest) && values.AtEnd();
        else if (type == kOpusInfo)
            ok = parse_opus_info(values) && values.AtEnd();
        ok = ok && attribute.AtEnd();
    }
    OidText expected;
    GetContentType(expected);
    // The attributes are stored under the tag [0], but PKCS#7 signs them encoded as a SET, so the
    // digest is taken in that form. A missing content type attribute leaves attributeContentType
    // empty, which fails the comparison.
    return ok && attributes.DigestAsSet(digestId, attributesDigest) &&
           attributeContentType == expected;
}

bool PKCS7SignedData::ParseUnauthenticatedAttributes(DERReader& reader) {
    DERReader attributes;
    bool absent = false;
    if (!reader.EnterElement(0xA1, attributes, &absent)) return false;
    if (absent) return true;
    bool ok = true;
    while (!attributes.AtEnd(&ok)) {
        DERReader attribute, values;
        OidText type;
        ok = enter_attribute(attributes, attribute, type, values);
        // With depth 0 and maxDepth 1, the outer signature reads its nested ones, while those, at
        // depth 1, pass over the attribute like an unknown type.
        if (ok && type == kNestedSignature && depth < maxDepth) {
            while (!values.AtEnd(&ok)) {
                // The count spans the whole tree: the eighth nested signature is still created,
                // the ninth yields null and fails the parse.
                auto nested = ++checks->nested <= kMaxNestedSignatures ? CreateNested(depth + 1) : nullptr;
                if ((ok = nested != nullptr)) {
                    // The shared state must be in place before Parse. Otherwise the nested
                    // signature would count against its own fresh limits and could not reuse
                    // earlier key checks.
                    nested->checks = checks;
                    // Parse also verifies, so one bad nested signature makes the outer one fail.
                    ok = nested->Parse(values);
                }
                if (ok) nestedSignatures.push_back(std::move(nested));
            }
            // Refuses a nested-signature attribute whose SET is empty when no nested signature has
            // been read before it.
            ok = ok && !nestedSignatures.empty();
        }
        ok = ok && attribute.AtEnd();
    }
    return ok;
}

EmbeddedSignature::~EmbeddedSignature() = default;

std::shared_ptr<PKCS7SignedData> EmbeddedSignature::CreateNested(std::uint64_t nestedDepth) {
    // maxDepth is handed on unchanged while the depth grows by one per level, which ends the
    // recursion.
    return std::make_shared<EmbeddedSignature>(nestedDepth, maxDepth);
}

void EmbeddedSignature::GetContentType(OidText& type) const { type.Append(kIndirectData); }

bool EmbeddedSignature::ParseContentBody(DERReader& reader) {
    DERReader data, digest_info;
    OidText type;
    if (!reader.EnterElement(0x30, data) || !data.ReadOid(type)) return false;
    // The value is walked only for PE image data, whose flags and file link are checked and
    // dropped. For other types it stays unread.
    if (type == kPeImageData) {
        DERReader image, file;
        std::vector<bool> flags;
        if (!data.EnterElement(0x30, image) || !image.ReadBits(flags) ||
            !image.EnterElement(0xA0, file) || !parse_spc_link(file) || !file.AtEnd() ||
            !image.AtEnd() || !data.AtEnd())
            return false;
    }
    std::uint32_t id = DigestNone;
    // The file digest must use the same algorithm as the signature. It is kept in
    // indirectDataDigest, which VerifySignedFile compares with the container's own digest.
    return reader.EnterElement(0x30, digest_info) && ParseDigestAlgorithm(digest_info, id) &&
           digest_info.ReadOctetString(indirectDataDigest) && digest_info.AtEnd() && id == digestId;
}

}  // namespace Tarvex::LibTrust
