/*
 * Checks digests, keyed hashes and file signatures against answers obtained elsewhere:
 * command-line tools run on the same file, published HMAC vectors, and certificates created for
 * the build. Small helpers run a tool, or write a detached signature beside a file, and the tests
 * compare the results as text or error codes. The signature tests build their crypto object around
 * a counting trust call, and their fixture ends by checking that the count is back at zero. The
 * catalog tests add a private root, whose catalog folder has to exist before a catalog is written
 * and signed there.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/crypto/catalog.h"
#include "host/trust/system_path.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"
#include "testing/testing.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/tests/log_capture.h"
#include "vazavozer/crypto/crypto.h"
#include "vazavozer/crypto/crypto_impl.h"
#include "vazavozer/io/tests/io_test_util.h"

namespace vz_crypto_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
// Has to hold signer.pem, signer.key and chain.pem, and the same three names with the prefix
// "other-": sign() builds its paths from them.
const fs::path kSigning = HALVO_SIGNING_DIR;
const fs::path kImages = HALVO_PE_FIXTURES;

// High half of the byte first, in lower case: 0xAB gives "ab". The results are compared as text
// with what the tools print, so text from a tool that prints capitals is lowered before the
// comparison.
std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
// Takes the digits in pairs. The bound i + 1 < size leaves out an odd last digit, so "0a1" gives
// the single byte 0x0a; a pair that does not begin as a number makes std::stoi throw.
Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}
// The length comes from the view, so a literal gives its characters without the terminating zero:
// "Jefe" is four bytes, as the HMAC vector needs.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What the command-line tool prints for the file (its first word).
std::string tool_digest(const std::string& tool, const fs::path& file) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failed run the caller still gets whatever was printed, and its own
    // comparison fails too.
    auto r = halvo::testing::run({tool, file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

std::u16string system_path(const fs::path& p) { return *host::trust::system_path_from_linux(p); }

// A detached CMS signature "<file>.sig" by the build's signer, or by the unrelated root's.
void sign(const fs::path& file, bool other_root = false) {
    // One prefix selects certificate, key and chain together, so the three stay a matching set.
    const std::string p = other_root ? "other-" : "";
    // Without -nodetach the content stays out of the signature, so the file has to remain beside
    // its ".sig". -binary signs the bytes as they are, with no line-end conversion, and -certfile
    // puts the chain into the signature for the verifier to build on.
    auto r = halvo::testing::run({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-in",
                                  file.string(), "-signer", (kSigning / (p + "signer.pem")).string(), "-inkey",
                                  (kSigning / (p + "signer.key")).string(), "-certfile",
                                  (kSigning / (p + "chain.pem")).string(), "-out", file.string() + ".sig"});
    // A fatal failure here leaves sign() alone; the calling test runs on and fails later, at its
    // own signature checks.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Level and whole text must both match. Tests that know just a part of a line search the captured
// lines themselves.
bool has_line(const std::vector<vz_test::captured_line>& lines, std::uint32_t level, const std::u16string& text) {
    for (const auto& l : lines)
        if (l.level == level && l.text == text) return true;
    return false;
}

TEST(CryptoDigest, FilesEqualTheCommandLineTools) {
    halvo::testing::TempDir dir;
    auto crypto = nqa::make_crypto();
    // A fixed seed gives the same contents on each run, so a failing size can be reproduced.
    std::mt19937 random(7);
    // Around the 64 KiB read size, and empty.
    for (std::size_t size : {0, 1, 65535, 65536, 65537, 200000}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (char& c : content) c = static_cast<char>(random());
        const fs::path file = dir / ("file-" + std::to_string(size));
        halvo::testing::write_file(file, content);

        std::uint8_t sha256[32], sha1[20], md5[16];
        // The order differs from that of the enum values, so a digest stored by type instead of by
        // request would end up in the wrong buffer.
        const nqa::hash_request requests[] = {
            {nqa::hash_sha256, sha256}, {nqa::hash_md5, md5}, {nqa::hash_sha1, sha1}};
        // An error_code is false on success, so ASSERT_FALSE means that the call worked. A result
        // is the other way round: true when it holds a value, as with the buffer digest below.
        ASSERT_FALSE(crypto->hash_file_by_path(system_path(file), std::begin(requests), std::end(requests)));
        EXPECT_EQ(hex(sha256, 32), tool_digest("sha256sum", file));
        EXPECT_EQ(hex(md5, 16), tool_digest("md5sum", file));
        EXPECT_EQ(hex(sha1, 20), tool_digest("sha1sum", file));

        auto buffer = crypto->hash_buffer(content.data(), content.size(), nqa::hash_sha256);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(hex(buffer->digest), hex(sha256, 32));
    }
}

// An unknown hash type once succeeded and wrote nothing: now it is refused, before any
// request is served.
TEST(CryptoDigest, UnknownHashTypeIsRefused) {
    halvo::testing::TempDir dir;
    const fs::path file = dir / "f";
    halvo::testing::write_file(file, "abc");
    auto crypto = nqa::make_crypto();
    std::uint8_t sha256[32], unknown[32];
    // The fill marks untouched memory: a count of 32 bytes still at 0xEE afterwards means that
    // nothing was written.
    std::fill(std::begin(sha256), std::end(sha256), 0xEE);
    std::fill(std::begin(unknown), std::end(unknown), 0xEE);
    // The valid request comes first on purpose. If types were checked one request at a time, its
    // digest would already be in sha256 when the second was refused, and the count for that buffer
    // would drop.
    const nqa::hash_request requests[] = {{nqa::hash_sha256, sha256}, {static_cast<nqa::hash_type>(3), unknown}};
    EXPECT_EQ(crypto->hash_file_by_path(system_path(file), std::begin(requests), std::end(requests)),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(std::count(std::begin(unknown), std::end(unknown), 0xEE), 32);
    EXPECT_EQ(std::count(std::begin(sha256), std::end(sha256), 0xEE), 32);
    EXPECT_EQ(crypto->hash_buffer("abc", 3, static_cast<nqa::hash_type>(3)).error(),
              std::make_error_code(std::errc::invalid_argument));
}

TEST(CryptoDigest, OpenAndReadFailuresAreReturned) {
    halvo::testing::TempDir dir;
    auto crypto = nqa::make_crypto();
    std::uint8_t out[32];
    const nqa::hash_request request{nqa::hash_sha256, out};
    vz_test::log_capture cap;
    const std::u16string missing = system_path(dir / "missing");
    // The requests are a half-open range, so one object is passed as an array of one: its address
    // and the address just past it. Error 2 is Windows' "file not found".
    EXPECT_EQ(crypto->hash_file_by_path(missing, &request, &request + 1), keelbase::v1::make_win32_error(2));
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4u);
    EXPECT_NE(lines[0].text.find(u"[crypto] [win32:0x2] failed to open '" + missing + u"'"), std::u16string::npos);
    // A folder opens (backup semantics) but cannot be read: its read error, not a digest of nothing.
    const std::error_code e = crypto->hash_file_by_path(system_path(dir.path()), &request, &request + 1);
    EXPECT_TRUE(e);
    // The test pins the category and not the code. Categories are compared by address, as each is
    // a single object.
    EXPECT_EQ(&e.category(), &keelbase::v1::windows_category());
}

// The file I/O object's reads, failing from the `fail_at`-th on.
class failing_io final : public vz_io_test::forwarding_io {
public:
    // Counting starts at one: with 1 the first read already fails, with 2 one read gets through.
    explicit failing_io(int fail_at) : fail_at_(fail_at) {}
    nqa::result<std::uint32_t> read(const nqa::file_handle& h, void* buffer, std::uint64_t size) const override {
        // The counter goes up before the comparison and is not reset, so with fail_at_ 2 the first
        // call compares 1 and is forwarded, the second compares 2 and fails, and so do later ones.
        if (++reads_ >= fail_at_) return keelbase::v1::make_win32_error(ERROR_READ_FAULT);
        return forwarding_io::read(h, buffer, size);
    }

private:
    int fail_at_;
    // Mutable because read() is const in the interface. It is a plain int, so one object must not
    // be read from several threads.
    mutable int reads_ = 0;
};

TEST(CryptoDigest, ThroughTheFileIoObject) {
    halvo::testing::TempDir dir;
    const fs::path file = dir / "f";
    // With reads of 64 KiB this size takes three: 65536, 65536 and 18928 bytes. A failure on the
    // second therefore comes after some data has already been digested.
    halvo::testing::write_file(file, std::string(150000, 'q'));
    auto crypto = nqa::make_crypto();
    nqa::file_io_win32 io(nullptr);
    std::uint8_t sha256[32], md5[16];
    {
        // Each digest gets a freshly opened handle, so the second one does not depend on where the
        // first left the file position.
        auto handle = io.open(system_path(file));
        ASSERT_TRUE(handle);
        ASSERT_FALSE(crypto->hash_file(io, *handle, {nqa::hash_sha256, sha256}));
        EXPECT_EQ(hex(sha256, 32), tool_digest("sha256sum", file));
    }
    {
        auto handle = io.open(system_path(file));
        ASSERT_TRUE(handle);
        ASSERT_FALSE(crypto->hash_file(io, *handle, {nqa::hash_md5, md5}));
        EXPECT_EQ(hex(md5, 16), tool_digest("md5sum", file));
    }
    // A read that fails halfway: its error, and nothing written.
    failing_io broken(2);
    auto handle = broken.open(system_path(file));
    ASSERT_TRUE(handle);
    std::fill(std::begin(sha256), std::end(sha256), 0xEE);
    EXPECT_EQ(crypto->hash_file(broken, *handle, {nqa::hash_sha256, sha256}),
              keelbase::v1::make_win32_error(ERROR_READ_FAULT));
    // The digest may reach the caller's buffer only after the last read has succeeded; an earlier
    // write would show here as fewer than 32 marks.
    EXPECT_EQ(std::count(std::begin(sha256), std::end(sha256), 0xEE), 32);
    EXPECT_EQ(crypto->hash_file(io, *handle, {static_cast<nqa::hash_type>(3), sha256}),
              std::make_error_code(std::errc::invalid_argument));
}

TEST(CryptoHmac, MeetsRfc4231AndRfc2202) {
    auto crypto = nqa::make_crypto();
    const Bytes key = from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819");
    const std::string data(50, '\xcd');
    auto mac = crypto->make_hmac_sha2(key.data(), key.size());
    // Fifty bytes in steps of seven: seven full pieces and a last one of a single byte, which
    // std::min cuts to size. The MAC must not depend on where the pieces are split.
    for (std::size_t at = 0; at < data.size(); at += 7)
        ASSERT_FALSE(mac->update(reinterpret_cast<const std::uint8_t*>(data.data()) + at,
                                 std::min<std::size_t>(7, data.size() - at)));
    auto digest = mac->finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(hex(digest->data(), 32), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b");
    // Finished: it serves nothing more until it is keyed again.
    EXPECT_TRUE(mac->update(key.data(), 1));
    // A second finish gives an error instead of repeating the first MAC, so callers have to keep
    // the value they got.
    EXPECT_FALSE(mac->finish());
    const Bytes jefe = bytes("Jefe"), question = bytes("what do ya want for nothing?");
    ASSERT_FALSE(mac->rekey(jefe.data(), jefe.size()));
    ASSERT_FALSE(mac->update(question.data(), question.size()));
    digest = mac->finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(hex(digest->data(), 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    Bytes sha1;
    ASSERT_FALSE(crypto->hmac_sha1(jefe, question.data(), question.size(), sha1));
    EXPECT_EQ(hex(sha1), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(CryptoInstance, SharedWhileHeld) {
    auto first = nqa::make_crypto();
    EXPECT_EQ(nqa::make_crypto(), first);
    // A weak pointer does not keep the object alive, so after the reset below it tells whether
    // make_crypto itself holds on to the instance. It must not, or the instance would outlive its
    // last user.
    std::weak_ptr<nqa::crypto> old = first;
    first.reset();
    EXPECT_TRUE(old.expired());
    // The address is not compared with the old one, since freed memory may be handed out again.
    // What counts is that an instance created after the first has gone still works, here on empty
    // input.
    auto fresh = nqa::make_crypto();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->hash_buffer("", 0, nqa::hash_md5));
}

// WinVerifyTrust counting the states it opens and closes.
std::atomic<int> g_open{0};
// Has the signature of win_verify_trust_fn, so it can stand in front of the real call. A
// verification adds one and its close takes one off; a verdict whose state is not closed leaves
// the count at 1.
LONG counting_verify(HWND window, GUID* action, void* data) {
    auto* d = static_cast<WINTRUST_DATA*>(data);
    // Counted before the outcome is known, because a failed verdict needs its close as much as a
    // good one.
    if (d->dwStateAction == WTD_STATEACTION_VERIFY) ++g_open;
    // A close that carries no state handle releases nothing and is not counted, so a caller that
    // loses the handle still shows up as an open state.
    if (d->dwStateAction == WTD_STATEACTION_CLOSE && d->hWVTStateData) --g_open;
    return WinVerifyTrust(window, action, data);
}

class Signatures : public ::testing::Test {
protected:
    // The counter is global and outlives each fixture object. A derived fixture that overrides
    // SetUp has to call this one, or it may inherit a count from an earlier test.
    void SetUp() override { g_open = 0; }
    // Runs even when the test body stopped at a fatal assertion, so states are also checked on the
    // error paths.
    void TearDown() override { EXPECT_EQ(g_open, 0) << "a verification state was left open"; }
    fs::path make_file(const std::string& name, const std::string& content) {
        const fs::path file = dir / name;
        halvo::testing::write_file(file, content);
        return file;
    }
    halvo::testing::TempDir dir;
    // A separate instance, so the counting call does not leak into the process-wide one that other
    // tests get from make_crypto.
    std::shared_ptr<nqa::crypto> crypto = nqa::make_crypto_with(&counting_verify);
};

TEST_F(Signatures, EmbeddedSignatureWithItsChain) {
    const fs::path file = make_file("signed.bin", "signed content");
    sign(file);
    vz_test::log_capture cap;
    auto list = crypto->get_signatures(system_path(file), nqa::signing_embedded, 0);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    const nqa::signature_info& s = (*list)[0];
    EXPECT_EQ(s.status, nqa::signature_verified);
    // The openssl command in sign() adds no counter-signature, so the pointer has to be null and
    // not an empty object.
    EXPECT_FALSE(s.counter_signature);
    ASSERT_TRUE(s.certificate);
    const nqa::certificate_info& leaf = *s.certificate;
    EXPECT_EQ(leaf.subject_name, u"TARVEX, INC.");
    EXPECT_EQ(leaf.issuer_name, u"Halvo Build Code Signing CA");
    EXPECT_EQ(leaf.thumbprint.size(), 20u);
    EXPECT_EQ(leaf.public_key_digest.size(), 20u);
    EXPECT_EQ(leaf.signature_hash.size(), 32u);
    EXPECT_LT(leaf.not_before, leaf.not_after);
    auto r = halvo::testing::run({"openssl", "x509", "-in", (kSigning / "signer.pem").string(), "-noout",
                                  "-fingerprint", "-sha1"});
    // Turns the tool's form into that of hex(): the text after '=' loses its colons and line end
    // and is put in lower case, so "AB:CD" becomes "abcd".
    std::string want = r.out.substr(r.out.find('=') + 1);
    want.erase(std::remove(want.begin(), want.end(), ':'), want.end());
    want.erase(want.find_last_not_of("\n") + 1);
    for (char& c : want) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(hex(leaf.thumbprint), want);
    ASSERT_TRUE(leaf.issuer);
    EXPECT_EQ(leaf.issuer->subject_name, u"Halvo Build Code Signing CA");
    ASSERT_TRUE(leaf.issuer->issuer);
    EXPECT_EQ(leaf.issuer->issuer->subject_name, u"Halvo Build Root CA");
    // A root is its own issuer by name, yet its issuer pointer is null. Code that walks up the
    // chain ends on the null pointer, here after three certificates.
    EXPECT_EQ(leaf.issuer->issuer->issuer_name, u"Halvo Build Root CA");
    EXPECT_FALSE(leaf.issuer->issuer->issuer);
    EXPECT_TRUE(has_line(cap.take(), 6,
                         u"[sig] '" + system_path(file) +
                             u"' embedded signature 1/1:'TARVEX, INC.' issued by 'Halvo Build Code Signing CA'"));
}

TEST_F(Signatures, UnsignedFileIsNotSigned) {
    const fs::path file = make_file("plain.bin", "plain");
    vz_test::log_capture cap;
    auto list = crypto->get_signatures(system_path(file), nqa::signing_embedded, 0);
    ASSERT_FALSE(list);
    // The library's own code, not a trust verdict: callers can tell an unsigned file from one
    // whose signature was refused by the error category.
    EXPECT_EQ(list.error(), std::error_code(nqa::crypto_not_signed, nqa::crypto_category()));
    EXPECT_EQ(list.error().message(), "target is not signed");
    EXPECT_TRUE(has_line(cap.take(), 6, u"[sig] '" + system_path(file) + u"' is not embedded signed"));
}

// Without option bit 1 the untrusted root is the answer; with it, a weak signature. Either
// way the verification state is closed (once left open on every failed verdict).
TEST_F(Signatures, UntrustedRootWithAndWithoutTheOption) {
    const fs::path file = make_file("other.bin", "other content");
    sign(file, true);
    vz_test::log_capture cap;
    auto refused = crypto->get_signatures(system_path(file), nqa::signing_embedded, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::error_code(CERT_E_UNTRUSTEDROOT, nqa::winverify_category()));
    // Checked between the two calls as well as in TearDown, so a state left open by the refused
    // call is not confused with one from the accepted call.
    EXPECT_EQ(g_open, 0);
    auto accepted = crypto->get_signatures(system_path(file), nqa::signing_embedded, nqa::accept_untrusted_root);
    ASSERT_TRUE(accepted) << accepted.error().message();
    ASSERT_EQ(accepted->size(), 1u);
    EXPECT_EQ((*accepted)[0].status, nqa::signature_weak);
    EXPECT_EQ((*accepted)[0].certificate->subject_name, u"TARVEX, INC.");
    // Accepting the root does not shorten the answer: signer and issuer are filled in as for a
    // verified signature, and the lower status is what sets them apart.
    ASSERT_TRUE((*accepted)[0].certificate->issuer);
    EXPECT_EQ((*accepted)[0].certificate->issuer->subject_name, u"Other Root CA");
    auto lines = cap.take();
    EXPECT_TRUE(has_line(lines, 6, u"[sig] ignore CERT_E_UNTRUSTEDROOT for '" + system_path(file) + u"'"));
    // The line goes on after the part given here, so it is searched for and not compared whole.
    // 0x800b0109 is the value of CERT_E_UNTRUSTEDROOT.
    bool reported = false;
    for (const auto& l : lines)
        reported |= l.level == 4 && l.text.find(u"[sig] [nqa.winverify:0x800b0109] failed to validate 'embedded' "
                                                u"signature of '") != std::u16string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(Signatures, TamperedFileStateIsClosed) {
    const fs::path file = make_file("tampered.bin", "original");
    sign(file);
    // Both texts are eight bytes long, so the size gives nothing away and the digest has to reveal
    // the change. The ".sig" made for the first text stays in place.
    halvo::testing::write_file(file, "changed!");
    // The option is set to show its limit: it forgives an untrusted root, not content that no
    // longer matches its signature.
    auto list = crypto->get_signatures(system_path(file), nqa::signing_embedded, nqa::accept_untrusted_root);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), std::error_code(TRUST_E_BAD_DIGEST, nqa::winverify_category()));
}

// Authenticode signatures inside PE images (osslsigncode, the build's identities).
TEST_F(Signatures, SignedImages) {
    auto list = crypto->get_signatures(system_path(kImages / "image_build.exe"), nqa::signing_embedded, 0);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, nqa::signature_verified);
    EXPECT_EQ((*list)[0].certificate->subject_name, u"TARVEX, INC.");
    EXPECT_EQ((*list)[0].certificate->issuer->issuer->subject_name, u"Halvo Build Root CA");

    const std::u16string other = system_path(kImages / "image_other.exe");
    EXPECT_EQ(crypto->get_signatures(other, nqa::signing_embedded, 0).error(),
              std::error_code(CERT_E_UNTRUSTEDROOT, nqa::winverify_category()));
    auto accepted = crypto->get_signatures(other, nqa::signing_embedded, nqa::accept_untrusted_root);
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ((*accepted)[0].status, nqa::signature_weak);
    EXPECT_EQ((*accepted)[0].certificate->issuer->subject_name, u"Other Root CA");

    EXPECT_EQ(crypto->get_signatures(system_path(kImages / "image_flipped.exe"), nqa::signing_embedded, 0).error(),
              std::error_code(TRUST_E_BAD_DIGEST, nqa::winverify_category()));
}

// The primary signature, then the nested one. WinVerifyTrust (host/trust) does not yet
// honour the signature settings (index, secondary count), so only the primary is seen.
TEST_F(Signatures, NestedSignatureFollowsThePrimary) {
    auto list = crypto->get_signatures(system_path(kImages / "image_nested.exe"), nqa::signing_embedded, 0);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].status, nqa::signature_verified);
    EXPECT_EQ((*list)[1].status, nqa::signature_verified);
    EXPECT_EQ((*list)[1].certificate->subject_name, u"TARVEX, INC.");
}

class CatalogSignatures : public Signatures {
protected:
    void SetUp() override {
        // Resets the counter first; the private root already exists by now, since members are
        // constructed before SetUp runs.
        Signatures::SetUp();
        folder = host::crypto::catalog_folder(DRIVER_ACTION_VERIFY);
        fs::create_directories(folder);
        // Gives each folder from the catalog folder up to, but not including, the root's data
        // folder a fixed mode, whatever the umask made of it. The catalog folder must lie below
        // root.data(): otherwise the walk would stay at "/", which is its own parent, and not end.
        for (fs::path p = folder; p != root.data(); p = p.parent_path()) chmod(p.c_str(), 0755);
    }
    void list_in_catalog(const std::string& name, const fs::path& member, bool other_root = false) {
        // A catalog here is a header line followed by one line per member, with the digest first.
        // Written before signing, because the signature covers these bytes.
        halvo::testing::write_file(folder / name,
                                   "halvo catalog 1\n" + tool_digest("sha256sum", member) + " member\n");
        // The signature goes beside the catalog and the member gets none, so a signer reported for
        // the member can have come from the catalog alone.
        sign(folder / name, other_root);
    }
    halvo::testing::PrivateRoot root;
    fs::path folder;
};

TEST_F(CatalogSignatures, ListedFileGivesItsCatalogsSigner) {
    const fs::path member = make_file("member.txt", "a member");
    const fs::path stranger = make_file("stranger.txt", "not a member");
    list_in_catalog("members.cat", member);
    vz_test::log_capture cap;
    auto list = crypto->get_signatures(system_path(member), nqa::signing_catalog, 0);
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, nqa::signature_verified);
    EXPECT_EQ((*list)[0].certificate->subject_name, u"TARVEX, INC.");
    EXPECT_TRUE(has_line(cap.take(), 6,
                         u"[sig] '" + system_path(member) +
                             u"' catalog signature 1/1:'TARVEX, INC.' issued by 'Halvo Build Code Signing CA'"));

    // Not listed anywhere; and the member itself carries no signature of its own.
    auto none = crypto->get_signatures(system_path(stranger), nqa::signing_catalog, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), std::error_code(nqa::crypto_not_signed, nqa::crypto_category()));
    EXPECT_TRUE(has_line(cap.take(), 6, u"[sig] '" + system_path(stranger) + u"' is not catalog signed"));
    EXPECT_EQ(crypto->get_signatures(system_path(member), nqa::signing_embedded, 0).error(),
              std::error_code(nqa::crypto_not_signed, nqa::crypto_category()));
    // Any other signing type is a catalog look-up.
    EXPECT_TRUE(crypto->get_signatures(system_path(member), static_cast<nqa::signing_type>(7), 0));
}

// A PE image is listed by its Authenticode digest (what osslsigncode calculates), not
// by the digest of its bytes.
TEST_F(CatalogSignatures, ImageListedByItsAuthenticodeDigest) {
    const fs::path image = kImages / "image_build.exe";
    // The exit code is not looked at: the digest in the output is wanted here, not the tool's
    // verdict. If the label is missing, the assertion below prints the whole output.
    auto r = halvo::testing::run({"osslsigncode", "verify", "-in", image.string()});
    const std::string key = "Calculated message digest : ";
    const auto at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Sixty-four hex digits are the 32 bytes of a SHA-256 digest.
    std::string digest = r.out.substr(at + key.size(), 64);
    for (char& c : digest) c = static_cast<char>(std::tolower(c));
    // Guards the test itself: were the two digests equal, a look-up by the plain digest of the
    // bytes would pass as well and prove nothing.
    ASSERT_NE(digest, tool_digest("sha256sum", image));
    // Written by hand because list_in_catalog would enter the digest of the file's bytes.
    halvo::testing::write_file(folder / "images.cat", "halvo catalog 1\n" + digest + " image_build.exe\n");
    sign(folder / "images.cat");
    auto list = crypto->get_signatures(system_path(image), nqa::signing_catalog, 0);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ((*list)[0].certificate->subject_name, u"TARVEX, INC.");
}

TEST_F(CatalogSignatures, CatalogUnderAnUntrustedRoot) {
    const fs::path member = make_file("member.txt", "a member");
    list_in_catalog("other.cat", member, true);
    // The verdict concerns the catalog's signer, and it comes back with the same code, option and
    // status as for an embedded signature.
    EXPECT_EQ(crypto->get_signatures(system_path(member), nqa::signing_catalog, 0).error(),
              std::error_code(CERT_E_UNTRUSTEDROOT, nqa::winverify_category()));
    auto accepted = crypto->get_signatures(system_path(member), nqa::signing_catalog, nqa::accept_untrusted_root);
    ASSERT_TRUE(accepted);
    EXPECT_EQ((*accepted)[0].status, nqa::signature_weak);
}

// Digests and signatures from many threads at once, on one shared instance.
TEST_F(Signatures, ManyThreadsAtOnce) {
    // More than one 64 KiB read, so the threads' digests can overlap in the middle of a file.
    const fs::path file = make_file("shared.bin", std::string(100000, 's'));
    sign(file);
    const std::string want = tool_digest("sha256sum", file);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                std::uint8_t sha256[32];
                const nqa::hash_request request{nqa::hash_sha256, sha256};
                auto list = crypto->get_signatures(system_path(file), nqa::signing_embedded, 0);
                // The error code is negated because zero means success, and list is tested before
                // it is dereferenced. Threads report through the counter, and the check is made
                // once, after the join.
                if (!crypto->hash_file_by_path(system_path(file), &request, &request + 1) && hex(sha256, 32) == want &&
                    list && list->size() == 1 && (*list)[0].status == nqa::signature_verified)
                    ++good;
            }
        });
    // The threads use the test's locals by reference, so they must end before those go; destroying
    // a thread that is still joinable would end the program.
    for (auto& t : threads) t.join();
    // Eight threads with five rounds each: one wrong digest or verdict is enough to miss 40.
    EXPECT_EQ(good, 40);
}

// The program exports what the library calls of host_wintrust: every name of the list is
// one of this build's functions.
TEST(CryptoExports, ListNamesTheProgramsCalls) {
    // The macro is one string of names separated by white space, which the stream splits.
    std::istringstream names(HALVO_WINTRUST_EXPORTS);
    int count = 0;
    // RTLD_DEFAULT searches the program and the libraries loaded with it. A function of the
    // program itself is found there just when it is in the dynamic symbol table, so linking it in
    // is not enough.
    for (std::string name; names >> name; ++count) EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
    // An empty or cut-off list would pass the loop without checking much, so at least 21 names are
    // required.
    EXPECT_GT(count, 20);
}

}  // namespace vz_crypto_test
