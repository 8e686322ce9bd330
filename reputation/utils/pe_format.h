// The on-disk PE structures the parser reads, laid out byte for byte as the format
// defines them (little-endian).
#pragma once

#include <bit>
#include <cstddef>

#include "host/win/types.h"

// Declares the PE headers as plain structures, so that file bytes can be copied straight into
// them. There is no packing directive: the layout rests on natural alignment, and the assertion
// after each structure stops the build if a size or a key offset moves. A reader goes from the DOS
// header through e_lfanew to the NT headers, then to the section table, while the data directories
// lead to exports and imports. Multi-byte fields are used without swapping, hence the byte order
// check here.
static_assert(std::endian::native == std::endian::little, "PE structures are read as little-endian");

// Stored in the file as the bytes 4D 5A, "MZ"; the constant looks reversed because it is read as a
// little-endian word.
inline constexpr WORD IMAGE_DOS_SIGNATURE = 0x5A4D;
inline constexpr DWORD IMAGE_NT_SIGNATURE = 0x00004550;
// Magic decides which of the two optional header layouts applies, so it has to be read before any
// field whose offset differs between them.
inline constexpr WORD IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr WORD IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
inline constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
// One bit of Characteristics, to be tested with a mask; the machine value above is compared whole.
inline constexpr WORD IMAGE_FILE_DLL = 0x2000;
// The array size is fixed, but a file states its own count in NumberOfRvaAndSizes, and entries
// beyond that count carry no meaning.
inline constexpr int IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;
inline constexpr int IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr int IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr int IMAGE_DIRECTORY_ENTRY_IAT = 12;

struct IMAGE_DOS_HEADER {
    WORD e_magic, e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs,
        e_lfarlc, e_ovno;
    WORD e_res[4];
    WORD e_oemid, e_oeminfo;
    WORD e_res2[10];
    // Signed, so a damaged file can hold a negative value here; check the range before using it as
    // an offset.
    LONG e_lfanew;
};
// The 30 words before e_lfanew take 60 bytes, and its 4 bytes make 64.
static_assert(sizeof(IMAGE_DOS_HEADER) == 64 && offsetof(IMAGE_DOS_HEADER, e_ip) == 20 &&
              offsetof(IMAGE_DOS_HEADER, e_lfanew) == 60);

struct IMAGE_FILE_HEADER {
    WORD Machine;
    WORD NumberOfSections;
    DWORD TimeDateStamp;
    DWORD PointerToSymbolTable;
    DWORD NumberOfSymbols;
    // The section table starts this many bytes after the file header, which need not equal the
    // size of either structure below.
    WORD SizeOfOptionalHeader;
    WORD Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20 && offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

struct IMAGE_DATA_DIRECTORY {
    // Relative to the image base, not an absolute address, and not a file offset either.
    DWORD VirtualAddress;
    DWORD Size;
};
static_assert(sizeof(IMAGE_DATA_DIRECTORY) == 8);

struct IMAGE_OPTIONAL_HEADER32 {
    WORD Magic;
    BYTE MajorLinkerVersion, MinorLinkerVersion;
    DWORD SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode, BaseOfData;
    DWORD ImageBase, SectionAlignment, FileAlignment;
    WORD MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion,
        MajorSubsystemVersion, MinorSubsystemVersion;
    DWORD Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    WORD Subsystem, DllCharacteristics;
    DWORD SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    DWORD LoaderFlags, NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};
// 96 bytes of fixed fields plus 16 directories of 8 bytes give 224.
static_assert(sizeof(IMAGE_OPTIONAL_HEADER32) == 224 && offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) == 28 &&
              offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct IMAGE_OPTIONAL_HEADER64 {
    WORD Magic;
    BYTE MajorLinkerVersion, MinorLinkerVersion;
    DWORD SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint, BaseOfCode;
    // Takes the place of the 32-bit layout's BaseOfData and ImageBase, bytes 24 to 31. From
    // SectionAlignment at 32 up to the stack sizes at 72 both layouts therefore agree; after that
    // the 64-bit sizes push the directories from 96 to 112.
    ULONGLONG ImageBase;
    DWORD SectionAlignment, FileAlignment;
    WORD MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion,
        MajorSubsystemVersion, MinorSubsystemVersion;
    DWORD Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
    WORD Subsystem, DllCharacteristics;
    ULONGLONG SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
    DWORD LoaderFlags, NumberOfRvaAndSizes;
    IMAGE_DATA_DIRECTORY DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};
static_assert(sizeof(IMAGE_OPTIONAL_HEADER64) == 240 && offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24 &&
              offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);

struct IMAGE_NT_HEADERS64 {
    DWORD Signature;
    IMAGE_FILE_HEADER FileHeader;
    IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264 && offsetof(IMAGE_NT_HEADERS64, OptionalHeader) == 24);

struct IMAGE_SECTION_HEADER {
    // Has no terminating zero when all eight bytes are used, so it must not be treated as a C
    // string.
    BYTE Name[8];
    union {
        DWORD PhysicalAddress;
        DWORD VirtualSize;
    } Misc;
    DWORD VirtualAddress;
    DWORD SizeOfRawData;
    // Maps addresses to the file: with VirtualAddress 0x1000 and this field 0x400, RVA 0x1234 lies
    // at offset 0x1234 - 0x1000 + 0x400 = 0x634.
    DWORD PointerToRawData;
    DWORD PointerToRelocations;
    DWORD PointerToLinenumbers;
    WORD NumberOfRelocations;
    WORD NumberOfLinenumbers;
    DWORD Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40 && offsetof(IMAGE_SECTION_HEADER, PointerToRawData) == 20);

// Descriptors follow one another with no count; an all-zero one ends the list.
struct IMAGE_IMPORT_DESCRIPTOR {
    union {
        DWORD Characteristics;
        DWORD OriginalFirstThunk;
    };
    DWORD TimeDateStamp;
    DWORD ForwarderChain;
    DWORD Name;
    DWORD FirstThunk;
};
static_assert(sizeof(IMAGE_IMPORT_DESCRIPTOR) == 20 && offsetof(IMAGE_IMPORT_DESCRIPTOR, FirstThunk) == 16);

struct IMAGE_EXPORT_DIRECTORY {
    DWORD Characteristics;
    DWORD TimeDateStamp;
    WORD MajorVersion, MinorVersion;
    // NumberOfFunctions can exceed NumberOfNames, since a function may be exported by ordinal
    // alone.
    DWORD Name, Base, NumberOfFunctions, NumberOfNames, AddressOfFunctions, AddressOfNames, AddressOfNameOrdinals;
};
static_assert(sizeof(IMAGE_EXPORT_DIRECTORY) == 40 && offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfFunctions) == 20);
