/*
 * Parses a Windows executable from a stream, then serves address conversions, cursor moves and
 * byte searches over it. The constructor reads the headers first, because the import, entry-point
 * and export steps turn addresses into file offsets through the section table built there; a step
 * that returns false ends the chain and leaves the object invalid. sections_ holds adjusted
 * headers that the conversions use, while raw_sections_ keeps them as read. The later calls share
 * one stream position, so where one call leaves the cursor decides what the next one reads.
 */
#include "reputation/utils/pe_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr DWORD kMaxSections = 100;
constexpr DWORD kSectionCountWhenTruncated = 3;
constexpr DWORD kEntryPointBytes = 20;
constexpr DWORD kNameChunk = 260;
constexpr DWORD kRawAlignment = 0x200;

// Tests whether a mask built from v is usable: 0x200 & 0x1FF is 0 and passes, 0x600 & 0x5FF is
// 0x400 and fails. Zero passes because 0 & anything is 0.
bool IsPowerOfTwoOrZero(DWORD v) { return (v & (v - 1)) == 0; }
// Both helpers mask with ~(a - 1), which rounds correctly for powers of two, so alignments taken
// from the file are tested first. With a = 0x200, 0x201 goes up to 0x400 and down to 0x200.
DWORD AlignUp(DWORD v, DWORD a) { return (v + a - 1) & ~(a - 1); }   // a of 0 gives 0
DWORD AlignDown(DWORD v, DWORD a) { return v & ~(a - 1); }           // a of 0 gives 0

}  // namespace

CPEFile::CPEFile(Rvn::IRvnFileStream* stream) : stream_(stream) {
    if (!stream_) return;
    if (!stream_->Seek(0)) return;  // the stream is not released in this case
    valid_ = stream_->Seek(0) ? 1 : 0;
    // The raw arrays use nothrow new and are checked by hand; this catch covers what throws by
    // itself, such as the std::string copies made while reading imports.
    try {
        if (valid_) valid_ = ReadHeaders();
        if (valid_) valid_ = ReadImports();
        if (valid_) valid_ = ReadEntryPointBytes();
        // These two steps return nothing, so a missing or unreadable export directory cannot make
        // the file invalid.
        if (valid_) {
            ComputeEndOfRawData();
            ReadExportCount();
        }
    } catch (const std::bad_alloc&) {
        valid_ = 0;
    }
    // Reached after success, a failed step and an allocation failure alike. The destructor calls
    // Close again, so the stream has to accept repeated calls.
    stream_->Close();
}

CPEFile::~CPEFile() {
    if (stream_) stream_->Close();
}

// Read can succeed with fewer bytes than asked for, so the count is compared too. After a failure
// the buffer may be partly filled.
bool CPEFile::ReadExact(void* buffer, DWORD length) {
    DWORD got = 0;
    return stream_->Read(buffer, length, &got) && got == length;
}

bool CPEFile::ReadExactAt(ULONGLONG offset, void* buffer, DWORD length) {
    return stream_->Seek(offset) && ReadExact(buffer, length);
}

// Reads at most 260 bytes into a zeroed buffer of 262, so the text is terminated even if the file
// holds no zero there. Fewer bytes near the end of the file are accepted as long as at least one
// arrives.
bool CPEFile::ReadName(ULONGLONG offset, char (&text)[262]) {
    std::memset(text, 0, sizeof text);
    DWORD got = 0;
    return stream_->Seek(offset) && stream_->Read(text, kNameChunk, &got) && got != 0;
}

// Positions computed from file fields can be negative (e_lfanew is signed). Without the test the
// cast would turn -1 into a huge unsigned offset.
bool CPEFile::SeekSigned(LONGLONG position) {
    return position >= 0 && stream_->Seek(static_cast<ULONGLONG>(position));
}

// Accepts absolute and already relative addresses: with a base of 0x400000, 0x401000 becomes
// 0x1000, while 0x1000 is below the base and stays as it is.
ULONGLONG CPEFile::StripImageBase(ULONGLONG address) const {
    const ULONGLONG base = nt_headers_.OptionalHeader.ImageBase;
    return address > base ? address - base : address;
}

bool CPEFile::ReadHeaders() {
    // Set before anything can return, since the section limits, the import budget, Skip and
    // FindPattern all measure against it.
    file_size_ = stream_->GetSize();
    if (!ReadExactAt(0, &dos_header_, sizeof dos_header_)) return false;
    if (dos_header_.e_magic != IMAGE_DOS_SIGNATURE) return true;  // not a PE image: stream operations only

    const LONGLONG lfanew = dos_header_.e_lfanew;
    if (!SeekSigned(lfanew) || !ReadExact(&nt_headers_.Signature, 4) ||
        nt_headers_.Signature != IMAGE_NT_SIGNATURE)
        return false;
    // Counts the header bytes accepted so far, from the signature on: 4, then 24, then plus the
    // optional header (248 for PE32, 264 for PE32+). lfanew + header_length_ is then where the
    // section table starts.
    header_length_ = 4;
    if (!SeekSigned(lfanew + 4) || !ReadExact(&nt_headers_.FileHeader, sizeof(IMAGE_FILE_HEADER))) return false;
    header_length_ = 24;
    is_amd64_ = nt_headers_.FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64;

    WORD magic = 0;
    // The magic is the first field of the optional header, so after peeking at it the cursor goes
    // back for the whole structure to be read from its start.
    if (!SeekSigned(lfanew + 24) || !ReadExact(&magic, 2) || !SeekSigned(lfanew + 24)) return false;
    IMAGE_OPTIONAL_HEADER64& opt = nt_headers_.OptionalHeader;
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        // The size must match the structure exactly, because the section table is located by
        // adding the structure's size, not this field.
        if (nt_headers_.FileHeader.SizeOfOptionalHeader != sizeof(IMAGE_OPTIONAL_HEADER32)) return false;
        // The 32-bit header is widened field by field into the 64-bit layout, so the rest of the
        // class handles one structure. BaseOfData has no 64-bit counterpart and is dropped;
        // is_pe32_plus_ still tells the thunk width.
        IMAGE_OPTIONAL_HEADER32 o32{};
        if (!ReadExact(&o32, sizeof o32)) return false;
        opt.Magic = o32.Magic;
        opt.MajorLinkerVersion = o32.MajorLinkerVersion;
        opt.MinorLinkerVersion = o32.MinorLinkerVersion;
        opt.SizeOfCode = o32.SizeOfCode;
        opt.SizeOfInitializedData = o32.SizeOfInitializedData;
        opt.SizeOfUninitializedData = o32.SizeOfUninitializedData;
        opt.AddressOfEntryPoint = o32.AddressOfEntryPoint;
        opt.BaseOfCode = o32.BaseOfCode;
        opt.ImageBase = o32.ImageBase;
        opt.SectionAlignment = o32.SectionAlignment;
        opt.FileAlignment = o32.FileAlignment;
        opt.MajorOperatingSystemVersion = o32.MajorOperatingSystemVersion;
        opt.MinorOperatingSystemVersion = o32.MinorOperatingSystemVersion;
        opt.MajorImageVersion = o32.MajorImageVersion;
        opt.MinorImageVersion = o32.MinorImageVersion;
        opt.MajorSubsystemVersion = o32.MajorSubsystemVersion;
        opt.MinorSubsystemVersion = o32.MinorSubsystemVersion;
        opt.Win32VersionValue = o32.Win32VersionValue;
        opt.SizeOfImage = o32.SizeOfImage;
        opt.SizeOfHeaders = o32.SizeOfHeaders;
        opt.CheckSum = o32.CheckSum;
        opt.Subsystem = o32.Subsystem;
        opt.DllCharacteristics = o32.DllCharacteristics;
        opt.SizeOfStackReserve = o32.SizeOfStackReserve;
        opt.SizeOfStackCommit = o32.SizeOfStackCommit;
        opt.SizeOfHeapReserve = o32.SizeOfHeapReserve;
        opt.SizeOfHeapCommit = o32.SizeOfHeapCommit;
        opt.LoaderFlags = o32.LoaderFlags;
        opt.NumberOfRvaAndSizes = o32.NumberOfRvaAndSizes;
        std::memcpy(opt.DataDirectory, o32.DataDirectory, sizeof opt.DataDirectory);
        header_length_ += sizeof(IMAGE_OPTIONAL_HEADER32);
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        if (nt_headers_.FileHeader.SizeOfOptionalHeader != sizeof(IMAGE_OPTIONAL_HEADER64)) return false;
        is_pe32_plus_ = 1;
        if (!ReadExact(&opt, sizeof opt)) return false;
        header_length_ += sizeof(IMAGE_OPTIONAL_HEADER64);
    } else {
        return false;
    }

    DWORD count = nt_headers_.FileHeader.NumberOfSections;
    // Checks whether the declared table can fit, in 64-bit arithmetic. Five sections in a PE32
    // file need 5 * 40 + 248 + 64 = 512 bytes: a 512-byte file keeps the count of 5, a 511-byte
    // one falls back to 3.
    if (ULONGLONG{count} * sizeof(IMAGE_SECTION_HEADER) + header_length_ + 64 > file_size_)
        count = kSectionCountWhenTruncated;
    else
        count = std::min(count, kMaxSections);
    // Having no sections is accepted, but must return here: NormaliseVirtualSizes indexes
    // section_count_ - 1 and needs at least one.
    if (count == 0) return true;

    sections_.reset(new (std::nothrow) IMAGE_SECTION_HEADER[count]());
    if (!sections_) return false;
    // Set once the array exists, so the loops over section_count_ stay inside it. The cast loses
    // nothing, as count is at most 100.
    section_count_ = static_cast<WORD>(count);
    // A short table leaves the missing headers zero.
    if (!SeekSigned(lfanew + header_length_)) return false;
    DWORD got = 0;
    if (!stream_->Read(&sections_[0], sizeof(IMAGE_SECTION_HEADER), &got)) return false;
    for (DWORD i = 1; i < count; ++i)
        if (!stream_->Read(&sections_[i], sizeof(IMAGE_SECTION_HEADER), &got)) break;

    // The copy has to be taken before the two normalising calls, which rewrite sections_ in place.
    raw_sections_.reset(new (std::nothrow) IMAGE_SECTION_HEADER[count]);
    if (!raw_sections_) return false;
    std::copy_n(sections_.get(), count, raw_sections_.get());
    // Virtual sizes come first: the raw pass compares raw sizes with the adjusted virtual sizes,
    // and it may move the virtual addresses from which the gaps are measured here.
    NormaliseVirtualSizes();
    NormaliseRawLayout();
    return true;
}

// Grows each section that leaves a gap before the next one, to the next multiple of the smaller
// step, but not into its neighbour. With alignments 0x1000 and 0x200, a section at 0x1000 of size
// 0x1234 followed by one at 0x3000 becomes min(0x2000, 0x1400) = 0x1400. A size already on a
// multiple gains a full step: 0x1200 also becomes 0x1400.
void CPEFile::NormaliseVirtualSizes() {
    const DWORD sa = nt_headers_.OptionalHeader.SectionAlignment;
    const DWORD fa = nt_headers_.OptionalHeader.FileAlignment;
    // Both values are divisors below, so a zero alignment must skip the loop.
    if (sa != 0 && fa != 0) {
        for (DWORD i = 0; i + 1 < section_count_; ++i) {
            IMAGE_SECTION_HEADER& s = sections_[i];
            const DWORD va = s.VirtualAddress, vs = s.Misc.VirtualSize;
            const DWORD nva = sections_[i + 1].VirtualAddress;
            if (static_cast<INT>(nva - va - vs) > 0) {
                const DWORD m = std::min(vs - vs % sa + sa, vs - vs % fa + fa);
                s.Misc.VirtualSize = static_cast<INT>(va + m - nva) <= 0 ? m : nva - va;
            }
        }
    }
    // The last section has no neighbour to measure against, so it is stretched to the end of the
    // image: at 0x5000 with an image size of 0x6000 its size becomes 0x1000. It is not shrunk.
    IMAGE_SECTION_HEADER& last = sections_[section_count_ - 1];
    const DWORD image = nt_headers_.OptionalHeader.SizeOfImage;
    if (last.VirtualAddress + last.Misc.VirtualSize < image) last.Misc.VirtualSize = image - last.VirtualAddress;
}

void CPEFile::NormaliseRawLayout() {
    const DWORD sa = nt_headers_.OptionalHeader.SectionAlignment;
    const DWORD fa = nt_headers_.OptionalHeader.FileAlignment;
    IMAGE_SECTION_HEADER* begin = sections_.get();
    IMAGE_SECTION_HEADER* end = begin + section_count_;
    // In a flat image file offsets equal virtual addresses, so the layout is kept. Rounding would
    // break that equality: with alignments of 0x20, a raw pointer of 0x220 would drop to 0x200.
    const bool flat = sa == fa && fa != 0 && IsPowerOfTwoOrZero(fa) &&
                      std::all_of(begin, end, [fa](const IMAGE_SECTION_HEADER& s) {
                          return s.PointerToRawData == s.VirtualAddress &&
                                 s.SizeOfRawData == AlignUp(s.Misc.VirtualSize, fa);
                      });
    if (flat) return;
    for (IMAGE_SECTION_HEADER* s = begin; s != end; ++s) {
        s->PointerToRawData = AlignDown(s->PointerToRawData, kRawAlignment);
        if (IsPowerOfTwoOrZero(fa)) s->SizeOfRawData = AlignUp(s->SizeOfRawData, fa);
        if (IsPowerOfTwoOrZero(sa)) s->VirtualAddress = AlignDown(s->VirtualAddress, sa);
        // The pointer is clamped first so that the subtraction on the next line cannot go below
        // zero. In a file of 0x1000 bytes, pointer 0xE00 with size 0x400 keeps 0x200 bytes;
        // pointer 0x2000 becomes 0x1000 with size 0.
        s->PointerToRawData = static_cast<DWORD>(std::min<ULONGLONG>(s->PointerToRawData, file_size_));
        s->SizeOfRawData = static_cast<DWORD>(std::min<ULONGLONG>(file_size_ - s->PointerToRawData, s->SizeOfRawData));
    }
}

// An address outside the sections comes back unchanged, so addresses in the headers serve directly
// as file offsets.
DWORD CPEFile::RvaToFileOffset(DWORD rva) {
    DWORD offset = rva;
    RvaToOffset(rva, &offset, nullptr);
    return offset;
}

bool CPEFile::ReadImports() {
    const IMAGE_DATA_DIRECTORY& dir = nt_headers_.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A partial descriptor at the end is dropped: a size of 100 or 119 bytes gives five
    // descriptors of 20.
    const DWORD d = dir.Size / sizeof(IMAGE_IMPORT_DESCRIPTOR);
    const DWORD r = dir.VirtualAddress;
    const DWORD iat_size = nt_headers_.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT].Size;
    // The descriptor array must fit in the file.
    if (ULONGLONG{d} * sizeof(IMAGE_IMPORT_DESCRIPTOR) > file_size_) return false;
    if (r == 0) return true;

    std::shared_ptr<IMAGE_IMPORT_DESCRIPTOR[]> descriptors(new (std::nothrow) IMAGE_IMPORT_DESCRIPTOR[d]());
    if (!descriptors) return false;
    if (!ReadExactAt(RvaToFileOffset(r), descriptors.get(), d * sizeof(IMAGE_IMPORT_DESCRIPTOR))) return false;

    const DWORD t = is_pe32_plus_ ? 8 : 4;
    // This byte limit applies to each module's thunk array anew, whereas the budget below is
    // shared by all modules.
    const ULONGLONG limit = iat_size != 0 ? iat_size : ULONGLONG{t} * d;
    // Thunk arrays of a real file never hold more entries in all than fit in the file;
    // descriptors that share one array must not read it again and again.
    ULONGLONG budget = file_size_ / t;
    const ULONGLONG top_bit = is_pe32_plus_ ? 1ULL << 63 : 1ULL << 31;
    bool name_read = false;
    char text[262];
    // Thunks may point anywhere into one run of bytes, each start a new name: the names
    // kept are bounded by the file's size, not by the number of thunks.
    imports_.SetNameByteLimit(file_size_);

    for (DWORD i = 0; i < d; ++i) {
        const IMAGE_IMPORT_DESCRIPTOR& desc = descriptors[i];
        // The array ends at a descriptor without a name, or after d entries.
        if (desc.Name == 0) break;
        if (!ReadName(RvaToFileOffset(desc.Name), text)) break;
        // Copied because text is overwritten by the function names read below.
        const std::string module(text);
        if (!imports_.AddModule(module.c_str())) break;

        // The lookup table names the functions; when a descriptor has none, the address table at
        // FirstThunk is read in its place.
        const DWORD lookup = desc.OriginalFirstThunk ? desc.OriginalFirstThunk : desc.FirstThunk;
        for (ULONGLONG k = 0; k * t < limit && budget > 0; ++k, --budget) {
            const ULONGLONG lookup_rva = lookup + k * t, thunk_rva = desc.FirstThunk + k * t;
            // The sums are 64-bit, so an array running past the 32-bit address range ends here and
            // does not wrap to low addresses.
            if (lookup_rva > 0xFFFFFFFFu || thunk_rva > 0xFFFFFFFFu) break;
            ULONGLONG value = 0, bound = 0;
            if (!ReadExactAt(RvaToFileOffset(static_cast<DWORD>(lookup_rva)), &value, t) ||
                !ReadExactAt(RvaToFileOffset(static_cast<DWORD>(thunk_rva)), &bound, t))
                break;
            if (value == 0 || bound == 0) break;
            // A name refused for a bound ends this module.
            if ((value & top_bit) && (value & 0xFFFF)) {
                // An import by ordinal is stored under its decimal number: 0x80000010 in a PE32
                // file becomes "16". It does not set name_read.
                if (!imports_.AddFunction(module.c_str(), std::to_string(value & 0xFFFF).c_str())) break;
                continue;
            }
            if (!ReadName(RvaToFileOffset(static_cast<DWORD>(value)), text)) break;
            // The first two bytes are the hint that precedes the name in an import-by-name entry.
            if (!imports_.AddFunction(module.c_str(), text + 2)) break;
            name_read = true;
        }
    }
    // Once an import directory is present, at least one function name must have been read and
    // kept. A directory with ordinals alone gives false, which makes the file invalid.
    return name_read;
}

// DLLs keep no entry bytes, so GetEntryPointBytes answers 0 for them. For other files a short read
// is accepted and the rest of the 20 bytes stays zero.
bool CPEFile::ReadEntryPointBytes() {
    if (nt_headers_.FileHeader.Characteristics & IMAGE_FILE_DLL) return true;
    entry_point_bytes_.reset(new (std::nothrow) BYTE[kEntryPointBytes]());
    if (!entry_point_bytes_) return false;
    if (!stream_->Seek(RvaToFileOffset(nt_headers_.OptionalHeader.AddressOfEntryPoint))) return false;
    DWORD got = 0;
    return stream_->Read(entry_point_bytes_.get(), kEntryPointBytes, &got);
}

// Takes the highest raw end, not the last section's, as the table need not be in file order.
// Sections without raw data are left out so that their pointer cannot raise the result.
void CPEFile::ComputeEndOfRawData() {
    end_of_raw_data_ = 0;
    for (DWORD i = 0; i < section_count_; ++i)
        if (sections_[i].SizeOfRawData != 0)
            end_of_raw_data_ = std::max<ULONGLONG>(
                end_of_raw_data_, ULONGLONG{sections_[i].PointerToRawData} + sections_[i].SizeOfRawData);
}

void CPEFile::ReadExportCount() {
    const IMAGE_DATA_DIRECTORY& dir = nt_headers_.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size < sizeof(IMAGE_EXPORT_DIRECTORY)) return;
    IMAGE_EXPORT_DIRECTORY exports{};
    if (ReadExactAt(RvaToFileOffset(dir.VirtualAddress), &exports, sizeof exports))
        exported_functions_ = exports.NumberOfFunctions;
}

// Sections are numbered from 1. The end is exclusive and uses the adjusted virtual size; an
// unknown number sets both bounds to 0.
DWORD CPEFile::GetSectionBounds(DWORD number, DWORD* start, DWORD* end) {
    DWORD s = 0, e = 0, result = 0;
    if (number >= 1 && number <= section_count_) {
        s = sections_[number - 1].VirtualAddress;
        e = s + sections_[number - 1].Misc.VirtualSize;
        result = 1;
    }
    if (start) *start = s;
    if (end) *end = e;
    return result;
}

ULONGLONG CPEFile::GetFirstSectionAddress(const IMAGE_NT_HEADERS64* ntHeaders, ULONGLONG base) {
    if (!ntHeaders) return 0;
    return base + 24 + ntHeaders->FileHeader.SizeOfOptionalHeader + ntHeaders->OptionalHeader.ImageBase;
}

DWORD CPEFile::GetEntryPointBytes(BYTE* out20) {
    if (!entry_point_bytes_ || !out20) return 0;
    std::memcpy(out20, entry_point_bytes_.get(), kEntryPointBytes);
    return 1;
}

// Where sections overlap, the one starting highest wins. With a section at 0x1000 whose raw data
// starts at 0x400, address 0x1234 gives offset 0x634. The return value tells whether an offset was
// requested, not whether a section matched; a section number of 0 tells that.
DWORD CPEFile::RvaToOffset(DWORD rva, DWORD* offset, DWORD* section) {
    if (!offset && !section) return 0;
    const IMAGE_SECTION_HEADER* best = nullptr;
    DWORD best_number = 0;
    for (DWORD i = 0; i < section_count_; ++i) {
        const IMAGE_SECTION_HEADER& s = sections_[i];
        if (rva >= s.VirtualAddress && ULONGLONG{rva} < ULONGLONG{s.VirtualAddress} + s.Misc.VirtualSize &&
            (!best || s.VirtualAddress > best->VirtualAddress)) {
            best = &s;
            best_number = i + 1;
        }
    }
    if (offset) *offset = best ? rva + best->PointerToRawData - best->VirtualAddress : rva;
    if (section) *section = best_number;
    return offset ? 1 : 0;
}

DWORD CPEFile::VaToOffset(ULONGLONG va, DWORD* offset, DWORD* section) {
    return RvaToOffset(static_cast<DWORD>(StripImageBase(va)), offset, section);
}

// Takes the first section in table order whose raw range holds the offset. Unlike RvaToOffset, a
// miss returns 0 and zeroes the outputs.
DWORD CPEFile::OffsetToRva(DWORD offset, DWORD* rva, DWORD* section) {
    if (!rva && !section) return 0;
    for (DWORD i = 0; i < section_count_; ++i) {
        const IMAGE_SECTION_HEADER& s = sections_[i];
        if (offset >= s.PointerToRawData && ULONGLONG{offset} < ULONGLONG{s.PointerToRawData} + s.SizeOfRawData) {
            if (rva) *rva = offset + s.VirtualAddress - s.PointerToRawData;
            if (section) *section = i + 1;
            return 1;
        }
    }
    if (rva) *rva = 0;
    if (section) *section = 0;
    return 0;
}

DWORD CPEFile::SeekToStart() { return stream_ && stream_->Seek(0) ? 1 : 0; }

void CPEFile::ReleaseStream() {
    if (stream_) stream_->Close();
}

ULONGLONG CPEFile::GetPosition() { return stream_ ? stream_->GetPosition() : 0; }

DWORD CPEFile::Seek(ULONGLONG position) { return stream_ && stream_->Seek(position) ? 1 : 0; }

DWORD CPEFile::ReadByte(BYTE* out) {
    if (!out) return 0;
    *out = 0;
    return stream_ && ReadExact(out, 1) ? 1 : 0;
}

DWORD CPEFile::ReadWord(WORD* out) {
    if (!out) return 0;
    *out = 0;
    return stream_ && ReadExact(out, 2) ? 1 : 0;
}

DWORD CPEFile::ReadDword(DWORD* out) {
    if (!out) return 0;
    *out = 0;
    return stream_ && ReadExact(out, 4) ? 1 : 0;
}

DWORD CPEFile::SeekTo(DWORD kind) {
    if (!stream_) return 0;
    // Saved before an operand is read, since reading moves the cursor: a word of 0x20 at 0x100
    // leads SeekWordRelative to 0x120, not 0x122.
    const ULONGLONG p = stream_->GetPosition();
    switch (kind) {
    case SeekStart: return Seek(0);
    case SeekEntryPoint:
        return Seek(RvaToFileOffset(static_cast<DWORD>(StripImageBase(nt_headers_.OptionalHeader.AddressOfEntryPoint))));
    case SeekLastByte: return file_size_ ? Seek(file_size_ - 1) : 0;
    case SeekWordOffset: {
        WORD w = 0;
        return ReadWord(&w) ? Seek(w) : 0;
    }
    case SeekDwordRva: {
        DWORD v = 0;
        if (!ReadDword(&v)) return 0;
        const ULONGLONG sum = ULONGLONG{v} + nt_headers_.OptionalHeader.ImageBase;
        return sum > 0xFFFFFFFFu ? 0 : Seek(RvaToFileOffset(static_cast<DWORD>(sum)));
    }
    case SeekDwordVa: {
        DWORD v = 0;
        return ReadDword(&v) ? Seek(RvaToFileOffset(static_cast<DWORD>(StripImageBase(v)))) : 0;
    }
    case SeekWordRelative: {
        WORD w = 0;
        return ReadWord(&w) ? Seek(p + w) : 0;
    }
    case SeekBranch: return FollowBranch();
    default: return 0;
    }
}

DWORD CPEFile::FollowBranch() {
    if (!stream_) return 0;
    const ULONGLONG p = stream_->GetPosition();
    const LONGLONG sp = static_cast<LONGLONG>(p);
    BYTE op = 0;
    if (!ReadByte(&op)) return 0;
    // Puts the cursor back on the opcode, so a caller can carry on from the same place when the
    // instruction was not followed.
    auto not_followed = [&] {
        stream_->Seek(p);
        return DWORD{0};
    };
    if (op == 0x9A) {
        WORD w = 0;
        if (!ReadWord(&w)) return not_followed();
        return SeekSigned(sp + w - dos_header_.e_ip) ? 1 : 0;
    }
    if (op == 0xE8 || op == 0xE9) {
        DWORD d = 0;
        if (ReadDword(&d)) {
            // The displacement counts from the end of the five-byte instruction: 0x10 at offset
            // 0x400 gives 0x415. The target must lie in a section's raw data; it is then turned
            // into an address and back, so that RvaToOffset has the final say on the section.
            const ULONGLONG target = p + static_cast<DWORD>(d + 5);
            for (DWORD i = 0; i < section_count_; ++i) {
                const IMAGE_SECTION_HEADER& s = sections_[i];
                if (target >= s.PointerToRawData && target < ULONGLONG{s.PointerToRawData} + s.SizeOfRawData) {
                    const DWORD rva = static_cast<DWORD>(target) + s.VirtualAddress - s.PointerToRawData;
                    return Seek(RvaToFileOffset(static_cast<DWORD>(StripImageBase(rva))));
                }
            }
            return not_followed();
        }
        // Too close to the end for a 32-bit displacement: try a 16-bit one.
        if (!stream_->Seek(p + 1)) return not_followed();
        WORD w = 0;
        if (!ReadWord(&w)) return not_followed();
        // The short form is three bytes long, and the sum is cut to 16 bits before it is added: a
        // displacement of 0x10 lands at p + 0x13.
        return Seek(p + ((w + 3) % 0x10000));
    }
    if (op == 0xEB || (op >= 0x70 && op <= 0x7F)) {
        BYTE d = 0;
        if (!ReadByte(&d)) return not_followed();
        return SeekSigned(sp + static_cast<signed char>(d)) ? 1 : 0;
    }
    return not_followed();
}

// -1 selects the last section. where is 1 for the start of the raw data and 2 for the first byte
// after it; other values are refused without moving.
DWORD CPEFile::SeekToSection(INT number, DWORD where) {
    if (number == -1) number = section_count_;
    if (number <= 0 || number > section_count_ || !sections_) return 0;
    const IMAGE_SECTION_HEADER& s = sections_[number - 1];
    if (where == 1) return Seek(s.PointerToRawData);
    if (where == 2) return Seek(ULONGLONG{s.PointerToRawData} + s.SizeOfRawData);
    return 0;
}

DWORD CPEFile::Skip(INT count) {
    if (!stream_) return 0;
    // A negative count moves back. Landing exactly on the end of the file is allowed; beyond it,
    // or before the start, the call returns 0.
    const LONGLONG target = static_cast<LONGLONG>(stream_->GetPosition()) + count;
    if (target > static_cast<LONGLONG>(file_size_)) return 0;
    return SeekSigned(target) ? 1 : 0;
}

DWORD CPEFile::SkipNops() {
    BYTE b = 0;
    do {
        if (!ReadByte(&b)) return 0;
    } while (b == 0x90);
    // The loop has already consumed the first byte that is not 0x90, so one step back leaves the
    // cursor on it: for 90 90 55 at 0x10 it ends at 0x12.
    return Skip(-1);
}

// Searches the next window bytes for a match lying wholly inside them. A miss returns the cursor
// to where it was; a hit does so too unless moveToMatch asks for the start of the match.
DWORD CPEFile::FindPattern(DWORD window, const BYTE* pattern, DWORD length, DWORD moveToMatch, DWORD mode) {
    if (!stream_ || !pattern || window == 0 || window < length) return 0;
    const ULONGLONG p = stream_->GetPosition();
    // Nothing past the end of the file can arrive, so no larger buffer is needed.
    const ULONGLONG room = file_size_ > p ? file_size_ - p : 0;
    std::vector<BYTE> buf;
    try {
        // With 100 bytes left, a window of 4096 takes a 100-byte buffer. At the end of the file
        // one byte is still requested, so that the read itself reports that nothing is left.
        buf.resize(static_cast<size_t>(std::min<ULONGLONG>(window, std::max<ULONGLONG>(room, 1))));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    DWORD n = 0;
    if (!stream_->Read(buf.data(), static_cast<DWORD>(buf.size()), &n) || n == 0) return 0;
    if (n < length) {
        stream_->Seek(p);
        return 0;
    }
    // In wildcard mode a pattern byte equal to WildcardByte matches any byte, so that value cannot
    // be searched for literally there.
    const bool wildcard = mode == PatternWildcard;
    auto eq = [wildcard](BYTE have, BYTE want) { return have == want || (wildcard && want == WildcardByte); };
    // Every start is tried, so overlapping candidates ("AAB" in "AAAB") are found.
    const auto hit = std::search(buf.begin(), buf.begin() + n, pattern, pattern + length, eq);
    if (hit == buf.begin() + n && length != 0) {
        stream_->Seek(p);
        return 0;
    }
    stream_->Seek(moveToMatch ? p + (hit - buf.begin()) : p);
    return 1;
}

// With the window as long as the pattern, the cursor is the one possible start, which makes the
// search a comparison in place. A hit leaves the cursor unmoved; a length of 0 gives an empty
// window and answers 0.
DWORD CPEFile::MatchPattern(const BYTE* pattern, DWORD length, DWORD mode) {
    return FindPattern(length, pattern, length, 0, mode);
}
