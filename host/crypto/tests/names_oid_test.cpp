/*
 * Checks how certificate names are written out as text and how algorithm identifiers are looked
 * up. The name test has openssl make a self-signed certificate with awkward attributes, loads its
 * DER bytes as a context and compares the text for several string types and flags. The lookup test
 * needs no certificate and searches the identifier table by each kind of key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/crypto/cert.h"
#include "host/crypto/wincrypt.h"
#include "testing/testing.h"

namespace names_oid_test {

namespace fs = std::filesystem;

std::u16string rdn(PCCERT_CONTEXT c, DWORD str_type, DWORD flags = 0) {
    // The first call, without a buffer, returns the length including the terminating null, and the
    // second fills the string. The null is then cut off, so an empty name (n of 1) gives an empty
    // string.
    DWORD n = CertGetNameStringW(c, CERT_NAME_RDN_TYPE, flags, &str_type, nullptr, 0);
    std::u16string s(n, u'\0');
    CertGetNameStringW(c, CERT_NAME_RDN_TYPE, flags, &str_type, s.data(), n);
    s.resize(n - 1);
    return s;
}

TEST(CertNameStrings, WholeNamesInTheStringForms) {
    halvo::testing::TempDir dir;
    const std::string key = (dir / "k.pem").string(), der = (dir / "c.der").string();
    // With -multivalue-rdn, "OU=Unit+CN=Leaf One" becomes one name part holding two attributes.
    // The spaces around "padded" are kept so that quoting has something to preserve.
    auto r = halvo::testing::run(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-outform", "DER", "-out", der, "-days", "1", "-multivalue-rdn", "-subj",
         "/C=DE/O=Quote \"Co\", Ltd/OU=Unit+CN=Leaf One/businessCategory=x y/L= padded "});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string bytes = halvo::testing::read_file(der);
    PCCERT_CONTEXT c = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    ASSERT_NE(c, nullptr);
    // A value with quotes, a comma or outer spaces is put in quotes and its own quotes are
    // doubled: Quote "Co", Ltd becomes "Quote ""Co"", Ltd". Reversing changes the order of the
    // parts but not the order within OU + CN. The unknown type 7 gives an empty string.
    struct Case {
        DWORD type, flags;
        std::u16string want;
    } cases[] = {
        {CERT_X500_NAME_STR, 0,
         u"C=DE, O=\"Quote \"\"Co\"\", Ltd\", OU=Unit + CN=Leaf One, OID.2.5.4.15=x y, L=\" padded \""},
        {CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, 0,
         u"L=\" padded \", OID.2.5.4.15=x y, OU=Unit + CN=Leaf One, O=\"Quote \"\"Co\"\", Ltd\", C=DE"},
        {CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG | CERT_NAME_STR_NO_PLUS_FLAG, 0,
         u"2.5.4.6=DE; 2.5.4.10=\"Quote \"\"Co\"\", Ltd\"; 2.5.4.11=Unit; 2.5.4.3=Leaf One; 2.5.4.15=x y; "
         u"2.5.4.7=\" padded \""},
        {CERT_SIMPLE_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG, 0,
         u"DE, Quote \"Co\", Ltd, Unit + Leaf One, x y,  padded "},
        // Self-issued: the issuer's name is the same.
        {CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, CERT_NAME_ISSUER_FLAG,
         u"L=\" padded \", OID.2.5.4.15=x y, OU=Unit + CN=Leaf One, O=\"Quote \"\"Co\"\", Ltd\", C=DE"},
        {7, 0, u""},
    };
    for (const Case& k : cases) EXPECT_EQ(rdn(c, k.type, k.flags), k.want) << std::hex << k.type;
    CertFreeCertificateContext(c);
}

TEST(CryptFindOIDInfo, FindsByIdentifierNameAndAlgorithmWithinItsGroup) {
    // The group narrows the search: the same identifier is found here but not in the hash group
    // below, while group 0 searches without that limit.
    PCCRYPT_OID_INFO sign =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.840.113549.1.1.11", CRYPT_SIGN_ALG_OID_GROUP_ID);
    ASSERT_NE(sign, nullptr);
    EXPECT_EQ(std::u16string(sign->pwszName), u"sha256RSA");
    EXPECT_EQ(sign->Algid, CALG_SHA_256);
    EXPECT_EQ(std::u16string(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.840.10045.4.3.2", 0)->pwszName),
              u"sha256ECDSA");
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.840.113549.1.1.11", CRYPT_HASH_ALG_OID_GROUP_ID),
              nullptr);
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.3", 0), nullptr);
    EXPECT_EQ(
        std::string(CryptFindOIDInfo(CRYPT_OID_INFO_NAME_KEY, u"SHA1", CRYPT_HASH_ALG_OID_GROUP_ID)->pszOID),
        "1.3.14.3.2.26");
    // This key is passed as a pointer to the ALG_ID. In the signature group CALG_MD5 leads to the
    // signature entry, not to the plain digest.
    const ALG_ID md5 = CALG_MD5;
    EXPECT_EQ(std::u16string(
                  CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &md5, CRYPT_SIGN_ALG_OID_GROUP_ID)->pwszName),
              u"md5RSA");
    // An unknown key kind and a null key both end in null rather than a crash.
    EXPECT_EQ(CryptFindOIDInfo(9, "1.3.14.3.2.26", 0), nullptr);
    EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, nullptr, 0), nullptr);
}

}  // namespace names_oid_test
