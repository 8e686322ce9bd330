// vyrdwta: trust validation, signature information and file digests over host/trust.
#include "host/dwta/dwta.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/text/utf.h"
#include "host/trust/embedded.h"
#include "host/trust/machine_roots.h"
#include "host/trust/signer_check.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"
#include "host/win/library_object.h"

namespace {

// Embedded signatures are read by the loading program's reader: the Authenticode core is
// the program's, never carried here.
[[maybe_unused]] const bool program_reader = (host::trust::use_program_embedded_signature_reader(), true);

// GetVersion hands out this pointer itself, so the text lives as long as the library and no caller
// frees it.
constexpr const WCHAR* kVersion = u"1.16.0.0.500";

// The Linux file a caller's path names; "\??\x" is the NT form of "\\?\x", which
// `normalized` receives.
bool linux_file(LPCWSTR path, std::filesystem::path& out, DWORD& error, std::u16string* normalized = nullptr) {
    // This has to come first, because building the u16string below from a null pointer is
    // undefined. An empty path is refused with the same code.
    if (!path || !*path) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::u16string p(path);
    if (p.rfind(u"\\??\\", 0) == 0) p[1] = u'\\';
    // Written before the conversion, so it may be filled even when this function returns false;
    // callers use it only after true.
    if (normalized) *normalized = p;
    std::error_code ec;
    host::LinuxPath lp = host::fs::to_linux(host::WinPath(p), ec);
    // On failure the code goes to `error` and `out` is left as it was.
    if (ec) {
        error = static_cast<DWORD>(ec.value());
        return false;
    }
    out = lp.fs();
    return true;
}

// Names this library to pin_library.
struct ThisLibrary {};

using host::win::Counted;

// One DER certificate, owned by its Signer and without a reference count of its own: the pointer a
// caller holds is good only while the signature result lives.
class Certificate final : public IDwtCertificate {
public:
    explicit Certificate(std::vector<std::uint8_t> der) : der_(std::move(der)) {}
    DWORD GetEncoded(DWORD encoding, DWORD* size, BYTE* buffer) override {
        // `size` is needed in both uses, the query and the copy, so null is refused before either.
        if (encoding != 1 || !size) return ERROR_INVALID_PARAMETER;
        DWORD need = static_cast<DWORD>(der_.size());
        if (!buffer) {
            *size = need;
            return 0;
        }
        // Nothing is copied into a short buffer. With 900 bytes of DER and *size at 899, the
        // caller gets ERROR_INSUFFICIENT_BUFFER and *size becomes 900, ready for a second call.
        if (*size < need) {
            *size = need;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        // The checks above guarantee room for `need` bytes. Afterwards *size drops to the bytes
        // really written if the buffer was larger.
        std::memcpy(buffer, der_.data(), need);
        *size = need;
        return 0;
    }

private:
    std::vector<std::uint8_t> der_;
};

// A copy of one signer taken while the result is built: it keeps its own DER bytes and its trust
// answer, so enumeration never goes back to the file.
class Signer final : public IDwtSigner {
public:
    // The flag byte is settled here for good: 0x1 | 0x2 = 0x3 for a trusted signer, 0x1 otherwise.
    Signer(const host::trust::Signer& s, bool trusted) : flags_(kDwtSignerPresent | (trusted ? kDwtSignerTrusted : 0)) {
        // The order of the chain is kept. Each certificate is allocated on its own because its
        // address is the cursor callers pass back to NextCertificate, and it must not move when
        // the vector grows.
        for (const auto& c : s.chain) certs_.push_back(std::make_unique<Certificate>(c.der));
    }
    DWORD Reserved0() override { return ERROR_NOT_SUPPORTED; }
    IDwtCertificate* NextCertificate(IDwtCertificate* previous) override {
        if (!previous) return certs_.empty() ? nullptr : certs_.front().get();
        // Writing i + 1 < size() keeps the unsigned arithmetic from wrapping on an empty list and
        // leaves the last entry out of the search. With three certificates, passing the third
        // compares indexes 0 and 1, finds nothing and ends in null; a pointer from another signer
        // ends the same way.
        for (std::size_t i = 0; i + 1 < certs_.size(); ++i)
            if (certs_[i].get() == previous) return certs_[i + 1].get();
        return nullptr;
    }
    DWORD Reserved2() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved3() override { return ERROR_NOT_SUPPORTED; }
    BYTE Flags() override { return flags_; }

private:
    BYTE flags_;
    std::vector<std::unique_ptr<Certificate>> certs_;
};

// Owns the signers and, through them, the certificates. The caller counts references on this
// object alone; once it goes, every signer and certificate pointer taken from it is dead.
class SignatureResult final : public Counted<SignatureResult, IDwtSignatureResult> {
public:
    DWORD Reserved2() override { return ERROR_NOT_SUPPORTED; }
    IDwtSigner* NextSigner(IDwtSigner* previous, DWORD) override {
        // The same cursor walk as Signer::NextCertificate; the flags argument has no effect.
        if (!previous) return signers_.empty() ? nullptr : signers_.front().get();
        for (std::size_t i = 0; i + 1 < signers_.size(); ++i)
            if (signers_[i].get() == previous) return signers_[i + 1].get();
        return nullptr;
    }
    // Adding a signer is what raises the flag word, so a result that never gets one keeps 0, the
    // answer for a file without a signature.
    void add(std::unique_ptr<Signer> s) {
        signers_.push_back(std::move(s));
        flags = kDwtSignersListed;
    }

private:
    std::vector<std::unique_ptr<Signer>> signers_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Callers read the flag word by raw offset, so a layout change must stop the build: an 8-byte
// table pointer plus reserved_[32] gives 40. The warning is silenced because a class with virtual
// methods is not standard layout.
static_assert(offsetof(IDwtSignatureResult, flags) == kDwtSignatureFlagsOffset);
#pragma GCC diagnostic pop

bool maker_signed(LPCWSTR path) {
    return host::trust::is_signed_by_trusted_signer(path, host::trust::maker_signer_names(), host::trust::maker_root_thumbprints(),
                                                 host::trust::maker_root_thumbprint_count(),
                                                 host::trust::maker_blocked_serials());
}

// Adds no fields of its own, so one call leaves nothing behind for the next. The methods differ in
// their output: the two validate methods give the maker's verdict as bits, GetSignatureInfo an
// object listing signers.
class ValidationControl final : public Counted<ValidationControl, IDwtValidationControl> {
public:
    const WCHAR* GetVersion() override { return kVersion; }
    DWORD Reserved3() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved4() override { return ERROR_NOT_SUPPORTED; }
    DWORD ValidateFile(LPCWSTR path, DWORD, DwtValidationResult* result) override {
        // Once `result` is known to be usable it is cleared, so each later error return leaves
        // state and privileges at 0.
        if (!result) return ERROR_INVALID_PARAMETER;
        *result = {};
        std::filesystem::path file;
        std::u16string normalized;
        DWORD error = 0;
        if (!linux_file(path, file, error, &normalized)) return error;
        // Separates a missing file, which is an error, from an unsigned one, which succeeds with
        // no privileges. errno is read at once, before another call can change it.
        if (::access(file.c_str(), F_OK) != 0) return host::win::win32_from_errno(errno);
        // Valid means that the question was answered, not that the file is signed; a plain file
        // gets this state with privileges 0.
        result->state = kDwtStateValid;
        if (maker_signed(normalized.c_str())) result->privileges = kDwtTrustMaker | kDwtTrustMakerLegacy;
        return 0;
    }
    DWORD ValidateDescriptor(int fd, LPCWSTR path, DWORD, DwtValidationResult* result) override {
        if (!result) return ERROR_INVALID_PARAMETER;
        *result = {};
        struct stat st {};
        // The order matters: fstat runs only on a non-negative descriptor, and st_mode is read
        // only after fstat succeeded. Pipes, sockets and folders are refused here.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_INVALID_PARAMETER;
        std::u16string normalized;
        if (path && *path) {
            std::filesystem::path file;
            DWORD error = 0;
            // `file` is not used further; the conversion serves to reject a bad path and to fill
            // `normalized`. A path that cannot be converted fails the call even when the
            // descriptor is good.
            if (!linux_file(path, file, error, &normalized)) return error;
        }
        result->state = kDwtStateValid;
        // With no path given, `normalized` is still empty and is passed as null, so the check is
        // told there is no name rather than given an empty one.
        if (host::trust::is_descriptor_signed_by_trusted_signer(
                fd, normalized.empty() ? nullptr : normalized.c_str(), host::trust::maker_signer_names(),
                host::trust::maker_root_thumbprints(), host::trust::maker_root_thumbprint_count(),
                host::trust::maker_blocked_serials()))
            result->privileges = kDwtTrustMaker | kDwtTrustMakerLegacy;
        return 0;
    }
    DWORD Reserved7() override { return ERROR_NOT_SUPPORTED; }
    DWORD GetSignatureInfo(LPCWSTR path, DWORD, IDwtSignatureResult** out) override {
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = nullptr;
        std::filesystem::path file;
        DWORD error = 0;
        if (!linux_file(path, file, error)) return error;
        // Other makers' files are judged against the machine's code-signing roots too, as
        // a machine's root store would; the maker's own check below stays pinned.
        host::trust::Options options;
        options.machine_roots = host::trust::machine_roots();
        host::trust::Verdict v = host::trust::verify_file(file, options);
        // Only a missing file becomes an error here. Other statuses go on to build a result, which
        // may list no signers.
        if (v.status == host::trust::Status::FileNotFound) return ERROR_FILE_NOT_FOUND;
        auto* result = new (std::nothrow) SignatureResult;
        if (!result) return ERROR_NOT_ENOUGH_MEMORY;
        for (const auto& s : v.signers) {
            // A signer without certificates would give callers nothing to enumerate. If all are
            // skipped, the flag word stays 0.
            if (s.chain.empty()) continue;
            // Status Trusted is required in both cases; then either a machine root or the maker's
            // check decides. That check gets a verdict holding this signer alone, so one signer
            // cannot lend its trust to another: if A passes and B does not, A is flagged 0x3 and B
            // 0x1.
            bool trusted = s.status == host::trust::Status::Trusted &&
                           (s.machine_root ||
                            host::trust::verdict_has_trusted_signer(
                                host::trust::Verdict{s.status, {}, {s}}, host::trust::maker_signer_names(),
                                host::trust::maker_root_thumbprints(), host::trust::maker_root_thumbprint_count(),
                                host::trust::maker_blocked_serials(), false));
            result->add(std::make_unique<Signer>(s, trusted));
        }
        *out = result;
        return 0;
    }

};

// Both hash methods share digest_of and hash_descriptor and differ only in where the descriptor
// comes from: borrowed from the caller, or opened here from a path.
class Utils final : public Counted<Utils, IDwtUtils> {
public:
    DWORD GetDescriptorImageHash(int fd, DWORD algorithm, DWORD digest_size, BYTE* digest, DWORD) override {
        const EVP_MD* md = digest_of(algorithm);
        // The size must match exactly, 16, 20 or 32, and is checked before any file is touched.
        // `md` is tested first so that a size is asked only of a known algorithm.
        if (!md || !digest || digest_size != static_cast<DWORD>(EVP_MD_get_size(md))) return ERROR_INVALID_PARAMETER;
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_INVALID_PARAMETER;
        return hash_descriptor(fd, md, digest_size, digest, true);
    }
    DWORD Reserved3() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved4() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved5() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved6() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved7() override { return ERROR_NOT_SUPPORTED; }
    DWORD GetFileImageHash(LPCWSTR path, DWORD algorithm, DWORD digest_size, BYTE* digest, DWORD) override {
        const EVP_MD* md = digest_of(algorithm);
        if (!md || !digest || digest_size != static_cast<DWORD>(EVP_MD_get_size(md))) return ERROR_INVALID_PARAMETER;
        std::filesystem::path file;
        DWORD error = 0;
        if (!linux_file(path, file, error)) return error;
        // Under the rules for users' paths: a caller's path never leads root's rights
        // through a link planted in a folder, nor anyone's through a /proc magic link.
        std::error_code ec;
        // A newly opened file stands at offset 0, so plain reads cover it whole and no positioned
        // reads are needed.
        host::fs::UniqueFd fd = host::fs::open_user_regular(host::LinuxPath(file), O_RDONLY, ec);
        if (ec) return static_cast<DWORD>(ec.value());
        return hash_descriptor(fd.get(), md, digest_size, digest, false);
    }

private:
    // Ids are compared as whole values, not as bits: 0x10001 matches neither MD5 nor SHA-1 and
    // gives null, which both callers turn into ERROR_INVALID_PARAMETER.
    static const EVP_MD* digest_of(DWORD algorithm) {
        return algorithm == kDwtHashMd5      ? EVP_md5()
               : algorithm == kDwtHashSha1   ? EVP_sha1()
               : algorithm == kDwtHashSha256 ? EVP_sha256()
                                             : nullptr;
    }
    // From the start with positioned reads (a caller's descriptor keeps its offset), or
    // from where it stands.
    static DWORD hash_descriptor(int fd, const EVP_MD* md, DWORD digest_size, BYTE* digest, bool positioned) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return ERROR_NOT_ENOUGH_MEMORY;
        std::vector<std::uint8_t> buf(1 << 16);
        off_t offset = 0;
        for (;;) {
            // A short read is fine, since only n bytes are hashed and the offset moves by n. With
            // full reads, 150000 bytes arrive as 65536, 65536 and 18928, then 0 ends the loop.
            ssize_t n = positioned ? ::pread(fd, buf.data(), buf.size(), offset) : ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                // An interrupted read delivered nothing, so repeating it at the same offset
                // neither skips nor doubles bytes.
                if (errno == EINTR) continue;
                return host::win::win32_from_errno(errno);
            }
            if (n == 0) break;
            offset += n;
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
        }
        unsigned len = 0;
        std::uint8_t out[EVP_MAX_MD_SIZE];
        // The digest is finished in a local buffer of the largest size and copied only when its
        // length is the agreed one, so on failure the caller's buffer is untouched.
        if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != digest_size) return ERROR_INVALID_DATA;
        std::memcpy(digest, out, len);
        return 0;
    }
};

}  // namespace

// C linkage keeps the name unmangled, as GetProcAddress looks it up by plain text. Errors here are
// HRESULT values cast to DWORD, unlike the Win32 codes of the interface methods.
extern "C" __attribute__((visibility("default"))) DWORD NotComDllGetInterface(LPCSTR interface_name, void** out) {
    if (!interface_name || !out) return static_cast<DWORD>(E_INVALIDARG);
    std::string_view name(interface_name);
    void* made = nullptr;
    // The cast to the interface comes before the pointer turns into void*, because the caller
    // casts that void* straight back to the interface type; any other starting type could give a
    // wrong address.
    if (name == "DwtValidationControl2" || name == "DwtValidationControl")
        made = static_cast<IDwtValidationControl*>(new (std::nothrow) ValidationControl);
    else if (name == "DwtUtils")
        made = static_cast<IDwtUtils*>(new (std::nothrow) Utils);
    else
        return static_cast<DWORD>(E_NOINTERFACE);
    if (!made) return static_cast<DWORD>(E_OUTOFMEMORY);
    // The object's method table and code lie in this library, so it is pinned before the pointer
    // is handed over. Failed requests return earlier and pin nothing.
    host::win::pin_library<ThisLibrary>();
    *out = made;
    return 0;
}
