// Malformed images, resource directories and version blocks: every one gives an
// error, never a crash or a read outside its bytes (the sanitizer build checks that).
#include <elf.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/resources/resources.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace malformed_test {

using namespace host::resources;
using Bytes = std::vector<std::byte>;

// The bytes pass through a string of the same length, so zeros inside the file survive the copy.
Bytes file_bytes(const std::filesystem::path& p) {
    std::string s = halvo::testing::read_file(p);
    Bytes b(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    return b;
}

// The source gets a span into the buffer together with the shared pointer that owns it, so the
// buffer can live as long as the source. The parameter is taken by value: a caller that passes a
// named vector hands over a copy and may go on changing its own.
std::shared_ptr<const ByteSource> memory(Bytes bytes) {
    auto owner = std::make_shared<const Bytes>(std::move(bytes));
    return std::make_shared<MemorySource>(std::span<const std::byte>(*owner), owner);
}

// Writes v at any byte offset, aligned or not. Nothing checks the bounds, so at + sizeof v must
// stay within b. Name T outright for plain numbers, because it sets the width: put<WORD>(b, 14,
// 0xFFFF) changes two bytes, where a deduced int would change four.
template <typename T>
void put(Bytes& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
// The reading side of put, with the same unchecked bounds.
template <typename T>
T get(const Bytes& b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// What a cut-off image may answer. The exact code depends on which part the cut took away, so the
// truncation test accepts the whole set; the tests that spoil one known field compare with one
// exact code.
const std::set<DWORD> kParseErrors = {ERROR_BAD_EXE_FORMAT, ERROR_RESOURCE_DATA_NOT_FOUND, ERROR_INVALID_DATA,
                                      ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
                                      ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_READ_FAULT};

// Everything a reader does with an image; the first error, or 0.
DWORD probe(std::shared_ptr<const ByteSource> source) {
    ResourceSection sec;
    // An image that does not open ends the probe. After that all three ways in are run even if an
    // earlier one fails, so a bad read in a later one still shows. The error to return is picked
    // at the end: enumeration first, then version, then lookup.
    if (DWORD e = open_image_resources(std::move(source), sec)) return e;
    DWORD first = enumerate_resources(sec, [&](const ResourceEntry& e) {
        Bytes data;
        // Reads the data too, not just the directory. The code of a failed read is dropped here;
        // the callback only answers false.
        return read_resource(sec, e, data) == 0;
    });
    Bytes block;
    DWORD v = read_version_resource(sec, block);
    if (!v) {
        VersionValue value;
        // The answers are dropped: the queries are made for their walk through the block, to the
        // root, to a nested string and to the translation list.
        for (auto sub : {u"\\", u"\\StringFileInfo\\040904B0\\FileVersion", u"\\VarFileInfo\\Translation"})
            query_version_value(block, sub, value);
    }
    ResourceEntry e;
    DWORD f = find_resource(sec, ResourceName(10), ResourceName(103), std::nullopt, e);
    return first ? first : v ? v : f;
}

// The fixture's resource section: its bytes and RVA.
struct Rsrc {
    Bytes bytes;
    std::uint32_t rva = 0;
};

// Copies the fixture's resource bytes from the directory root onwards. The RVA must travel with
// them, because data entries hold image RVAs and not offsets into these bytes: data at offset 0x50
// is recorded as rva + 0x50.
Rsrc fixture_rsrc() {
    ResourceSection pe;
    EXPECT_EQ(open_file_resources(HALVO_RESOURCES_PE_FIXTURE, pe), 0u);
    Rsrc r;
    r.bytes.resize(pe.extent);
    EXPECT_TRUE(pe.source->read(pe.root, r.bytes.data(), r.bytes.size()));
    r.rva = pe.root_rva;
    return r;
}

// A small ELF file carrying resource data as our programs do: header, one PT_NOTE,
// the note. Offsets of the parts are returned for the tests that spoil them.
struct Elf {
    Bytes bytes;
    std::size_t phdr = sizeof(Elf64_Ehdr), note = 0, desc = 0;
};

// Builds the file in two passes: first the offsets, which fix the total size, then the parts
// written into the zeroed buffer. Zeros left over serve as the name's terminator and as padding.
Elf make_elf(const Rsrc& r, std::uint64_t align) {
    Elf elf;
    elf.note = elf.phdr + sizeof(Elf64_Phdr);  // 120: 8-aligned
    const std::size_t name_end = elf.note + 12 + note::kOwner.size() + 1;
    // Rounds up to the next multiple of align: a name ending at 137 puts the descriptor at 140 for
    // 4 and at 144 for 8. Rounding the file offset equals rounding within the segment only because
    // the note itself starts at a multiple of 8.
    elf.desc = (name_end + align - 1) / align * align;
    const std::size_t desc_size = sizeof(note::Header) + r.bytes.size();
    elf.bytes.resize(elf.desc + (desc_size + align - 1) / align * align);

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = elf.phdr;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    put(elf.bytes, 0, eh);
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = elf.note;
    // The segment runs to the very end of the file, padding included, so any cut makes it reach
    // past the end.
    ph.p_filesz = ph.p_memsz = elf.bytes.size() - elf.note;
    ph.p_align = align;
    put(elf.bytes, elf.phdr, ph);
    // The note header is three 32-bit words: name size with its terminating zero, descriptor size
    // without padding, and type. The name follows at byte 12.
    const std::uint32_t nh[3] = {static_cast<std::uint32_t>(note::kOwner.size() + 1),
                                 static_cast<std::uint32_t>(desc_size), note::kType};
    std::memcpy(elf.bytes.data() + elf.note, nh, sizeof nh);
    std::memcpy(elf.bytes.data() + elf.note + 12, note::kOwner.data(), note::kOwner.size());
    note::Header h{};
    std::memcpy(h.magic, note::kMagic, 4);
    h.version = note::kVersion;
    // The RVA the bytes had in the PE image, not a place in this file; the data entries copied
    // below still count from it.
    h.rva = r.rva;
    h.size = static_cast<std::uint32_t>(r.bytes.size());
    put(elf.bytes, elf.desc, h);
    std::memcpy(elf.bytes.data() + elf.desc + sizeof h, r.bytes.data(), r.bytes.size());
    return elf;
}

// One resource (type 10, name 1, language 0x409, "abc") in a hand-made directory:
// root at 0, type level at 24, name level at 48, data entry at 72, data at 96.
constexpr std::uint32_t kBase = 0x1000;
// Each level is a 16-byte header plus one 8-byte entry, hence the steps of 24. Tests that spoil a
// field use these offsets as plain numbers, so a change of layout here means changing them too.
Bytes make_directory() {
    Bytes b(104);
    // The count at 14 is that of id entries; the count of named entries at 12 stays 0. In an
    // entry's offset the high bit means a subdirectory, so the last level, which leads to the data
    // entry at 72, leaves it clear.
    auto dir = [&](std::size_t at, DWORD name, DWORD offset) {
        put<WORD>(b, at + 14, 1);  // one id entry
        put<DWORD>(b, at + 16, name);
        put<DWORD>(b, at + 20, offset);
    };
    dir(0, 10, 0x80000000u | 24);
    dir(24, 1, 0x80000000u | 48);
    dir(48, 0x409, 72);
    // An RVA, not an offset: 0x1000 + 96 = 0x1060. section_of maps kBase to the first byte, which
    // leads back to 96.
    put<DWORD>(b, 72, kBase + 96);
    put<DWORD>(b, 76, 3);
    std::memcpy(b.data() + 96, "abc", 3);
    return b;
}

// Wraps bare directory bytes as an opened section with one range, from kBase to file offset 0,
// without any PE or ELF image around them. The sizes are taken before the move, which leaves b
// empty.
ResourceSection section_of(Bytes b) {
    ResourceSection sec;
    sec.extent = b.size();
    sec.root_rva = kBase;
    sec.ranges.push_back({kBase, static_cast<std::uint32_t>(b.size()), 0});
    sec.source = memory(std::move(b));
    return sec;
}

// Accepts every entry and reads no data, so an error can come only from the walk itself.
DWORD enumerate_all(const ResourceSection& sec) {
    return enumerate_resources(sec, [](const ResourceEntry&) { return true; });
}

}  // namespace malformed_test

using namespace malformed_test;

TEST(ResourcesMalformed, TruncatedImagesFailCleanly) {
    const Bytes pe = file_bytes(HALVO_RESOURCES_PE_FIXTURE);
    const Elf elf = make_elf(fixture_rsrc(), 8);
    for (const Bytes* image : {&pe, &elf.bytes}) {
        ASSERT_EQ(probe(memory(*image)), 0u);
        // Starts with the empty image and stops one step short of the whole one, which was checked
        // above. The step of 7 shortens the run over the PE file, and being odd it still cuts at
        // every alignment; the ELF image is cut at each byte.
        for (std::size_t n = 0; n < image->size(); n += image == &pe ? 7 : 1) {
            DWORD e = probe(memory(Bytes(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(n))));
            // 0 is allowed because a cut may take only bytes that the probe never needs.
            EXPECT_TRUE(e == 0 || kParseErrors.count(e)) << n << ": " << e;
        }
    }
}

TEST(ResourcesMalformed, CorruptPeHeaders) {
    const Bytes pe = file_bytes(HALVO_RESOURCES_PE_FIXTURE);
    const auto lfanew = get<DWORD>(pe, 0x3C);
    // The signature takes 4 bytes and the file header 20, so the optional header starts at lfanew
    // + 24. In PE32+ the number of data directories is at 108 in it and the directories, 8 bytes
    // each, start at 112. Resources are directory 2, hence 112 + 16, and a count of two leaves
    // them out.
    const std::size_t file_header = lfanew + 4, optional = lfanew + 24;
    ASSERT_EQ(get<WORD>(pe, optional), 0x20B);  // PE32+
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        DWORD error;
    } cases[] = {
        {"no MZ", [](Bytes& b) { put<WORD>(b, 0, 0x4D5A); }, ERROR_BAD_EXE_FORMAT},
        {"header past the end", [](Bytes& b) { put<DWORD>(b, 0x3C, 0xFFFFFFF0u); }, ERROR_BAD_EXE_FORMAT},
        {"no PE signature", [&](Bytes& b) { put<DWORD>(b, lfanew, 0x454E); }, ERROR_BAD_EXE_FORMAT},
        {"unknown optional header", [&](Bytes& b) { put<WORD>(b, optional, 0x999); }, ERROR_BAD_EXE_FORMAT},
        {"optional header too small", [&](Bytes& b) { put<WORD>(b, file_header + 16, 8); }, ERROR_BAD_EXE_FORMAT},
        {"65535 sections", [&](Bytes& b) { put<WORD>(b, file_header + 2, 0xFFFF); }, ERROR_BAD_EXE_FORMAT},
        {"two data directories", [&](Bytes& b) { put<DWORD>(b, optional + 108, 2); }, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"no resource directory", [&](Bytes& b) { put<DWORD>(b, optional + 112 + 16, 0); }, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"directory outside every section", [&](Bytes& b) { put<DWORD>(b, optional + 112 + 16, 0x7FFF0000u); },
         ERROR_INVALID_DATA},
        {"directory at the last byte of a section",
         [&](Bytes& b) {
             // Opens the unspoiled copy to learn where its last range ends, then puts the root on
             // that range's final byte. The RVA is valid, but a 16-byte directory header cannot
             // fit there.
             ResourceSection s;
             ASSERT_EQ(open_pe_resources(memory(b), s), 0u);
             put<DWORD>(b, optional + 112 + 16, s.ranges.back().rva + s.ranges.back().size - 1);
         },
         ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy, so the faults do not add up.
        Bytes b = pe;
        c.spoil(b);
        EXPECT_EQ(probe(memory(b)), c.error) << c.what;
    }
}

TEST(ResourcesMalformed, CorruptDirectories) {
    {
        // The directory must work as made; otherwise the errors below could come from the builder
        // instead of the spoiled field.
        ResourceEntry e;
        const auto sec = section_of(make_directory());
        ASSERT_EQ(find_resource(sec, ResourceName(10), ResourceName(1), std::nullopt, e), 0u);
        EXPECT_EQ(e.size, 3u);
        EXPECT_EQ(enumerate_all(sec), 0u);
    }
    // Lookup and enumeration may differ, since a lookup follows one path and enumeration sees
    // every entry. With the type level sent back to the root, a lookup finds only id 10 where it
    // wants name 1, while enumeration goes on and meets a directory where data belongs. Offsets
    // 20, 44 and 68 are the entries' targets, 40 is the id at the name level. The id 0x10001 must
    // not match 1, as it would if cut to 16 bits; data at kBase + 102 starts inside, but its 3
    // bytes end at 105 of 104.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        DWORD find_error, enumerate_error;
    } cases[] = {
        {"type level points back at the root", [](Bytes& b) { put<DWORD>(b, 20, 0x80000000u); },
         ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_INVALID_DATA},
        {"name level points at itself", [](Bytes& b) { put<DWORD>(b, 44, 0x80000000u | 24); }, ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"language level points at a directory", [](Bytes& b) { put<DWORD>(b, 68, 0x80000000u | 48); },
         ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"type level is data", [](Bytes& b) { put<DWORD>(b, 20, 72); }, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"65535 entries", [](Bytes& b) { put<WORD>(b, 14, 0xFFFF); }, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"65535 named entries", [](Bytes& b) { put<WORD>(b, 12, 0xFFFF); }, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"subdirectory far outside", [](Bytes& b) { put<DWORD>(b, 20, 0xFFFFFFF0u); }, ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"subdirectory in the last bytes", [](Bytes& b) { put<DWORD>(b, 20, 0x80000000u | 100); },
         ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        {"data entry in the last bytes", [](Bytes& b) { put<DWORD>(b, 68, 96); }, ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"data RVA below the section", [](Bytes& b) { put<DWORD>(b, 72, kBase - 1); }, ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"data RVA past the section", [](Bytes& b) { put<DWORD>(b, 72, kBase + 102); }, ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"data RVA that wraps", [](Bytes& b) { put<DWORD>(b, 72, 0xFFFFFFFFu); }, ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"data size that wraps", [](Bytes& b) { put<DWORD>(b, 76, 0xFFFFFFFFu); }, ERROR_INVALID_DATA,
         ERROR_INVALID_DATA},
        {"id above 65535", [](Bytes& b) { put<DWORD>(b, 40, 0x10001); }, ERROR_RESOURCE_NAME_NOT_FOUND,
         ERROR_INVALID_DATA},
        // A named entry whose name lies outside: lookups by id pass it by.
        {"name outside", [](Bytes& b) { put<DWORD>(b, 40, 0x80007000u); }, ERROR_RESOURCE_NAME_NOT_FOUND,
         ERROR_INVALID_DATA},
        {"name longer than the section",
         [](Bytes& b) {
             // The name starts inside the section, at 100 of 104, but its length word claims 65535
             // characters where 2 bytes remain.
             put<DWORD>(b, 40, 0x80000000u | 100);
             put<WORD>(b, 100, 0xFFFF);
         },
         ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        Bytes b = make_directory();
        c.spoil(b);
        const auto sec = section_of(std::move(b));
        ResourceEntry e;
        EXPECT_EQ(find_resource(sec, ResourceName(10), ResourceName(1), std::nullopt, e), c.find_error) << c.what;
        EXPECT_EQ(enumerate_all(sec), c.enumerate_error) << c.what;
    }
}

TEST(ResourcesMalformed, SharedSubdirectoriesDoNotMultiplyTheWalk) {
    // Three levels of 120 entries, each level's entries all naming the same directory
    // below: 1.7 million paths through 3 kB.
    constexpr WORD n = 120;
    // 16 + 120 * 8 = 976 bytes a level, so the one data entry sits at 2928 and its 4 bytes of data
    // at 2944, 2948 bytes in all.
    const std::size_t level = 16 + n * 8u;
    Bytes b(3 * level + 16 + 4);
    for (int l = 0; l < 3; ++l) {
        const std::size_t at = l * level;
        put<WORD>(b, at + 14, n);
        for (WORD i = 0; i < n; ++i) {
            put<DWORD>(b, at + 16 + i * 8u, i + 1u);
            // Levels 0 and 1 point to the directory below; level 2 points every language at the
            // same data entry.
            put<DWORD>(b, at + 20 + i * 8u, l < 2 ? (0x80000000u | static_cast<DWORD>((l + 1) * level)) : 3 * level);
        }
    }
    put<DWORD>(b, 3 * level, kBase + 3 * level + 16);
    put<DWORD>(b, 3 * level + 4, 4);
    const auto sec = section_of(std::move(b));
    ResourceEntry e;
    // A lookup takes one path and must still succeed here. Full enumeration has to give up with an
    // error instead of visiting 120 * 120 * 120 entries.
    EXPECT_EQ(find_resource(sec, ResourceName(120), ResourceName(7), WORD{5}, e), 0u);
    EXPECT_EQ(enumerate_all(sec), ERROR_INVALID_DATA);
}

TEST(ResourcesMalformed, CorruptElfNotes) {
    const Rsrc r = fixture_rsrc();
    // Both alignments must lead to the same data, although the descriptor may start at different
    // offsets.
    for (std::uint64_t align : {4u, 8u}) {
        const Elf elf = make_elf(r, align);
        ResourceSection sec;
        ASSERT_EQ(open_elf_resources(memory(elf.bytes), sec), 0u) << align;
        ResourceEntry e;
        EXPECT_EQ(find_resource(sec, ResourceName(10), ResourceName(103), std::nullopt, e), 0u);
        EXPECT_EQ(e.size, 13u);
    }
    // The cases take their offsets from this image, so they must spoil copies of it and not of one
    // built with another alignment.
    const Elf elf = make_elf(r, 8);
    // The code tells how far the reader got. A bad file or program header is a bad image; a note
    // that cannot be walked or has another owner counts as no resource data; our own note with bad
    // contents is invalid data. A descriptor of 8 bytes is still a proper note, only too short for
    // our header, so it falls in the last group. A header offset of ~0 - 8 plus 56 bytes wraps to
    // 47, which a plain end check would accept.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        DWORD error;
    } cases[] = {
        {"32-bit", [](Bytes& b) { b[EI_CLASS] = std::byte{ELFCLASS32}; }, ERROR_BAD_EXE_FORMAT},
        {"big-endian", [](Bytes& b) { b[EI_DATA] = std::byte{ELFDATA2MSB}; }, ERROR_BAD_EXE_FORMAT},
        {"program headers past the end", [](Bytes& b) { put<std::uint64_t>(b, offsetof(Elf64_Ehdr, e_phoff), ~0ull - 8); },
         ERROR_BAD_EXE_FORMAT},
        {"too many program headers", [](Bytes& b) { put<WORD>(b, offsetof(Elf64_Ehdr, e_phnum), 0xFFFE); },
         ERROR_BAD_EXE_FORMAT},
        {"odd program header size", [](Bytes& b) { put<WORD>(b, offsetof(Elf64_Ehdr, e_phentsize), 12); },
         ERROR_BAD_EXE_FORMAT},
        {"note segment past the end",
         [&](Bytes& b) { put<std::uint64_t>(b, elf.phdr + offsetof(Elf64_Phdr, p_offset), b.size() - 4); },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"note segment longer than the file",
         [&](Bytes& b) { put<std::uint64_t>(b, elf.phdr + offsetof(Elf64_Phdr, p_filesz), ~0ull); },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"odd note alignment", [&](Bytes& b) { put<std::uint64_t>(b, elf.phdr + offsetof(Elf64_Phdr, p_align), 3); },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"descriptor past the segment", [&](Bytes& b) { put<DWORD>(b, elf.note + 4, 0xFFFFFFF0u); },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"name past the segment", [&](Bytes& b) { put<DWORD>(b, elf.note, 0xFFFFFFF0u); },
         ERROR_RESOURCE_DATA_NOT_FOUND},
        {"another owner", [&](Bytes& b) { b[elf.note + 12] = std::byte{'h'}; }, ERROR_RESOURCE_DATA_NOT_FOUND},
        {"bad magic", [&](Bytes& b) { b[elf.desc] = std::byte{'X'}; }, ERROR_INVALID_DATA},
        {"unknown version", [&](Bytes& b) { put<DWORD>(b, elf.desc + 4, 2); }, ERROR_INVALID_DATA},
        {"data longer than the note", [&](Bytes& b) { put<DWORD>(b, elf.desc + 12, 0x7FFFFFFFu); },
         ERROR_INVALID_DATA},
        {"short descriptor", [&](Bytes& b) { put<DWORD>(b, elf.note + 4, 8); }, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        Bytes b = elf.bytes;
        c.spoil(b);
        ResourceSection sec;
        EXPECT_EQ(open_elf_resources(memory(b), sec), c.error) << c.what;
    }
}

TEST(ResourcesMalformed, CorruptVersionBlocks) {
    Bytes block;
    ASSERT_EQ(read_version_resource(std::filesystem::path(HALVO_RESOURCES_PE_FIXTURE), block), 0u);
    // Where a node's header is: 6 bytes before its key.
    auto node = [&](std::u16string_view key) {
        // Steps by 2 because keys are UTF-16 and evenly placed, and takes the first match. A key
        // that is not found fails the test and gives 0, the root's own offset.
        for (std::size_t at = 6; at + key.size() * 2 <= block.size(); at += 2)
            if (std::memcmp(block.data() + at, key.data(), key.size() * 2) == 0) return at - 6;
        ADD_FAILURE() << "no node";
        return std::size_t{0};
    };
    const std::size_t sfi = node(u"StringFileInfo"), table = node(u"040904B0"), fv = node(u"FileVersion");
    const std::u16string_view deep = u"\\StringFileInfo\\040904B0\\FileVersion";
    // The root query needs only the root node; the deep one also needs every node on its path.
    // Damage below the root must therefore leave the first working. In a node the word at 0 is its
    // length and the word at 2 the length of its value. A child of length 0 would hold a walk that
    // advances by length in place forever.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        bool root_found, deep_found;
    } cases[] = {
        {"as made", [](Bytes&) {}, true, true},
        {"root shorter than a header", [](Bytes& b) { put<WORD>(b, 0, 4); }, false, false},
        {"root longer than the block", [](Bytes& b) { put<WORD>(b, 0, 0xFFFF); }, false, false},
        {"a child of length 0", [&](Bytes& b) { put<WORD>(b, sfi, 0); }, true, false},
        {"a child longer than its parent", [&](Bytes& b) { put<WORD>(b, table, 0x7FFF); }, true, false},
        {"text longer than its node", [&](Bytes& b) { put<WORD>(b, fv + 2, 0x7FFF); }, true, false},
        {"key without its zero",
         [&](Bytes& b) {
             // Overwrites the key and everything after it up to the node's end, so that no zero is
             // left inside the node to end the key.
             for (std::size_t i = fv + 6; i < fv + get<WORD>(b, fv); ++i) b[i] = std::byte{0x41};
         },
         true, false},
        {"fixed information longer than the root", [](Bytes& b) { put<WORD>(b, 2, 0xFFF0); }, false, false},
    };
    for (const auto& c : cases) {
        Bytes b = block;
        c.spoil(b);
        VersionValue v;
        EXPECT_EQ(query_version_value(b, u"\\", v) == 0, c.root_found) << c.what;
        EXPECT_EQ(query_version_value(b, deep, v) == 0, c.deep_found) << c.what;
    }
}

TEST(ResourcesMalformed, CorruptResourcesInFiles) {
    // Resources spoiled inside a file: a string block whose first count runs past
    // the block, and a version block longer than its resource.
    Bytes pe = file_bytes(HALVO_RESOURCES_PE_FIXTURE);
    // The section reads from its own copy of pe, so the writes below do not disturb it. It serves
    // only to find the file offsets of the two resources.
    ResourceSection sec;
    ASSERT_EQ(open_pe_resources(memory(pe), sec), 0u);
    ResourceEntry strings, version;
    ASSERT_EQ(find_resource(sec, ResourceName(6), ResourceName(1), std::nullopt, strings), 0u);
    ASSERT_EQ(find_resource(sec, ResourceName(16), ResourceName(1), std::nullopt, version), 0u);
    put<WORD>(pe, strings.offset, 0x7FFF);
    // Two bytes more than the resource has, so only a check against the resource's size, not the
    // file's, can notice.
    put<WORD>(pe, version.offset, static_cast<WORD>(version.size + 2));

    halvo::testing::TempDir dir;
    std::string text(pe.size(), '\0');
    std::memcpy(text.data(), pe.data(), pe.size());
    halvo::testing::write_file(dir / "spoiled.exe", text);
    HMODULE h = open_resource_module(dir / "spoiled.exe");
    ASSERT_NE(h, nullptr);
    WCHAR buf[16];
    SetLastError(0);
    // String 1 is the second in its block, so reaching it means stepping over the first, whose
    // count is now 0x7FFF.
    EXPECT_EQ(LoadStringW(h, 1, buf, 16), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // String 18 lies in block 18 / 16 + 1 = 2, which was not touched.
    EXPECT_EQ(LoadStringW(h, 18, buf, 16), 13);  // other blocks are fine
    close_resource_module(h);

    // The version functions take a path and open the file themselves, so this goes a different way
    // from the module handle above.
    const auto path = host::text::to_utf16((dir / "spoiled.exe").string());
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}
