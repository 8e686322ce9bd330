// The file layers the reputation module reads and writes through: one positioned byte
// stream interface (`IFile`), files over a Win32 handle and over the filter library's
// stealth access, and the read-only block cache the engine keeps per scanned file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/win/types.h"
#include "reputation/utils/rvn_file_stream.h"

class IFile {
  public:
    virtual ~IFile() = default;
    // 0 when it cannot be read.
    virtual std::uint64_t GetSize() = 0;
    // False beyond the size.
    virtual bool Seek(std::uint64_t position) = 0;
    virtual std::uint64_t Tell() = 0;
    // True with fewer bytes than asked at the end of the data.
    virtual bool Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) = 0;
    // True only when every byte was written.
    virtual bool Write(const void* buffer, std::uint64_t length) = 0;
    virtual bool Flush() = 0;
    // A new file the caller owns, or null when the class cannot clone.
    virtual IFile* Clone() = 0;
    // Forwarders replace the file they wrap; other classes ignore it.
    virtual void SetInner(IFile* inner) = 0;
};

// Over a Win32 file handle, which whoever opened it closes.
class CDiskFile final : public IFile {
  public:
    explicit CDiskFile(HANDLE handle) : handle_(handle) {}
    std::uint64_t GetSize() override;
    bool Seek(std::uint64_t position) override;
    std::uint64_t Tell() override;
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) override;
    bool Write(const void* buffer, std::uint64_t length) override;
    bool Flush() override { return true; }
    IFile* Clone() override { return nullptr; }
    void SetInner(IFile*) override {}

  private:
    HANDLE handle_;
};

// Over a file opened through the stealth interface (not owned; nor is the handle).
class CStealthFile final : public IFile {
  public:
    CStealthFile(Rvn::IRvnStealth* stealth, std::int64_t handle, const char16_t* path)
        : handle_(handle), path_(path ? path : u""), stealth_(stealth) {}
    std::uint64_t GetSize() override;
    bool Seek(std::uint64_t position) override;
    std::uint64_t Tell() override;
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) override;
    bool Write(const void* buffer, std::uint64_t length) override;
    bool Flush() override { return true; }
    IFile* Clone() override { return nullptr; }
    void SetInner(IFile*) override {}

  private:
    std::int64_t handle_;
    std::u16string path_;
    Rvn::IRvnStealth* stealth_;
    std::uint64_t size_ = 0;
    bool sizeValid_ = false;
};

// The scrambling constants: the keystream is next = state × multiplier + increment (mod
// 256), and `replacement` masks where next is 0. Scrambling hides the file from a casual
// look only; it is no protection.
struct CacheFileScrambleKey {
    std::uint8_t multiplier = 0;
    std::uint8_t increment = 0;
    std::uint8_t replacement = 0;
};

// Wraps another file (not owned) and passes everything on.
class CFileForwarder : public IFile {
  public:
    explicit CFileForwarder(IFile* inner) : inner_(inner) {}
    std::uint64_t GetSize() override { return inner_ ? inner_->GetSize() : 0; }
    bool Seek(std::uint64_t position) override { return inner_ && inner_->Seek(position); }
    std::uint64_t Tell() override { return inner_ ? inner_->Tell() : 0; }
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) override {
        if (!inner_) {
            if (bytesRead) *bytesRead = 0;
            return false;
        }
        return inner_->Read(buffer, length, bytesRead);
    }
    bool Write(const void* buffer, std::uint64_t length) override {
        return inner_ && inner_->Write(buffer, length);
    }
    bool Flush() override { return inner_ && inner_->Flush(); }
    IFile* Clone() override { return nullptr; }
    void SetInner(IFile* inner) override { inner_ = inner; }

  protected:
    IFile* inner_;
};

// A read-only cache of up to 64 blocks of 16384 bytes over a file it may outlive: the
// blocks stay when the file is detached, and a clone carries them without the file.
class CFileMultiBlockAdaptorRo final : public CFileForwarder {
  public:
    static constexpr std::uint64_t kBlockSize = 16384;
    static constexpr std::size_t kMaxBlocks = 64;

    // Takes the size of `inner` (may be null: size 0).
    explicit CFileMultiBlockAdaptorRo(IFile* inner);
    std::uint64_t GetSize() override { return size_; }
    bool Seek(std::uint64_t position) override;
    std::uint64_t Tell() override { return position_; }
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) override;
    bool Write(const void*, std::uint64_t) override { return false; }
    bool Flush() override { return false; }
    // Same size and blocks, position 0, no file.
    IFile* Clone() override;

    std::size_t CachedBlocks() const { return blocks_.size(); }
    bool HasBlock(std::uint64_t offset) const { return blocks_.count(offset) != 0; }

  private:
    struct Block {
        std::uint64_t offset;
        std::vector<std::uint8_t> data;
        std::uint64_t stamp;
    };
    CFileMultiBlockAdaptorRo(const CFileMultiBlockAdaptorRo& other);
    Block& load(std::uint64_t offset);

    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::map<std::uint64_t, Block> blocks_;
};

// A write-back buffer of one 4096-byte block over another file. Data reaches the wrapped
// file when another block is loaded or on Flush; the destructor does not flush.
class CFileBlockAdaptor final : public CFileForwarder {
  public:
    static constexpr std::uint64_t kBlockSize = 4096;

    explicit CFileBlockAdaptor(IFile* inner);
    std::uint64_t GetSize() override { return size_; }
    bool Seek(std::uint64_t position) override;
    std::uint64_t Tell() override { return position_; }
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) override;
    bool Write(const void* buffer, std::uint64_t length) override;
    bool Flush() override;

  private:
    bool load(std::uint64_t position);

    std::uint64_t position_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t blockOffset_ = ~std::uint64_t{0};
    std::uint64_t validLength_ = 0;
    bool dirty_ = false;
    std::vector<std::uint8_t> buffer_;
};

// Scrambles every byte passing it; the keystream restarts at each call from the low byte
// of the wrapped file's position.
class CFileObfAdaptor final : public CFileForwarder {
  public:
    CFileObfAdaptor(IFile* inner, CacheFileScrambleKey key) : CFileForwarder(inner), key_(key) {}
    bool Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) override;
    bool Write(const void* buffer, std::uint64_t length) override;

    // The mask sequence from a starting state, applied in place.
    static void Apply(const CacheFileScrambleKey& key, std::uint8_t state, std::uint8_t* bytes, std::uint64_t n);

  private:
    CacheFileScrambleKey key_;
};

// The cache file's stack in one object: block adaptor over scrambler over a disk file.
class CObfuscatedDiskFile final : public CFileForwarder {
  public:
    CObfuscatedDiskFile(HANDLE handle, CacheFileScrambleKey key)
        : CFileForwarder(nullptr), disk_(handle), obf_(&disk_, key), block_(&obf_) {
        inner_ = &block_;
    }
    bool Flush() override { return block_.Flush(); }

  private:
    CDiskFile disk_;
    CFileObfAdaptor obf_;
    CFileBlockAdaptor block_;
};
