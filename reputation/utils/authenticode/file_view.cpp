#include "reputation/utils/authenticode/file_view.h"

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

}  // namespace Tarvex::LibTrust
