// The embedded-signature entry against osslsigncode's verdicts and openssl's view of the
// certificates, and the records it fills.
#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "host/text/utf.h"
#include "reputation/utils/authenticode/signature_info.h"
#include "reputation/utils/authenticode/tests/test_support.h"
#include "reputation/utils/tests/pe_memory_stream.h"

namespace Tarvex::LibTrust {
namespace {

using authenticode_test::Bytes;
using authenticode_test::get32;
using authenticode_test::hex;
using authenticode_test::put32;
using authenticode_test::read_fields;
using authenticode_test::read_fixture;
using authenticode_test::reader_over;

struct HolderDeleter {
    void operator()(CertSignInfo** holder) const { release_signature_info(holder); }
};
using Holder = std::unique_ptr<CertSignInfo*, HolderDeleter>;

Holder info_of(const Bytes& bytes) {
    PeMemoryStream stream(bytes);
    return Holder(GetEmbeddedSignatureInfo(&stream));
}

std::string utf8(const char16_t* text) { return text ? host::text::to_utf8(text) : "<null>"; }

std::string common_name(const std::string& rfc2253) {
    const auto end = rfc2253.find(',');
    return rfc2253.substr(3, end - 3);  // "CN=..." comes first in these names
}

std::uint64_t filetime(const std::string& unix_seconds) {
    return (std::stoull(unix_seconds) + 11644473600ULL) * 10000000ULL;
}

// The record against what the openssl tool read from the certificate fixture `name`.
void expect_record_of(const ICertInfo& record, const std::string& name) {
    SCOPED_TRACE(name);
    const auto fields = read_fields(name + ".txt");
    EXPECT_EQ(utf8(record.GetSubjectName()), common_name(fields.at("subject")));
    EXPECT_EQ(utf8(record.GetIssuerName()), common_name(fields.at("issuer")));
    EXPECT_EQ(utf8(record.GetSubjectDN()), common_name(fields.at("subject")));
    EXPECT_EQ(utf8(record.GetIssuerDN()), common_name(fields.at("issuer")));
    EXPECT_EQ(utf8(record.GetSignatureAlgorithm()), "sha256RSA");
    EXPECT_EQ(hex(*record.GetSerialNumber(), true), fields.at("serial"));
    std::uint64_t out = 0;
    EXPECT_EQ(record.GetNotBefore(&out), filetime(fields.at("notBefore")));
    EXPECT_EQ(out, filetime(fields.at("notBefore")));
    EXPECT_EQ(record.GetNotAfter(nullptr), filetime(fields.at("notAfter")));
    EXPECT_EQ(hex(Bytes(record.GetCertificateSha1(), record.GetCertificateSha1() + 20), true),
              fields.at("sha1"));
    // The subject key identifier the fixtures carry is the SHA-1 of the public key bits.
    EXPECT_EQ(hex(Bytes(record.GetPublicKeySha1(), record.GetPublicKeySha1() + 20), true),
              fields.at("keyid"));
    EXPECT_EQ(Bytes(record.GetPublicKeyMd5(), record.GetPublicKeyMd5() + 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(record.GetCertificateMd5(), record.GetCertificateMd5() + 16), Bytes(16, 0));
}

// One signer record: the test CA's leaf, then its intermediate, and nothing after.
void expect_leaf_and_intermediate(const Holder& info) {
    const CertSignInfo* signer = *info;
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->GetKind(), 2u);
    EXPECT_EQ(signer->GetNext(), nullptr);
    EXPECT_EQ(signer->GetLastCertificate(), nullptr);
    const ICertInfo* leaf = signer->GetFirstCertificate();
    ASSERT_NE(leaf, nullptr);
    expect_record_of(*leaf, "leaf");
    ASSERT_NE(leaf->GetIssuer(), nullptr);
    expect_record_of(*leaf->GetIssuer(), "inter");
    EXPECT_EQ(leaf->GetIssuer()->GetIssuer(), nullptr);
}

TEST(EmbeddedSignatureInfo, RecordsExactlyWhenOsslsigncodeAcceptsTheImage) {
    // Unsigned, signed, nested, PE32 and PE32+, tampered content, appended bytes, a signer
    // without its issuer, an edited signature value.
    const auto verdicts = read_fields("verify.txt");
    ASSERT_GE(verdicts.size(), 13u);
    for (const auto& [image, accepted] : verdicts) {
        if (image == "image_self") continue;  // trusted by no root; see below
        SCOPED_TRACE(image);
        const Holder info = info_of(read_fixture(image + ".exe"));
        ASSERT_EQ(info != nullptr, accepted == "1");
        if (info) expect_leaf_and_intermediate(info);
    }
}

TEST(EmbeddedSignatureInfo, RecordsExactlyWhenOsslsigncodeAcceptsTheCabinet) {
    // Unsigned, signed, nested and a flipped data byte.
    const auto verdicts = authenticode_test::read_fields_at(std::string(CABINET_FIXTURES) + "/verify.txt");
    ASSERT_EQ(verdicts.size(), 4u);
    for (const auto& [cabinet, accepted] : verdicts) {
        SCOPED_TRACE(cabinet);
        const Holder info = info_of(authenticode_test::read_fixture_at(std::string(CABINET_FIXTURES) + "/" + cabinet + ".cab"));
        ASSERT_EQ(info != nullptr, accepted == "1");
        if (info) expect_leaf_and_intermediate(info);
    }
}

TEST(EmbeddedSignatureInfo, RecordsExactlyWhenOsslsigncodeAcceptsThePackage) {
    // Garbage in the signature stream, signed, nested, a flipped stream byte, bytes appended
    // and an edited signature value.
    const std::string dir = COMPOUND_FIXTURES;
    const auto verdicts = authenticode_test::read_fields_at(dir + "/verify.txt");
    ASSERT_EQ(verdicts.size(), 6u);
    ASSERT_EQ(verdicts.at("small_signed"), "1");
    ASSERT_EQ(verdicts.at("small_sigedit"), "0");
    for (const auto& [package, accepted] : verdicts) {
        SCOPED_TRACE(package);
        const Holder info = info_of(authenticode_test::read_fixture_at(dir + "/" + package + ".msi"));
        ASSERT_EQ(info != nullptr, accepted == "1");
        if (info) expect_leaf_and_intermediate(info);
    }
}

TEST(EmbeddedSignatureInfo, SelfSignedSignerIsItsOwnIssuer) {
    // The entry trusts no list of roots: a self-signed signer that is no CA ends its
    // own chain, and the second record describes it again.
    const Holder info = info_of(read_fixture("image_self.exe"));
    ASSERT_NE(info, nullptr);
    const ICertInfo* first = (*info)->GetFirstCertificate();
    ASSERT_NE(first, nullptr);
    expect_record_of(*first, "self");
    ASSERT_NE(first->GetIssuer(), nullptr);
    expect_record_of(*first->GetIssuer(), "self");
    EXPECT_EQ(first->GetIssuer()->GetIssuer(), nullptr);
}

TEST(EmbeddedSignatureInfo, NoRecordsForWhatIsNoSignedImage) {
    EXPECT_EQ(GetEmbeddedSignatureInfo(nullptr), nullptr);
    const std::string text = "MZ is not enough to make an image\n";
    for (const Bytes& bytes : {Bytes{}, Bytes(text.begin(), text.end())})
        EXPECT_EQ(info_of(bytes), nullptr);
    // The signed image cut short inside its certificate table.
    Bytes cut = read_fixture("image_signed.exe");
    cut.resize(cut.size() - 100);
    EXPECT_EQ(info_of(cut), nullptr);
}

// A stream that notes where each read starts.
struct RecordingStream : PeMemoryStream {
    using PeMemoryStream::PeMemoryStream;
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override {
        starts.push_back(GetPosition());
        return PeMemoryStream::Read(buffer, length, bytesRead);
    }
    std::vector<std::uint64_t> starts;
};

// The offset of the image's certificate-table entry in its data directory.
std::size_t certificate_entry(const Bytes& image) {
    const std::size_t nt = get32(image, 0x3C);
    return nt + ((get32(image, nt + 24) & 0xFFFF) == 0x20B ? 168 : 152);
}

// The signature bytes (after the certificate table's 8-byte header) are read from the
// caller's stream in one read, and not at all when they are larger than any real one.
TEST(EmbeddedSignatureInfo, SignatureIsReadFromTheStreamOnce) {
    const Bytes image = read_fixture("image_signed.exe");
    const std::size_t entry = certificate_entry(image);
    const std::uint32_t table = get32(image, entry);
    ASSERT_EQ(table + get32(image, entry + 4), image.size());
    // The table grown past the cap with zeros, its two lengths raised to match.
    Bytes grown = image;
    grown.resize(grown.size() + kMaxSignatureSize);
    const auto grown_size = static_cast<std::uint32_t>(grown.size() - table);
    put32(grown, entry + 4, grown_size);
    put32(grown, table, grown_size);
    struct Case {
        const char* what;
        const Bytes& bytes;
        bool signed_ok;
        std::size_t signature_reads;
    } const cases[] = {{"signed image", image, true, 1}, {"signature over the cap", grown, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingStream stream(c.bytes);
        Holder info(GetEmbeddedSignatureInfo(&stream));
        EXPECT_EQ(info != nullptr, c.signed_ok);
        const auto in_signature = std::count_if(stream.starts.begin(), stream.starts.end(),
                                                [&](std::uint64_t at) { return at >= table + 8; });
        EXPECT_EQ(static_cast<std::size_t>(in_signature), c.signature_reads);
    }
}

TEST(VerifySignedFile, FlagIsWrittenOnlyOnSuccess) {
    struct Case {
        const char* image;
        bool ok;
    } const cases[] = {{"image_signed.exe", true}, {"image_nested.exe", true},
                       {"image.exe", false},       {"image_flipped.exe", false},
                       {"image_sigedit.exe", false}, {"image_leafonly.exe", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        EmbeddedSignature signature(0, 1);
        std::uint8_t flag = 7;
        EXPECT_EQ(VerifySignedFile(std::make_shared<VectorFile>(read_fixture(c.image)), signature, flag),
                  c.ok);
        EXPECT_EQ(flag, c.ok ? 1 : 7);
    }
}

TEST(VerifySignedFile, NestedSignatureDigestsAreCollectedButOnlyTheTopLevelIsCompared) {
    EmbeddedSignature signature(0, 1);
    std::uint8_t flag = 0;
    ASSERT_TRUE(VerifySignedFile(std::make_shared<VectorFile>(read_fixture("image_nested.exe")),
                                 signature, flag));
    ASSERT_EQ(signature.nestedSignatures.size(), 1u);
    std::set<std::uint32_t> ids;
    CollectDigestIds(ids, signature);
    EXPECT_EQ(ids, (std::set<std::uint32_t>{DigestSHA1, DigestSHA256}));
    EXPECT_EQ(signature.digestId, DigestSHA256);
}

TEST(CertInfoRecords, SerialIsTheMagnitudeOpensslReadsFromTheInteger) {
    // The DER INTEGER contents; both roads must give the same bytes, most significant
    // first (the trust services' road takes them from OpenSSL's ASN1_INTEGER).
    const Bytes contents[] = {{0x01, 0x2A}, {0x00}, {0x7F}, {0x00, 0x80}, {0x00, 0xFF, 0x01},
                              {0xFF}, {0xFE, 0xD6}, {0x80, 0x00, 0x00},
                              Bytes(20, 0x5A)};
    for (const Bytes& content : contents) {
        SCOPED_TRACE(hex(content));
        Bytes der{0x02, static_cast<std::uint8_t>(content.size())};
        der.insert(der.end(), content.begin(), content.end());
        X509Certificate certificate;
        auto reader = reader_over(der);
        ASSERT_TRUE(reader.ReadSerialHex(certificate.serialNumber));
        CertInfo record;
        FillCertInfo(record, certificate);

        const unsigned char* p = der.data();
        ASN1_INTEGER* integer = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(integer, nullptr);
        const unsigned char* data = ASN1_STRING_get0_data(integer);
        const Bytes expected(data, data + ASN1_STRING_length(integer));
        ASN1_INTEGER_free(integer);
        EXPECT_EQ(record.serialNumber, expected);
    }
    // The fixtures' serials as the openssl tool prints them: 0x012a gives 01 2a.
    X509Certificate leaf;
    auto reader = reader_over(read_fixture("leaf.der"));
    ASSERT_TRUE(leaf.Parse(reader));
    CertInfo record;
    FillCertInfo(record, leaf);
    EXPECT_EQ(record.serialNumber, (Bytes{0x01, 0x2A}));
}

TEST(CertInfoRecords, ValidityAsFileTime) {
    struct Case {
        std::int64_t seconds;
        std::uint64_t filetime;
    } const cases[] = {{0, 116444736000000000ULL},
                       {1, 116444736010000000ULL},
                       {-11644473600, 0},                 // 1601-01-01
                       {-11644473601, 0},                 // before 1601: not wrapped
                       {-62167219200, 0},                 // year 0
                       {253402300799, 2650467743990000000ULL}};  // 9999-12-31 23:59:59
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        X509Certificate certificate;
        certificate.notBefore = c.seconds;
        certificate.notAfter = c.seconds;
        CertInfo record;
        FillCertInfo(record, certificate);
        EXPECT_EQ(record.notBefore, c.filetime);
        EXPECT_EQ(record.notAfter, c.filetime);
    }
}

TEST(CertInfoRecords, SignatureAlgorithmNames) {
    struct Case {
        std::uint32_t key, digest;
        const char* name;
    } const cases[] = {{KeyRsa, DigestSHA256, "sha256RSA"}, {KeyEc, DigestSHA384, "sha384"},
                       {KeyRsa, DigestSHA224, "RSA"},       {KeyRsa, DigestMD5, "MD5RSA"},
                       {KeyRsa, DigestMD2, "RSA"},          {KeyDsa, DigestSHA1, "sha1"},
                       {KeyRsa, DigestSHA512, "sha512RSA"}, {KeyNone, DigestNone, ""}};
    for (const auto& c : cases) {
        char16_t* name = GetSignatureAlgorithmName(c.key, c.digest);
        EXPECT_EQ(utf8(name), c.name);
        std::free(name);
    }
}

TEST(CertInfoRecords, ChainsAreFreedOnceEach) {
    // leaf -> intermediate -> root -> root: the self link ends the walk (ASan checks that
    // each record is freed once and none leaks).
    auto* holder = new CertSignInfo*(new CertSignInfo(1));
    auto* leaf = new CertInfo();
    leaf->subjectName = static_cast<char16_t*>(std::calloc(4, sizeof(char16_t)));
    leaf->issuer = new CertInfo();
    leaf->issuer->issuer = new CertInfo();
    leaf->issuer->issuer->issuer = leaf->issuer->issuer;
    (*holder)->firstCertificate = leaf;
    (*holder)->lastCertificate = leaf->issuer->issuer;
    (*holder)->next = new CertSignInfo(2);
    (*holder)->next->firstCertificate = new CertInfo();
    EXPECT_EQ((*holder)->GetLastCertificate()->GetIssuer(), (*holder)->GetLastCertificate());
    release_signature_info(holder);
    release_signature_info(nullptr);
}

TEST(FileWrapper, ReadsAllOrNothing) {
    PeMemoryStream stream(Bytes{1, 2, 3, 4});
    FileWrapper file(&stream);
    std::uint64_t size = 0;
    ASSERT_TRUE(file.GetSize(size));
    EXPECT_EQ(size, 4u);
    std::uint8_t buffer[8] = {};
    EXPECT_TRUE(file.ReadBytes(1, buffer, 3));
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{2, 3, 4}));
    EXPECT_FALSE(file.ReadBytes(2, buffer, 3));  // short at the end
    EXPECT_FALSE(file.ReadBytes(5, buffer, 1));  // the seek fails
    EXPECT_TRUE(file.ReadBytes(4, buffer, 0));
    // A length the stream's 32-bit count cannot carry is refused, not cut.
    EXPECT_FALSE(file.ReadBytes(0, buffer, std::uint64_t{1} << 32 | 2));
}

}  // namespace
}  // namespace Tarvex::LibTrust
