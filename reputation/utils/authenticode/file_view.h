// Random-access byte sources for the signature code: a file, part of one, or memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Tarvex::LibTrust {

class IFile {
public:
    virtual ~IFile() = default;
    virtual bool GetSize(std::uint64_t& size) = 0;
    // All or nothing: a read that cannot deliver every byte fails.
    virtual bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;
};

// [start, end) of an inner view.
class RangeFile : public IFile {
public:
    RangeFile(std::shared_ptr<IFile> inner, std::uint64_t start, std::uint64_t end)
        : inner_(std::move(inner)), start_(start), end_(end) {}
    bool GetSize(std::uint64_t& size) override;
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    std::shared_ptr<IFile> inner_;
    std::uint64_t start_;
    std::uint64_t end_;
};

// Bytes owned by someone else, who keeps them alive.
class ArrayFile : public IFile {
public:
    ArrayFile(const void* data, std::uint64_t size)
        : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    bool GetSize(std::uint64_t& size) override;
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
};

class VectorFile : public IFile {
public:
    explicit VectorFile(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    bool GetSize(std::uint64_t& size) override;
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    std::vector<std::uint8_t> data_;
};

// Serves small reads from one cached 128 KiB-aligned block of the inner view. A read
// inside the last block that runs past the end of the file succeeds, the bytes past
// the end reading as zero (a sector the file cuts short); a read that starts at or
// past the end fails. The block holds only what the file has of it, and is allocated
// at the first read: every signature check makes one of these to probe the file, most
// of them for files far smaller than a block.
class CachingFile : public IFile {
public:
    static constexpr std::uint64_t kBlockSize = 0x20000;
    explicit CachingFile(std::shared_ptr<IFile> inner) : inner_(std::move(inner)) {}
    bool GetSize(std::uint64_t& size) override;
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    std::shared_ptr<IFile> inner_;
    std::unique_ptr<std::uint8_t[]> block_;  // blockCapacity_ bytes, blockCount_ of them the file's
    std::uint64_t blockCapacity_ = 0;
    std::uint64_t blockCount_ = 0;
    std::optional<std::uint64_t> blockStart_;
    std::optional<std::uint64_t> size_;  // asked once
};

}  // namespace Tarvex::LibTrust
