// Opens one input as a signed container and runs every operation that reads from it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reputation/utils/authenticode/signed_file.h"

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
    return 0;
}
