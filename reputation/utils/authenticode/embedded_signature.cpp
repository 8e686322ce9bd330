// The embedded-signature entry: container, signature, file digest, records.
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "host/log/log.h"
#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/signature_info.h"
#include "reputation/utils/authenticode/signed_file.h"

namespace Tarvex::LibTrust {

bool FileWrapper::GetSize(std::uint64_t& size) {
    size = stream_->GetSize();
    return true;
}

bool FileWrapper::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    // The stream reads at most 32 bits' worth at once; a longer request would be cut.
    if (length > std::numeric_limits<std::uint32_t>::max()) return false;
    std::uint32_t read = 0;
    // Seeks before each read, so no read depends on where the last one left the stream. A short
    // read counts as failure, which keeps IFile's all-or-nothing rule.
    return stream_->Seek(offset) &&
           stream_->Read(buffer, static_cast<std::uint32_t>(length), &read) && read == length;
}

// Walks nested signatures to any depth; the set drops repeated ids, so each digest is computed
// once in the single pass over the file.
void CollectDigestIds(std::set<std::uint32_t>& ids, const PKCS7SignedData& signature) {
    ids.insert(signature.digestId);
    for (const auto& nested : signature.nestedSignatures)
        if (nested) CollectDigestIds(ids, *nested);
}

// Sets hasCertificates only after the file digest matched. False with the flag at 1 therefore
// means a matching digest but no signer certificate, and true with 0 means the signature carries
// no certificates.
bool VerifySignedFile(const std::shared_ptr<IFile>& file, EmbeddedSignature& signature,
                      std::uint8_t& hasCertificates) {
    std::unique_ptr<ISigned> container = OpenSigned(file);
    if (!container) return false;
    // Read once: the DER reader reads a byte at a time, which must not reach the stream.
    std::optional<std::vector<std::uint8_t>> blob;
    if (!ReadSignature(*container, kMaxSignatureSize, blob) || !blob) return false;
    DERReader reader(std::make_shared<VectorFile>(std::move(*blob)));
    // The reader's offset after parsing is how much of the blob the signature took up, which the
    // container checks against its own layout.
    if (!signature.Parse(reader) || !container->CheckSignatureSize(reader.Position())) return false;

    std::set<std::uint32_t> ids;
    CollectDigestIds(ids, signature);
    HashBank bank(ids);
    std::vector<HashResult> digests;
    if (!HashContainer(bank, *container, digests)) return false;
    // Only the top-level signature's file digest is compared with the container.
    const auto found = std::find_if(digests.begin(), digests.end(),
                                    [&](const HashResult& r) { return r.id >= signature.digestId; });
    // Results are sorted by id, so the search stops at the first id not below the wanted one. With
    // records 5 and 7 and a wanted 7 it finds 7; a wanted 0, which the bank ignores, stops at 5
    // and fails here.
    if (found == digests.end() || found->id != signature.digestId ||
        found->digest != signature.indirectDataDigest)
        return false;

    if (signature.certificates.empty()) {
        hasCertificates = 0;
        return true;
    }
    hasCertificates = 1;
    return signature.signerCertificate != nullptr;
}

// Null on every failure. The catch-all is needed because an exception leaving a noexcept function
// ends the process.
CertSignInfo** GetEmbeddedSignatureInfo(Rvn::IRvnFileStream* stream) noexcept {
    if (!stream) return nullptr;
    try {
        EmbeddedSignature signature(0, 1);
        auto file = std::make_shared<FileWrapper>(stream);
        std::uint8_t has_certificates = 0;
        if (!VerifySignedFile(file, signature, has_certificates)) {
            if (has_certificates == 1) host::log::verbose("authenticode", "signed, but no signer");
            return nullptr;
        }
        // The signer is tested again because VerifySignedFile also succeeds when there are no
        // certificates.
        if (!signature.signerCertificate || !signature.issuerCertificate) {
            host::log::verbose("authenticode", "the signer's issuer is not in the signature");
            return nullptr;
        }
        auto info = std::make_unique<CertSignInfo>(2);
        info->firstCertificate = new CertInfo();
        FillCertInfo(*info->firstCertificate, *signature.signerCertificate);
        info->firstCertificate->issuer = new CertInfo();
        FillCertInfo(*info->firstCertificate->issuer, *signature.issuerCertificate);
        // Allocated before info is released, so if this throws, info still has an owner. The
        // caller receives two allocations: the pointer cell and the record it points to.
        auto holder = std::make_unique<CertSignInfo*>(nullptr);
        *holder = info.release();
        return holder.release();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace Tarvex::LibTrust
