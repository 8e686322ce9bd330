// The machine's code-signing roots: which PEM texts count as roots, which folders and
// files are refused, and what a root placed there does to the check of a file signed
// under it (detached signatures made with openssl at run time).
#include <sys/stat.h>
#include <unistd.h>

#include "host/trust/machine_roots.h"
#include "host/trust/trust.h"
#include "testing/code_signing.h"
#include "testing/testing.h"

namespace machine_roots_test {

namespace fs = std::filesystem;
using halvo::testing::CodeSigner;
using halvo::testing::TempDir;
using host::trust::Status;

std::vector<std::uint8_t> bytes(const fs::path& p) {
    std::string s = halvo::testing::read_file(p);
    return {s.begin(), s.end()};
}

// Returns an empty string on success, so callers can keep the result as the error itself. Once the
// program's path is inserted at the front, args[1] is the subcommand, as in "openssl cms failed:
// ...".
std::string run_openssl(std::vector<std::string> args) {
    args.insert(args.begin(), OPENSSL);
    auto r = halvo::testing::run(args, {}, std::chrono::seconds(60));
    return r.exit_code == 0 ? std::string() : "openssl " + args[1] + " failed: " + r.err;
}

// A root and the code-signing leaf it issues, a content signed by the leaf, and
// certificates that are no code-signing root; made once.
struct Made {
    TempDir dir{"halvo-machine-roots"};
    CodeSigner vendor, self;
    fs::path content = dir / "content.bin", signature = dir / "content.bin.sig";
    fs::path server_root = dir / "server-root.pem";
    std::string error;
    // The first failure is kept in error, each later openssl step runs only while error is empty,
    // and the tests assert that it is empty before they use the files.
    Made() {
        error = halvo::testing::make_issued_signer(OPENSSL, dir.path(), "vendor", "/O=Halvo Test Roots/CN=Halvo Test Root",
                                                   "/O=Halvo Test Vendor/CN=Halvo Test Vendor", vendor);
        if (error.empty())
            error = halvo::testing::make_self_signed_signer(OPENSSL, dir.path(), "self", "/CN=Halvo Self", self);
        halvo::testing::write_file(content, "bytes a foreign maker signed");
        // Without -nodetach the CMS output leaves the content out, which gives the detached form;
        // -binary keeps the bytes untranslated, so the digest matches the file as written.
        // -certfile puts the issuing root into the signature beside the leaf's certificate.
        if (error.empty())
            error = run_openssl({"cms", "-sign", "-binary", "-md", "sha256", "-signer", vendor.cert.string(), "-inkey",
                                 vendor.key.string(), "-certfile", vendor.chain.string(), "-outform", "DER", "-in",
                                 content.string(), "-out", signature.string()});
        // Self-signed and marked as a CA, so it gets past the refusals for a leaf and for an
        // issued certificate; only its serverAuth purpose is left to refuse it.
        if (error.empty())
            error = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                 "-keyout", (dir / "server-root.key").string(), "-out", server_root.string(), "-days",
                                 "2", "-subj", "/CN=Halvo Server Root", "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "extendedKeyUsage=serverAuth"});
    }
};
// Built on first use and shared by the tests of the process, so a test must leave its files
// unchanged.
const Made& made() {
    static Made m;
    return m;
}

host::trust::Verdict check(const std::shared_ptr<const host::trust::RootSet>& roots) {
    host::trust::Options options;
    options.machine_roots = roots;
    return host::trust::verify(bytes(made().content), bytes(made().signature), options);
}

// A root folder as an administrator makes it: 0755, files 0644.
void place(const fs::path& dir, const std::string& name, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(dir);
    // Modes are set explicitly because the umask filters the ones given at creation: under 022 a
    // file meant to be 0666 would end up 0644 and look acceptable.
    fs::permissions(dir, fs::perms(0755));
    halvo::testing::write_file(dir / name, text);
    fs::permissions(dir / name, mode);
}

TEST(MachineRoots, PemTextsThatAreNotCodeSigningRootsAreRefused) {
    ASSERT_EQ(made().error, "");
    const std::string root = halvo::testing::read_file(made().vendor.chain);
    const std::string leaf = halvo::testing::read_file(made().vendor.cert);
    const std::string key = halvo::testing::read_file(made().vendor.key);
    struct Case {
        const char* name;
        std::string text;
        std::string why;  // empty: taken
    } cases[] = {
        {"root", root, ""},
        {"a root twice", root + root, ""},
        {"leaf", leaf, "block 1 is not a CA certificate"},
        {"issuing CA", halvo::testing::read_file(fs::path(HALVO_SIGNING_DIR) / "ca.pem"), "block 1 is not a self-signed root"},
        {"self-signed leaf", halvo::testing::read_file(made().self.cert), "block 1 may not sign certificates"},
        {"root for servers only", halvo::testing::read_file(made().server_root), "block 1 does not allow code signing"},
        {"root, then a key", root + key, "block 2 is not a certificate"},
        {"text", "not PEM at all\n", "holds no certificate"},
        {"empty", "", "holds no certificate"},
        {"broken base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "block 1 is not valid PEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::trust::RootSet set;
        std::string why;
        EXPECT_EQ(set.add_pem(c.text, why), c.why.empty());
        EXPECT_EQ(why, c.why);
        // A refused text adds nothing, even if an earlier block was good: "root, then a key" fails
        // at block 2 and leaves size 0. Repeats are not merged, so the root given twice counts 2.
        EXPECT_EQ(set.size(), c.why.empty() ? (std::string_view(c.name) == "a root twice" ? 2u : 1u) : 0u);
    }
}

// The foreign chain is trusted only through a root of a folder that counts; our own
// road (no machine roots in the options) never sees the folder.
TEST(MachineRoots, AFolderRootTrustsTheChainsItIssues) {
    ASSERT_EQ(made().error, "");
    const std::string root = halvo::testing::read_file(made().vendor.chain);
    // refused means the folder as a whole was turned down; skipped counts single files passed over
    // in a folder that was itself accepted.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // the folder's state
        Status status;
        bool refused = false;
        std::size_t skipped = 0;
    };
    std::vector<Case> cases = {
        {"no folder", [](const fs::path&) {}, Status::UntrustedRoot},
        {"empty folder", [](const fs::path& d) { fs::create_directories(d); }, Status::UntrustedRoot},
        {"root placed", [&](const fs::path& d) { place(d, "vendor.pem", root); }, Status::Trusted},
        {"other files ignored", [&](const fs::path& d) {
             // Neither the .txt file nor the dot file is read as a root, and neither counts as
             // skipped, although .hidden.pem ends in .pem.
             place(d, "vendor.pem", root);
             place(d, "readme.txt", "not a root");
             place(d, ".hidden.pem", "not a root");
         }, Status::Trusted},
        {"folder others may write", [&](const fs::path& d) {
             place(d, "vendor.pem", root);
             // Has to follow place, which sets the folder to 0755.
             fs::permissions(d, fs::perms(0777));
         }, Status::UntrustedRoot, true},
        {"folder its group may write", [&](const fs::path& d) {
             place(d, "vendor.pem", root);
             fs::permissions(d, fs::perms(0775));
         }, Status::UntrustedRoot, true},
        {"root others may write", [&](const fs::path& d) { place(d, "vendor.pem", root, fs::perms(0666)); },
         Status::UntrustedRoot, false, 1},
        {"root through a link", [&](const fs::path& d) {
             // The target itself is a proper root file, and its .txt name keeps it from being
             // picked up directly, so the one skipped entry is the link.
             place(d, "real.txt", root);
             fs::create_symlink(d / "real.txt", d / "vendor.pem");
         }, Status::UntrustedRoot, false, 1},
        {"folder through a link", [&](const fs::path& d) {
             // The linked folder and its root would pass on their own, so the refusal is down to
             // the link. d must not exist yet, or create_symlink fails.
             place(d.parent_path() / "elsewhere", "vendor.pem", root);
             fs::create_symlink(d.parent_path() / "elsewhere", d);
         }, Status::UntrustedRoot, true},
        {"a bad file beside the root", [&](const fs::path& d) {
             place(d, "vendor.pem", root);
             place(d, "broken.pem", "nothing");
         }, Status::Trusted, false, 1},
    };
    // Giving a file to another user needs root privileges, so this case joins the table only then.
    // A failing ASSERT inside the lambda leaves the lambda alone, and the loop still runs the
    // case.
    if (::geteuid() == 0)
        cases.push_back({"root owned by another user", [&](const fs::path& d) {
                             place(d, "vendor.pem", root);
                             ASSERT_EQ(::chown((d / "vendor.pem").c_str(), 65534, 65534), 0);
                         }, Status::UntrustedRoot, false, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh parent for each case; roots itself is not created here, which the missing-folder
        // and linked-folder cases rely on.
        TempDir top{"halvo-roots-folder"};
        const fs::path dir = top / "roots";
        c.make(dir);
        host::trust::LoadedRoots loaded = host::trust::load_machine_roots(dir);
        // Even a missing or refused folder has to give a set rather than null, so the check below
        // runs with machine roots in the options.
        ASSERT_NE(loaded.roots, nullptr);
        EXPECT_EQ(!loaded.refused.empty(), c.refused) << loaded.refused;
        EXPECT_EQ(loaded.skipped.size(), c.skipped);
        host::trust::Verdict v = check(loaded.roots);
        EXPECT_EQ(v.status, c.status) << v.detail;
        ASSERT_EQ(v.signers.size(), 1u);
        EXPECT_EQ(v.signers[0].machine_root, c.status == Status::Trusted);
        // Without the machine's roots in the options only the pinned root counts.
        EXPECT_EQ(check(nullptr).status, Status::UntrustedRoot);
    }
}

// The build's own signature stays trusted through its pinned root, not as a machine root.
TEST(MachineRoots, OurOwnChainIsNoMachineRoot) {
    ASSERT_EQ(made().error, "");
    TempDir top{"halvo-roots-folder"};
    // The foreign root gives the options a machine root to offer, so machine_root staying false
    // shows that the chain was matched by the pinned root instead.
    place(top / "roots", "vendor.pem", halvo::testing::read_file(made().vendor.chain));
    host::trust::Options options;
    options.machine_roots = host::trust::load_machine_roots(top / "roots").roots;
    host::trust::Verdict v = host::trust::verify_file(fs::path(HALVO_TRUST_FIXTURES) / "libTrustFixture.so", options);
    ASSERT_TRUE(v.trusted()) << v.detail;
    EXPECT_FALSE(v.signers[0].machine_root);
}

// The folder under the data folder is read again when a root comes or goes, and kept
// while nothing changed.
TEST(MachineRoots, TheDataFolderIsReadAgainWhenItChanges) {
    ASSERT_EQ(made().error, "");
    halvo::testing::PrivateRoot root;
    const fs::path dir = host::trust::machine_roots_dir();
    EXPECT_EQ(dir, root.data() / "trust" / "roots");
    auto none = host::trust::machine_roots();
    EXPECT_EQ(none->size(), 0u);
    EXPECT_EQ(check(none).status, Status::UntrustedRoot);

    place(dir, "vendor.pem", halvo::testing::read_file(made().vendor.chain));
    auto one = host::trust::machine_roots();
    EXPECT_EQ(one->size(), 1u);
    EXPECT_EQ(check(one).status, Status::Trusted);
    // Compares the pointers, not the contents: an unchanged folder has to yield the very same set
    // object.
    EXPECT_EQ(host::trust::machine_roots(), one);

    // Only the entry goes and the folder stays, so the change has to be noticed although the
    // folder still exists.
    fs::remove(dir / "vendor.pem");
    EXPECT_EQ(host::trust::machine_roots()->size(), 0u);
}

}  // namespace machine_roots_test
