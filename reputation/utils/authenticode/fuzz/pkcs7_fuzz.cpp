// Parses and checks one input as an Authenticode signature (PKCS#7 signed data), with
// one level of nested signatures.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "reputation/utils/authenticode/file_view.h"
#include "reputation/utils/authenticode/pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Tarvex::LibTrust;
    DERReader reader(std::make_shared<ArrayFile>(data, size));
    EmbeddedSignature signature(0, 1);
    signature.Parse(reader);
    return 0;
}
