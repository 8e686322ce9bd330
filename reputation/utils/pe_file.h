// Reads the headers of a PE file through a file stream of the module, without mapping
// it, and answers questions about them; also a few stream operations (named seeks,
// branch following, integer reads, pattern search) that work on any file.
#pragma once

#include <memory>

#include "host/win/types.h"
#include "reputation/utils/pe_format.h"
#include "reputation/utils/pe_imports.h"
#include "reputation/utils/rvn_file_stream.h"

// Splits the questions about a PE file into an abstract interface, IPEFile, and CPEFile, which
// implements it over a stream. The constructor does the parsing, and what it finds stays in
// members, so the simple getters only return stored values and touch no stream. The seek, read and
// pattern methods form the other half and work on the stream given at construction. Callers should
// ask IsValid before relying on the header answers. Imports are kept in a separate table object
// that is reached through GetImportTable.
class IPEFile {
public:
    // Virtual so that deleting a CPEFile through an IPEFile pointer also frees its section arrays
    // and import table.
    virtual ~IPEFile() = default;
    virtual DWORD IsValid() = 0;
    virtual DWORD GetNumberOfSections() = 0;
    virtual DWORD GetReservedFlag() = 0;
    virtual DWORD IsAmd64() = 0;
    virtual DWORD IsPE32Plus() = 0;
    virtual DWORD GetSectionBounds(DWORD number, DWORD* start, DWORD* end) = 0;
    virtual ULONGLONG GetFirstSectionAddress(const IMAGE_NT_HEADERS64* ntHeaders, ULONGLONG base) = 0;
    virtual DWORD GetEntryPointBytes(BYTE* out20) = 0;
    virtual DWORD RvaToOffset(DWORD rva, DWORD* offset, DWORD* section) = 0;
    virtual DWORD VaToOffset(ULONGLONG va, DWORD* offset, DWORD* section) = 0;
    virtual DWORD OffsetToRva(DWORD offset, DWORD* rva, DWORD* section) = 0;
    virtual DWORD GetNumberOfExportedFunctions() = 0;
    virtual ULONGLONG GetEndOfRawData() = 0;
    virtual ULONGLONG GetFileSize() = 0;
    virtual DWORD SeekToStart() = 0;
    virtual void ReleaseStream() = 0;
    virtual ULONGLONG GetPosition() = 0;
    virtual DWORD Seek(ULONGLONG position) = 0;
    virtual DWORD SeekTo(DWORD kind) = 0;
    virtual DWORD FollowBranch() = 0;
    virtual DWORD SeekToSection(INT number, DWORD where) = 0;
    virtual DWORD Skip(INT count) = 0;
    virtual DWORD SkipNops() = 0;
    virtual DWORD ReadByte(BYTE* out) = 0;
    virtual DWORD ReadWord(WORD* out) = 0;
    virtual DWORD ReadDword(DWORD* out) = 0;
    virtual DWORD FindPattern(DWORD window, const BYTE* pattern, DWORD length, DWORD moveToMatch, DWORD mode) = 0;
    virtual DWORD MatchPattern(const BYTE* pattern, DWORD length, DWORD mode) = 0;
    virtual const IMAGE_NT_HEADERS64* GetNtHeaders() = 0;
    virtual const IMAGE_DOS_HEADER* GetDosHeader() = 0;
    virtual const IMAGE_SECTION_HEADER* GetSectionHeaders() = 0;
    virtual const IMAGE_SECTION_HEADER* GetRawSectionHeaders() = 0;
    virtual IImportAddressTable* GetImportTable() = 0;
};

// Keeps its own copies of the headers, so the header getters hand out pointers into this object.
// Those pointers must not be freed and die with the object.
class CPEFile : public IPEFile {
public:
    // Parses at once; IsValid tells the result. The stream is not owned.
    explicit CPEFile(Rvn::IRvnFileStream* stream);
    ~CPEFile() override;
    // A copy would share the stream pointer, and with it one stream position, between two objects;
    // the unique_ptr arrays could not be copied either.
    CPEFile(const CPEFile&) = delete;
    CPEFile& operator=(const CPEFile&) = delete;

    // Places SeekTo can go to.
    enum SeekKind : DWORD {
        // The interface takes these as a plain DWORD, so the numbers themselves are the contract
        // with callers that know only IPEFile. Renumbering them would silently change what such a
        // caller seeks to.
        SeekStart = 0,
        SeekEntryPoint = 1,
        SeekLastByte = 2,
        SeekWordOffset = 3,
        SeekDwordRva = 4,
        SeekDwordVa = 5,
        SeekWordRelative = 6,
        SeekBranch = 7,
    };
    // FindPattern mode in which the pattern byte 0xAA matches any byte.
    static constexpr DWORD PatternWildcard = 1;
    // In wildcard mode a pattern cannot ask for a literal 0xAA: E8 AA matches E8 00 just as it
    // matches E8 AA. A search that needs the exact byte has to use another mode.
    static constexpr BYTE WildcardByte = 0xAA;

    // Starts at 0, so an object whose parsing never reached success reads as not valid.
    DWORD IsValid() override { return valid_; }
    DWORD GetNumberOfSections() override { return section_count_; }
    DWORD GetReservedFlag() override { return reserved_flag_; }
    DWORD IsAmd64() override { return is_amd64_; }
    DWORD IsPE32Plus() override { return is_pe32_plus_; }
    DWORD GetSectionBounds(DWORD number, DWORD* start, DWORD* end) override;
    ULONGLONG GetFirstSectionAddress(const IMAGE_NT_HEADERS64* ntHeaders, ULONGLONG base) override;
    DWORD GetEntryPointBytes(BYTE* out20) override;
    DWORD RvaToOffset(DWORD rva, DWORD* offset, DWORD* section) override;
    DWORD VaToOffset(ULONGLONG va, DWORD* offset, DWORD* section) override;
    DWORD OffsetToRva(DWORD offset, DWORD* rva, DWORD* section) override;
    DWORD GetNumberOfExportedFunctions() override { return exported_functions_; }
    ULONGLONG GetEndOfRawData() override { return end_of_raw_data_; }
    ULONGLONG GetFileSize() override { return file_size_; }
    DWORD SeekToStart() override;
    void ReleaseStream() override;
    ULONGLONG GetPosition() override;
    DWORD Seek(ULONGLONG position) override;
    DWORD SeekTo(DWORD kind) override;
    DWORD FollowBranch() override;
    DWORD SeekToSection(INT number, DWORD where) override;
    DWORD Skip(INT count) override;
    DWORD SkipNops() override;
    DWORD ReadByte(BYTE* out) override;
    DWORD ReadWord(WORD* out) override;
    DWORD ReadDword(DWORD* out) override;
    DWORD FindPattern(DWORD window, const BYTE* pattern, DWORD length, DWORD moveToMatch, DWORD mode) override;
    DWORD MatchPattern(const BYTE* pattern, DWORD length, DWORD mode) override;
    // The type is the 64-bit layout for every file, so it says nothing about the file's own
    // format; ask IsPE32Plus for that.
    const IMAGE_NT_HEADERS64* GetNtHeaders() override { return &nt_headers_; }
    const IMAGE_DOS_HEADER* GetDosHeader() override { return &dos_header_; }
    // Null until an array has been allocated, and the bare pointer carries no length, so check it
    // and bound the index before use. The same holds for the raw table below.
    const IMAGE_SECTION_HEADER* GetSectionHeaders() override { return sections_.get(); }
    const IMAGE_SECTION_HEADER* GetRawSectionHeaders() override { return raw_sections_.get(); }
    IImportAddressTable* GetImportTable() override { return &imports_; }

private:
    bool ReadHeaders();
    bool ReadImports();
    bool ReadEntryPointBytes();
    void ComputeEndOfRawData();
    void ReadExportCount();
    void NormaliseVirtualSizes();
    void NormaliseRawLayout();
    // Reads exactly length bytes at the position.
    bool ReadExact(void* buffer, DWORD length);
    // The offset is 64 bits wide but the length only 32, so a single read is below 4 GB wherever
    // it starts.
    bool ReadExactAt(ULONGLONG offset, void* buffer, DWORD length);
    // Reads a zero-terminated text of at most 260 bytes at the offset; false when nothing arrived.
    bool ReadName(ULONGLONG offset, char (&text)[262]);
    DWORD RvaToFileOffset(DWORD rva);
    // Signed, so that a target computed from a backward displacement can arrive as a negative
    // number. Passed to Seek, whose parameter is unsigned, -1 would turn into the largest possible
    // offset.
    bool SeekSigned(LONGLONG position);
    ULONGLONG StripImageBase(ULONGLONG address) const;

    // Zero-initialised, as are the DOS header and the counters, so fields that were never read
    // show zero rather than stray memory.
    IMAGE_NT_HEADERS64 nt_headers_{};
    IMAGE_DOS_HEADER dos_header_{};
    std::unique_ptr<IMAGE_SECTION_HEADER[]> sections_;
    std::unique_ptr<IMAGE_SECTION_HEADER[]> raw_sections_;
    CImportAddressTable imports_;
    std::unique_ptr<BYTE[]> entry_point_bytes_;
    DWORD reserved_flag_ = 0;
    DWORD is_amd64_ = 0;
    DWORD is_pe32_plus_ = 0;
    // A WORD like NumberOfSections in the file header, which caps the section arrays at 65535
    // entries; the getter widens it to DWORD.
    WORD section_count_ = 0;
    DWORD valid_ = 0;
    DWORD header_length_ = 0;
    ULONGLONG file_size_ = 0;
    ULONGLONG end_of_raw_data_ = 0;
    DWORD exported_functions_ = 0;
    // Because the stream is borrowed, whoever created it must keep it alive for as long as this
    // object may still use it.
    Rvn::IRvnFileStream* stream_ = nullptr;
};
