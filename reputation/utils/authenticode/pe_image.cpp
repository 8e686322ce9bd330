// The PE image container: structure checks, the certificate table and the image digest.
#include <algorithm>
#include <new>

#include "reputation/utils/authenticode/byte_order.h"
#include "reputation/utils/authenticode/compound_file.h"
#include "reputation/utils/authenticode/signed_file.h"

namespace Tarvex::LibTrust {

namespace {

using bytes::u16;
using bytes::u32;
// v & (v - 1) clears the lowest set bit, so 0x1000 & 0xFFF leaves 0. Zero would pass that test
// too, hence the separate check.
bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// 264 is 24 bytes of signature and file header plus 240 of a PE32+ optional header with 16
// directories. The furthest read from it, at 168 + 8, stays inside.
constexpr std::uint32_t kHeadersRead = 264;  // PE signature, file header, optional header through the directories
constexpr std::uint32_t kSectionHeader = 40;
constexpr std::uint16_t kRevision2 = 0x0200;
constexpr std::uint16_t kCertificatePkcsSignedData = 0x0002;

}  // namespace

// Open records the offsets that the other operations work from. Before Open they are zero, so Hash
// fails its bounds check, and GetSignature sees no table and returns null.
class PEFile::PEFileImpl : public ISigned {
public:
    explicit PEFileImpl(std::shared_ptr<IFile> file) : file_(std::move(file)) {}

    bool Open() override {
        if (!file_ || !file_->GetSize(fileSize_)) return false;
        std::uint8_t dos[64];
        if (!file_->ReadBytes(0, dos, sizeof dos) || u16(dos) != 0x5A4D) return false;
        const std::uint32_t lfanew = u32(dos + 0x3C);
        // lfanew is compared with the file size before the subtraction, which is unsigned and
        // would otherwise wrap to a huge value.
        if (lfanew < 0x40 || lfanew > fileSize_ || fileSize_ - lfanew <= kHeadersRead) return false;
        std::uint8_t nt[kHeadersRead];
        if (!file_->ReadBytes(lfanew, nt, sizeof nt) || u32(nt) != 0x00004550) return false;

        const std::uint16_t magic = u16(nt + 24);
        std::uint32_t directory = 0;
        // The certificate table is the fifth directory entry. The directories start 96 bytes into
        // a PE32 optional header and 112 into a PE32+ one, giving 24 + 96 + 32 = 152 and 24 + 112
        // + 32 = 168.
        if (magic == 0x10B) directory = 152;
        else if (magic == 0x20B) directory = 168;
        else return false;
        checksumOffset_ = lfanew + 88;
        directoryEntryOffset_ = lfanew + directory;
        tableOffset_ = u32(nt + directory);
        tableSize_ = u32(nt + directory + 4);

        std::uint64_t headers = 0, endOfData = 0;
        if (!well_formed(lfanew, nt, headers, endOfData)) return false;
        // An image without a certificate table still opens; it counts as unsigned, and Hash then
        // covers it to the end of the file.
        if (tableOffset_ == 0 || tableSize_ == 0) return true;
        // The table must start after the headers and section data and end exactly at the end of
        // the file. Hash stops at the table, so bytes behind it would go undigested.
        if (tableOffset_ < std::max(headers, endOfData) || tableOffset_ > fileSize_ ||
            fileSize_ - tableOffset_ != tableSize_ || tableOffset_ % 4 != 0)
            return false;
        std::uint8_t certificate[8];
        if (!file_->ReadBytes(tableOffset_, certificate, sizeof certificate)) return false;
        const std::uint64_t length = u32(certificate);
        // The table holds a single entry: its length rounded up to 8 must give the table size, so
        // a length of 1001 needs a table of 1008.
        return length <= tableSize_ && u16(certificate + 4) == kRevision2 &&
               u16(certificate + 6) == kCertificatePkcsSignedData && (length + 7) / 8 * 8 == tableSize_;
    }

    // Signing changes the checksum, the directory entry and the table, so the digest leaves them
    // out: three ranges are hashed around them. Zeros then fill the last 8-byte block, so data
    // ending at 1004 gets 4 of them.
    bool Hash(Hasher& hasher) override {
        const std::uint64_t end = signed_table() ? tableOffset_ : fileSize_;
        if (checksumOffset_ + 4 > directoryEntryOffset_ || directoryEntryOffset_ + 8 > end) return false;
        if (!HashFileRange(file_, 0, checksumOffset_, hasher) ||
            !HashFileRange(file_, checksumOffset_ + 4, directoryEntryOffset_, hasher) ||
            !HashFileRange(file_, directoryEntryOffset_ + 8, end, hasher))
            return false;
        static constexpr std::uint8_t kZeros[8] = {};
        return end % 8 == 0 || hasher.Update(kZeros, 8 - end % 8);
    }

    // The length excludes the 8-byte entry header, which is added before rounding up to 8: 993 and
    // 1000 both fit a table of 1008, 1001 does not. The first test keeps the added 15 from
    // overflowing.
    bool CheckSignatureSize(std::uint64_t length) override {
        return length <= UINT64_MAX - 15 && (length + 8 + 7) / 8 * 8 == tableSize_;
    }

    std::unique_ptr<IFile> GetSignature() override {
        if (!signed_table()) return nullptr;
        // The view starts behind the entry header and runs to the end of the table, so it can
        // include up to 7 bytes of alignment padding after the signature.
        return std::make_unique<RangeFile>(file_, tableOffset_ + 8, tableOffset_ + tableSize_);
    }

private:
    bool signed_table() const { return tableOffset_ != 0 && tableSize_ != 0; }

    bool well_formed(std::uint32_t lfanew, const std::uint8_t* nt, std::uint64_t& headers,
                     std::uint64_t& endOfData) {
        const std::uint16_t sections = u16(nt + 6);
        const std::uint16_t optionalSize = u16(nt + 20);
        const std::uint8_t major = nt[26], minor = nt[27];
        const std::uint32_t sectionAlignment = u32(nt + 56), fileAlignment = u32(nt + 60);
        headers = u32(nt + 84);
        if (optionalSize == 0 || optionalSize % 8 != 0) return false;
        if (major < 3 && minor < 5) return false;
        // File alignment below 0x200 is accepted only when both alignments are equal: 0x20 with
        // 0x20 passes, 0x100 with 0x1000 does not.
        if (!power_of_two(sectionAlignment) || !power_of_two(fileAlignment) ||
            fileAlignment > sectionAlignment || (fileAlignment < 0x200 && fileAlignment != sectionAlignment))
            return false;
        if (headers == 0 || headers >= fileSize_) return false;
        // Computed in 32 bits as the loader does; a wrap is malformed.
        const std::uint32_t table = lfanew + 24u + optionalSize;
        // The product is at most 40 * 65535 = 2621400, so the sum can wrap only once and the
        // comparison below catches it. This also bounds the buffer allocated for the section
        // headers.
        const std::uint32_t end = table + kSectionHeader * sections;
        if (table < lfanew || end < table) return false;
        if (end > fileSize_) return false;  // the section headers cannot be read
        std::vector<std::uint8_t> headersBytes(end - table);
        if (!headersBytes.empty() && !file_->ReadBytes(table, headersBytes.data(), headersBytes.size()))
            return false;
        endOfData = end;
        for (std::uint32_t i = 0; i < sections; ++i) {
            const std::uint8_t* section = headersBytes.data() + kSectionHeader * i;
            const std::uint32_t rawSize = u32(section + 16), rawPointer = u32(section + 20);
            // The first test must come first, since the 32-bit sum in the second could wrap. The
            // third makes sure the raw size can still be rounded up to the section alignment in 32
            // bits.
            if (rawPointer > UINT32_MAX - rawSize || rawPointer + rawSize > fileSize_ ||
                rawSize > UINT32_MAX - (sectionAlignment - 1))
                return false;
            // A section without raw data occupies nothing in the file, so its pointer must not
            // move the end of data.
            if (rawSize != 0) endOfData = std::max<std::uint64_t>(endOfData, rawPointer + rawSize);
        }
        return true;
    }

    std::shared_ptr<IFile> file_;
    std::uint64_t fileSize_ = 0;
    std::uint64_t checksumOffset_ = 0;
    std::uint64_t directoryEntryOffset_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::uint64_t tableSize_ = 0;
};

PEFile::PEFile(std::shared_ptr<IFile> file) : impl_(std::make_shared<PEFileImpl>(std::move(file))) {}

bool PEFile::Open() { return impl_ && impl_->Open(); }
bool PEFile::Hash(Hasher& hasher) { return impl_ && impl_->Hash(hasher); }
bool PEFile::CheckSignatureSize(std::uint64_t length) {
    return impl_ && impl_->CheckSignatureSize(length);
}
std::unique_ptr<IFile> PEFile::GetSignature() { return impl_ ? impl_->GetSignature() : nullptr; }

// An unsigned container is a success with `out` empty; false means the signature could not be read
// or exceeds the limit. The limit is checked before the buffer is allocated.
bool ReadSignature(ISigned& container, std::uint64_t limit, std::optional<std::vector<std::uint8_t>>& out) {
    out.reset();
    std::unique_ptr<IFile> view = container.GetSignature();
    if (!view) return true;
    std::uint64_t size = 0;
    if (!view->GetSize(size) || size > limit) return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size != 0 && !view->ReadBytes(0, bytes.data(), size)) return false;
    out = std::move(bytes);
    return true;
}

// Tries compound file, cabinet and PE in turn and returns the first that opens, ready for use.
// Running out of memory in one format counts as a mismatch and the next is tried; other exceptions
// pass through.
std::unique_ptr<ISigned> OpenSigned(const std::shared_ptr<IFile>& file) {
    try {
        auto compound = std::make_unique<CFBFile>(file);
        if (compound->Open()) return compound;
    } catch (const std::bad_alloc&) {
    }
    try {
        auto cabinet = std::make_unique<CABFile>(file);
        if (cabinet->Open()) return cabinet;
    } catch (const std::bad_alloc&) {
    }
    try {
        auto pe = std::make_unique<PEFile>(file);
        if (pe->Open()) return pe;
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

}  // namespace Tarvex::LibTrust
