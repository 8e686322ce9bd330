// Opens one input as a compound file, orders its entries, reads every stream and the
// signature stream, and digests it.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "reputation/utils/authenticode/compound_file.h"

namespace {

void read_all(Tarvex::LibTrust::IFile& stream) {
    std::uint64_t size = 0;
    if (!stream.GetSize(size)) return;
    // Caps the buffer at 1 MiB, whatever size the stream claims.
    std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(size, 1 << 20));
    stream.ReadBytes(0, bytes.data(), bytes.size());
    // Reads the tail as well, which the cap may have left out; a size over 100 also means the
    // buffer has room for it.
    if (size > 100) stream.ReadBytes(size - 100, bytes.data(), 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Tarvex::LibTrust;
    // The view borrows the fuzzer's bytes, which stay valid for this call.
    CFBFile file(std::make_shared<ArrayFile>(data, size));
    if (!file.Open()) return 0;
    std::vector<std::uint32_t> order;
    if (file.impl->OrderEntries(order))
        for (std::uint32_t index : order)
            if (auto stream = file.OpenStream(index)) read_all(*stream);
    // The signature and digest steps run even when ordering the entries failed.
    if (auto signature = file.GetSignature()) read_all(*signature);
    HashBank bank({DigestSHA1, DigestSHA256});
    std::vector<HashResult> results;
    HashContainer(bank, file, results);
    return 0;
}
