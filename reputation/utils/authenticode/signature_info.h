// The embedded-signature entry of the signature provider: a file's Authenticode
// signature checked against the file itself, without the system's trust services, and
// its signer and the signer's issuer as certificate records.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "reputation/utils/authenticode/file_view.h"
#include "reputation/utils/authenticode/pkcs7.h"
#include "reputation/utils/authenticode/x509.h"
#include "reputation/utils/cert_info.h"
#include "reputation/utils/rvn_file_stream.h"

namespace Tarvex::LibTrust {

// The caller's stream as a byte source; the stream is not owned.
class FileWrapper : public IFile {
public:
    explicit FileWrapper(Rvn::IRvnFileStream* stream) : stream_(stream) {}
    bool GetSize(std::uint64_t& size) override;
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    Rvn::IRvnFileStream* stream_;
};

// A holder of one signer record (kind 2, the signer's certificate then its issuer's),
// released with release_signature_info; null for an unsigned or unsupported file, a bad
// signature, a file that no longer matches its signature, or a signer without its issuer.
CertSignInfo** GetEmbeddedSignatureInfo(Rvn::IRvnFileStream* stream) noexcept;

// Parses and checks the container's signature into `signature` and compares its file
// digest with the container's. On success `hasCertificates` is 1 when the signature
// carries certificates, else 0; on failure it is left as it was.
bool VerifySignedFile(const std::shared_ptr<IFile>& file, EmbeddedSignature& signature,
                      std::uint8_t& hasCertificates);

// Fills a fresh record from the certificate; throws std::bad_alloc when memory runs out.
void FillCertInfo(CertInfo& record, const X509Certificate& certificate);

// "sha256RSA" and the like, as a C-allocator text; null when memory runs out.
char16_t* GetSignatureAlgorithmName(std::uint32_t keyType, std::uint32_t digestId);

// The digest ids of the signature and of its nested signatures, recursively.
void CollectDigestIds(std::set<std::uint32_t>& ids, const PKCS7SignedData& signature);

}  // namespace Tarvex::LibTrust
