/*
 * Checks certificate stores and chains, the helper calls that expose a signature verification's
 * state, and the catalogs that list file digests. Keys and certificates come from the build's
 * signing folder, and the openssl tool signs files and supplies the reference values. A
 * verification runs as a pair: verify with WTD_STATEACTION_VERIFY creates a state, the WTHelper
 * calls read it, and verify with WTD_STATEACTION_CLOSE ends it. The catalog tests work in a folder
 * under a private root, look files up by digest, and finally test the text parser alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/crypto/catalog.h"
#include "host/crypto/cert.h"
#include "host/crypto/wthelper.h"
#include "host/fs/fileio.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace wintrust_test {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;
// The folder is a macro set by the build and has to hold the PEM files named below.
const fs::path kSigning = HALVO_SIGNING_DIR;

// Converts a PEM certificate and leaves the DER file at out, where a test can use it again, as the
// thumbprint check does with leaf.der.
Bytes der_of(const fs::path& pem, const fs::path& out) {
    auto r = halvo::testing::run({"openssl", "x509", "-in", pem.string(), "-outform", "DER", "-out", out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string s = halvo::testing::read_file(out);
    return Bytes(s.begin(), s.end());
}

// A detached CMS signature "<file>.sig" by the build's signer or the unrelated one.
void sign(const fs::path& file, const std::string& who = "") {
    // An empty who selects signer.pem and chain.pem; "other" selects other-signer.pem and
    // other-chain.pem. The signature covers the bytes on disk, so the file must have its final
    // content before this is called.
    const std::string p = who.empty() ? "" : who + "-";
    auto r = halvo::testing::run({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-in",
                                  file.string(), "-signer", (kSigning / (p + "signer.pem")).string(), "-inkey",
                                  (kSigning / (p + "signer.key")).string(), "-certfile",
                                  (kSigning / (who.empty() ? "chain.pem" : "other-chain.pem")).string(), "-out",
                                  file.string() + ".sig"});
    // ASSERT leaves just this helper, so after a failed signing the calling test runs on and fails
    // at its own checks.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Asks for the length first, then fills the string and drops the terminating null. para is needed
// for CERT_NAME_ATTR_TYPE, where it points to the attribute's identifier as narrow text.
std::u16string name_of(PCCERT_CONTEXT c, DWORD type, DWORD flags, void* para = nullptr) {
    DWORD n = CertGetNameStringW(c, type, flags, para, nullptr, 0);
    std::u16string s(n, u'\0');
    CertGetNameStringW(c, type, flags, para, s.data(), n);
    s.resize(n - 1);
    return s;
}

std::string hex(const BYTE* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

// Members are initialised in the order of declaration, so dir has to stay first: the three
// conversions write into it.
class CertStore : public ::testing::Test {
protected:
    halvo::testing::TempDir dir;
    Bytes leaf = der_of(kSigning / "signer.pem", dir / "leaf.der");
    Bytes ca = der_of(kSigning / "ca.pem", dir / "ca.der");
    Bytes root = der_of(kSigning / "root.pem", dir / "root.der");
};

TEST_F(CertStore, FindsNamesPropertiesAndChain) {
    // The leaf goes into one store and its issuers into another, so that a full chain can be found
    // only through the collection.
    HCERTSTORE a = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr);
    HCERTSTORE b = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr);
    PCCERT_CONTEXT mine = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(a, X509_ASN_ENCODING, leaf.data(), (DWORD)leaf.size(),
                                                 CERT_STORE_ADD_ALWAYS, &mine));
    // CERT_STORE_ADD_NEW refuses a certificate that the store already has.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(a, X509_ASN_ENCODING, leaf.data(), (DWORD)leaf.size(),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_EXISTS);
    // The encoding is one byte short, so it is refused as malformed.
    EXPECT_FALSE(CertAddEncodedCertificateToStore(a, X509_ASN_ENCODING, leaf.data(), (DWORD)leaf.size() - 1,
                                                  CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_ASN1_BADTAG);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(b, X509_ASN_ENCODING, ca.data(), (DWORD)ca.size(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddEncodedCertificateToStore(b, X509_ASN_ENCODING, root.data(), (DWORD)root.size(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    HCERTSTORE all = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddStoreToCollection(all, a, 0, 0));
    ASSERT_TRUE(CertAddStoreToCollection(all, b, 0, 0));
    CertCloseStore(a, 0);
    CertCloseStore(b, 0);  // the collection keeps both

    // By issuer and serial number, as a CMS signer names its certificate.
    PCCERT_CONTEXT found = CertFindCertificateInStore(all, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT,
                                                      mine->pCertInfo, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded), leaf);
    EXPECT_EQ(name_of(found, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"TARVEX, INC.");
    EXPECT_EQ(name_of(found, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0), u"TARVEX, INC.");
    EXPECT_EQ(name_of(found, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG), u"Halvo Build Code Signing CA");
    EXPECT_EQ(name_of(found, CERT_NAME_ATTR_TYPE, 0, (void*)"2.5.4.10"), u"TARVEX, INC.");
    // The certificate has no such attribute, and the answer is an empty name rather than an error.
    EXPECT_EQ(name_of(found, CERT_NAME_ATTR_TYPE, 0, (void*)"2.5.4.11"), u"");
    // Room for three characters and the null: the name is cut to "TAR" and the return value 4
    // counts the null.
    WCHAR cut[4];
    EXPECT_EQ(CertGetNameStringW(found, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, cut, 4), 4u);
    EXPECT_EQ(std::u16string(cut), u"TAR");

    // The thumbprint is the SHA-1 of the DER bytes (what openssl prints).
    BYTE sha1[20];
    // 10 bytes are too few for a SHA-1 value. The call fails but sets n to 20, which the next call
    // uses as its buffer size.
    DWORD n = 10;
    EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_SHA1_HASH_PROP_ID, sha1, &n));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 20u);
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_SHA1_HASH_PROP_ID, sha1, &n));
    // With -r openssl prints the digest first, and its 20 bytes take 40 hex digits.
    auto r = halvo::testing::run({"openssl", "dgst", "-sha1", "-r", (dir / "leaf.der").string()});
    EXPECT_EQ(hex(sha1, 20), r.out.substr(0, 40));
    n = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_SIGNATURE_HASH_PROP_ID, nullptr, &n));
    EXPECT_EQ(n, 32u);  // SHA-256 signatures
    EXPECT_FALSE(CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);

    // The chain over the collection: leaf, CA, root; the root is not trusted by the engine.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // No extra store is passed, so the issuers come from the collection in which found was looked
    // up.
    ASSERT_TRUE(CertGetCertificateChain(nullptr, found, nullptr, nullptr, &para, 0, nullptr, &chain));
    ASSERT_EQ(chain->cChain, 1u);
    ASSERT_EQ(chain->rgpChain[0]->cElement, 3u);
    EXPECT_EQ(name_of(chain->rgpChain[0]->rgpElement[1]->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0),
              u"Halvo Build Code Signing CA");
    EXPECT_EQ(name_of(chain->rgpChain[0]->rgpElement[2]->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0),
              u"Halvo Build Root CA");
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_IS_UNTRUSTED_ROOT);
    CertFreeCertificateChain(chain);

    // Alone, the leaf's chain stops at the leaf.
    ASSERT_TRUE(CertGetCertificateChain(nullptr, mine, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(chain->rgpChain[0]->cElement, 1u);
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_IS_PARTIAL_CHAIN);
    CertFreeCertificateChain(chain);

    // Contexts outlive the stores they came from; a find with nothing left says so.
    CertCloseStore(all, 0);
    EXPECT_EQ(name_of(found, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"TARVEX, INC.");
    HCERTSTORE empty = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // found->pCertInfo is still readable although the collection is closed, since the context has
    // not been freed yet.
    EXPECT_EQ(CertFindCertificateInStore(empty, 0, 0, CERT_FIND_SUBJECT_CERT, found->pCertInfo, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    CertCloseStore(empty, 0);
    CertFreeCertificateContext(found);
    CertFreeCertificateContext(mine);
}

// data carries the state handle from the VERIFY call to the CLOSE call, so both must get the same
// object, and the caller has to zero it before the first. file keeps a pointer into path, so path
// and file must live until the close.
LONG verify(const std::u16string& path, WINTRUST_DATA& data, WINTRUST_FILE_INFO& file, DWORD action) {
    file = {sizeof file, path.c_str(), nullptr, nullptr};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = action;
    GUID action_id = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(nullptr, &action_id, &data);
}

TEST(WTHelper, SignerAndChainOfAVerification) {
    halvo::testing::TempDir dir;
    const fs::path file = dir / "signed.bin";
    halvo::testing::write_file(file, "signed content");
    sign(file);
    // The Windows calls take a system path, so the Linux path is translated first.
    const std::u16string path = *host::trust::system_path_from_linux(file);
    WINTRUST_DATA data{};
    WINTRUST_FILE_INFO info{};
    ASSERT_EQ(verify(path, data, info, WTD_STATEACTION_VERIFY), S_OK);

    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    ASSERT_NE(prov, nullptr);
    EXPECT_EQ(WTHelperProvDataFromStateData(data.hWVTStateData), prov);  // the same while the state lives
    ASSERT_EQ(prov->chStores, 1u);
    // The arguments are the signer's index, whether a countersigner is wanted, and the
    // countersigner's index.
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->dwError, 0u);
    EXPECT_EQ(WTHelperGetProvSignerFromChain(prov, 0, TRUE, 0), nullptr);  // no countersignature
    // The file has one signer, so index 1 is past the end and gives null.
    EXPECT_EQ(WTHelperGetProvSignerFromChain(prov, 1, FALSE, 0), nullptr);
    // The chain is leaf, CA and root at indexes 0 to 2, which is why index 3 gives null below.
    ASSERT_EQ(signer->csCertChain, 3u);
    CRYPT_PROVIDER_CERT* leaf = WTHelperGetProvCertFromChain(signer, 0);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(name_of(leaf->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"TARVEX, INC.");
    EXPECT_TRUE(WTHelperGetProvCertFromChain(signer, 2)->fTrustedRoot);
    EXPECT_EQ(WTHelperGetProvCertFromChain(signer, 3), nullptr);

    // What the signer information names is found in the provider's stores.
    CERT_INFO wanted{};
    wanted.Issuer = signer->psSigner->Issuer;
    wanted.SerialNumber = signer->psSigner->SerialNumber;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(prov->pahStores[0], X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->cbCertEncoded, leaf->pCert->cbCertEncoded);
    CertFreeCertificateContext(found);

    // The handle is copied first so that the old value can still be tried whatever the close does
    // to data.
    HANDLE state = data.hWVTStateData;
    ASSERT_EQ(verify(path, data, info, WTD_STATEACTION_CLOSE), S_OK);
    // After the close the handle no longer leads to provider data, and prov, signer and leaf must
    // not be used any more.
    EXPECT_EQ(WTHelperProvDataFromStateData(state), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(WTHelper, UntrustedRootSignerCarriesItsError) {
    halvo::testing::TempDir dir;
    const fs::path file = dir / "other.bin";
    halvo::testing::write_file(file, "other content");
    sign(file, "other");
    const std::u16string path = *host::trust::system_path_from_linux(file);
    WINTRUST_DATA data{};
    WINTRUST_FILE_INFO info{};
    // A failed verification leaves a state too. It can be read to learn the reason, and it needs
    // its own close at the end.
    ASSERT_EQ(verify(path, data, info, WTD_STATEACTION_VERIFY), CERT_E_UNTRUSTEDROOT);
    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    ASSERT_NE(prov, nullptr);
    EXPECT_EQ(prov->dwFinalError, (DWORD)CERT_E_UNTRUSTEDROOT);
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->dwError, (DWORD)CERT_E_UNTRUSTEDROOT);
    // This chain has just the signer and a self-signed root: index 1 is marked self-signed but not
    // as a trusted root.
    ASSERT_EQ(signer->csCertChain, 2u);
    EXPECT_FALSE(signer->pasCertChain[1].fTrustedRoot);
    EXPECT_TRUE(signer->pasCertChain[1].fSelfSigned);
    verify(path, data, info, WTD_STATEACTION_CLOSE);
}

// A catalog folder of a private root, and the digests of files to list in it.
class Catalogs : public ::testing::Test {
protected:
    void SetUp() override {
        // The members are built before SetUp runs, so root already exists when the folder is asked
        // for.
        folder = host::crypto::catalog_folder(DRIVER_ACTION_VERIFY);
        fs::create_directories(folder);
        // Sets the modes explicitly, so that the result does not depend on the umask; a folder
        // that others can write to is ignored, as a later test shows. The walk goes up from the
        // folder and stops at root.data(), so the folder must lie below it.
        for (fs::path p = folder; p != root.data(); p = p.parent_path()) chmod(p.c_str(), 0755);
    }
    // sha256sum prints the digest first, as 64 hex digits.
    std::string sha256_of(const fs::path& file) {
        auto r = halvo::testing::run({"sha256sum", file.string()});
        return r.out.substr(0, 64);
    }
    // The member digest through the Windows calls, as the crypto services ask for it.
    Bytes calc(HCATADMIN admin, const fs::path& file) {
        const std::u16string path = *host::trust::system_path_from_linux(file);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        // The first call has no buffer: it fails as expected and sets n to the size needed.
        EXPECT_FALSE(CryptCATAdminCalcHashFromFileHandle2(admin, h, &n, nullptr, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        Bytes hash(n);
        EXPECT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, h, &n, hash.data(), 0));
        CloseHandle(h);
        return hash;
    }
    halvo::testing::PrivateRoot root;
    fs::path folder;
    halvo::testing::TempDir files;
};

TEST_F(Catalogs, FileListedInASignedCatalog) {
    const fs::path member = files / "member.txt", stranger = files / "stranger.txt";
    halvo::testing::write_file(member, "listed");
    halvo::testing::write_file(stranger, "not listed");
    // This catalog does not list either file. It is there to be passed over, and it brings a
    // comment, an empty line and a CRLF ending along.
    halvo::testing::write_file(folder / "a.cat", "halvo catalog 1\n# a comment\n\n" +
                                                     std::string(64, '0') + " zero.bin\r\n");
    // Here a tab separates the digest from the name, where the other catalog uses a space.
    halvo::testing::write_file(folder / "b.cat", "halvo catalog 1\n" + sha256_of(member) + "\tmember.txt\n");
    sign(folder / "b.cat");

    HCATADMIN admin = nullptr;
    ASSERT_TRUE(CryptCATAdminAcquireContext2(&admin, &DRIVER_ACTION_VERIFY, nullptr, nullptr, 0));
    Bytes hash = calc(admin, member);
    ASSERT_EQ(hash.size(), 32u);
    // The member digest is the plain SHA-256 of the file's bytes.
    EXPECT_EQ(hex(hash.data(), 32), sha256_of(member));

    HCATINFO cat = CryptCATAdminEnumCatalogFromHash(admin, hash.data(), 32, 0, nullptr);
    ASSERT_NE(cat, nullptr);
    CATALOG_INFO info{};
    info.cbStruct = sizeof info;
    ASSERT_TRUE(CryptCATCatalogInfoFromContext(cat, &info, 0));
    auto linux_path = host::trust::linux_path_from_system(info.wszCatalogFile);
    ASSERT_TRUE(linux_path);
    EXPECT_EQ(*linux_path, folder / "b.cat");
    // No later catalog lists it; the previous context is released by the call.
    EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, hash.data(), 32, 0, &cat), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
    EXPECT_EQ(cat, nullptr);

    Bytes other = calc(admin, stranger);
    EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, other.data(), 32, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
    EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));

    // The algorithm can be chosen by name, but SHA1 is refused.
    EXPECT_FALSE(CryptCATAdminAcquireContext2(&admin, nullptr, u"SHA1", nullptr, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_ALGID);
}

TEST_F(Catalogs, UnsafeCatalogsAreSkipped) {
    const fs::path member = files / "member.txt";
    halvo::testing::write_file(member, "listed");
    const std::string text = "halvo catalog 1\n" + sha256_of(member) + "\n";
    HCATADMIN admin = nullptr;
    ASSERT_TRUE(CryptCATAdminAcquireContext(&admin, nullptr, 0));
    Bytes hash = calc(admin, member);
    // Searches from the start each time and releases the context it gets, so the checks below do
    // not affect one another.
    auto listed = [&] {
        HCATINFO cat = CryptCATAdminEnumCatalogFromHash(admin, hash.data(), 32, 0, nullptr);
        if (cat) CryptCATAdminReleaseCatalogContext(admin, cat, 0);
        return cat != nullptr;
    };

    // Writable by others; a link to a catalog elsewhere; then the folder itself unsafe.
    halvo::testing::write_file(folder / "open.cat", text);
    // The mode is set after writing because the umask may take away write permission when the file
    // is created.
    chmod((folder / "open.cat").c_str(), 0666);
    EXPECT_FALSE(listed());
    // Each rejected catalog is removed before the next case, so that a later result has one
    // possible cause.
    fs::remove(folder / "open.cat");
    halvo::testing::write_file(files / "elsewhere.cat", text);
    fs::create_symlink(files / "elsewhere.cat", folder / "link.cat");
    EXPECT_FALSE(listed());
    fs::remove(folder / "link.cat");
    // The same text in an ordinary file is found, so the refusals above come from the mode and the
    // link and not from the content. No signature is needed for a catalog to be listed.
    halvo::testing::write_file(folder / "good.cat", text);
    EXPECT_TRUE(listed());
    // The file is unchanged, yet a folder writable by others hides it. Restoring the mode brings
    // it back with the same admin context, so the folder is checked again on each search.
    chmod(folder.c_str(), 0777);
    EXPECT_FALSE(listed());
    chmod(folder.c_str(), 0755);
    EXPECT_TRUE(listed());
    CryptCATAdminReleaseContext(admin, 0);
}

TEST(CatalogText, ParsesOnlyWholeCatalogs) {
    const std::string d(64, 'a'), D(64, 'F');
    // The first line must be the header, and digest lines start in the first column with 64 hex
    // digits. In the third case two lines count and the one behind # does not. One bad line, with
    // 63 or 65 digits, a "g" or a leading space, voids the whole text instead of being skipped.
    struct Case {
        std::string text;
        int members;  // -1: not a catalog
    } cases[] = {
        {"halvo catalog 1\n", 0},
        {"halvo catalog 1", 0},
        {"halvo catalog 1\r\n" + d + "\r\n" + D + " name with spaces\n#" + d + "\n\n", 2},
        {"", -1},
        {"halvo catalog 2\n" + d + "\n", -1},
        {"\nhalvo catalog 1\n", -1},
        {"halvo catalog 1\n" + d.substr(1) + "\n", -1},
        {"halvo catalog 1\n" + d + "a\n", -1},
        {"halvo catalog 1\n" + d.substr(1) + "g\n", -1},
        {"halvo catalog 1\n " + d + "\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto members = host::crypto::parse_catalog(c.text);
        if (c.members < 0) {
            EXPECT_FALSE(members);
        } else {
            // ASSERT rather than EXPECT, because the result is dereferenced next.
            ASSERT_TRUE(members);
            EXPECT_EQ(members->size(), static_cast<std::size_t>(c.members));
        }
    }
    auto two = host::crypto::parse_catalog("halvo catalog 1\n" + D + "\n");
    ASSERT_TRUE(two);
    // Uppercase digits are accepted, and the first pair "FF" becomes the first byte of the first
    // member.
    EXPECT_EQ((*two)[0][0], 0xFF);
}

}  // namespace wintrust_test
