// Opens one input as a signed container and runs every operation that reads from it, then
// checks it whole: the core's own entry (VerifySignedFile) and host/trust's embedded road
// over the core's reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/trust/embedded.h"
#include "reputation/utils/authenticode/signature_info.h"
#include "reputation/utils/authenticode/signed_file.h"
#include "reputation/utils/authenticode/trust_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Tarvex::LibTrust;
    auto file = std::make_shared<ArrayFile>(data, size);
    PEFile unopened(file);
    HashBank bank({DigestSHA0, DigestSHA1, DigestSHA256});
    std::vector<HashResult> results;
    HashContainer(bank, unopened, results);

    auto container = OpenSigned(file);
    if (!container) return 0;
    results.clear();
    HashContainer(bank, *container, results);
    if (auto signature = container->GetSignature()) {
        std::uint64_t length = 0;
        if (signature->GetSize(length)) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
            signature->ReadBytes(0, bytes.data(), length);
            container->CheckSignatureSize(length);
            container->CheckSignatureSize(length > 8 ? length - 8 : 0);
        }
    }

    EmbeddedSignature signature(0, 1);
    std::uint8_t has_certificates = 0;
    VerifySignedFile(file, signature, has_certificates);

    InstallEmbeddedSignatureReader();
    host::trust::Options options;
    auto primary = host::trust::verify_embedded({data, size}, options);
    // The nested signatures too, and the index past them.
    for (std::size_t i = 1; i <= primary.nested_signatures + 1 && i <= 4; ++i) {
        options.signature = i;
        host::trust::verify_embedded({data, size}, options);
    }
    return 0;
}
