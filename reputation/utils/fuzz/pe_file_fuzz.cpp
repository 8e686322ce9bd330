// Parses one input as a PE file and runs every operation that reads from it.
#include <cstddef>
#include <cstdint>

#include "reputation/utils/pe_file.h"
#include "reputation/utils/tests/pe_memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PeMemoryStream stream(data, size);
    CPEFile pe(&stream);
    DWORD start = 0, end = 0, offset = 0, section = 0, rva = 0;
    // The inclusive bound runs past the section count, so section numbers that do not exist are
    // tried too. Each round feeds the results of one call into the next.
    for (DWORD n = 0; n <= pe.GetNumberOfSections() + 1; ++n) {
        pe.GetSectionBounds(n, &start, &end);
        pe.RvaToOffset(start, &offset, &section);
        pe.OffsetToRva(offset, &rva, &section);
        pe.SeekToSection(static_cast<INT>(n), 1 + n % 2);
    }
    BYTE entry[20];
    pe.GetEntryPointBytes(entry);
    IImportAddressTable* imports = pe.GetImportTable();
    // Modes 0 to 7 cover every combination of the three low bits.
    for (DWORD mode = 0; mode <= 7; ++mode) {
        imports->HasFunction("create", mode);
        imports->HasModuleFunction("fixcore.dll", "7", mode);
    }
    for (DWORD kind = 0; kind <= 8; ++kind) {
        // Seeking back to the middle gives each kind the same starting position, whatever the
        // calls before it did.
        pe.Seek(size / 2);
        pe.SeekTo(kind);
        pe.FollowBranch();
        pe.SkipNops();
    }
    const BYTE pattern[] = {0xE8, 0xAA, 0xAA, 0x00};
    pe.SeekToStart();
    // The same bytes are searched with PatternWildcard and then matched with flags 0.
    pe.FindPattern(0x10000, pattern, sizeof pattern, 1, CPEFile::PatternWildcard);
    pe.MatchPattern(pattern, sizeof pattern, 0);
    DWORD dw = 0;
    pe.ReadDword(&dw);
    return 0;
}
