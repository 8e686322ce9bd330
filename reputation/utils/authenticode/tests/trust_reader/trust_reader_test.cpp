// host/trust's embedded-signature road over the Authenticode core's containers: PE images,
// an installer package and a cabinet signed by osslsigncode with the build's identities.
#include <fstream>
#include <map>

#include "host/text/utf.h"
#include "host/trust/embedded.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"
#include "platform/core/signer_check.h"
#include "reputation/utils/authenticode/trust_reader.h"
#include "testing/testing.h"

namespace trust_reader_test {

namespace fs = std::filesystem;
using host::trust::Status;

const fs::path kFixtures = TRUST_READER_FIXTURES;

// The reader is installed for the test's duration only.
struct Reader {
    Reader() { Tarvex::LibTrust::InstallEmbeddedSignatureReader(); }
    ~Reader() { host::trust::set_embedded_signature_reader(nullptr); }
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
    ADD_FAILURE() << "verdict " << verdict;
    return Status::Failed;
}

std::u16string system_path(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

LONG win_verify_trust(const fs::path& path, DWORD prov_flags) {
    std::u16string wide = system_path(path);
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.dwProvFlags = prov_flags;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(nullptr, &action, &data);
}

bool maker_signed(const fs::path& path, const WCHAR* const* serials = Keelbase::maker_blocked_serials()) {
    return Keelbase::is_signed_by_trusted_signer(system_path(path).c_str(), Keelbase::maker_signer_names(),
                                                 Keelbase::maker_root_thumbprints(),
                                                 Keelbase::maker_root_thumbprint_count(), serials);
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
    host::trust::set_embedded_signature_reader(nullptr);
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

TEST(EmbeddedTrust, RecordsAreTheDetachedRoads) {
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
    struct Case {
        const char* name;
        const std::vector<std::uint8_t>& content;
        Status status;
    } cases[] = {
        {"unsigned", unsigned_image, Status::NoSignature},
        {"a byte appended: the table no longer ends the file", appended, Status::NoSignature},
        {"the message's last byte changed", last_byte, Status::BadDigest},
        {"cut short", truncated, Status::NoSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = host::trust::verify_embedded(c.content);
        EXPECT_EQ(v.status, c.status) << v.detail;
        EXPECT_TRUE(v.signers.empty() || v.status != Status::Trusted);
    }
}

}  // namespace trust_reader_test
