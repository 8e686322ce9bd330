// Reads each input through ReadAheadFile at positions the input chooses, with clones and
// closes between, checking every byte against the input; then walks its imports as the
// background scan does.
#include <cstring>
#include <memory>
#include <vector>

#include "reputation/utils/read_ahead_file.h"
#include "reputation/utils/fuzz/scratch_file.h"
#include "reputation/utils/pe_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_scratch::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string path = fuzz_scratch::write("input.bin", data, size);
    auto file = std::make_unique<halvo::ReadAheadFile>(path);
    if (file->GetSize() != size) abort();
    std::vector<std::uint8_t> buf;
    for (std::size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        std::uint32_t at = (std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8) % (size + 1);
        std::uint32_t n = (std::uint32_t(data[i + 2]) << 4 | data[i + 3]) % 9000;
        if (data[i] & 1) file.reset(static_cast<halvo::ReadAheadFile*>(file->Duplicate()));
        if (data[i] & 2) file->Close();
        buf.assign(n, 0);
        std::uint32_t got = 0;
        if (!file->Seek(at)) abort();
        if (!file->Read(buf.data(), n, &got)) abort();
        if (got > n || at + got > size || (got && std::memcmp(buf.data(), data + at, got) != 0)) abort();
    }
    halvo::ReadAheadFile stream(path);
    CPEFile pe(&stream);
    if (pe.IsValid() && pe.GetNtHeaders()->Signature == IMAGE_NT_SIGNATURE) {
        // Names may be anything, empty included: the background scan's walk checks them.
        volatile std::size_t total = 0;
        for (const std::string& name : static_cast<CImportAddressTable*>(pe.GetImportTable())->ModuleNames())
            total = total + name.size();
    }
    return 0;
}
