#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <sstream>

#include "host/text/utf.h"
#include "host/trust/embedded.h"
#include "host/trust/signer_check.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace trust_test {

namespace fs = std::filesystem;
using halvo::testing::TempDir;
using host::trust::Status;

const fs::path kFixtures = HALVO_TRUST_FIXTURES;
const fs::path kLibrary = kFixtures / "libTrustFixture.so";

std::vector<std::uint8_t> bytes(const fs::path& p) {
    std::string s = halvo::testing::read_file(p);
    return {s.begin(), s.end()};
}

// A folder with a copy of the test double and its build signature.
struct Copy {
    TempDir dir{"halvo-trust"};
    fs::path lib = dir / "libTrustFixture.so";
    Copy() {
        fs::copy_file(kLibrary, lib);
        fs::copy_file(kFixtures / "libTrustFixture.so.sig", dir / "libTrustFixture.so.sig");
    }
};

LONG verify_with(const fs::path& path, DWORD prov_flags, DWORD state_action, HANDLE* state = nullptr) {
    std::u16string wide = host::trust::system_path_from_linux(path).value();
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = state_action;
    data.dwProvFlags = prov_flags;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG r = WinVerifyTrust(nullptr, &action, &data);
    if (state) *state = data.hWVTStateData;
    return r;
}


TEST(HostTrust, BuildSignatureIsTrustedAndNamesTheMakersSigner) {
    auto v = host::trust::verify_file(kLibrary);
    ASSERT_TRUE(v.trusted()) << v.detail;
    EXPECT_EQ(v.hresult(), S_OK);
    ASSERT_EQ(v.signers.size(), 1u);
    const auto& s = v.signers[0];
    ASSERT_EQ(s.chain.size(), 3u);  // signer, issuing CA, root
    EXPECT_EQ(s.chain[0].common_name, "TARVEX, INC.");
    EXPECT_EQ(s.chain[0].organization, "TARVEX, INC.");
    EXPECT_EQ(host::text::to_utf16(s.chain[0].display_name), host::trust::kBuildSignerName);
    EXPECT_EQ(s.chain[0].issuer, s.chain[1].subject);
    EXPECT_FALSE(s.chain[0].serial.empty());
    EXPECT_EQ(s.chain.back().sha1, host::trust::pinned_root_sha1());
    EXPECT_EQ(s.chain.back().sha256, host::trust::pinned_root_sha256());
    ASSERT_TRUE(s.signing_time);
    EXPECT_LE(*s.signing_time, std::chrono::system_clock::now() + std::chrono::minutes(5));
}

TEST(HostTrust, RefusalsCarryTheirWinVerifyTrustCodes) {
    auto content = bytes(kLibrary);
    auto good = bytes(kFixtures / "libTrustFixture.so.sig");
    auto changed = content;
    changed[changed.size() / 2] ^= 0x01;
    std::vector<std::uint8_t> half(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    std::string garbage = "not a signature";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> content, signature;
        Status status;
        HRESULT hr;
    } cases[] = {
        {"one byte changed", changed, good, Status::BadDigest, TRUST_E_BAD_DIGEST},
        {"signed under another root", content, bytes(kFixtures / "libTrustFixture.so.other-sig"),
         Status::UntrustedRoot, CERT_E_UNTRUSTEDROOT},
        {"signer may not sign code", content, bytes(kFixtures / "libTrustFixture.so.nousage-sig"),
         Status::WrongUsage, CERT_E_WRONG_USAGE},
        {"certificate expired", content, bytes(kFixtures / "libTrustFixture.so.expired-sig"), Status::Expired,
         CERT_E_EXPIRED},
        {"garbage signature", content, {garbage.begin(), garbage.end()}, Status::Malformed, CRYPT_E_ASN1_BADTAG},
        {"truncated signature", content, half, Status::Malformed, CRYPT_E_ASN1_BADTAG},
        {"empty signature", content, {}, Status::NoSignature, TRUST_E_NOSIGNATURE},
    };
    for (const Case& c : cases) {
        auto v = host::trust::verify(c.content, c.signature);
        EXPECT_EQ(v.status, c.status) << c.name << ": " << v.detail;
        EXPECT_EQ(v.hresult(), c.hr) << c.name;
        EXPECT_FALSE(v.detail.empty()) << c.name;
    }
    // The other root's signer carries the same names: only the pinned root tells them apart.
    auto other = host::trust::verify(content, bytes(kFixtures / "libTrustFixture.so.other-sig"));
    ASSERT_FALSE(other.signers.empty());
    EXPECT_EQ(other.signers[0].chain.front().common_name, "TARVEX, INC.");
    EXPECT_NE(other.signers[0].chain.back().sha256, host::trust::pinned_root_sha256());
}

TEST(HostTrust, ValidityIsCheckedAtTheRequestedTime) {
    using namespace std::chrono;
    auto content = bytes(kLibrary);
    auto good = bytes(kFixtures / "libTrustFixture.so.sig");
    auto other = bytes(kFixtures / "libTrustFixture.so.other-sig");
    auto later = system_clock::now() + hours(24 * 365 * 40);
    auto earlier = system_clock::from_time_t(631152000);  // 1990
    EXPECT_EQ(host::trust::verify(content, good, {.at = later}).hresult(), CERT_E_EXPIRED);
    EXPECT_EQ(host::trust::verify(content, good, {.at = earlier}).hresult(), CERT_E_EXPIRED);
    // A chain outside the pinned root stays untrusted however old it is (expiry is accepted by some callers).
    EXPECT_EQ(host::trust::verify(content, other, {.at = later}).hresult(), CERT_E_UNTRUSTEDROOT);
    // Hash only: the bytes against the signature, nothing about the chain.
    EXPECT_TRUE(host::trust::verify(content, good, {.at = later, .hash_only = true}).trusted());
    EXPECT_TRUE(host::trust::verify(content, other, {.hash_only = true}).trusted());
}

TEST(HostTrust, FilesAreReadWithoutFollowingFinalLinks) {
    Copy c;
    fs::create_symlink(c.lib, c.dir / "libLink.so");
    fs::copy_file(c.dir / "libTrustFixture.so.sig", c.dir / "libLink.so.sig");
    fs::copy_file(c.lib, c.dir / "libSigLink.so");
    fs::create_symlink(c.dir / "libTrustFixture.so.sig", c.dir / "libSigLink.so.sig");
    fs::copy_file(c.lib, c.dir / "libUnsigned.so");
    fs::create_directory(c.dir / "libFolder.so");
    struct Case {
        const char* name;
        Status status;
        const char* detail;
    } cases[] = {
        {"libTrustFixture.so", Status::Trusted, ""},
        {"libMissing.so", Status::FileNotFound, "does not exist"},
        {"libLink.so", Status::FileError, "symbolic link"},
        {"libSigLink.so", Status::FileError, "symbolic link"},
        {"libUnsigned.so", Status::NoSignature, "no signature file"},
        {"libFolder.so", Status::FileError, "not a regular file"},
    };
    for (const Case& k : cases) {
        auto v = host::trust::verify_file(c.dir / k.name);
        EXPECT_EQ(v.status, k.status) << k.name << ": " << v.detail;
        EXPECT_NE(v.detail.find(k.detail), std::string::npos) << k.name << ": " << v.detail;
    }
    EXPECT_EQ(host::trust::verify_file(c.dir / "libMissing.so").hresult(), static_cast<HRESULT>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(host::trust::verify_file(c.dir / "libLink.so").hresult(), CRYPT_E_FILE_ERROR);
}

TEST(WinVerifyTrust, GenericVerifyOfFilesAndItsState) {
    Copy c;
    HANDLE state = nullptr;
    EXPECT_EQ(verify_with(c.lib, WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE, WTD_STATEACTION_VERIFY,
                          &state),
              S_OK);
    const host::trust::Verdict* kept = host::trust::verdict_from_state(state);
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(kept->signers.size(), 1u);
    EXPECT_EQ(kept->signers[0].chain.front().common_name, "TARVEX, INC.");
    // Close frees the state.
    std::u16string wide = host::trust::system_path_from_linux(c.lib).value();
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
    WINTRUST_DATA close{};
    close.cbStruct = sizeof close;
    close.dwUnionChoice = WTD_CHOICE_FILE;
    close.pFile = &file;
    close.dwStateAction = WTD_STATEACTION_CLOSE;
    close.hWVTStateData = state;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &close), S_OK);
    EXPECT_EQ(close.hWVTStateData, nullptr);
    EXPECT_EQ(host::trust::verdict_from_state(state), nullptr);

    fs::copy_file(kFixtures / "libTrustFixture.so.other-sig", c.dir / "libTrustFixture.so.sig",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(verify_with(c.lib, 0, WTD_STATEACTION_IGNORE), CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(verify_with(c.lib, WTD_HASH_ONLY_FLAG, WTD_STATEACTION_IGNORE), S_OK);
    fs::remove(c.dir / "libTrustFixture.so.sig");
    EXPECT_EQ(verify_with(c.lib, 0, WTD_STATEACTION_IGNORE), TRUST_E_NOSIGNATURE);
    EXPECT_EQ(verify_with(c.dir / "libMissing.so", 0, WTD_STATEACTION_IGNORE), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST(WinVerifyTrust, RefusesRequestsItDoesNotServe) {
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUnionChoice = WTD_CHOICE_CATALOG;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), TRUST_E_SUBJECT_FORM_UNKNOWN);
    GUID other = host::win::make_guid("00000000-0000-0000-0000-000000000001");
    data.dwUnionChoice = WTD_CHOICE_FILE;
    EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_PROVIDER_UNKNOWN);
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), E_INVALIDARG);  // no file info
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, nullptr), E_INVALIDARG);
}

// The signed bytes, but the file they came from grew while they were read.
struct Grown final : host::trust::Content {
    std::shared_ptr<host::trust::Content> inner;
    std::uint64_t size() const override { return inner->size(); }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) override {
        return inner->read(offset, buffer, length);
    }
    bool unchanged() const override { return false; }
    bool current_stamp(host::trust::FileStamp&) const override { return false; }
};

TEST(HostTrust, AFileThatChangedWhileReadIsNotTrusted) {
    const auto content = bytes(kLibrary);
    const auto signature = bytes(kLibrary.string() + ".sig");
    Grown grown;
    grown.inner = host::trust::memory_content(content);
    EXPECT_EQ(host::trust::verify(content, signature).status, Status::Trusted);
    EXPECT_EQ(host::trust::verify(grown, signature).status, Status::FileError);
}

// How far this process's resident set rose above where it stood while `work` ran, in
// KiB (the kernel's high-water mark, reset first).
long peak_growth_kib(const std::function<void()>& work) {
    auto status = [](const char* name) {
        std::istringstream in(halvo::testing::read_file("/proc/self/status"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
        return -1L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status("VmRSS:");
    work();
    return status("VmHWM:") - before;
}

// A large file is checked a piece at a time, whichever road it takes: the detached
// signature's digest over all of its bytes (one changed near the end is noticed) and
// the look for a signature inside it, without holding the file.
TEST(WinVerifyTrust, LargeFilesAreStreamedNotHeld) {
    constexpr std::uint64_t kSize = (std::uint64_t{128} << 20) + 12345;  // not a whole number of pieces
    TempDir dir("halvo-trust");
    const fs::path file = dir / "large";
    {
        std::ofstream out(file, std::ios::binary);
        out << "\x7f" "ELF";
        out.seekp(static_cast<std::streamoff>(kSize) - 4);
        out << "tail";
    }
    const fs::path signing = HALVO_SIGNING_DIR;
    auto signed_by = halvo::testing::run({OPENSSL, "cms", "-sign", "-binary", "-md", "sha256", "-nosmimecap", "-in",
                                          file.string(), "-signer", (signing / "signer.pem").string(), "-inkey",
                                          (signing / "signer.key").string(), "-certfile", (signing / "chain.pem").string(),
                                          "-outform", "DER", "-out", file.string() + ".sig"});
    ASSERT_EQ(signed_by.exit_code, 0) << signed_by.err;

    struct Case {
        const char* name;
        std::function<void()> change;
        LONG expected;
    } cases[] = {
        {"signed", [] {}, S_OK},
        {"a byte near the end changed",
         [&] {
             std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(static_cast<std::streamoff>(kSize) - 2);
             f << 'X';
         },
         TRUST_E_BAD_DIGEST},
        {"no signature file", [&] { fs::remove(file.string() + ".sig"); }, TRUST_E_NOSIGNATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        LONG result = 0;
        const long growth = peak_growth_kib([&] { result = verify_with(file, 0, WTD_STATEACTION_IGNORE); });
        EXPECT_EQ(result, c.expected);
        EXPECT_LT(growth, 16 * 1024) << "KiB";
    }
}

// The program's embedded reader for one test, counting the files it is asked to read; it
// finds no container in any of them. The reader before it comes back at the end.
std::atomic<int> g_reads{0};
std::unique_ptr<host::trust::EmbeddedContainer> counting_reader(std::shared_ptr<host::trust::Content>) {
    ++g_reads;
    return nullptr;
}
std::unique_ptr<host::trust::EmbeddedContainer> other_counting_reader(std::shared_ptr<host::trust::Content>) {
    ++g_reads;
    return nullptr;
}
struct CountingReader {
    host::trust::EmbeddedSignatureReader before = host::trust::embedded_signature_reader();
    CountingReader() {
        g_reads = 0;
        host::trust::set_embedded_signature_reader(&counting_reader);
    }
    ~CountingReader() { host::trust::set_embedded_signature_reader(before); }
};

// The coarse clock moves every few milliseconds; a file changed within its tick is not
// kept (a same-size write in that tick would leave its stamp as it was).
void wait_until_settled(const fs::path& file) {
    auto settled = [&] {
        struct stat st {};
        timespec now{};
        return ::stat(file.c_str(), &st) == 0 && ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
               (st.st_ctim.tv_sec < now.tv_sec || (st.st_ctim.tv_sec == now.tv_sec && st.st_ctim.tv_nsec < now.tv_nsec));
    };
    for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(settled());
}

bool maker_signed(const fs::path& file) {
    const std::u16string path = host::trust::system_path_from_linux(file).value();
    return host::trust::is_signed_by_trusted_signer(path.c_str(), host::trust::maker_signer_names(),
                                                   host::trust::maker_root_thumbprints(),
                                                   host::trust::maker_root_thumbprint_count(),
                                                   host::trust::maker_blocked_serials());
}

// Both checks of a file (its signers, and whether the maker signed it) find an unsigned
// file unsigned; the second and later ones while it is unchanged read nothing of it.
TEST(HostTrust, AnUnsignedFileIsReadOnceWhileItStaysAsItWas) {
    CountingReader reader;
    TempDir dir("halvo-trust");
    const fs::path file = dir / "plain";
    halvo::testing::write_file(file, "no signature here");
    wait_until_settled(file);

    const host::trust::Verdict first = host::trust::verify_file(file);
    EXPECT_EQ(first.status, Status::NoSignature);
    EXPECT_EQ(g_reads, 1);
    struct Step {
        const char* name;
        std::function<void()> change;
        Status status;
        int reads;  // the reader's count after the step's two checks
    } steps[] = {
        {"unchanged", [] {}, Status::NoSignature, 1},
        {"written again with other bytes",
         [&] {
             halvo::testing::write_file(file, "other bytes, still none");
             wait_until_settled(file);
         },
         Status::NoSignature, 2},
        {"its mode changed (a new change time)",
         [&] {
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             wait_until_settled(file);
         },
         Status::NoSignature, 3},
        // A "<file>.sig" beside it is checked, whatever was known of the file alone.
        {"a signature file put beside it", [&] { halvo::testing::write_file(file.string() + ".sig", "not DER"); },
         Status::Malformed, 3},
        {"the signature file gone again", [&] { fs::remove(file.string() + ".sig"); }, Status::NoSignature, 3},
        // Another reader may find a container the first did not.
        {"the program's reader replaced", [] { host::trust::set_embedded_signature_reader(&other_counting_reader); },
         Status::NoSignature, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const host::trust::Verdict v = host::trust::verify_file(file);
        EXPECT_EQ(v.status, step.status);
        if (step.status == Status::NoSignature) EXPECT_EQ(v.detail, first.detail);
        EXPECT_FALSE(maker_signed(file));
        EXPECT_EQ(g_reads, step.reads);
    }
}

// What is known of a file is no answer to a thread whose file ids may not read it, and no
// answer about another file's bytes behind a descriptor.
TEST(HostTrust, WhatIsKnownOfAnUnsignedFileStandsOnlyForItsOwnReaders) {
    CountingReader reader;
    TempDir dir("halvo-trust");
    const fs::path file = dir / "plain";
    const fs::path other = dir / "other";
    halvo::testing::write_file(file, "no signature here");
    halvo::testing::write_file(other, "other bytes");
    wait_until_settled(file);
    ASSERT_EQ(host::trust::verify_file(file).status, Status::NoSignature);
    ASSERT_EQ(g_reads, 1);

    // The descriptor's bytes are read, though its path names the known file.
    const int fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::u16string path = host::trust::system_path_from_linux(file).value();
    EXPECT_FALSE(host::trust::is_descriptor_signed_by_trusted_signer(
        fd, path.c_str(), host::trust::maker_signer_names(), host::trust::maker_root_thumbprints(),
        host::trust::maker_root_thumbprint_count(), host::trust::maker_blocked_serials()));
    ::close(fd);
    EXPECT_EQ(g_reads, 2);

    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    // Readable by root alone, in a folder anyone may pass through.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    wait_until_settled(file);
    ASSERT_EQ(host::trust::verify_file(file).status, Status::NoSignature);
    const int reads = g_reads;
    Status as_nobody = Status::Trusted;
    bool looked = false;  // the user reaches the file: only reading it is refused
    // As the service acts as a user: this thread's file ids alone (raw calls; glibc's
    // wrappers would change every thread's).
    std::thread([&] {
        ::syscall(SYS_setgroups, 0, nullptr);
        ::syscall(SYS_setfsgid, 65534);
        ::syscall(SYS_setfsuid, 65534);
        const int look = ::open(file.c_str(), O_PATH | O_CLOEXEC);
        looked = look >= 0;
        if (look >= 0) ::close(look);
        as_nobody = host::trust::verify_file(file).status;
    }).join();
    ASSERT_TRUE(looked);
    EXPECT_EQ(as_nobody, Status::FileError);
    EXPECT_EQ(host::trust::verify_file(file).status, Status::NoSignature);
    EXPECT_EQ(g_reads, reads);
}

}  // namespace trust_test
