/*
 * Checks how signer lists and certificate chains are built, first over fakes and then over the
 * real trust library. Pki makes certificates with the openssl tool once for the suite, and the
 * tests wrap their DER bytes in FakeCertificate, FakeSigner and FakeResult, which FakeControl
 * hands to the reader. The chains therefore go through real CryptoAPI parsing while the test
 * decides flags, order and failures. The last test loads the staged library and reads signed
 * images instead. Holder frees each list, so a failed assertion does not leak it.
 */
#include <cstring>

#include "host/loader/loader.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "reputation/engine/signers/signature_reader.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
using halvo::testing::TempDir;

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// ASSERT_EQ needs a void function and leaves only this one: after a failing command the test is
// marked failed, but the caller goes on.
void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = halvo::testing::run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

Bytes file_bytes(const fs::path& p) {
    std::string s = halvo::testing::read_file(p);
    return Bytes(s.begin(), s.end());
}

// Certificates made for the test: each named one has <name>.key, <name>.pem, <name>.der.
class Pki {
  public:
    // Makes a self-signed certificate. The key kind decides the signature algorithm the reader
    // reports: sha256ECDSA by default, sha256RSA with `rsa`.
    Bytes root(const std::string& name, const std::string& subject, const std::string& serial,
               bool rsa = false) {
        std::vector<std::string> key =
            rsa ? std::vector<std::string>{"-newkey", "rsa:2048"}
                : std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
        std::vector<std::string> args{"req", "-x509"};
        args.insert(args.end(), key.begin(), key.end());
        args.insert(args.end(), {"-nodes", "-keyout", path(name, "key"), "-out", path(name, "pem"), "-days",
                                 "30", "-subj", subject, "-set_serial", serial});
        openssl(args);
        return der(name);
    }
    // The issuer's .pem and .key are read from the same folder, so the issuer must have been made
    // earlier by this object.
    Bytes issued(const std::string& name, const std::string& subject, const std::string& issuer,
                 const std::string& serial) {
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 path(name, "key"), "-out", path(name, "csr"), "-subj", subject});
        openssl({"x509", "-req", "-in", path(name, "csr"), "-CA", path(issuer, "pem"), "-CAkey",
                 path(issuer, "key"), "-set_serial", serial, "-days", "30", "-out", path(name, "pem")});
        return der(name);
    }
    std::string path(const std::string& name, const std::string& ext) const {
        return (dir_ / (name + "." + ext)).string();
    }

  private:
    Bytes der(const std::string& name) {
        openssl({"x509", "-in", path(name, "pem"), "-outform", "DER", "-out", path(name, "der")});
        return file_bytes(path(name, "der"));
    }
    TempDir dir_;
};

// The trust library's answer, as the test sets it.
class FakeCertificate final : public IDwtCertificate {
  public:
    explicit FakeCertificate(Bytes der) : der_(std::move(der)) {}
    ~FakeCertificate() = default;
    // Follows the two calls the reader makes: without a buffer it tells the size, with one it
    // copies the bytes and refuses a buffer that is too small.
    DWORD GetEncoded(DWORD encoding, DWORD* size, BYTE* buffer) override {
        if (encoding != 1 || !size) return ERROR_INVALID_PARAMETER;
        if (!buffer) {
            *size = static_cast<DWORD>(der_.size());
            return 0;
        }
        if (*size < der_.size()) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(buffer, der_.data(), der_.size());
        return 0;
    }

  private:
    Bytes der_;
};

class FakeSigner final : public IDwtSigner {
  public:
    FakeSigner(BYTE flags, std::vector<Bytes> chain) : flags_(flags) {
        for (auto& c : chain) certs_.emplace_back(std::make_unique<FakeCertificate>(std::move(c)));
    }
    ~FakeSigner() = default;
    DWORD Reserved0() override { return 0; }
    IDwtCertificate* NextCertificate(IDwtCertificate* previous) override {
        if (!previous) return certs_.empty() ? nullptr : certs_.front().get();
        // Finds the successor by pointer. The loop ends one short of the last certificate, so the
        // last one and an unknown pointer both give null, which ends the reader's walk.
        for (std::size_t i = 0; i + 1 < certs_.size(); ++i)
            if (certs_[i].get() == previous) return certs_[i + 1].get();
        return nullptr;
    }
    DWORD Reserved2() override { return 0; }
    DWORD Reserved3() override { return 0; }
    BYTE Flags() override { return flags_; }

  private:
    BYTE flags_;
    std::vector<std::unique_ptr<FakeCertificate>> certs_;
};

class FakeResult final : public IDwtSignatureResult {
  public:
    ~FakeResult() = default;
    ULONG AddRef() override { return 2; }
    // Only counts: the result is a member of FakeControl and must not be deleted here. The return
    // value stands for a reference that is still held.
    ULONG Release() override {
        ++releases;
        return 1;
    }
    DWORD Reserved2() override { return 0; }
    // Walks like FakeSigner::NextCertificate, by pointer and with null after the last one. The
    // flags the reader passes are ignored.
    IDwtSigner* NextSigner(IDwtSigner* previous, DWORD) override {
        if (!previous) return signers.empty() ? nullptr : signers.front().get();
        for (std::size_t i = 0; i + 1 < signers.size(); ++i)
            if (signers[i].get() == previous) return signers[i + 1].get();
        return nullptr;
    }
    std::vector<std::unique_ptr<FakeSigner>> signers;
    int releases = 0;
};

class FakeControl final : public IDwtValidationControl {
  public:
    ~FakeControl() = default;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    const WCHAR* GetVersion() override { return u"1.16.0.0.500"; }
    DWORD Reserved3() override { return 0; }
    DWORD Reserved4() override { return 0; }
    DWORD ValidateFile(LPCWSTR, DWORD, DwtValidationResult*) override { return ERROR_NOT_SUPPORTED; }
    DWORD ValidateDescriptor(int, LPCWSTR, DWORD, DwtValidationResult*) override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved7() override { return 0; }
    // The flags are noted before the answer is looked at, so they can be checked after a failure
    // too. On failure `out` is not written, and the reader's pointer stays null.
    DWORD GetSignatureInfo(LPCWSTR, DWORD flags, IDwtSignatureResult** out) override {
        asked_flags = flags;
        if (answer) return answer;
        *out = &result;
        return 0;
    }
    FakeResult result;
    DWORD answer = 0, asked_flags = 0;
};

// Owns what read_signers returned and frees it at the end of the scope, also when an ASSERT leaves
// the test early.
struct Holder {
    explicit Holder(CertSignInfo** h) : holder(h) {}
    ~Holder() { release_signature_info(holder); }
    CertSignInfo** holder;
};

// A missing name becomes a visible text, so a comparison fails with a message where building a
// string from null would be undefined.
std::u16string text(const char16_t* s) { return s ? std::u16string(s) : u"(null)"; }

class SignatureReaderTest : public ::testing::Test {
  protected:
    // Runs once before the suite's first test, so the tests share these bytes; they copy them into
    // their fakes and never change them.
    static void SetUpTestSuite() {
        pki_ = new Pki;
        // Issuers come first: the root signs the issuing CA, which signs the leaf.
        root_ = pki_->root("root", "/C=DE/O=Test Org/CN=Test Root", "0x0A0B");
        mid_ = pki_->issued("mid", "/C=DE/O=Test Org/CN=Test Issuing CA", "root", "0x0C");
        // The comma in O makes the reader's name text quote that part, and the three different
        // serial bytes show whether their order was turned round.
        leaf_ = pki_->issued("leaf", "/C=DE/O=Leaf Maker, Inc./CN=Leaf One", "mid", "0x010203");
        // No CN, OU, O or e-mail: no display name, so no record.
        nameless_ = pki_->root("nameless", "/C=DE/L=Nowhere", "0x05");
        // Has no CN, so its display name falls back to O: "Rsa Org".
        rsa_ = pki_->root("rsa", "/O=Rsa Org", "0x06", true);
    }
    static void TearDownTestSuite() { delete pki_; }

    static Pki* pki_;
    static Bytes root_, mid_, leaf_, nameless_, rsa_;
};
Pki* SignatureReaderTest::pki_ = nullptr;
Bytes SignatureReaderTest::root_, SignatureReaderTest::mid_, SignatureReaderTest::leaf_,
    SignatureReaderTest::nameless_, SignatureReaderTest::rsa_;

TEST_F(SignatureReaderTest, ListsEachSignerWithItsChain) {
    FakeControl control;
    // Without this flag the reader does not ask for a single signer, whatever the list below
    // holds.
    control.result.flags = kDwtSignersListed;
    // The chain is listed from the leaf upwards, the order in which the reader links issuers.
    control.result.signers.push_back(std::make_unique<FakeSigner>(kDwtSignerPresent | kDwtSignerTrusted,
                                                                  std::vector<Bytes>{leaf_, mid_, root_}));
    control.result.signers.push_back(
        std::make_unique<FakeSigner>(kDwtSignerPresent, std::vector<Bytes>{rsa_}));
    // Neither flags nor certificates: it must still appear in the list, with an empty chain.
    control.result.signers.push_back(std::make_unique<FakeSigner>(0, std::vector<Bytes>{}));
    Rvn::SignatureReader reader(&control);
    Holder list(reader.read_signers(u"C:\\x.exe", true));
    ASSERT_NE(list.holder, nullptr);
    // 0x41 with the commit flag 0x80 added gives 0xC1.
    EXPECT_EQ(control.asked_flags, 0xC1u);
    // Released already, while the list is still in use below: the records hold their own copies.
    EXPECT_EQ(control.result.releases, 1);

    CertSignInfo* first = *list.holder;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetKind(), 1u);
    // The interface pointer can be cast down because the reader fills its chains with CertInfo
    // records only.
    auto* leaf = static_cast<CertInfo*>(first->GetFirstCertificate());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(text(leaf->GetSubjectName()), u"Leaf One");
    EXPECT_EQ(text(leaf->GetIssuerName()), u"Test Issuing CA");
    // The subject was given as C, O, CN and comes back the other way round.
    EXPECT_EQ(text(leaf->GetSubjectDN()), u"CN=Leaf One, O=\"Leaf Maker, Inc.\", C=DE");
    EXPECT_EQ(text(leaf->GetIssuerDN()), u"CN=Test Issuing CA, O=Test Org, C=DE");
    EXPECT_EQ(text(leaf->GetSignatureAlgorithm()), u"sha256ECDSA");
    EXPECT_EQ(*leaf->GetSerialNumber(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_LT(leaf->GetNotBefore(nullptr), leaf->GetNotAfter(nullptr));
    // The thumbprints are digests of the DER bytes.
    Rvn::SignatureReader hasher(nullptr);
    BYTE sha1[20], md5[16];
    // This reader has no control, which matters to read_signers alone; hashing needs just the
    // crypto provider.
    ASSERT_TRUE(hasher.hash_pair(leaf_.data(), static_cast<DWORD>(leaf_.size()), sha1, md5));
    EXPECT_EQ(std::memcmp(leaf->GetCertificateSha1(), sha1, 20), 0);
    EXPECT_EQ(std::memcmp(leaf->GetCertificateMd5(), md5, 16), 0);
    // The key digest covers only the public key bits, so it must differ from the digest of the
    // whole certificate.
    EXPECT_NE(std::memcmp(leaf->GetPublicKeySha1(), sha1, 20), 0);

    auto* mid = static_cast<CertInfo*>(leaf->GetIssuer());
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(text(mid->GetSubjectName()), u"Test Issuing CA");
    auto* root = static_cast<CertInfo*>(mid->GetIssuer());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(text(root->GetSubjectName()), u"Test Root");
    EXPECT_EQ(*root->GetSerialNumber(), (std::vector<std::uint8_t>{0x0A, 0x0B}));
    // The top of the chain is its own issuer and is also what the signer names as its last
    // certificate.
    EXPECT_EQ(root->GetIssuer(), root);
    EXPECT_EQ(first->GetLastCertificate(), root);

    // Kinds by the signer's flags; a signer without certificates has none.
    CertSignInfo* second = first->next;
    ASSERT_NE(second, nullptr);
    // The signer is present but lacks the trusted bit, so its kind is 2.
    EXPECT_EQ(second->GetKind(), 2u);
    EXPECT_EQ(text(second->GetFirstCertificate()->GetSignatureAlgorithm()), u"sha256RSA");
    EXPECT_EQ(text(second->GetFirstCertificate()->GetSubjectName()), u"Rsa Org");
    // With a single certificate the same record is first and last.
    EXPECT_EQ(second->GetFirstCertificate(), second->GetLastCertificate());
    CertSignInfo* third = second->next;
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetKind(), 2u);
    EXPECT_EQ(third->GetFirstCertificate(), nullptr);
    EXPECT_EQ(third->GetLastCertificate(), nullptr);
    EXPECT_EQ(third->next, nullptr);
}

// A certificate that gives no record is left out; the chain before it stays reachable.
TEST_F(SignatureReaderTest, ACertificateWithoutRecordIsSkipped) {
    FakeControl control;
    control.result.flags = kDwtSignersListed;
    // Two of the four fail at different steps. The nameless one parses but has no display name, so
    // build_cert_info gives null; 30 00 is an empty DER sequence, from which no context can be
    // made.
    control.result.signers.push_back(std::make_unique<FakeSigner>(
        kDwtSignerPresent, std::vector<Bytes>{leaf_, nameless_, Bytes{0x30, 0x00}, root_}));
    Rvn::SignatureReader reader(&control);
    Holder list(reader.read_signers(u"C:\\x.exe", false));
    ASSERT_NE(list.holder, nullptr);
    // Without the commit request only the base flags are passed.
    EXPECT_EQ(control.asked_flags, 0x41u);
    CertSignInfo* signer = *list.holder;
    ASSERT_NE(signer, nullptr);
    ASSERT_NE(signer->GetFirstCertificate(), nullptr);
    EXPECT_EQ(text(signer->GetFirstCertificate()->GetSubjectName()), u"Leaf One");
    // The leaf now leads to the root, which did not sign it: links follow the order of the list
    // and are not matched by name or signature.
    ICertInfo* next = signer->GetFirstCertificate()->GetIssuer();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(text(next->GetSubjectName()), u"Test Root");
    EXPECT_EQ(next->GetIssuer(), next);
    EXPECT_EQ(signer->GetLastCertificate(), next);
}

TEST_F(SignatureReaderTest, NoSignersNoListOrNoControl) {
    FakeControl control;
    // The fake has a signer, but its listed flag is not set, so an empty list shows that the
    // reader checks the flag first.
    control.result.signers.push_back(
        std::make_unique<FakeSigner>(kDwtSignerPresent, std::vector<Bytes>{leaf_}));
    Rvn::SignatureReader reader(&control);
    {
        Holder list(reader.read_signers(u"C:\\x.exe", false));  // signers not listed
        ASSERT_NE(list.holder, nullptr);
        EXPECT_EQ(*list.holder, nullptr);
    }
    // A failing call gives the same empty holder as a file without signers; the caller cannot tell
    // them apart from the list.
    control.answer = ERROR_FILE_NOT_FOUND;
    {
        Holder list(reader.read_signers(u"C:\\x.exe", false));
        ASSERT_NE(list.holder, nullptr);
        EXPECT_EQ(*list.holder, nullptr);
    }
    Rvn::SignatureReader without(nullptr);
    // Null instead of an empty holder: without a control nothing could be asked at all.
    EXPECT_EQ(without.read_signers(u"C:\\x.exe", false), nullptr);
    // A null context is refused before any of its fields is read.
    EXPECT_EQ(without.build_cert_info(nullptr), nullptr);
}

// Through the staged trust library, over an image signed with osslsigncode by the build's
// signing identity.
TEST_F(SignatureReaderTest, ReadsTheSignersOfASignedImageThroughTheTrustLibrary) {
    HMODULE module =
        host::loader::load_library(halvo::testing::staging_install_dir() / "libvyrdwta.so").module;
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<NotComDllGetInterfaceFn>(GetProcAddress(module, "NotComDllGetInterface"));
    void* p = nullptr;
    ASSERT_EQ(get("DwtValidationControl2", &p), 0u);
    auto* control = static_cast<IDwtValidationControl*>(p);
    {
        // The inner block ends the reader and the lists before the control is released and the
        // module unloaded below; the reader uses the control without owning it.
        Rvn::SignatureReader reader(control);
        const fs::path fixtures = HALVO_EMBEDDED_FIXTURES;
        // The temporary wide path lives until the end of this full expression, so the pointer
        // stays valid during the call.
        Holder list(reader.read_signers(wide(fixtures / "image_build.exe").c_str(), false));
        ASSERT_NE(list.holder, nullptr);
        CertSignInfo* signer = *list.holder;
        ASSERT_NE(signer, nullptr);
        EXPECT_EQ(signer->GetKind(), 1u) << "the maker's own signer";
        int certs = 0;
        ICertInfo* c = signer->GetFirstCertificate();
        // Counts the steps up to the record that is its own issuer. That one is not counted, hence
        // the 1 added below: a chain of three gives 2 here.
        for (; c && c->GetIssuer() != c; c = c->GetIssuer()) ++certs;
        EXPECT_EQ(certs + 1, 3);
        EXPECT_EQ(c, signer->GetLastCertificate());
        EXPECT_EQ(text(signer->GetFirstCertificate()->GetSubjectName()), u"TARVEX, INC.");

        // Another root's signer is listed, untrusted; a flipped byte or no signature lists none.
        Holder other(reader.read_signers(wide(fixtures / "image_other.exe").c_str(), false));
        ASSERT_NE(other.holder, nullptr);
        ASSERT_NE(*other.holder, nullptr);
        EXPECT_EQ((*other.holder)->GetKind(), 2u);
        // An untrusted signer still gets its certificates; trust changes the kind alone.
        EXPECT_NE((*other.holder)->GetFirstCertificate(), nullptr);
        halvo::testing::TempDir dir;
        halvo::testing::write_file(dir / "plain", "MZ plain");
        // In both cases the holder itself exists and only its list is empty, which sets them apart
        // from a reader without a control.
        for (const fs::path& p : {fixtures / "image_flipped.exe", dir / "plain"}) {
            Holder none(reader.read_signers(wide(p).c_str(), false));
            ASSERT_NE(none.holder, nullptr);
            EXPECT_EQ(*none.holder, nullptr) << p;
        }
    }
    // The test received this pointer from the library and gives it back itself, before FreeLibrary
    // takes away the code that Release runs in.
    control->Release();
    FreeLibrary(module);
}

}  // namespace
