// Signature checks of our own files. A file's signature is a detached CMS (PKCS #7)
// signed-data message beside it, "<file>.sig", which counts as the file's embedded
// signature; without one, the Authenticode signature inside a PE image, installer
// package or cabinet when the program installed a reader for them (embedded.h). A file
// is trusted when one signer's signature covers the file's exact bytes,
// the signer certificate chains to the root pinned into this build (its thumbprint is
// compiled in; nothing at run time chooses the anchors), every certificate of the chain
// is within its validity period and the signer may sign code. A check may add roots of
// its own (Options::machine_roots): the machine's code-signing roots, for the verdict on
// other makers' files only (machine_roots.h); our own modules never get them.
//
// Results map to the WinVerifyTrust codes in one table (to_hresult); wintrust.h has the
// Windows-shaped entry point.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/win/types.h"

struct X509_name_st;  // OpenSSL's X509_NAME

namespace host::trust {

enum class Status {
    Trusted,        // S_OK
    FileNotFound,   // ERROR_FILE_NOT_FOUND (2): the file itself is missing
    FileError,      // CRYPT_E_FILE_ERROR: unreadable, not a regular file, a symbolic link, too large
    NoSignature,    // TRUST_E_NOSIGNATURE: no "<file>.sig", or it holds no signer
    Malformed,      // CRYPT_E_ASN1_BADTAG: the signature file is not a DER CMS signed-data message
    NoSignerCert,   // TRUST_E_NO_SIGNER_CERT: the signer's certificate is not in the message
    BadDigest,      // TRUST_E_BAD_DIGEST: the bytes or the signed attributes do not match the signature
    CertSignature,  // TRUST_E_CERT_SIGNATURE: a certificate's own signature does not verify
    UntrustedRoot,  // CERT_E_UNTRUSTEDROOT: the chain ends in a root that is not the pinned one
    Chaining,       // CERT_E_CHAINING: no chain up to any root
    Expired,        // CERT_E_EXPIRED: a certificate is outside its validity period
    WrongUsage,     // CERT_E_WRONG_USAGE: the signer (or its CA) is not for code signing
    Role,           // CERT_E_ROLE: an issuer that is not a CA
    Failed,         // TRUST_E_FAIL: any other chain failure
};

// The one table from our results to the codes WinVerifyTrust returns.
HRESULT to_hresult(Status s);
// A short English description for log lines ("no signature", "digest mismatch", ...).
std::string_view describe(Status s);

struct Certificate {
    std::string subject;       // one-line form, RFC 2253 ("CN=TARVEX\, INC.,O=TARVEX\, INC.")
    std::string issuer;
    std::string common_name;   // CN, empty when absent
    std::string organization;  // O, empty when absent
    // What CertGetNameString's simple display name gives: the first of CN, OU, O and
    // e-mail address that is present. This is what accepted-signer lists compare.
    std::string display_name;  // display_name_of(subject)
    std::vector<std::uint8_t> serial;  // big-endian, as the DER integer holds it
    std::array<std::uint8_t, 20> sha1{};
    std::array<std::uint8_t, 32> sha256{};
    std::chrono::system_clock::time_point not_before, not_after;
    std::vector<std::uint8_t> der;
};

struct Signer {
    Status status = Status::Failed;
    std::string detail;              // why it failed, for log lines
    // Signer certificate first, then its issuers as far as the chain could be built;
    // the last one is the root when the chain reached one.
    std::vector<Certificate> chain;
    // The signed signingTime attribute. Our signatures carry no countersignature or
    // time stamp, so there is no countersignature time to report.
    std::optional<std::chrono::system_clock::time_point> signing_time;
    // The chain ends in one of Options::machine_roots (a trusted signer: in place of the
    // pinned root).
    bool machine_root = false;
};

struct Verdict {
    Status status = Status::Failed;  // Trusted when one signer passed; else the first signer's failure
    std::string detail;
    std::vector<Signer> signers;
    bool embedded = false;  // the signature came from inside the file (embedded.h), not "<file>.sig"
    // The nested signatures the file's primary embedded signature carries (embedded.h);
    // 0 for "<file>.sig" or when the primary could not be read.
    std::size_t nested_signatures = 0;
    HRESULT hresult() const { return to_hresult(status); }
    bool trusted() const { return status == Status::Trusted; }
};

// Root certificates a check trusts beside the pinned one, parsed once.
class RootSet {
public:
    RootSet();
    ~RootSet();
    RootSet(const RootSet&) = delete;
    RootSet& operator=(const RootSet&) = delete;
    // Adds the certificates of PEM text. Each block must be a "CERTIFICATE" holding one
    // self-signed CA certificate that may issue code-signing certificates (no extended
    // usage, or one naming code signing or any usage). False, with why and nothing
    // added, when any block fails or there is none.
    bool add_pem(std::string_view pem, std::string& why);
    std::size_t size() const;
    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct Options {
    // Validity periods are checked at this time (default: now).
    std::optional<std::chrono::system_clock::time_point> at;
    // Only the signature over the bytes is checked: no chain, time or usage
    // (WinVerifyTrust's WTD_HASH_ONLY_FLAG).
    bool hash_only = false;
    // The code-signing usage is not required (WTD_NO_POLICY_USAGE_FLAG).
    bool no_usage_check = false;
    // Which signature of a file to check: 0 its signature, 1.. the nested signatures of
    // its embedded one (embedded.h). Checks of bytes against a given signature ignore it.
    std::size_t signature = 0;
    // Roots trusted beside the pinned one (null: the pinned root alone). A signer whose
    // chain ends in one of them is marked Signer::machine_root.
    std::shared_ptr<const RootSet> machine_roots;
};

// A file as the checks know it: any change of its bytes shows in its change time or size.
// (host::fs::FileIdentity's fields: host_trust, which the loader links, stays off host_fs
// and the registry behind it.)
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct FileSignature;  // embedded.h

// The bytes a check works on, read where and when it needs them, so that a large file
// is never held whole.
class Content {
public:
    virtual ~Content() = default;
    virtual std::uint64_t size() const = 0;
    // All or nothing: false when any byte of the range cannot be read.
    virtual bool read(std::uint64_t offset, void* buffer, std::size_t length) = 0;
    // False when the file's size moved since the content was made: what was read is
    // not the whole file any more.
    virtual bool unchanged() const = 0;
    // The stamp of the file behind the bytes as it stands now; false for bytes in memory.
    virtual bool current_stamp(FileStamp& out) const = 0;
};
// Bytes in memory; the caller keeps them alive as long as the result.
std::shared_ptr<Content> memory_content(std::span<const std::uint8_t> bytes);
// The first `size` bytes of an open descriptor (positioned reads); the caller keeps it
// open as long as the result.
std::shared_ptr<Content> descriptor_content(int fd, std::uint64_t size);

// A file and its detached signature, read through descriptors. The final path component
// of either is never followed when it is a symbolic link.
struct SignedFile {
    int error = 0;            // errno of the failed step on the file itself; 0 when it was read
    int signature_error = 0;  // errno when "<file>.sig" is there but unusable (a link, too large...)
    std::string what;         // what failed, for log lines ("is a symbolic link")
    std::vector<std::uint8_t> content;  // read_signed_file: the file's bytes
    std::shared_ptr<Content> opened;    // open_signed_file: the opened file, read as needed
    std::optional<std::vector<std::uint8_t>> signature;  // absent: no "<file>.sig"
    std::filesystem::path real_path;                     // the opened file's canonical path
    dev_t dev = 0;
    ino_t ino = 0;
    FileStamp stamp;  // of the opened file, taken before it was read
    // open_signed_file: an earlier check of the same unchanged file found no signature
    // (no "<file>.sig", no signed container): `opened` is null, the file was not opened,
    // and file_signature answers what that check found.
    std::shared_ptr<const FileSignature> known_unsigned;
};

inline constexpr std::size_t kMaxFileSize = std::size_t{512} << 20;
inline constexpr std::size_t kMaxSignatureSize = std::size_t{1} << 20;

// Opens <dir>/<name> and <dir>/<name>.sig (O_NOFOLLOW, regular files only) and reads both.
SignedFile read_signed_file(const std::filesystem::path& dir, const std::string& name);
SignedFile read_signed_file(const std::filesystem::path& path);
// The same opens and checks, but the file's bytes stay in the file (SignedFile::opened),
// read a bounded piece at a time by the check. A file that a check found unsigned is
// known as such while its stamp, the missing "<file>.sig" and the program's embedded
// reader stay the same: it is then only looked at (O_PATH, no access the on-access
// sensor answers), after a check that the thread's file ids may read it.
SignedFile open_signed_file(const std::filesystem::path& path);
// The bytes of a SignedFile, whichever way it was made.
std::shared_ptr<Content> content_of(const SignedFile& file);

// Checks bytes against a detached signature.
Verdict verify(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
               const Options& options = {});
Verdict verify(Content& content, std::span<const std::uint8_t> signature, const Options& options = {});
// Checks a SignedFile (its read error or missing signature give the matching status).
// Without "<file>.sig", the signature embedded in the file when a reader is installed
// (embedded.h).
Verdict verify(const SignedFile& file, const Options& options = {});
// open_signed_file + verify: the file is streamed, never read whole into memory.
Verdict verify_file(const std::filesystem::path& path, const Options& options = {});

// The root pinned into this build: its thumbprints, and the subject name its code-signing
// certificates carry (what the accepted-signer lists name).
const std::array<std::uint8_t, 20>& pinned_root_sha1();
const std::array<std::uint8_t, 32>& pinned_root_sha256();
inline constexpr std::u16string_view kBuildSignerName = u"TARVEX, INC.";

// The simple display name of an X.509 name (UTF-8): the first of CN, OU, O and e-mail
// address that is present, empty when none is. The one rule for every caller.
std::string display_name_of(const X509_name_st* name);

}  // namespace host::trust
