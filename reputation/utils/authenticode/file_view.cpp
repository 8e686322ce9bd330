/*
 * Bounds-checked random access to part of another view, to memory, or through a one-block cache. A
 * range shifts the offset and passes the read to its inner view, while the two memory views share
 * copy_out. Limits are compared by subtraction, so huge offsets can't wrap past them. Only the
 * caching view changes state as it is read, and it takes no lock.
 */
#include "reputation/utils/authenticode/file_view.h"

#include <algorithm>
#include <cstring>

namespace Tarvex::LibTrust {

namespace {

bool copy_out(const std::uint8_t* data, std::uint64_t size, std::uint64_t offset, void* buffer,
              std::uint64_t length) {
    if (offset > size || size - offset < length) return false;
    if (length != 0) std::memcpy(buffer, data + offset, length);
    return true;
}

}  // namespace

bool RangeFile::GetSize(std::uint64_t& size) {
    if (end_ < start_) return false;
    size = end_ - start_;
    return true;
}

bool RangeFile::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (!inner_ || end_ < start_) return false;
    // Must precede the addition, which could otherwise wrap to a small offset inside the range.
    if (offset > UINT64_MAX - start_) return false;
    const std::uint64_t at = offset + start_;
    if (at > end_ || end_ - at < length) return false;
    return inner_->ReadBytes(at, buffer, length);
}

bool ArrayFile::GetSize(std::uint64_t& size) {
    size = size_;
    return true;
}

bool ArrayFile::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    return copy_out(data_, size_, offset, buffer, length);
}

bool VectorFile::GetSize(std::uint64_t& size) {
    size = data_.size();
    return true;
}

bool VectorFile::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    return copy_out(data_.data(), data_.size(), offset, buffer, length);
}

bool CachingFile::GetSize(std::uint64_t& size) {
    if (!size_) {
        std::uint64_t inner = 0;
        if (!inner_ || !inner_->GetSize(inner)) return false;
        size_ = inner;
    }
    size = *size_;
    return true;
}

bool CachingFile::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (!inner_) return false;
    // Zero length is tested first because length - 1 would wrap. A read across two blocks, such as
    // 2 bytes at 0x1FFFF, goes straight to the inner view and gets no zero fill.
    if (length == 0 || length >= kBlockSize || offset > UINT64_MAX - (length - 1) ||
        offset / kBlockSize != (offset + length - 1) / kBlockSize)
        return inner_->ReadBytes(offset, buffer, length);
    const std::uint64_t block = offset - offset % kBlockSize;
    if (blockStart_ != block) {
        // Forgotten before the refill, so a failed read can't leave half-overwritten bytes marked
        // as a valid block.
        blockStart_.reset();
        std::uint64_t size = 0;
        if (!GetSize(size) || offset >= size) return false;
        const std::uint64_t count = std::min(size - block, kBlockSize);
        if (count > blockCapacity_) {
            block_ = std::make_unique_for_overwrite<std::uint8_t[]>(count);  // filled by the read below
            blockCapacity_ = count;
        }
        if (!inner_->ReadBytes(block, block_.get(), count)) return false;
        blockCount_ = count;
        blockStart_ = block;
    } else if (offset >= *size_) {
        // Loading the block has already set size_. Without this test, blockCount_ - at below could
        // wrap.
        return false;
    }
    // Bytes past the end of the file read as zero, never as an earlier block's.
    const std::uint64_t at = offset - block;
    // With 0x100 bytes held, a read of 0x20 at 0xF0 copies 0x10 and zeroes 0x10.
    const std::uint64_t held = std::min(length, blockCount_ - at);
    std::memcpy(buffer, block_.get() + at, held);
    std::memset(static_cast<std::uint8_t*>(buffer) + held, 0, length - held);
    return true;
}

}  // namespace Tarvex::LibTrust
