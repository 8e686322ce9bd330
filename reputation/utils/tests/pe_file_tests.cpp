/*
 * Checks the PE parser from two sides. Real executables and DLLs are parsed and compared with what
 * objdump prints about them, and small images built in memory cover damaged headers, odd section
 * layouts and hostile import tables. Both kinds reach the parser through a memory stream that also
 * counts closes and reads, which lets tests bound the work done. The stream has to outlive the
 * parser that points to it. The last tests move the read position about and check where it ends up
 * after success and after failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "reputation/utils/pe_file.h"
#include "reputation/utils/tests/pe_memory_stream.h"
#include "testing/testing.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Objdump(const std::string& flag, const std::string& path) {
    halvo::testing::ChildProcess child({RVN_MINGW_OBJDUMP, flag, path});
    // Waits at most 30 seconds. A non-zero exit is recorded as a failure, but the text is still
    // returned, so the comparisons that follow run on whatever was printed.
    auto result = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

// What objdump reports of an image.
struct ObjdumpView {
    struct Section {
        std::string name;
        ULONGLONG size, vma, file_offset;
    };
    std::vector<Section> sections;
    ULONGLONG start = 0, image_base = 0;
    bool pe32_plus = false;
    // Maps a module to the functions imported from it. Being a set, it holds a function once
    // however often it is listed.
    std::map<std::string, std::set<std::string>> imports;  // lower-case, ordinals as decimal text
    DWORD exports = 0;
};

std::string Lower(std::string s) {
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> Tokens(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// Runs objdump three times and merges the results: -h for sections, -f for the start address and
// -p for the headers, imports and exports. Lines that fit no pattern are skipped, so a change in
// objdump's layout shows up as missing values in the comparison.
ObjdumpView ReadObjdump(const std::string& path) {
    ObjdumpView v;
    std::string line;
    // "  0 .text         00000070  0000000140001000  0000000140001000  00000400  2**4"
    std::istringstream h(Objdump("-h", path));
    while (std::getline(h, line)) {
        const auto t = Tokens(line);
        // Seven words starting with a digit mark a section row. The line of flags below each row
        // starts with a letter and is passed over. Words 2, 3 and 5 are size, address and file
        // offset, all in hex; word 4, the load address, is not used.
        if (t.size() == 7 && std::isdigit(static_cast<unsigned char>(t[0][0])))
            v.sections.push_back({t[1], std::stoull(t[2], nullptr, 16), std::stoull(t[3], nullptr, 16),
                                  std::stoull(t[5], nullptr, 16)});
    }
    std::istringstream f(Objdump("-f", path));
    while (std::getline(f, line))
        if (line.starts_with("start address ")) v.start = std::stoull(line.substr(14), nullptr, 16);

    std::istringstream p(Objdump("-p", path));
    std::string module;
    bool in_imports = false, export_counts = false;
    while (std::getline(p, line)) {
        const auto t = Tokens(line);
        if (t.empty()) continue;
        if (t[0] == "ImageBase") v.image_base = std::stoull(t.back(), nullptr, 16);
        if (t[0] == "Magic") v.pe32_plus = line.find("PE32+") != std::string::npos;
        // Each heading that starts with "The " switches the state, so import rows are read from
        // their own heading up to the next one.
        if (line.starts_with("The ")) in_imports = line.starts_with("The Import Tables");
        // The words "Export Address Table" can stand elsewhere in the output, so the count is
        // taken only after this line, and the flag is dropped once it has been read.
        if (line == "Number in:") export_counts = true;
        if (export_counts && line.starts_with("\tExport Address Table")) {
            v.exports = static_cast<DWORD>(std::stoul(t.back(), nullptr, 16));
            export_counts = false;
        }
        if (!in_imports || line[0] != '\t') continue;
        // "\tDLL Name: X", then "\t<vma>\t<hint> <name>" or "\t<value>\t<ordinal> <none>".
        if (t.size() == 3 && t[0] == "DLL" && t[1] == "Name:") {
            module = Lower(t[2]);
            // Indexing alone creates the entry, so a module is listed even if no function row
            // follows.
            v.imports[module];
        } else if (t.size() == 3 && !module.empty() && t[0] != "vma:") {
            v.imports[module].insert(t[2] == "<none>" ? std::to_string(std::stoul(t[1])) : Lower(t[2]));
        }
    }
    return v;
}

// The fixtures agree with objdump, and with what their sources say.
TEST(PEFile, FixturesAgreeWithObjdump) {
    const std::set<std::string> want_imports_core = {"creatething", "closething", "7"};
    for (const std::string name : {"pe32.exe", "pe32.dll", "pe64.exe", "pe64.dll"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(RVN_PE_FIXTURE_DIR) + "/" + name;
        const bool plus = name.starts_with("pe64"), dll = name.ends_with(".dll");
        const ObjdumpView want = ReadObjdump(path);
        PeMemoryStream stream(ReadAll(path));
        CPEFile pe(&stream);
        ASSERT_EQ(pe.IsValid(), 1u);
        EXPECT_GE(stream.closes, 1u) << "the stream is released after parsing";
        EXPECT_EQ(pe.IsPE32Plus(), plus ? 1u : 0u);
        EXPECT_EQ(want.pe32_plus, plus);
        EXPECT_EQ(pe.IsAmd64(), plus ? 1u : 0u);
        EXPECT_EQ(pe.GetFileSize(), stream.GetSize());

        // Sections: four (code, data, imports, resources) as the sources make them.
        ASSERT_GE(want.sections.size(), 4u);
        // Has to stop the test on a mismatch, because the loop indexes the parser's headers by
        // objdump's count.
        ASSERT_EQ(pe.GetNumberOfSections(), want.sections.size());
        const IMAGE_SECTION_HEADER* raw = pe.GetRawSectionHeaders();
        const ULONGLONG base = pe.GetNtHeaders()->OptionalHeader.ImageBase;
        EXPECT_EQ(base, want.image_base);
        for (size_t i = 0; i < want.sections.size(); ++i) {
            SCOPED_TRACE(want.sections[i].name);
            // A section name fills up to 8 bytes and has no terminator when it uses all of them,
            // so the length is capped.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw[i].Name), strnlen(reinterpret_cast<const char*>(raw[i].Name), 8)),
                      want.sections[i].name);
            // The header stores an address relative to the image base, while objdump prints the
            // absolute one.
            EXPECT_EQ(raw[i].VirtualAddress + base, want.sections[i].vma);
            EXPECT_EQ(raw[i].Misc.VirtualSize, want.sections[i].size);
            EXPECT_EQ(raw[i].PointerToRawData, want.sections[i].file_offset);
            DWORD start = 0, end = 0;
            // Section numbers start at 1 in the parser's interface, and 0 means no section, hence
            // i + 1 here and below.
            EXPECT_EQ(pe.GetSectionBounds(static_cast<DWORD>(i + 1), &start, &end), 1u);
            EXPECT_EQ(start, raw[i].VirtualAddress);
            EXPECT_GE(end, start + raw[i].Misc.VirtualSize);
            DWORD offset = 0, section = 0;
            // One byte past the start shows that the distance into the section is carried over.
            // The offset found here is then fed to OffsetToRva, which has to lead back to the same
            // address.
            EXPECT_EQ(pe.RvaToOffset(raw[i].VirtualAddress + 1, &offset, &section), 1u);
            EXPECT_EQ(offset, want.sections[i].file_offset + 1);
            EXPECT_EQ(section, i + 1);
            DWORD rva = 0;
            EXPECT_EQ(pe.OffsetToRva(offset, &rva, &section), 1u);
            EXPECT_EQ(rva, raw[i].VirtualAddress + 1);
        }

        // Entry point: executables start with the two nops of the sources.
        EXPECT_EQ(pe.GetNtHeaders()->OptionalHeader.AddressOfEntryPoint + (dll ? 0 : base), want.start);
        BYTE entry[20] = {};
        EXPECT_EQ(pe.GetEntryPointBytes(entry), dll ? 0u : 1u);
        if (!dll) {
            EXPECT_EQ(entry[0], 0x90);
            EXPECT_EQ(entry[1], 0x90);
            EXPECT_EQ(entry[2], 0xFF) << "an indirect call follows";
            ASSERT_EQ(pe.SeekTo(CPEFile::SeekEntryPoint), 1u);
            // Skips the two 0x90 bytes, so the next byte read is the third of the entry code.
            EXPECT_EQ(pe.SkipNops(), 1u);
            BYTE b = 0;
            EXPECT_EQ(pe.ReadByte(&b), 1u);
            EXPECT_EQ(b, 0xFF);
        }

        // Imports.
        const std::map<std::string, std::set<std::string>> from_sources = {
            {"fixcore.dll", want_imports_core}, {"fixutil.dll", {"utilname"}}};
        EXPECT_EQ(want.imports, from_sources);
        IImportAddressTable* imports = pe.GetImportTable();
        EXPECT_EQ(imports->GetModuleCount(), want.imports.size());
        // The sets hold distinct names, so their sizes add up to the total the parser should
        // report across modules.
        size_t functions = 0;
        for (const auto& [module, names] : want.imports) {
            EXPECT_EQ(imports->HasModule(module.c_str()), 1u) << module;
            for (const auto& f : names)
                EXPECT_EQ(imports->HasModuleFunction(module.c_str(), f.c_str(), CImportAddressTable::Equals), 1u) << f;
            functions += names.size();
        }
        EXPECT_EQ(imports->GetFunctionCount(), functions);
        // Module lookup ignores case: the names compared so far were lower-case.
        EXPECT_EQ(imports->HasModule("FIXCORE.DLL"), 1u);

        // Exports: the two of exports.def in the DLLs.
        EXPECT_EQ(want.exports, dll ? 2u : 0u);
        EXPECT_EQ(pe.GetNumberOfExportedFunctions(), want.exports);
    }
}

// Every truncation of every fixture parses without reading out of bounds (the sanitizers
// watch); headers cut short make the file invalid.
TEST(PEFile, TruncatedFixtures) {
    for (const std::string name : {"pe32.exe", "pe32.dll", "pe64.exe", "pe64.dll"}) {
        SCOPED_TRACE(name);
        const Bytes whole = ReadAll(std::string(RVN_PE_FIXTURE_DIR) + "/" + name);
        ASSERT_GT(whole.size(), 0x400u);
        LONG lfanew = 0;
        // Offset 60 holds the position of the PE header. The size check above keeps this read
        // inside the file.
        std::memcpy(&lfanew, &whole[60], 4);
        // The headers end after the 4-byte signature, the 20-byte file header and the optional
        // header, which takes 240 bytes in PE32+ and 224 in PE32.
        const size_t headers_end = lfanew + 24 + (name.starts_with("pe64") ? 240 : 224);
        for (size_t n = 0; n <= whole.size(); ++n) {
            PeMemoryStream stream(Bytes(whole.begin(), whole.begin() + n));
            CPEFile pe(&stream);
            // Nothing is claimed about longer cuts: they may still lose part of the import data,
            // which can make the file invalid as well.
            if (n < headers_end) {
                EXPECT_EQ(pe.IsValid(), 0u) << n;
            }
            // The results are ignored on purpose. Starting from the middle of what is left, each
            // kind of seek only has to stay within the data.
            for (DWORD kind = 0; kind <= 7; ++kind) {
                pe.Seek(n / 2);
                pe.SeekTo(kind);
            }
        }
    }
}

// A PE image built in memory, with no sections unless added, so RVAs are file offsets.
struct PeBuilder {
    bool plus;
    Bytes b;
    // Counts the headers written by AddSection, and so gives the place of the next one.
    WORD sections = 0;

    // Lays out the smallest headers the parser accepts: the DOS header in bytes 0 to 63, the
    // signature at 64, the file header at 68 and the optional header at 88. The rest of the buffer
    // is zero, and tests rely on that for unset fields, ends of lists and string terminators.
    explicit PeBuilder(bool pe32plus, size_t size = 0x1000) : plus(pe32plus), b(size) {
        Put16(0, 0x5A4D);
        Put32(60, 64);
        Put32(64, 0x4550);
        Put16(68, plus ? 0x8664 : 0x14C);
        Put16(84, plus ? 240 : 224);
        Put16(86, 0x2000);  // a DLL: no entry-point bytes unless asked
        Put16(88, plus ? 0x20B : 0x10B);
        Put32(opt(32), 0x1000);  // SectionAlignment
        Put32(opt(36), 0x200);   // FileAlignment
    }
    size_t opt(size_t field) const { return 88 + field; }
    // Directory entries are 8 bytes each and start 112 bytes into a PE32+ optional header, 96 into
    // a PE32 one. Entry 1, the imports, is thus at 88 + 112 + 8 = 208 in PE32+.
    size_t dir(int i) const { return 88 + (plus ? 112 : 96) + 8 * i; }
    size_t section_table() const { return 88 + (plus ? 240 : 224); }
    // Copies the low two bytes of the value, which relies on a little-endian host. None of the Put
    // helpers checks bounds, so the caller must keep the whole write inside the buffer.
    void Put16(size_t o, DWORD v) { std::memcpy(&b[o], &v, 2); }
    void Put32(size_t o, DWORD v) { std::memcpy(&b[o], &v, 4); }
    void Put64(size_t o, ULONGLONG v) { std::memcpy(&b[o], &v, 8); }
    void PutText(size_t o, const std::string& s) { std::memcpy(&b[o], s.c_str(), s.size() + 1); }
    void SetExecutable(DWORD entry) {
        // Replaces the DLL flag set by the constructor, which makes the parser look at the entry
        // point.
        Put16(86, 0x0002);
        Put32(opt(16), entry);
    }
    void SetSizeOfImage(DWORD v) { Put32(opt(56), v); }
    // The arguments run address, virtual size, file position, raw size, while the header stores
    // each size before its position. Swapping two of them compiles without complaint.
    void AddSection(const char* name, DWORD va, DWORD vs, DWORD ptr, DWORD raw) {
        const size_t o = section_table() + 40 * sections;
        std::memcpy(&b[o], name, std::min<size_t>(8, strlen(name)));
        Put32(o + 8, vs);
        Put32(o + 12, va);
        Put32(o + 16, raw);
        Put32(o + 20, ptr);
        // The count in the file header is updated with every section, so the image is consistent
        // after each call.
        Put16(70, ++sections);
    }
    void SetImportDirectory(DWORD rva, DWORD size) {
        Put32(dir(1), rva);
        Put32(dir(1) + 4, size);
    }
    // One descriptor at `at` naming `module` at name_at, with its thunk array at thunks_at.
    void AddDescriptor(size_t at, const std::string& module, size_t name_at, size_t thunks_at,
                       const std::vector<ULONGLONG>& thunks) {
        // The lookup array and the bound array share one place, so thunks are written once and
        // both fields lead to them. No end marker is written: the list ends at the first zero the
        // buffer still holds, or runs on if the test filled that space.
        Put32(at, static_cast<DWORD>(thunks_at));
        Put32(at + 12, static_cast<DWORD>(name_at));
        Put32(at + 16, static_cast<DWORD>(thunks_at));
        PutText(name_at, module);
        const size_t t = plus ? 8 : 4;
        for (size_t k = 0; k < thunks.size(); ++k) {
            if (plus)
                Put64(thunks_at + k * t, thunks[k]);
            else
                Put32(thunks_at + k * t, static_cast<DWORD>(thunks[k]));
        }
    }
    // The name follows a two-byte hint, which stays zero.
    void PutHintName(size_t at, const std::string& name) { PutText(at + 2, name); }
    // The top bit of a thunk marks an import by number. In PE32, Ordinal(16) is 0x80000010; in
    // PE32+ the mark is bit 63.
    ULONGLONG Ordinal(WORD n) const { return (plus ? 1ULL << 63 : 1ULL << 31) | n; }
};

TEST(PEFile, Headers) {
    {
        PeMemoryStream s(Bytes(64, 'x'));
        CPEFile pe(&s);
        EXPECT_EQ(pe.IsValid(), 1u) << "any file of 64 bytes or more is a valid stream";
        EXPECT_EQ(pe.GetNumberOfSections(), 0u);
        EXPECT_EQ(pe.GetImportTable()->GetModuleCount(), 0u);
    }
    {
        PeMemoryStream s(Bytes(63, 'x'));
        EXPECT_EQ(CPEFile(&s).IsValid(), 0u);
    }
    {
        CPEFile pe(nullptr);
        EXPECT_EQ(pe.IsValid(), 0u);
        EXPECT_EQ(pe.SeekToStart(), 0u);
    }
    // Each case changes one thing in an otherwise valid image. The image has 0x1000 bytes, so an
    // entry point at 0x2000 is outside it and one at 0x800 is inside. The header position
    // 0x7FFFFFF0 is chosen close to the largest signed value, so adding a header size in 32 bits
    // would overflow, and 0xFFFFFFF8 reads as -8.
    struct Case {
        const char* what;
        bool plus;
        std::function<void(PeBuilder&)> change;
        DWORD valid;
    } cases[] = {
        {"PE32+ with no imports", true, [](PeBuilder&) {}, 1},
        {"PE32 with no imports", false, [](PeBuilder&) {}, 1},
        {"signature other than PE", true, [](PeBuilder& p) { p.Put32(64, 0x4551); }, 0},
        {"PE32 optional header of 240", false, [](PeBuilder& p) { p.Put16(84, 240); }, 0},
        {"PE32+ optional header of 224", true, [](PeBuilder& p) { p.Put16(84, 224); }, 0},
        {"unknown magic", true, [](PeBuilder& p) { p.Put16(88, 0x107); }, 0},
        {"e_lfanew past the end", true, [](PeBuilder& p) { p.Put32(60, 0x7FFFFFF0); }, 0},
        {"negative e_lfanew", true, [](PeBuilder& p) { p.Put32(60, 0xFFFFFFF8); }, 0},
        {"executable with its entry point past the end", true, [](PeBuilder& p) { p.SetExecutable(0x2000); }, 0},
        {"executable with its entry point in the file", true, [](PeBuilder& p) { p.SetExecutable(0x800); }, 1},
    };
    for (const auto& c : cases) {
        PeBuilder p(c.plus);
        c.change(p);
        PeMemoryStream s(p.b);
        CPEFile pe(&s);
        EXPECT_EQ(pe.IsValid(), c.valid) << c.what;
        // The format is compared only for valid images. For an invalid one both sides are the same
        // call, so nothing is asked of it.
        EXPECT_EQ(pe.IsPE32Plus(), c.valid ? DWORD{c.plus} : pe.IsPE32Plus()) << c.what;
    }
}

TEST(PEFile, SectionCounts) {
    {
        // At 0x2000 bytes all 150 headers would fit, since 328 + 150 * 40 = 6328. The 100 expected
        // below is therefore a fixed cap and not an effect of the file's size.
        PeBuilder p(true, 0x2000);
        p.Put16(70, 150);
        PeMemoryStream s(p.b);
        EXPECT_EQ(CPEFile(&s).GetNumberOfSections(), 100u);
    }
    {
        PeBuilder p(true, 0x400);
        p.Put16(70, 60);  // 60 headers do not fit in 0x400 bytes
        PeMemoryStream s(p.b);
        CPEFile pe(&s);
        EXPECT_EQ(pe.IsValid(), 1u);
        EXPECT_EQ(pe.GetNumberOfSections(), 3u);
        // Preset to 7 to show that a failed call clears both outputs. Valid numbers here are 1 to
        // 3, so 0 and 4 lie just outside on either side.
        DWORD start = 7, end = 7;
        EXPECT_EQ(pe.GetSectionBounds(0, &start, &end), 0u);
        EXPECT_EQ(start + end, 0u);
        EXPECT_EQ(pe.GetSectionBounds(4, &start, &end), 0u);
    }
}

// Follows two awkward sections through the adjusted headers, then through the conversions and
// seeks that use them. The first occupies file bytes 0x400 to 0x600 and addresses from 0x1000; the
// second occupies 0x800 to the file's end at 0x1800 and addresses from 0x3000.
TEST(PEFile, NormalisedSectionsAndConversions) {
    PeBuilder p(true, 0x1800);
    p.AddSection(".a", 0x1000, 0x100, 0x410, 0x100);  // raw start not on 0x200
    p.AddSection(".b", 0x3000, 0x80, 0x800, 0x5000);  // raw size past the end of the file
    p.SetSizeOfImage(0x6000);
    PeMemoryStream s(p.b);
    CPEFile pe(&s);
    ASSERT_EQ(pe.IsValid(), 1u);
    const IMAGE_SECTION_HEADER* n = pe.GetSectionHeaders();
    EXPECT_EQ(n[0].Misc.VirtualSize, 0x200u) << "grown to the next file alignment, short of the next section";
    // The image ends at 0x6000 and the section starts at 0x3000, which leaves 0x3000.
    EXPECT_EQ(n[1].Misc.VirtualSize, 0x3000u) << "the last section reaches the end of the image";
    EXPECT_EQ(n[0].PointerToRawData, 0x400u);
    EXPECT_EQ(n[0].SizeOfRawData, 0x200u);
    // The file has 0x1800 bytes and the section starts at 0x800, so 0x1000 remain of the 0x5000
    // claimed.
    EXPECT_EQ(n[1].SizeOfRawData, 0x1000u) << "clamped to the file";
    // The raw headers keep the values from the file, so both views stay available side by side.
    EXPECT_EQ(pe.GetRawSectionHeaders()[0].PointerToRawData, 0x410u);
    EXPECT_EQ(pe.GetEndOfRawData(), 0x1800u);

    DWORD offset = 0, section = 9;
    EXPECT_EQ(pe.RvaToOffset(0x1010, &offset, &section), 1u);
    // 0x1010 lies 0x10 into the first section, counted from the adjusted start 0x400. The
    // unadjusted 0x410 would give 0x420.
    EXPECT_EQ(offset, 0x410u);
    EXPECT_EQ(section, 1u);
    EXPECT_EQ(pe.RvaToOffset(0x2500, &offset, &section), 1u);
    EXPECT_EQ(offset, 0x2500u) << "an RVA in no section is its own offset";
    EXPECT_EQ(section, 0u);
    EXPECT_EQ(pe.RvaToOffset(0x2500, nullptr, &section), 0u);
    EXPECT_EQ(pe.RvaToOffset(0x2500, nullptr, nullptr), 0u);
    // The builder leaves ImageBase at zero, so this address is also the RVA 0x3004, 4 bytes into
    // the second section.
    EXPECT_EQ(pe.VaToOffset(pe.GetNtHeaders()->OptionalHeader.ImageBase + 0x3004, &offset, &section), 1u);
    EXPECT_EQ(offset, 0x804u);
    EXPECT_EQ(section, 2u);
    DWORD rva = 0;
    EXPECT_EQ(pe.OffsetToRva(0x900, &rva, &section), 1u);
    // Offset 0x900 lies 0x100 into the second section's data, hence 0x3000 + 0x100.
    EXPECT_EQ(rva, 0x3100u);
    // Offset 0x100 lies in the headers, before the data of either section. Unlike the reverse
    // direction there is no fallback to the same number: the call fails and clears both outputs.
    EXPECT_EQ(pe.OffsetToRva(0x100, &rva, &section), 0u);
    EXPECT_EQ(rva + section, 0u);

    // Section -1 stands for the last one, and position 1 is the start of its data.
    EXPECT_EQ(pe.SeekToSection(-1, 1), 1u);
    EXPECT_EQ(pe.GetPosition(), 0x800u);
    // Position 2 is the end of the data: 0x400 + 0x200 = 0x600, again taken from the adjusted
    // header.
    EXPECT_EQ(pe.SeekToSection(1, 2), 1u);
    EXPECT_EQ(pe.GetPosition(), 0x600u);
    EXPECT_EQ(pe.SeekToSection(3, 1), 0u);
    EXPECT_EQ(pe.SeekToSection(1, 3), 0u);
}

TEST(PEFile, Imports) {
    const size_t desc = 0x200, names = 0x300, thunks = 0x400, hints = 0x600;
    for (const bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        // KERNEL32.dll: one name imported twice and ordinal 16; other.dll: ordinals only.
        PeBuilder p(plus);
        // Room for three descriptors although two are written: the third stays zero and ends the
        // list.
        p.SetImportDirectory(desc, 3 * 20);
        p.PutHintName(hints, "CreateFileW");
        p.AddDescriptor(desc, "KERNEL32.dll", names, thunks, {hints, hints, p.Ordinal(16)});
        p.AddDescriptor(desc + 20, "other.dll", names + 0x20, thunks + 0x100, {p.Ordinal(3)});
        PeMemoryStream s(p.b);
        CPEFile pe(&s);
        EXPECT_EQ(pe.IsValid(), 1u);
        IImportAddressTable* t = pe.GetImportTable();
        EXPECT_EQ(t->GetModuleCount(), 2u);
        // The repeated name counts once, so the total is that name, ordinal 16 and the other
        // module's ordinal 3.
        EXPECT_EQ(t->GetFunctionCount(), 3u);
        EXPECT_EQ(t->HasModule("kernel32.DLL"), 1u);
        EXPECT_EQ(t->HasModuleFunction("kernel32.dll", "16", CImportAddressTable::Equals), 1u);
        EXPECT_EQ(t->HasModuleFunction("other.dll", "3", CImportAddressTable::Equals), 1u);
        // Searches across modules, and shows that matching by prefix ignores case too.
        EXPECT_EQ(t->HasFunction("create", CImportAddressTable::EntryBeginsWith), 1u);

        // Ordinals only: the whole file is invalid.
        PeBuilder o(plus);
        o.SetImportDirectory(desc, 2 * 20);
        o.AddDescriptor(desc, "other.dll", names, thunks, {o.Ordinal(3), o.Ordinal(4)});
        PeMemoryStream so(o.b);
        EXPECT_EQ(CPEFile(&so).IsValid(), 0u);

        // Descriptors without a single function: invalid too.
        PeBuilder e(plus);
        e.SetImportDirectory(desc, 20);
        // With no thunks written, the array begins with a zero and the module has no functions.
        e.AddDescriptor(desc, "other.dll", names, thunks, {});
        PeMemoryStream se(e.b);
        EXPECT_EQ(CPEFile(&se).IsValid(), 0u);
    }
}

// An import directory larger than the file is refused before anything is allocated or
// read for it (the descriptor array's byte size, not its count, is what must fit).
TEST(PEFile, ImportDirectoryLargerThanTheFile) {
    PeBuilder p(true, 0x1000);
    p.SetImportDirectory(0x200, 0x1000 * 10);  // 2048 descriptors: fewer than the file's bytes
    PeMemoryStream s(p.b);
    CPEFile pe(&s);
    EXPECT_EQ(pe.IsValid(), 0u);
    EXPECT_LE(s.largest_request, s.GetSize());
}

// Many descriptors sharing one long thunk array read it once in all, not once each.
TEST(PEFile, SharedThunkArrayIsNotWalkedOverAndOver) {
    const size_t size = 0x10000, thunks = 0x1000, count = 400;
    PeBuilder p(true, size);
    // An absurd size, so the table's claimed length is no help in limiting the walk.
    p.Put32(p.dir(12) + 4, 0xFFFFFFF0);  // the import address table claims nearly 4 GiB
    p.SetImportDirectory(0x200, count * 20);
    p.PutHintName(0xF00, "Name");
    // 0xF000 / 8 = 7680 equal thunks fill the file to its last byte. No zero follows them, so the
    // end of the file has to stop the walk.
    const std::vector<ULONGLONG> all((size - thunks) / 8, 0xF00);
    for (size_t i = 0; i < count; ++i) {
        p.Put32(0x200 + i * 20, thunks);
        p.Put32(0x200 + i * 20 + 12, 0xE00);
        p.Put32(0x200 + i * 20 + 16, thunks);
    }
    // Has to come after the loop. The descriptors take 400 * 20 = 8000 bytes from 0x200 and so run
    // over the places of the module name and the thunks. Written earlier, both would be damaged.
    p.AddDescriptor(0x200, "mod.dll", 0xE00, thunks, all);
    PeMemoryStream s(p.b);
    CPEFile pe(&s);
    EXPECT_EQ(pe.IsValid(), 1u);
    EXPECT_EQ(pe.GetImportTable()->GetFunctionCount(), 1u);
    // Per thunk: lookup value, bound value, name. At most one thunk per 8 bytes of file.
    EXPECT_LE(s.reads, 3 * (size / 8) + 2 * count + 64);
}

// Thunks that each point one byte further into one long run of bytes read as that many
// distinct names of up to 258 bytes: what is kept stays within the file's size.
TEST(PEFile, ImportNamesFromOneRunAreBoundedByTheFile) {
    const size_t size = 0x40000, thunks = 0x1000, count = 0x8000, run = thunks + 4 * count;
    PeBuilder p(false, size);
    p.Put32(p.dir(12) + 4, 4 * count);
    p.SetImportDirectory(0x200, 20);
    std::vector<ULONGLONG> all(count);
    // Each thunk points one byte after the one before it. Unbounded, 32768 names of up to 258
    // bytes would keep about 8 MB out of a 256 KB file.
    for (size_t k = 0; k < count; ++k) all[k] = run + k;
    p.AddDescriptor(0x200, "mod.dll", 0x300, thunks, all);
    std::uint32_t x = 1;
    for (size_t i = run; i < size; ++i) {
        // A simple generator with a fixed start gives the same bytes on each run. Irregular bytes
        // make the names distinct, since a repeated pattern would let many of them be merged as
        // duplicates.
        x = x * 1103515245u + 12345u;
        // The result lies between 1 and 255, never 0, so no name in the run ends early.
        p.b[i] = static_cast<unsigned char>(1 + (x >> 16) % 255);
    }
    PeMemoryStream s(p.b);
    CPEFile pe(&s);
    EXPECT_EQ(pe.IsValid(), 1u);
    const auto* table = static_cast<const CImportAddressTable*>(pe.GetImportTable());
    EXPECT_LE(table->NameBytes(), size);
    // The slack of 260 covers one name of the longest kind, the one that no longer fitted under
    // the bound.
    EXPECT_GT(table->NameBytes(), size - 260) << "names are kept up to the bound";
}

TEST(PEFile, FindPattern) {
    // 64 bytes is the least the parser accepts as a valid stream, and the unused tail is zero.
    Bytes data(64, 0);
    const char text[] = "xxAAABxxE8\x01\x02\x03yy";
    std::memcpy(data.data(), text, sizeof text - 1);
    PeMemoryStream s(data);
    CPEFile pe(&s);
    ASSERT_EQ(pe.IsValid(), 1u);
    auto pattern = [](const char* t) { return reinterpret_cast<const BYTE*>(t); };

    // An overlapping start ("AAB" right after "A") is found.
    ASSERT_EQ(pe.Seek(2), 1u);
    EXPECT_EQ(pe.FindPattern(10, pattern("AAB"), 3, 1, 0), 1u);
    EXPECT_EQ(pe.GetPosition(), 3u);
    EXPECT_EQ(pe.MatchPattern(pattern("AAB"), 3, 0), 1u);
    EXPECT_EQ(pe.GetPosition(), 3u) << "MatchPattern does not move";
    // "AB" does occur one byte further on, but MatchPattern looks at the current position alone.
    EXPECT_EQ(pe.MatchPattern(pattern("AB"), 2, 0), 0u);
    EXPECT_EQ(pe.GetPosition(), 3u);

    // 0xAA is a wildcard in mode 1 only.
    const BYTE wild[] = {'E', '8', 0xAA, 0x02};
    ASSERT_EQ(pe.Seek(0), 1u);
    EXPECT_EQ(pe.FindPattern(64, wild, 4, 1, 0), 0u);
    // A search that finds nothing leaves the position where it was.
    EXPECT_EQ(pe.GetPosition(), 0u);
    EXPECT_EQ(pe.FindPattern(64, wild, 4, 1, CPEFile::PatternWildcard), 1u);
    EXPECT_EQ(pe.GetPosition(), 8u);
    EXPECT_EQ(pe.FindPattern(64, wild, 4, 0, CPEFile::PatternWildcard), 1u);
    EXPECT_EQ(pe.GetPosition(), 8u);

    // A window far larger than the file reads what there is.
    ASSERT_EQ(pe.Seek(0), 1u);
    EXPECT_EQ(pe.FindPattern(0xFFFFFFFF, pattern("yy"), 2, 1, 0), 1u);
    EXPECT_EQ(pe.GetPosition(), 13u);
    // The position still stands on "yy", so the window alone decides: 0 and 1 are both shorter
    // than the two-byte pattern.
    EXPECT_EQ(pe.FindPattern(0, pattern("yy"), 2, 1, 0), 0u);
    EXPECT_EQ(pe.FindPattern(1, pattern("yy"), 2, 1, 0), 0u);
    ASSERT_EQ(pe.Seek(63), 1u);
    EXPECT_EQ(pe.FindPattern(8, pattern("yy"), 2, 1, 0), 0u) << "fewer bytes left than the pattern";
    EXPECT_EQ(pe.GetPosition(), 63u);
}

TEST(PEFile, StreamOperations) {
    Bytes data(0x100, 0);
    const BYTE code[] = {0x90, 0x90, 0x90, 0xEB, 0x10,                  // 0: nops, jmp short +0x10 from its own start
                         0x75, 0xFE,                                    // 5: jne -2
                         0xCC, 0x08, 0x00, 0x34, 0x12};                 // 7: int3, then words
    std::memcpy(data.data(), code, sizeof code);
    data[0xFE] = 0xE9;  // a near jump too close to the end for a 32-bit displacement
    data[0xFF] = 0x01;
    PeMemoryStream s(data);
    CPEFile pe(&s);
    ASSERT_EQ(pe.IsValid(), 1u);

    ASSERT_EQ(pe.SeekToStart(), 1u);
    EXPECT_EQ(pe.SkipNops(), 1u);
    EXPECT_EQ(pe.GetPosition(), 3u);
    EXPECT_EQ(pe.FollowBranch(), 1u);
    // The target is 3 + 0x10 = 0x13, counted from the first byte of the jump. A processor would
    // count from the end of the instruction and reach 0x15.
    EXPECT_EQ(pe.GetPosition(), 0x13u);
    ASSERT_EQ(pe.Seek(5), 1u);
    EXPECT_EQ(pe.SeekTo(CPEFile::SeekBranch), 1u);
    // The displacement is signed: 0xFE is -2, so 5 - 2 = 3. SeekBranch follows the same rule as
    // FollowBranch.
    EXPECT_EQ(pe.GetPosition(), 3u);
    ASSERT_EQ(pe.Seek(7), 1u);
    EXPECT_EQ(pe.FollowBranch(), 0u) << "not a branch";
    EXPECT_EQ(pe.GetPosition(), 7u);
    ASSERT_EQ(pe.Seek(0xFE), 1u);
    EXPECT_EQ(pe.FollowBranch(), 0u) << "neither displacement fits";
    EXPECT_EQ(pe.GetPosition(), 0xFEu);

    ASSERT_EQ(pe.Seek(8), 1u);
    EXPECT_EQ(pe.SeekTo(CPEFile::SeekWordOffset), 1u);
    // The word stored at 8 is itself 8. Taken as an absolute offset it leads back to 8, and taken
    // relative to its own place it gives 8 + 8 = 16.
    EXPECT_EQ(pe.GetPosition(), 8u);
    ASSERT_EQ(pe.Seek(8), 1u);
    EXPECT_EQ(pe.SeekTo(CPEFile::SeekWordRelative), 1u);
    EXPECT_EQ(pe.GetPosition(), 16u);
    ASSERT_EQ(pe.Seek(10), 1u);
    EXPECT_EQ(pe.SeekTo(CPEFile::SeekWordOffset), 0u) << "0x1234 lies past the end";
    EXPECT_EQ(pe.SeekTo(CPEFile::SeekLastByte), 1u);
    EXPECT_EQ(pe.GetPosition(), 0xFFu);
    EXPECT_EQ(pe.SeekTo(99), 0u);

    EXPECT_EQ(pe.Skip(1), 1u);
    // The position may stand one past the last byte, but no further. The two failing skips, one
    // beyond the end and one to before the start, leave it there.
    EXPECT_EQ(pe.GetPosition(), 0x100u);
    EXPECT_EQ(pe.Skip(1), 0u);
    EXPECT_EQ(pe.Skip(-0x101), 0u);
    EXPECT_EQ(pe.GetPosition(), 0x100u);
    DWORD dw = 7;
    EXPECT_EQ(pe.ReadDword(&dw), 0u) << "nothing left to read";
    EXPECT_EQ(dw, 0u);
    ASSERT_EQ(pe.Seek(0xFE), 1u);
    // Two bytes remain where four are needed, so the call fails instead of returning a half-filled
    // value.
    EXPECT_EQ(pe.ReadDword(&dw), 0u) << "a short read is no value";
    ASSERT_EQ(pe.Seek(8), 1u);
    WORD w = 0;
    EXPECT_EQ(pe.ReadWord(&w), 1u);
    EXPECT_EQ(w, 8u);
}

}  // namespace
