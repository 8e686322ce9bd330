// The cabinet container: header checks, the signature location in the header's reserved
// area, and the digest of the header and data without the fields signing changes.
#include <new>
#include <vector>

#include "reputation/utils/authenticode/byte_order.h"
#include "reputation/utils/authenticode/signed_file.h"

namespace Tarvex::LibTrust {

namespace {

using bytes::u16;
using bytes::u32;

constexpr std::uint32_t kFixedHeader = 36;
// Four bytes of reserve lengths follow the fixed header at 36, so the reserved area itself begins
// at 40.
constexpr std::uint32_t kReserveStart = 40;
constexpr std::uint16_t kPreviousCabinet = 0x0001;
constexpr std::uint16_t kNextCabinet = 0x0002;
constexpr std::uint16_t kReservePresent = 0x0004;
constexpr std::uint16_t kSignatureLocation = 16;  // second reserve length that carries offset and size
constexpr std::uint32_t kFolderEntry = 8;

}  // namespace

// Open parses the container and records the offsets that Hash and GetSignature then use, so it
// must succeed first. The layout it walks is the fixed header, the optional reserve, the neighbour
// names, the folder entries and then the data.
class CABFile::CABFileImpl : public ISigned {
public:
    explicit CABFileImpl(std::shared_ptr<IFile> file) : file_(std::move(file)) {}

    bool Open() override {
        opened_ = false;
        if (!file_ || !file_->GetSize(fileSize_)) return false;
        std::uint8_t header[kFixedHeader];
        if (!file_->ReadBytes(0, header, sizeof header) || header[0] != 'M' || header[1] != 'S' ||
            header[2] != 'C' || header[3] != 'F')
            return false;
        // Kept signed, so a declared size of 2 GiB or more turns negative and is refused below.
        cabinetSize_ = static_cast<std::int32_t>(u32(header + 8));
        const std::uint16_t folders = u16(header + 26);
        flags_ = u16(header + 30);
        std::uint64_t offset = kFixedHeader;

        std::uint8_t folderReserve = 0, dataReserve = 0;
        if (flags_ & kReservePresent) {
            std::uint8_t sizes[4];
            if (!file_->ReadBytes(kFixedHeader, sizes, sizeof sizes)) return false;
            headerReserveSize_ = u16(sizes);
            folderReserve = sizes[2];
            dataReserve = sizes[3];
            // With a 20-byte header reserve the next part starts at 60. A length of 0 is valid and
            // leaves the start at 40.
            offset = kReserveStart + headerReserveSize_;
            if (headerReserveSize_ != 0 && !read_reserve()) return false;
        }
        if (cabinetSize_ < 0) return false;

        // Each neighbouring cabinet contributes two zero-terminated strings, its file name and its
        // disk name, so both flags together mean four strings to pass over.
        const int names = ((flags_ & kPreviousCabinet) ? 2 : 0) + ((flags_ & kNextCabinet) ? 2 : 0);
        // Names and folder entries are small reads: serve them from one cached block.
        CachingFile cached(file_);
        if (names != 0) {
            // Zero can stand for "no names" because a real start is at least 36.
            namesStart_ = static_cast<std::uint32_t>(offset);
            for (int i = 0; i < names; ++i) {
                std::uint8_t byte = 0;
                do {
                    // The cache reads zeros past the end of the file: check the bound first.
                    if (offset >= fileSize_ || !cached.ReadBytes(offset, &byte, 1)) return false;
                    ++offset;
                } while (byte != 0);
            }
        }
        if (offset > static_cast<std::uint64_t>(cabinetSize_)) return false;  // also keeps it in 32 bits
        runningOffset_ = static_cast<std::int32_t>(offset);

        // A per-folder reserve widens the step between entries: with 4 reserved bytes they lie 12
        // apart, though only the first 8 bytes of each are read.
        const std::uint64_t stride = kFolderEntry + folderReserve;
        for (std::uint32_t i = 0; i < folders; ++i) {
            const std::uint64_t at = offset + i * stride;
            std::uint8_t folder[kFolderEntry];
            // The position is compared with the file size first, so the subtraction after it
            // cannot wrap.
            if (at > fileSize_ || fileSize_ - at < kFolderEntry || !cached.ReadBytes(at, folder, sizeof folder))
                return false;
            // The entry's first field is the offset of the folder's data, which has to fall inside
            // the cabinet.
            if (u32(folder) >= static_cast<std::uint32_t>(cabinetSize_)) return false;
        }
        // The file must be exactly the cabinet plus its signature: with 10000 bytes and a
        // 2000-byte signature the header has to declare 8000. With a signature size of 0, the
        // declared size must equal the file size.
        if (dataReserve != 0 || static_cast<std::uint64_t>(cabinetSize_) != fileSize_ - signatureSize_)
            return false;
        opened_ = true;
        return true;
    }

    bool Hash(Hasher& hasher) override {
        if (!opened_) return false;
        // Bytes 4 to 7 are left out, while the cabinet size at 8 is covered. The ranges are fed in
        // file order, and the digest depends on that order.
        if (!HashFileRange(file_, 0, 4, hasher) || !HashFileRange(file_, 8, kFixedHeader, hasher)) return false;
        if ((flags_ & kReservePresent) && headerReserveSize_ != 0) {
            // Only the first reserve's length is hashed; the second length at 42 and the second
            // reserve, where the signature's location is kept, are passed over.
            if (!HashFileRange(file_, kReserveStart, kReserveStart + 2, hasher)) return false;
            if (firstReserveLength_ != 0 &&
                !HashFileRange(file_, kReserveStart + 4, kReserveStart + 4 + firstReserveLength_, hasher))
                return false;
        }
        // Names end where the folder entries begin, so this range and the next one meet without
        // gap or overlap.
        if (namesStart_ != 0 && !HashFileRange(file_, namesStart_, static_cast<std::uint32_t>(runningOffset_), hasher))
            return false;
        return HashFileRange(file_, static_cast<std::uint32_t>(runningOffset_),
                             static_cast<std::uint32_t>(cabinetSize_), hasher);
    }

    bool CheckSignatureSize(std::uint64_t) override { return true; }

    std::unique_ptr<IFile> GetSignature() override {
        // Null covers both a container that is not open and one that carries no signature.
        if (!opened_ || signatureOffset_ == 0 || signatureSize_ == 0) return nullptr;
        return std::make_unique<RangeFile>(file_, signatureOffset_,
                                           std::uint64_t{signatureOffset_} + signatureSize_);
    }

private:
    // The area holds two 16-bit lengths, then the first reserve, then the second. It needs the
    // file size to be set already, because the signature's range is checked against it.
    bool read_reserve() {
        if (headerReserveSize_ < 4) return false;
        std::vector<std::uint8_t> reserve(headerReserveSize_);
        if (!file_->ReadBytes(kReserveStart, reserve.data(), reserve.size())) return false;
        firstReserveLength_ = u16(reserve.data());
        secondReserveLength_ = u16(reserve.data() + 2);
        // Summed in 32 bits, as two 16-bit lengths can exceed 65535 together. A reserve of 20
        // bytes fits lengths 0 and 16 exactly.
        if (std::uint32_t{firstReserveLength_} + secondReserveLength_ + 4 > headerReserveSize_) return false;
        // Any other second length is accepted but sets no signature location.
        if (secondReserveLength_ == kSignatureLocation) {
            signatureOffset_ = u32(reserve.data() + 4 + firstReserveLength_);
            signatureSize_ = u32(reserve.data() + 8 + firstReserveLength_);
            // Refusing an offset at or past the end first keeps the remaining-length subtraction
            // from wrapping.
            if (signatureOffset_ >= fileSize_ || signatureSize_ > fileSize_ - signatureOffset_) return false;
        }
        return true;
    }

    std::shared_ptr<IFile> file_;
    std::uint64_t fileSize_ = 0;
    std::uint16_t flags_ = 0;
    std::uint16_t headerReserveSize_ = 0;
    std::uint16_t firstReserveLength_ = 0;
    std::uint16_t secondReserveLength_ = 0;
    std::uint32_t namesStart_ = 0;
    // Where the folder entries begin, after the header, reserve and names.
    std::int32_t runningOffset_ = 0;
    std::int32_t cabinetSize_ = 0;
    std::uint32_t signatureOffset_ = 0;
    std::uint32_t signatureSize_ = 0;
    bool opened_ = false;  // the other operations need a successful Open
};

CABFile::CABFile(std::shared_ptr<IFile> file) : impl_(std::make_shared<CABFileImpl>(std::move(file))) {}

// Each forwarder treats a null implementation as a failure, and GetSignature answers null.
bool CABFile::Open() { return impl_ && impl_->Open(); }
bool CABFile::Hash(Hasher& hasher) { return impl_ && impl_->Hash(hasher); }
bool CABFile::CheckSignatureSize(std::uint64_t length) { return impl_ && impl_->CheckSignatureSize(length); }
std::unique_ptr<IFile> CABFile::GetSignature() { return impl_ ? impl_->GetSignature() : nullptr; }

}  // namespace Tarvex::LibTrust
