/*
 * Derives a mask of file types from a stream's content, writes bytes as hex text and keeps a set
 * of atomic counters. Type detection tries PE first, then ELF, then archive signatures, and last
 * examines the first 1024 bytes for text and document formats. Later tests depend on bits set by
 * earlier ones, so their order matters. The helpers share one stream and seek before they read, so
 * none relies on the position another left.
 */
#include "reputation/provider/base/file_type.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "host/text/hex.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kHeadSize = 1024;

// Reads exactly `length` bytes at `offset`; a failure or a short read is false.
bool read_at(IRvnFileStream* stream, std::uint64_t offset, void* buffer, std::uint32_t length) {
    std::uint32_t got = 0;
    return stream->Seek(offset) && stream->Read(buffer, length, &got) && got == length;
}

// The signature may hold at most 8 bytes, the size of the local buffer. A file shorter than the
// signature does not match.
bool starts_with(IRvnFileStream* stream, std::string_view signature) {
    char head[8];
    return read_at(stream, 0, head, static_cast<std::uint32_t>(signature.size())) &&
           std::memcmp(head, signature.data(), signature.size()) == 0;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
    // The top byte is made unsigned before the shift; as an int, 0x80 or more would reach the sign
    // bit and spoil the widening to 64 bits.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t pe_bits(IRvnFileStream* stream, std::uint64_t size) {
    std::uint64_t bits = 0;
    unsigned char word[4];
    if (size < 60 || !read_at(stream, 60, word, 4)) return 0;
    // 64-bit arithmetic: an offset near 4 GiB must not wrap past the size check.
    std::uint64_t offset = le32(word);
    // With an offset of 128, the signature is at 128, the file header at 132, the optional header
    // at 152 and the subsystem at 220.
    if (offset == 0 || offset + 4 >= size) return 0;
    if (!read_at(stream, offset, word, 4) || std::memcmp(word, "PE\0\0", 4) != 0) return 0;
    bits |= kFileTypePe;
    unsigned char header[20];
    std::uint64_t header_at = offset + 4;
    // From here on the signature has matched, so a cut-off header still reports PE.
    if (header_at + sizeof header > size || !read_at(stream, header_at, header, sizeof header)) return bits;
    // The DLL flag ends the search, so a DLL is never also marked native.
    if (le16(header + 18) & 0x2000) return bits | kFileTypeDll;
    std::uint16_t optional_size = le16(header + 16);
    // 224 and 240 are the usual optional header sizes of 32-bit and 64-bit images; the subsystem
    // lies 68 bytes in for both.
    if (optional_size != 224 && optional_size != 240) return bits;
    unsigned char subsystem[2];
    if (read_at(stream, header_at + sizeof header + 68, subsystem, 2) && le16(subsystem) == 1)
        bits |= kFileTypeNative;
    return bits;
}

// Linux runs ELF images: an executable (a fixed image, or a position-independent one with
// a program interpreter) counts as a program, a shared object as a library. Neither is a
// PE image, so nothing reads PE structures from it.
std::uint64_t elf_bits(IRvnFileStream* stream, std::uint64_t size) {
    unsigned char ident[64];
    if (size < sizeof ident || !read_at(stream, 0, ident, sizeof ident)) return 0;
    if (std::memcmp(ident, "\x7F" "ELF", 4) != 0 || ident[4] != 2 || ident[5] != 1) return 0;  // 64-bit LE only
    const std::uint16_t type = le16(ident + 16);
    if (type == 2) return kFileTypeProgram;  // ET_EXEC
    if (type != 3) return 0;                 // ET_DYN below, anything else is no image
    auto le64 = [](const unsigned char* p) { return static_cast<std::uint64_t>(le32(p)) | std::uint64_t{le32(p + 4)} << 32; };
    const std::uint64_t phoff = le64(ident + 32);
    const std::uint16_t phentsize = le16(ident + 54), phnum = le16(ident + 56);
    // Only the first 4 bytes of an entry, its type, are read, so smaller entries are refused.
    // Without a usable table the image counts as a library.
    if (phentsize < 4 || phnum == 0 || phoff >= size) return kFileTypeDll;
    // Bounded: at most 256 headers, each read within the file.
    for (std::uint16_t i = 0; i < phnum && i < 256; ++i) {
        // A table at 64 with 56-byte entries puts entry 2 at 176.
        const std::uint64_t at = phoff + std::uint64_t{i} * phentsize;
        unsigned char entry[4];
        if (at + sizeof entry > size || !read_at(stream, at, entry, sizeof entry)) break;
        if (le32(entry) == 3) return kFileTypeProgram;  // PT_INTERP
    }
    return kFileTypeDll;
}

}  // namespace

bool rewind_stream(IRvnFileStream* stream) { return stream && stream->Seek(0); }

// Adds to the bits already in the mask and leaves it untouched when it returns false.
bool determine_file_type_mask(std::uint64_t* mask, IRvnFileStream* stream) {
    if (!mask || !stream || !stream->Seek(0)) return false;
    std::uint64_t bits = pe_bits(stream, stream->GetSize());
    if ((bits & kFileTypePe) && !(bits & (kFileTypeDll | kFileTypeNative))) bits |= kFileTypeProgram;
    if (!(bits & kFileTypePe)) bits |= elf_bits(stream, stream->GetSize());
    // Also true for ELF images, which carry the program or library bit without the PE bit.
    const bool pe = bits & (kFileTypePe | kFileTypeProgram | kFileTypeDll);
    if (!pe && starts_with(stream, "PK\x03\x04")) bits |= kFileTypeZip;
    if (!pe && starts_with(stream, "Rar!")) bits |= kFileTypeRar;

    char head[kHeadSize];
    std::uint32_t got = 0;
    // Unlike read_at, this accepts a short read, since many files are smaller than the buffer. A
    // failed read leaves the text empty for the searches below.
    const bool head_read = stream->Seek(0) && stream->Read(head, kHeadSize, &got);
    if (!head_read) got = 0;
    std::string_view text(head, got);
    // Bytes from 128 up fail whether char is signed or not. A successful read of zero bytes passes
    // as text.
    if (head_read && std::all_of(text.begin(), text.end(), [](char c) { return c >= 9 && c <= 126; })) {
        bits |= kFileTypeText;
        if (contains(text, "<html>") || contains(text, "<HTML>")) bits |= kFileTypeHtml;
    }
    // Only the first 1024 bytes are searched, so the name must appear near the start of the
    // archive.
    if ((bits & kFileTypeZip) && contains(text, "[Content_Types].xml")) bits |= kFileTypeOfficeXml;
    if (!(bits & (kFileTypeText | kFileTypePdf | kFileTypePe)) &&
        starts_with(stream, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)))
        bits |= kFileTypeCompound;
    if (!(bits & (kFileTypeText | kFileTypePe)) && starts_with(stream, "%PDF")) bits |= kFileTypePdf;
    // The stream is closed on success, so the caller cannot count on it staying open.
    stream->Close();
    *mask |= bits;
    return true;
}

std::uint32_t bytes_to_hex(const void* data, std::uint32_t length, char* buffer, std::uint32_t capacity) {
    // Computed in 64 bits so that a huge length cannot wrap past the capacity check. Three bytes
    // need 7 characters, and the result counts the terminator.
    const std::uint64_t needed = 2ull * length + 1;
    if (!buffer || capacity < needed || (!data && length)) return 0xFFFFFFFF;
    host::text::write_hex(data, length, buffer);
    buffer[2 * length] = '\0';
    return static_cast<std::uint32_t>(needed);
}

}  // namespace Rvn

namespace Metrics {

CCounters::CCounters(std::uint32_t count)
    : count_(count), values_(std::make_unique<std::atomic<std::uint64_t>[]>(count)) {}

std::uint64_t CCounters::Increment(std::uint32_t index) {
    // Only the low 16 bits select a counter, so 0x10002 means counter 2. The result is the value
    // before the increment, and also 0 for an index out of range.
    index &= 0xFFFF;
    return index < count_ ? values_[index].fetch_add(1, std::memory_order_relaxed) : 0;
}

std::uint64_t CCounters::Get(std::uint32_t index) {
    index &= 0xFFFF;
    return index < count_ ? values_[index].load(std::memory_order_relaxed) : 0;
}

CCounters& module_counters() {
    // Built on the first call, with initialisation that is thread-safe, then shared by all
    // callers.
    static CCounters counters(kModuleCounterCount);
    return counters;
}

}  // namespace Metrics
