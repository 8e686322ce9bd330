/*
 * Lets host/trust read signatures embedded in files by adapting its byte source to this core's
 * parsers, and the parsed result back to its interface. OpenEmbeddedSignature wraps the content in
 * a ContentFile, has OpenSigned recognise the container over it, and returns both inside a
 * Container. Later requests for the signature or digest pass through that Container to the parsed
 * object.
 */
#include "reputation/utils/authenticode/trust_reader.h"

#include <optional>
#include <string_view>
#include <vector>

#include "reputation/utils/authenticode/compound_file.h"
#include "reputation/utils/authenticode/signed_file.h"

namespace Tarvex::LibTrust {
namespace {

using host::trust::DigestAlgorithm;

// A value outside the switch gives DigestNone, which digest() below takes as a refusal.
std::uint32_t digest_id(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::Md5: return DigestMD5;
        case DigestAlgorithm::Sha1: return DigestSHA1;
        case DigestAlgorithm::Sha224: return DigestSHA224;
        case DigestAlgorithm::Sha256: return DigestSHA256;
        case DigestAlgorithm::Sha384: return DigestSHA384;
        case DigestAlgorithm::Sha512: return DigestSHA512;
    }
    return DigestNone;
}

// The checked bytes as this core's random-access source.
class ContentFile final : public IFile {
public:
    explicit ContentFile(std::shared_ptr<host::trust::Content> content) : content_(std::move(content)) {}
    bool GetSize(std::uint64_t& size) override {
        size = content_->size();
        return true;
    }
    // The length is compared with what is left after offset, since offset + length could wrap
    // round. With size 100 and offset 90, a request for 20 bytes fails because only 10 remain.
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        const std::uint64_t size = content_->size();
        if (offset > size || size - offset < length) return false;
        return content_->read(offset, buffer, static_cast<std::size_t>(length));
    }

private:
    std::shared_ptr<host::trust::Content> content_;
};

class Container final : public host::trust::EmbeddedContainer {
public:
    Container(std::shared_ptr<IFile> file, std::unique_ptr<ISigned> container)
        : file_(std::move(file)), container_(std::move(container)) {}

    // Whatever is neither of the two tested types is reported as a PE image, so a further ISigned
    // type would need its own test here.
    std::string_view kind() const override {
        if (dynamic_cast<const CFBFile*>(container_.get())) return "installer package";
        if (dynamic_cast<const CABFile*>(container_.get())) return "cabinet";
        return "PE image";
    }

    bool signature(std::size_t limit, std::optional<std::vector<std::uint8_t>>& out) override {
        return ReadSignature(*container_, limit, out);
    }

    bool signature_size_fits(std::uint64_t length) override { return container_->CheckSignatureSize(length); }

    bool digest(DigestAlgorithm algorithm, std::vector<std::uint8_t>& out) override {
        const std::uint32_t id = digest_id(algorithm);
        HashBank bank({id});
        std::vector<HashResult> results;
        // An unmapped algorithm is refused before HashContainer runs, and the one digest requested
        // must give exactly one result.
        if (id == DigestNone || !HashContainer(bank, *container_, results) || results.size() != 1) return false;
        out = std::move(results.front().digest);
        return true;
    }

private:
    // Declared before container_ and so destroyed after it, which keeps the file there for the
    // container's whole life.
    std::shared_ptr<IFile> file_;
    std::unique_ptr<ISigned> container_;
};

}  // namespace

std::unique_ptr<host::trust::EmbeddedContainer> OpenEmbeddedSignature(std::shared_ptr<host::trust::Content> content) {
    if (!content) return nullptr;
    auto file = std::make_shared<ContentFile>(std::move(content));
    std::unique_ptr<ISigned> container = OpenSigned(file);
    if (!container) return nullptr;
    return std::make_unique<Container>(std::move(file), std::move(container));
}

void InstallEmbeddedSignatureReader() { host::trust::set_embedded_signature_reader(&OpenEmbeddedSignature); }

}  // namespace Tarvex::LibTrust
