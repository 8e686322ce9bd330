/*
 * Drives the validation library from outside, through its export and interface tables, as a real
 * caller does. Each test loads it with the Dwta fixture, asks for an interface by name and
 * releases what it received; the fixture drops its load when the scope ends. The staged library
 * and its detached signature double as the signed sample, so the tests need both in the staging
 * folder. Copies, altered copies and small text files in a temporary folder supply the other
 * cases.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host/dwta/tests/dwta_fixture.h"
#include "host/win/errors.h"

namespace dwta_test {

namespace fs = std::filesystem;
using dwta_fixture::copy_changed_library;
using dwta_fixture::Dwta;
using dwta_fixture::library;
using dwta_fixture::wide;
using halvo::testing::TempDir;

TEST(HostDwta, InterfacesByNameAndUnknownNamesRefused) {
    Dwta d;
    ASSERT_NE(d.get, nullptr);
    // A non-null marker that is never dereferenced. Starting from null would hide a refusal that
    // wrote null to the out pointer.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(d.get("NoSuchInterface", &p), static_cast<DWORD>(E_NOINTERFACE));
    EXPECT_EQ(p, reinterpret_cast<void*>(0x1));
    for (const char* name : {"DwtValidationControl2", "DwtValidationControl"}) {
        // ask gives null for any non-zero return, so the assertion covers both the code and the
        // pointer. Both names must lead to the same kind of object.
        auto* c = d.ask<IDwtValidationControl>(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(std::u16string_view(c->GetVersion()), u"1.16.0.0.500");
        c->Release();
    }
}

TEST(HostDwta, InterfaceOutlivesTheLoadThatGaveIt) {
    IDwtUtils* utils = nullptr;
    {
        // The inner scope ends the fixture, and with it the FreeLibrary call, before `utils` is
        // used. If the export did not pin the library, the calls below could run through unmapped
        // code.
        Dwta d;
        utils = d.ask<IDwtUtils>("DwtUtils");
    }
    ASSERT_NE(utils, nullptr);
    TempDir dir;
    halvo::testing::write_file(dir / "abc", "abc");
    BYTE md5[16];
    // Only success matters here; the digest values themselves are compared in
    // FileDigestsOfEachKind.
    EXPECT_EQ(utils->GetFileImageHash(wide(dir / "abc").c_str(), kDwtHashMd5, 16, md5, 0), 0u);
    utils->Release();
}

TEST(HostDwta, ValidationTrustsOnlyTheMakersIntactSignedFiles) {
    Dwta d;
    auto* c = d.ask<IDwtValidationControl>("DwtValidationControl2");
    ASSERT_NE(c, nullptr);
    TempDir dir;
    // Three copies that differ in one respect each: signature beside it, no signature, and a
    // signature beside a file with one flipped bit.
    fs::copy_file(library(), dir / "good.so");
    fs::copy_file(fs::path(library()) += ".sig", dir / "good.so.sig");
    fs::copy_file(library(), dir / "unsigned.so");
    copy_changed_library(dir / "changed.so");

    // An unsigned or altered file is an answer, not an error: return 0, state valid, no
    // privileges. Only the missing file fails, and its state is 0 because the result was cleared
    // first.
    struct {
        const char* file;
        DWORD rc, state, privileges;
    } cases[] = {
        {"good.so", 0, kDwtStateValid, kDwtTrustMaker | kDwtTrustMakerLegacy},
        {"unsigned.so", 0, kDwtStateValid, 0},
        {"changed.so", 0, kDwtStateValid, 0},
        {"missing.so", ERROR_FILE_NOT_FOUND, 0, 0},
    };
    for (const auto& k : cases) {
        // 7 matches none of the expected values (0, 2 and 9), so a field the call forgot to write
        // would show.
        DwtValidationResult r{7, 7};
        EXPECT_EQ(c->ValidateFile(wide(dir / k.file).c_str(), kDwtValidateCurrent, &r), k.rc) << k.file;
        EXPECT_EQ(r.state, k.state) << k.file;
        EXPECT_EQ(r.privileges, k.privileges) << k.file;
    }
    // The null result is refused before the path is looked at, so this path need not exist.
    EXPECT_EQ(c->ValidateFile(u"C:\\x", 0, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    c->Release();
}

// A descriptor's bytes are judged and hashed, whatever its name holds now: the name only
// locates a detached signature, which must cover the descriptor's bytes.
TEST(HostDwta, ADescriptorIsJudgedByItsOwnBytes) {
    Dwta d;
    auto* c = d.ask<IDwtValidationControl>("DwtValidationControl2");
    auto* u = d.ask<IDwtUtils>("DwtUtils");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(u, nullptr);
    TempDir dir;
    fs::copy_file(library(), dir / "good.so");
    fs::copy_file(fs::path(library()) += ".sig", dir / "good.so.sig");
    halvo::testing::write_file(dir / "running", "abc");
    // Both descriptors are opened before the names change. A descriptor follows its file and not
    // the name, which is what the rest of the test relies on.
    const int good = ::open((dir / "good.so").c_str(), O_RDONLY | O_CLOEXEC);
    const int running = ::open((dir / "running").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(good, 0);
    ASSERT_GE(running, 0);
    // The running file's name now holds the signed file and its signature.
    fs::rename(dir / "running", dir / "running.old");
    // From here the name "running" leads to signed bytes with a matching signature, while the
    // descriptor `running` still reads "abc".
    fs::copy_file(dir / "good.so", dir / "running");
    fs::copy_file(dir / "good.so.sig", dir / "running.sig");

    // The first and third cases use the same descriptor: without a name the detached signature
    // cannot be found, so the privileges fall from 0x9 to 0. In the second, a genuine signature is
    // found but does not cover "abc".
    struct {
        const char* name;
        int fd;
        const char* path;
        DWORD privileges;
    } cases[] = {
        {"signed, beside its signature", good, "good.so", kDwtTrustMaker | kDwtTrustMakerLegacy},
        {"renamed away, a signed file under its name", running, "running", 0},
        {"signed, no name given", good, nullptr, 0},
    };
    for (const auto& k : cases) {
        DwtValidationResult r{7, 7};
        // The string is a named local so that its buffer outlives the call below. A case without a
        // name passes null, not this empty text.
        const std::u16string path = k.path ? wide(dir / k.path) : u"";
        EXPECT_EQ(c->ValidateDescriptor(k.fd, k.path ? path.c_str() : nullptr, kDwtValidateCurrent, &r), 0u) << k.name;
        EXPECT_EQ(r.state, kDwtStateValid) << k.name;
        EXPECT_EQ(r.privileges, k.privileges) << k.name;
    }
    DwtValidationResult r{};
    // The counterpart of the second case: by name the same path does earn privileges, so the 0
    // above came from the descriptor's bytes and not from a bad signature copy.
    ASSERT_EQ(c->ValidateFile(wide(dir / "running").c_str(), kDwtValidateCurrent, &r), 0u);
    EXPECT_NE(r.privileges, 0u) << "by name, the signed file under it";
    EXPECT_EQ(c->ValidateDescriptor(-1, nullptr, 0, &r), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The digest is the descriptor's bytes from their start, its offset left as it was.
    ASSERT_EQ(::lseek(running, 1, SEEK_SET), 1);
    BYTE out[16];
    ASSERT_EQ(u->GetDescriptorImageHash(running, kDwtHashMd5, 16, out, 0), 0u);
    // The published MD5 test value for "abc", the same digest FileDigestsOfEachKind expects as hex
    // text.
    const BYTE abc_md5[] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                            0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(out, abc_md5, 16), 0);
    // Moving by 0 from the current position only reports it: still 1, so hashing did not disturb
    // the caller's descriptor.
    EXPECT_EQ(::lseek(running, 0, SEEK_CUR), 1);
    EXPECT_EQ(u->GetDescriptorImageHash(-1, kDwtHashMd5, 16, out, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ::close(good);
    ::close(running);
    u->Release();
    c->Release();
}

TEST(HostDwta, SignatureInformationListsTheSignerAndItsChain) {
    Dwta d;
    auto* c = d.ask<IDwtValidationControl>("DwtValidationControl2");
    ASSERT_NE(c, nullptr);
    IDwtSignatureResult* r = nullptr;
    ASSERT_EQ(c->GetSignatureInfo(wide(library()).c_str(), 0x41, &r), 0u);
    ASSERT_NE(r, nullptr);
    DWORD flags = 0;
    // Reads the flag word at its raw offset, as callers do, rather than through r->flags; this
    // checks the layout of the real object across the library boundary. memcpy avoids reading
    // through a wrongly typed pointer.
    std::memcpy(&flags, reinterpret_cast<const BYTE*>(r) + kDwtSignatureFlagsOffset, sizeof flags);
    EXPECT_EQ(flags, kDwtSignersListed);
    IDwtSigner* s = r->NextSigner(nullptr, 0x40);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Flags(), kDwtSignerPresent | kDwtSignerTrusted);
    int certs = 0;
    // Null starts the walk and each certificate is the cursor for the next, until null ends it.
    for (IDwtCertificate* cert = s->NextCertificate(nullptr); cert; cert = s->NextCertificate(cert)) {
        DWORD size = 0;
        ASSERT_EQ(cert->GetEncoded(1, &size, nullptr), 0u);
        ASSERT_GT(size, 100u);
        std::vector<BYTE> der(size);
        // One byte too few must be refused. A separate variable is used because the call
        // overwrites it with the needed size, leaving `size` to show the exact fit on its own.
        DWORD small = size - 1;
        EXPECT_EQ(cert->GetEncoded(1, &small, der.data()), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(cert->GetEncoded(1, &size, der.data()), 0u);
        EXPECT_EQ(der[0], 0x30);  // a DER sequence
        ++certs;
    }
    EXPECT_EQ(certs, 3);  // signer, issuing CA, root
    // The library carries one signer, so asking for the one after it ends the list.
    EXPECT_EQ(r->NextSigner(s, 0x40), nullptr);
    // `s` and its certificates belong to `r` and must not be used after this.
    r->Release();

    // A file without a signature has nothing to list.
    TempDir dir;
    halvo::testing::write_file(dir / "plain", "x");
    // No signature is still a success: the call returns an object that has to be released, with an
    // empty list and flag word 0.
    ASSERT_EQ(c->GetSignatureInfo(wide(dir / "plain").c_str(), 0x41, &r), 0u);
    std::memcpy(&flags, reinterpret_cast<const BYTE*>(r) + kDwtSignatureFlagsOffset, sizeof flags);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(r->NextSigner(nullptr, 0x40), nullptr);
    r->Release();
    c->Release();
}

TEST(HostDwta, FileDigestsOfEachKind) {
    Dwta d;
    auto* u = d.ask<IDwtUtils>("DwtUtils");
    ASSERT_NE(u, nullptr);
    TempDir dir;
    halvo::testing::write_file(dir / "abc", "abc");
    std::u16string path = wide(dir / "abc");
    auto hex = [](const BYTE* b, std::size_t n) {
        std::string s;
        // Two hex digits and the terminating zero that snprintf writes for each byte.
        char buf[3];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02x", b[i]);
            s += buf;
        }
        return s;
    };
    // Sized for SHA-256, the longest of the three; the shorter digests fill only its front.
    BYTE out[32];
    // The last argument changes from call to call and must make no difference; algorithm and
    // digest size alone decide.
    ASSERT_EQ(u->GetFileImageHash(path.c_str(), kDwtHashMd5, 16, out, 0x200), 0u);
    EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(u->GetFileImageHash(path.c_str(), kDwtHashSha1, 20, out, 0x10000), 0u);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(u->GetFileImageHash(path.c_str(), kDwtHashSha256, 32, out, 0x20200), 0u);
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The NT form of a path names the same file.
    std::u16string nt = u"\\??\\" + path;
    ASSERT_EQ(u->GetFileImageHash(nt.c_str(), kDwtHashMd5, 16, out, 0), 0u);
    EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");

    // The buffer is large enough for 20 bytes, so the refusal comes from the size not being MD5's
    // 16. The next line keeps the size right and uses an unknown algorithm id.
    EXPECT_EQ(u->GetFileImageHash(path.c_str(), kDwtHashMd5, 20, out, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(u->GetFileImageHash(path.c_str(), 7, 16, out, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(u->GetFileImageHash(wide(dir / "missing").c_str(), kDwtHashMd5, 16, out, 0),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Folders and other non-regular files are not read.
    EXPECT_NE(u->GetFileImageHash(wide(dir.path()).c_str(), kDwtHashMd5, 16, out, 0), 0u);
    // Nor is a file behind a /proc magic link, which could be another process's.
    const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The path leads to the very "abc" file hashed above, only by way of the open folder's entry
    // in /proc. The refusal is therefore about the route and not about the file.
    const std::u16string magic = wide("/proc/self/fd/" + std::to_string(folder) + "/abc");
    EXPECT_EQ(u->GetFileImageHash(magic.c_str(), kDwtHashMd5, 16, out, 0),
              static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    ::close(folder);
    u->Release();
}

}  // namespace dwta_test
