/*
 * Checks the X.509 parser against real certificates and against copies with a few bytes changed,
 * and the name functions against hand-built DER. Expected fields are read from key=value text
 * beside each .der fixture, so the parser is compared with another tool's reading. Refusal tests
 * first show that the untouched fixture parses, so that a later failure can be put down to the
 * changed bytes. The tests keep no state between them and can run in any order.
 */
#include <gtest/gtest.h>

#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/x509.h"
#include "reputation/utils/authenticode/tests/test_support.h"

namespace Tarvex::LibTrust {
namespace {

using authenticode_test::Bytes;
using authenticode_test::hex;
using authenticode_test::read_fields;
using authenticode_test::read_fixture;
using authenticode_test::reader_over;

// The name as the openssl tool prints it with -nameopt RFC2253.
std::string rfc2253(const X509Name& name) {
    // Types outside this table make at() throw, so a fixture whose name uses another attribute
    // needs an entry here.
    static const std::map<std::string, std::string> kShort{
        {"2.5.4.3", "CN"}, {"2.5.4.11", "OU"}, {"2.5.4.10", "O"}, {"2.5.4.6", "C"}};
    std::string out;
    // RFC 2253 prints the last RDN first, so a name encoded as C, O, CN comes out as
    // "CN=...,O=...,C=...".
    for (auto rdn = name.rbegin(); rdn != name.rend(); ++rdn) {
        for (const auto& attribute : *rdn) {
            if (!out.empty()) out += ',';
            out += kShort.at(attribute.type) + "=" + attribute.value;
        }
    }
    return out;
}

// Parse advances the reader it is given, so AtEnd on the same reader turns bytes left after the
// certificate into a failure.
bool parse(const Bytes& der, X509Certificate& certificate) {
    auto reader = reader_over(der);
    return certificate.Parse(reader) && reader.AtEnd();
}

TEST(X509Certificate, FieldsMatchTheOpensslTool) {
    struct Case {
        const char* name;
        bool ca;
        std::uint32_t keyType;
    };
    for (const Case& c : {Case{"root", true, KeyRsa}, Case{"inter", true, KeyRsa},
                          Case{"leaf", false, KeyRsa}, Case{"ecleaf", false, KeyEc}}) {
        SCOPED_TRACE(c.name);
        const auto fields = read_fields(std::string(c.name) + ".txt");
        X509Certificate certificate;
        ASSERT_TRUE(parse(read_fixture(std::string(c.name) + ".der"), certificate));
        // The field holds the version's number, not its encoding: DER writes version 3 as 2.
        EXPECT_EQ(certificate.version, 3);
        std::string serial = fields.at("serial");
        // The parser gives serials in lower-case hex. The cast to unsigned char is needed because
        // tolower is undefined for negative char values.
        for (auto& ch : serial) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(certificate.serialNumber, serial);
        EXPECT_EQ(rfc2253(certificate.subject), fields.at("subject"));
        EXPECT_EQ(rfc2253(certificate.issuer), fields.at("issuer"));
        EXPECT_EQ(certificate.notBefore, std::stoll(fields.at("notBefore")));
        EXPECT_EQ(certificate.notAfter, std::stoll(fields.at("notAfter")));
        EXPECT_EQ(hex(certificate.certificateSha1, true), fields.at("sha1"));
        // The key identifier the tool wrote is SHA-1 of the subjectPublicKey bits.
        EXPECT_EQ(hex(certificate.publicKeySha1, true), fields.at("keyid"));
        EXPECT_EQ(certificate.isCA, c.ca);
        EXPECT_EQ(certificate.publicKeyType, c.keyType);
        // This is the kind of key that signed the certificate, not the one it carries: ecleaf
        // holds an EC key but has an RSA signature, so all four cases expect KeyRsa.
        EXPECT_EQ(certificate.signatureKeyType, KeyRsa);
        EXPECT_EQ(certificate.signatureDigestId, DigestSHA256);
        EXPECT_EQ(certificate.tbsDigest.size(), 32u);
        if (c.keyType == KeyRsa) {
            // A 2048-bit modulus is 256 bytes; the zero byte that DER puts before a set top bit
            // must not be counted.
            EXPECT_EQ(certificate.publicKey.rsaModulus.size(), 256u);
            EXPECT_EQ(certificate.publicKey.rsaExponent, (Bytes{0x01, 0x00, 0x01}));
        } else {
            EXPECT_EQ(certificate.publicKey.curve, CurveP256);
            EXPECT_EQ(certificate.publicKey.ecX.size(), 32u);
            EXPECT_EQ(certificate.publicKey.ecY.size(), 32u);
        }
        EXPECT_EQ(certificate.signature.rsa.size(), 256u);
    }
}

// Replaces the first occurrence of `from` (which must be there) by `to`.
Bytes patched(Bytes der, const Bytes& from, const Bytes& to) {
    // Both patterns should have the same length, since the enclosing DER lengths are not adjusted.
    // A missing pattern has to be reported here: the empty result could otherwise pass for a
    // correctly refused certificate.
    const auto at = authenticode_test::find_bytes(der, from);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return {};
    std::copy(to.begin(), to.end(), der.begin() + static_cast<std::ptrdiff_t>(at));
    return der;
}

TEST(X509Certificate, RefusesWhatItMustNotAccept) {
    const Bytes root = read_fixture("root.der");
    X509Certificate certificate;
    ASSERT_TRUE(parse(root, certificate));
    const Bytes sha256_rsa{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
    struct Case {
        const char* what;
        Bytes der;
        bool ok;
    };
    // The encoded version is one less than its number, so 0 makes version 1 and 3 makes version 4.
    // The accepted case also shows that Parse does not verify the signature, as its patch alters
    // signed bytes.
    const Case cases[] = {
        // Version 1 (encoded 0) with an extensions element.
        {"v1 with extensions", patched(root, {0xA0, 0x03, 0x02, 0x01, 0x02}, {0xA0, 0x03, 0x02, 0x01, 0x00}), false},
        {"version 4", patched(root, {0xA0, 0x03, 0x02, 0x01, 0x02}, {0xA0, 0x03, 0x02, 0x01, 0x03}), false},
        // The TBS signature field naming a key algorithm only (rsaEncryption).
        {"key-only signature algorithm", patched(root, sha256_rsa, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), false},
        // The outer algorithm disagreeing with the TBS one (SHA-384 against SHA-256).
        {"outer algorithm differs", [&] {
             Bytes der = root;
             const auto first = authenticode_test::find_bytes(der, sha256_rsa);
             // The search resumes one byte past the first match so as not to find it again.
             // Indexes in rest are therefore short by first + 1: with first at 20 and a hit at
             // 400, second is 421 and the byte changed is 431.
             Bytes rest(der.begin() + static_cast<std::ptrdiff_t>(first) + 1, der.end());
             const auto second = first + 1 + authenticode_test::find_bytes(rest, sha256_rsa);
             der[second + sha256_rsa.size() - 1] = 0x0C;
             return der;
         }(), false},
        {"cut short", Bytes(root.begin(), root.end() - 1), false},
        // keyUsage (critical) renamed to an extension nobody knows: still accepted.
        {"unknown critical extension", patched(root, {0x06, 0x03, 0x55, 0x1D, 0x0F, 0x01, 0x01, 0xFF}, {0x06, 0x03, 0x55, 0x1D, 0x63, 0x01, 0x01, 0xFF}), true},
    };
    for (const auto& c : cases) {
        X509Certificate parsed;
        EXPECT_EQ(parse(c.der, parsed), c.ok) << c.what;
    }
}

TEST(X509Certificate, EcPointsMustBeUncompressed) {
    const Bytes ec = read_fixture("ecleaf.der");
    X509Certificate certificate;
    ASSERT_TRUE(parse(ec, certificate));
    // The point's BIT STRING: 03 42 00 04 x y. Make it a compressed point of the same size.
    Bytes compressed = patched(ec, {0x03, 0x42, 0x00, 0x04}, {0x03, 0x42, 0x00, 0x02});
    // The length 0x42 is 66: one unused-bits byte, one form byte and two 32-byte coordinates. Only
    // the form byte changed, so the refusal cannot come from a length that no longer fits.
    X509Certificate refused;
    EXPECT_FALSE(parse(compressed, refused));
}

NameAttribute attribute(const char* type, const char* value) { return {type, value}; }

TEST(X509Names, DisplayNameAndEquality) {
    const X509Name ou_cn_cn{{attribute("2.5.4.11", "x")}, {attribute("2.5.4.3", "a")},
                            {attribute("2.5.4.3", "b")}};
    // A CN wins even after an OU, and the first of several CNs is taken. Without a CN the OU
    // serves, but an O does not, which leaves the empty string.
    EXPECT_EQ(GetDisplayName(ou_cn_cn), "a");
    EXPECT_EQ(GetDisplayName(X509Name{{attribute("2.5.4.11", "x")}}), "x");
    EXPECT_EQ(GetDisplayName(X509Name{{attribute("2.5.4.10", "org")}}), "");
    EXPECT_EQ(GetDisplayName(X509Name{}), "");

    // One RDN with two attributes, encoded in either order, reads as equal names.
    const auto rdn = [](Bytes first, Bytes second) {
        // Lengths are written as a single byte, which DER allows only below 128. Two 10-byte
        // attributes give a SET of 20 content bytes and a SEQUENCE of 22.
        Bytes set{0x31, static_cast<std::uint8_t>(first.size() + second.size())};
        set.insert(set.end(), first.begin(), first.end());
        set.insert(set.end(), second.begin(), second.end());
        Bytes name{0x30, static_cast<std::uint8_t>(set.size())};
        name.insert(name.end(), set.begin(), set.end());
        return name;
    };
    const Bytes cn{0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x01, 'a'};
    // The same value as UTF8String (0x0C) instead of PrintableString (0x13), so a and b differ in
    // string type as well as in order and must still be equal.
    const Bytes cn_utf8{0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 'a'};
    const Bytes o{0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x13, 0x01, 'o'};
    X509Name a, b, c, d;
    auto ra = reader_over(rdn(cn, o)), rb = reader_over(rdn(o, cn_utf8));
    auto rc = reader_over(rdn(o, {0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x01, 'A'}));
    ASSERT_TRUE(ParseName(ra, a));
    ASSERT_TRUE(ParseName(rb, b));
    ASSERT_TRUE(ParseName(rc, c));
    EXPECT_TRUE(NamesEqual(a, b));
    EXPECT_FALSE(NamesEqual(a, c));  // case matters
    // Nothing has been parsed into d yet, so this compares a filled name with an empty one.
    EXPECT_FALSE(NamesEqual(a, d));
    // A SEQUENCE without RDNs is a valid name, not a parse error.
    auto empty = reader_over({0x30, 0x00});
    ASSERT_TRUE(ParseName(empty, d));
    EXPECT_TRUE(d.empty());
}

}  // namespace
}  // namespace Tarvex::LibTrust
