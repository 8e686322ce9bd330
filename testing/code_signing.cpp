/*
 * Runs the openssl and osslsigncode command-line tools to make two-day certificates and to sign PE
 * files with them. Each command goes through step, which gives an empty string on success and a
 * message on failure, so a later command runs only while the error is still empty. The makers fill
 * a CodeSigner with file paths, and sign_pe turns those paths into the signing tool's arguments.
 */
#include "testing/code_signing.h"

#include <chrono>
#include <vector>

#include "testing/testing.h"

namespace halvo::testing {

namespace {

using namespace std::chrono_literals;

// Needs at least two elements in argv: a failure message starts with both, as in "openssl req
// failed: ".
std::string step(const std::vector<std::string>& argv) {
    auto r = run(argv, {}, 120s);
    return r.exit_code == 0 ? std::string{} : argv[0] + " " + argv[1] + " failed: " + r.err;
}

constexpr const char* kLeafExtensions =
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n";

}  // namespace

std::string make_issued_signer(const std::string& openssl, const std::filesystem::path& dir,
                               const std::string& stem, const std::string& root_subject,
                               const std::string& leaf_subject, CodeSigner& out) {
    // With stem "a" the root's key is a-ca.key and the leaf's a.key, so signers that share a
    // directory need different stems.
    const auto f = [&](const char* ext) { return (dir / (stem + ext)).string(); };
    write_file(f(".ext"), kLeafExtensions);
    std::string error =
        step({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f("-ca.key"), "-out",
              f("-ca.pem"), "-days", "2", "-subj", root_subject, "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (error.empty())
        error = step({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f(".key"), "-out",
                      f(".csr"), "-subj", leaf_subject});
    // openssl does not copy extensions from a request by default, so the leaf's code-signing usage
    // comes from the .ext file written above.
    if (error.empty())
        error = step({openssl, "x509", "-req", "-in", f(".csr"), "-CA", f("-ca.pem"), "-CAkey", f("-ca.key"),
                      "-CAcreateserial", "-days", "2", "-extfile", f(".ext"), "-out", f(".pem")});
    // The paths are filled in even after a failure; only an empty return value says that the files
    // were made.
    out = {f(".pem"), f(".key"), f("-ca.pem")};
    return error;
}

std::string make_self_signed_signer(const std::string& openssl, const std::filesystem::path& dir,
                                    const std::string& stem, const std::string& subject, CodeSigner& out) {
    const auto f = [&](const char* ext) { return (dir / (stem + ext)).string(); };
    // The empty chain makes sign_pe leave out -ac.
    out = {f(".pem"), f(".key"), {}};
    return step({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f(".key"), "-out",
                 f(".pem"), "-days", "2", "-subj", subject, "-addext", "keyUsage=critical,digitalSignature",
                 "-addext", "extendedKeyUsage=codeSigning"});
}

std::string sign_pe(const std::string& osslsigncode, const CodeSigner& signer,
                    const std::filesystem::path& in, const std::filesystem::path& out) {
    std::vector<std::string> argv{osslsigncode,         "sign", "-certs",
                                  signer.cert.string(), "-key", signer.key.string()};
    if (!signer.chain.empty()) argv.insert(argv.end(), {"-ac", signer.chain.string()});
    argv.insert(argv.end(), {"-h", "sha256", "-in", in.string(), "-out", out.string()});
    return step(argv);
}

}  // namespace halvo::testing
