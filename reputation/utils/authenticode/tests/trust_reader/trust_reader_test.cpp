// host/trust's embedded-signature road over the Authenticode core's containers: PE images,
// an installer package and a cabinet signed by osslsigncode with the build's identities.
#include <algorithm>
#include <fstream>
#include <map>

#include "host/dwta/tests/dwta_fixture.h"
#include "host/text/utf.h"
#include "host/trust/embedded.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"
#include "host/win/time.h"
#include "host/trust/signer_check.h"
#include "reputation/utils/authenticode/signature_info.h"
#include "reputation/utils/authenticode/trust_reader.h"
#include "reputation/utils/tests/pe_memory_stream.h"
#include "testing/testing.h"

namespace trust_reader_test {

namespace fs = std::filesystem;
using host::trust::Status;
using dwta_fixture::copy_changed_library;
using dwta_fixture::Dwta;

const fs::path kFixtures = TRUST_READER_FIXTURES;

// The process's reader for the test's duration (installed, or none); the one before is
// put back at its end.
struct Reader {
    host::trust::EmbeddedSignatureReader previous = host::trust::embedded_signature_reader();
    explicit Reader(bool install = true) {
        if (install)
            Tarvex::LibTrust::InstallEmbeddedSignatureReader();
        else
            host::trust::set_embedded_signature_reader(nullptr);
    }
    ~Reader() { host::trust::set_embedded_signature_reader(previous); }
};

std::vector<std::uint8_t> bytes(const fs::path& p) {
    std::string s = halvo::testing::read_file(p);
    return {s.begin(), s.end()};
}

// osslsigncode's verdict on each signed fixture, with the pinned root as the anchor.
std::map<std::string, std::string> osslsigncode_verdicts() {
    std::map<std::string, std::string> out;
    std::ifstream in(kFixtures / "verify.txt");
    for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

Status status_for(const std::string& verdict) {
    if (verdict == "ok") return Status::Trusted;
    if (verdict == "digest") return Status::BadDigest;
    if (verdict == "root") return Status::UntrustedRoot;
    if (verdict == "expired") return Status::Expired;
    if (verdict == "usage") return Status::WrongUsage;
    ADD_FAILURE() << "verdict " << verdict;
    return Status::Failed;
}

std::u16string system_path(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// A file's WinVerifyTrust request, without user interface.
struct Request {
    explicit Request(const fs::path& path, DWORD state_action) : wide(system_path(path)) {
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        data.dwStateAction = state_action;
    }
    LONG call() { return WinVerifyTrust(nullptr, &action, &data); }
    std::u16string wide;
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
};

LONG win_verify_trust(const fs::path& path, DWORD prov_flags) {
    Request request(path, WTD_STATEACTION_IGNORE);
    request.data.dwProvFlags = prov_flags;
    return request.call();
}

// One WTD_STATEACTION_VERIFY call with signature settings; what came back, the state
// closed again.
struct SettingsCall {
    LONG verdict = 0;
    WINTRUST_SIGNATURE_SETTINGS settings{};
    bool state_has_signer = false;  // the kept verdict names a signer
    std::string signer;             // its display name, when trusted
};
SettingsCall verify_with_settings(const fs::path& path, DWORD flags, DWORD index) {
    SettingsCall out;
    out.settings.cbStruct = sizeof out.settings;
    out.settings.dwFlags = flags;
    out.settings.dwIndex = index;
    out.settings.cSecondarySigs = 0xFFFF;
    out.settings.dwVerifiedSigIndex = 0xFFFF;
    Request request(path, WTD_STATEACTION_VERIFY);
    WINTRUST_DATA& data = request.data;
    data.pSignatureSettings = &out.settings;
    out.verdict = request.call();
    if (const auto* kept = host::trust::verdict_from_state(data.hWVTStateData)) {
        EXPECT_EQ(kept->hresult(), out.verdict);
        out.state_has_signer = !kept->signers.empty();
        if (kept->trusted()) out.signer = kept->signers[0].chain.at(0).display_name;
    } else {
        ADD_FAILURE() << "no verdict kept";
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(request.call(), S_OK);
    return out;
}

bool maker_signed(const fs::path& path, const WCHAR* const* serials = host::trust::maker_blocked_serials()) {
    return host::trust::is_signed_by_trusted_signer(system_path(path).c_str(), host::trust::maker_signer_names(),
                                                 host::trust::maker_root_thumbprints(),
                                                 host::trust::maker_root_thumbprint_count(), serials);
}

TEST(EmbeddedTrust, VerdictsAreOsslsigncodesWithThePinnedRoot) {
    Reader reader;
    auto verdicts = osslsigncode_verdicts();
    ASSERT_FALSE(verdicts.empty());
    for (const auto& [file, verdict] : verdicts) {
        SCOPED_TRACE(file);
        const fs::path path = kFixtures / file;
        const Status want = status_for(verdict);
        auto v = host::trust::verify_file(path);
        EXPECT_EQ(v.status, want) << v.detail;
        EXPECT_TRUE(v.embedded);
        EXPECT_EQ(win_verify_trust(path, 0), host::trust::to_hresult(want));
        // The signer check's last step: the bytes alone, whatever the chain.
        EXPECT_EQ(win_verify_trust(path, WTD_HASH_ONLY_FLAG | WTD_NO_POLICY_USAGE_FLAG),
                  want == Status::BadDigest ? TRUST_E_BAD_DIGEST : S_OK);
        EXPECT_EQ(maker_signed(path), want == Status::Trusted);
    }
}

TEST(EmbeddedTrust, WithoutTheReaderAnEmbeddedSignatureIsNoSignature) {
    Reader none(false);
    for (const char* file : {"image_build.exe", "package_build.msi", "cabinet_build.cab"}) {
        SCOPED_TRACE(file);
        auto v = host::trust::verify_file(kFixtures / file);
        EXPECT_EQ(v.status, Status::NoSignature);
        EXPECT_EQ(win_verify_trust(kFixtures / file, 0), TRUST_E_NOSIGNATURE);
        EXPECT_FALSE(maker_signed(kFixtures / file));
    }
    // A detached signature needs no reader.
    EXPECT_TRUE(host::trust::verify_file(kFixtures / "image_detached.exe").trusted());
}

TEST(EmbeddedTrust, RecordsMatchTheDetachedRoad) {
    Reader reader;
    auto embedded = host::trust::verify_file(kFixtures / "image_build.exe");
    auto detached = host::trust::verify_file(kFixtures / "image_detached.exe");
    ASSERT_TRUE(embedded.trusted()) << embedded.detail;
    ASSERT_TRUE(detached.trusted()) << detached.detail;
    EXPECT_TRUE(embedded.embedded);
    EXPECT_FALSE(detached.embedded);
    ASSERT_EQ(embedded.signers.size(), 1u);
    ASSERT_EQ(detached.signers.size(), 1u);
    const auto& a = embedded.signers[0].chain;
    const auto& b = detached.signers[0].chain;
    ASSERT_EQ(a.size(), 3u);  // signer, issuing CA, pinned root
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].subject, b[i].subject);
        EXPECT_EQ(a[i].issuer, b[i].issuer);
        EXPECT_EQ(a[i].display_name, b[i].display_name);
        EXPECT_EQ(a[i].serial, b[i].serial);
        EXPECT_EQ(a[i].sha1, b[i].sha1);
        EXPECT_EQ(a[i].sha256, b[i].sha256);
        EXPECT_EQ(a[i].not_before, b[i].not_before);
        EXPECT_EQ(a[i].not_after, b[i].not_after);
        EXPECT_EQ(a[i].der, b[i].der);
    }
    EXPECT_EQ(host::text::to_utf16(a[0].display_name), host::trust::kBuildSignerName);
    EXPECT_EQ(a.back().sha1, host::trust::pinned_root_sha1());
    EXPECT_TRUE(embedded.signers[0].signing_time.has_value());
}

TEST(EmbeddedTrust, ADetachedSignatureComesFirst) {
    Reader reader;
    // Its embedded signature ends in the unrelated root; its "<file>.sig" is the build's.
    auto v = host::trust::verify_file(kFixtures / "image_both.exe");
    EXPECT_TRUE(v.trusted()) << v.detail;
    EXPECT_FALSE(v.embedded);
    EXPECT_TRUE(maker_signed(kFixtures / "image_both.exe"));
}

TEST(EmbeddedTrust, ABlockedSerialFailsTheSignerCheck) {
    Reader reader;
    for (const char* file : {"image_build.exe", "package_build.msi", "cabinet_build.cab"}) {
        SCOPED_TRACE(file);
        auto v = host::trust::verify_file(kFixtures / file);
        ASSERT_TRUE(v.trusted()) << v.detail;
        // Most significant byte first, as the blocked lists write serials.
        static constexpr char16_t kHex[] = u"0123456789ABCDEF";
        std::u16string serial;
        for (std::uint8_t b : v.signers[0].chain[0].serial) {
            serial += kHex[b >> 4];
            serial += kHex[b & 0xF];
        }
        const WCHAR* blocked[] = {serial.c_str(), nullptr};
        EXPECT_FALSE(maker_signed(kFixtures / file, blocked));
        EXPECT_TRUE(maker_signed(kFixtures / file));
    }
}

// The reputation core's embedded-signature entry and host/trust read the same RSA-signed
// image (the core's own test CA, which is not pinned here: only the records count) and
// give the same records of the signer and its issuer.
TEST(EmbeddedTrust, RecordsMatchTheReputationEntry) {
    Reader reader;
    const auto image = bytes(fs::path(AUTHENTICODE_FIXTURES) / "image_signed.exe");
    auto v = host::trust::verify_embedded(image);
    EXPECT_EQ(v.status, Status::Chaining) << v.detail;  // the test root is not in the message
    ASSERT_EQ(v.signers.size(), 1u);
    ASSERT_GE(v.signers[0].chain.size(), 2u);

    PeMemoryStream stream(image);
    std::unique_ptr<CertSignInfo*, void (*)(CertSignInfo**)> info(Tarvex::LibTrust::GetEmbeddedSignatureInfo(&stream),
                                                                  release_signature_info);
    ASSERT_TRUE(info && *info && (*info)->firstCertificate);
    const ICertInfo* record = (*info)->firstCertificate;
    for (std::size_t i = 0; i < 2; ++i, record = record->GetIssuer()) {
        SCOPED_TRACE(i);
        ASSERT_NE(record, nullptr);
        const auto& cert = v.signers[0].chain[i];
        EXPECT_EQ(*record->GetSerialNumber(), cert.serial);
        EXPECT_TRUE(std::equal(cert.sha1.begin(), cert.sha1.end(), record->GetCertificateSha1()));
        EXPECT_EQ(host::text::to_utf8(record->GetSubjectName()), cert.display_name);
        EXPECT_EQ(record->GetNotBefore(nullptr), host::win::to_u64(host::win::filetime_from_system_clock(cert.not_before)));
        EXPECT_EQ(record->GetNotAfter(nullptr), host::win::to_u64(host::win::filetime_from_system_clock(cert.not_after)));
    }
}

// The nested signature (SHA-1, beside the SHA-256 primary) is counted and verified at its
// own index, as osslsigncode verifies both; past it there is no signature.
TEST(EmbeddedTrust, NestedSignaturesAreCountedAndVerifiedByIndex) {
    Reader reader;
    constexpr DWORD kBoth = WSS_VERIFY_SPECIFIC | WSS_GET_SECONDARY_SIG_COUNT;
    const std::string signer = host::text::to_utf8(host::trust::kBuildSignerName);
    for (const char* file : {"image_nested.exe", "image32_nested.exe", "package_nested.msi", "cabinet_nested.cab"}) {
        SCOPED_TRACE(file);
        for (DWORD index : {0u, 1u}) {
            SCOPED_TRACE(index);
            auto call = verify_with_settings(kFixtures / file, kBoth, index);
            EXPECT_EQ(call.verdict, S_OK);
            EXPECT_EQ(call.settings.cSecondarySigs, 1u);
            EXPECT_EQ(call.settings.dwVerifiedSigIndex, index);
            EXPECT_EQ(call.signer, signer);
        }
        auto past = verify_with_settings(kFixtures / file, kBoth, 2);
        EXPECT_EQ(past.verdict, TRUST_E_NOSIGNATURE);
        EXPECT_EQ(past.settings.cSecondarySigs, 1u);
        EXPECT_EQ(past.settings.dwVerifiedSigIndex, 0xFFFFu);  // nothing verified
        EXPECT_FALSE(past.state_has_signer);
    }
    // Without WSS_VERIFY_SPECIFIC the index is not looked at: the primary is verified.
    auto primary = verify_with_settings(kFixtures / "image_nested.exe", WSS_GET_SECONDARY_SIG_COUNT, 5);
    EXPECT_EQ(primary.verdict, S_OK);
    EXPECT_EQ(primary.settings.cSecondarySigs, 1u);
    EXPECT_EQ(primary.settings.dwVerifiedSigIndex, 0u);
    // Without WSS_GET_SECONDARY_SIG_COUNT the count is left as it was.
    EXPECT_EQ(verify_with_settings(kFixtures / "image_nested.exe", WSS_VERIFY_SPECIFIC, 1).settings.cSecondarySigs,
              0xFFFFu);
    // Only the primary: an embedded one, a detached "<file>.sig", a file without either.
    for (const char* file : {"image_build.exe", "image_detached.exe"}) {
        SCOPED_TRACE(file);
        auto call = verify_with_settings(kFixtures / file, kBoth, 0);
        EXPECT_EQ(call.verdict, S_OK);
        EXPECT_EQ(call.settings.cSecondarySigs, 0u);
        EXPECT_EQ(verify_with_settings(kFixtures / file, kBoth, 1).verdict, TRUST_E_NOSIGNATURE);
    }
    std::string unsigned_image = halvo::testing::read_file(kFixtures / "image_detached.exe");
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "unsigned.exe", unsigned_image);
    auto none = verify_with_settings(dir.path() / "unsigned.exe", kBoth, 0);
    EXPECT_EQ(none.verdict, TRUST_E_NOSIGNATURE);
    EXPECT_EQ(none.settings.cSecondarySigs, 0u);
}

// Each signature's file digest is checked on its own: a nested one signed over other
// bytes fails at its index only, and a primary over other bytes fails at its index only.
TEST(EmbeddedTrust, ANestedSignaturesDigestIsItsOwn) {
    Reader reader;
    constexpr DWORD kBoth = WSS_VERIFY_SPECIFIC | WSS_GET_SECONDARY_SIG_COUNT;
    for (const char* file : {"image_nestbad.exe", "image32_nestbad.exe"}) {
        SCOPED_TRACE(file);
        auto primary = verify_with_settings(kFixtures / file, kBoth, 0);
        EXPECT_EQ(primary.verdict, S_OK);
        EXPECT_EQ(primary.settings.cSecondarySigs, 1u);
        auto nested = verify_with_settings(kFixtures / file, kBoth, 1);
        EXPECT_EQ(nested.verdict, TRUST_E_BAD_DIGEST);
        EXPECT_EQ(nested.settings.cSecondarySigs, 1u);
        EXPECT_EQ(nested.settings.dwVerifiedSigIndex, 1u);
        EXPECT_FALSE(nested.state_has_signer);
        EXPECT_TRUE(host::trust::verify_file(kFixtures / file).trusted());

        // The byte flipped again: the nested signature's bytes, no longer the primary's.
        auto content = bytes(kFixtures / file);
        content.at(58) ^= 1;  // the DOS header's reserved words
        host::trust::Options options;
        EXPECT_EQ(host::trust::verify_embedded(content, options).status, Status::BadDigest);
        options.signature = 1;
        auto v = host::trust::verify_embedded(content, options);
        EXPECT_TRUE(v.trusted()) << v.detail;
        EXPECT_EQ(v.nested_signatures, 1u);
    }
}

// Changes the last byte of the pattern's occurrence number `skip` (from 0).
bool change_last_byte(std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& pattern, int skip) {
    auto at = data.begin();
    for (;;) {
        at = std::search(at, data.end(), pattern.begin(), pattern.end());
        if (at == data.end()) return false;
        if (skip-- == 0) break;
        ++at;
    }
    at[static_cast<std::ptrdiff_t>(pattern.size()) - 1] ^= 0x7E;
    return true;
}

// Damage made in memory to a signed image: each is refused with a clear status.
TEST(EmbeddedTrust, DamagedImagesAreRefused) {
    Reader reader;
    const auto good = bytes(kFixtures / "image_build.exe");
    const auto unsigned_image = bytes(kFixtures / "image_detached.exe");
    auto appended = good;
    appended.push_back(0);
    auto last_byte = good;  // in the signature value, or the padding after it
    // The certificate table ends the file: its last non-zero byte belongs to the message.
    std::size_t at = last_byte.size() - 1;
    while (at > 0 && last_byte[at] == 0) --at;
    last_byte[at] ^= 0x01;
    auto truncated = good;
    truncated.resize(good.size() - 8);
    // The message's first object identifiers: its content type (indirect data), then the
    // digest algorithms of the signed data and of the file digest (SHA-256).
    auto other_content = good;
    ASSERT_TRUE(change_last_byte(other_content, {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04}, 0));
    auto unknown_digest = good;
    ASSERT_TRUE(change_last_byte(unknown_digest, {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 1));
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& content;
        Status status;
    } cases[] = {
        {"unsigned", unsigned_image, Status::NoSignature},
        {"a byte appended: the table no longer ends the file", appended, Status::NoSignature},
        {"the message's last byte changed", last_byte, Status::BadDigest},
        {"cut short", truncated, Status::NoSignature},
        {"content that is not indirect data", other_content, Status::Malformed},
        {"a file digest of an unknown algorithm", unknown_digest, Status::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = host::trust::verify_embedded(c.content);
        EXPECT_EQ(v.status, c.status) << v.detail;
        EXPECT_TRUE(v.signers.empty() || v.status != Status::Trusted);
    }
}

// The process-trust library (vyrdwta) reads the signatures embedded in PE images, packages
// and cabinets with the reader the program has at the time: without one, an embedded
// signature is no signature to it either.
TEST(EmbeddedTrust, TheTrustLibraryReadsWithTheProgramsReader) {
    Dwta d;
    auto* c = d.ask<IDwtValidationControl>("DwtValidationControl2");
    ASSERT_NE(c, nullptr);
    const fs::path& fixtures = kFixtures;
    struct {
        const char* file;
        DWORD privileges;
    } cases[] = {
        {"image_build.exe", kDwtTrustMaker | kDwtTrustMakerLegacy},
        {"package_build.msi", kDwtTrustMaker | kDwtTrustMakerLegacy},
        {"cabinet_build.cab", kDwtTrustMaker | kDwtTrustMakerLegacy},
        {"image_other.exe", 0},
        {"cabinet_flipped.cab", 0},
    };
    for (bool installed : {true, false}) {
        Reader reader(installed);
        for (const auto& k : cases) {
            DwtValidationResult r{7, 7};
            EXPECT_EQ(c->ValidateFile(system_path(fixtures / k.file).c_str(), kDwtValidateCurrent, &r), 0u) << k.file;
            EXPECT_EQ(r.privileges, installed ? k.privileges : 0u) << k.file << (installed ? "" : " without a reader");
        }
    }
    c->Release();
}

// Signers are listed when their signature holds, whoever issued them; a byte changed
// under the signature leaves nothing to list.
TEST(EmbeddedTrust, TheTrustLibraryListsForeignAndBrokenSignatures) {
    Reader reader;
    Dwta d;
    auto* c = d.ask<IDwtValidationControl>("DwtValidationControl2");
    ASSERT_NE(c, nullptr);
    const fs::path& fixtures = kFixtures;
    halvo::testing::TempDir dir;
    copy_changed_library(dir / "changed.so");
    struct {
        fs::path file;
        int signers;
        BYTE flags;
    } cases[] = {
        {fixtures / "image_other.exe", 1, kDwtSignerPresent},
        {fixtures / "image_expired.exe", 1, kDwtSignerPresent},
        {fixtures / "image_flipped.exe", 0, 0},
        {fixtures / "cabinet_flipped.cab", 0, 0},
        {dir / "changed.so", 0, 0},
    };
    for (const auto& k : cases) {
        IDwtSignatureResult* r = nullptr;
        ASSERT_EQ(c->GetSignatureInfo(system_path(k.file).c_str(), 0x41, &r), 0u) << k.file;
        int signers = 0;
        for (IDwtSigner* s = r->NextSigner(nullptr, 0x40); s; s = r->NextSigner(s, 0x40)) {
            ++signers;
            EXPECT_EQ(s->Flags(), k.flags) << k.file;
            EXPECT_NE(s->NextCertificate(nullptr), nullptr) << k.file;
        }
        EXPECT_EQ(signers, k.signers) << k.file;
        r->Release();
    }
    c->Release();
}

// A root the administrator placed among the machine's code-signing roots makes the
// chains it issues trusted in the signer listing, whatever their names; the maker's
// privileges still need the pinned root, even for a leaf that names the maker.
TEST(EmbeddedTrust, TheTrustLibrarysMachineRootsGrantNoPrivileges) {
    halvo::testing::PrivateRoot root;
    Reader reader;
    Dwta d;
    auto* c = d.ask<IDwtValidationControl>("DwtValidationControl2");
    ASSERT_NE(c, nullptr);
    const fs::path file = kFixtures / "image_other.exe";
    const fs::path roots = root.data() / "trust" / "roots";
    for (bool placed : {false, true}) {
        SCOPED_TRACE(placed ? "root placed" : "no root");
        if (placed) {
            fs::create_directories(roots);
            fs::permissions(roots, fs::perms(0755));
            fs::copy_file(fs::path(HALVO_SIGNING_DIR) / "other-root.pem", roots / "other.pem");
            fs::permissions(roots / "other.pem", fs::perms(0644));
        }
        IDwtSignatureResult* r = nullptr;
        ASSERT_EQ(c->GetSignatureInfo(system_path(file).c_str(), 0x41, &r), 0u);
        IDwtSigner* s = r->NextSigner(nullptr, 0x40);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->Flags(), placed ? kDwtSignerPresent | kDwtSignerTrusted : kDwtSignerPresent);
        r->Release();
        DwtValidationResult v{};
        EXPECT_EQ(c->ValidateFile(system_path(file).c_str(), kDwtValidateCurrent, &v), 0u);
        EXPECT_EQ(v.privileges, 0u);
    }
    c->Release();
}

}  // namespace trust_reader_test
