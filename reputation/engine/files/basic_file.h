// The engine's stream over one file it judges: opened lazily in the security context of
// the process it is judged for, directly or through stealth access, and read through a
// block cache that survives closes, so the handle is held only while it is needed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/win/types.h"
#include "reputation/storage/files/file_layers.h"
#include "reputation/utils/rvn_file_stream.h"

namespace Rvn {

// The way in to one open file: an `IFile` (owned) over it. Constructors throw the 32-bit
// error of a failed open.
class ISubstrate {
  public:
    virtual ~ISubstrate() = default;
    IFile* File() const { return file_.get(); }

  protected:
    std::unique_ptr<IFile> file_;
};

// A Win32 handle from CreateFileW, opened as the process (token) given.
class StdSubstrate final : public ISubstrate {
  public:
    StdSubstrate(const std::u16string& path, std::uint32_t pid, HANDLE token);
    ~StdSubstrate() override;

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A file opened through stealth access (the interface is not owned).
class StealthSubstrate final : public ISubstrate {
  public:
    StealthSubstrate(const std::u16string& path, IRvnStealth* stealth, std::uint32_t pid, HANDLE token);
    ~StealthSubstrate() override;

  private:
    IRvnStealth* stealth_;
    std::int64_t handle_ = -1;
};

struct BasicFileOpenState {
    std::unique_ptr<ISubstrate> substrate;              // null while closed
    std::unique_ptr<CFileMultiBlockAdaptorRo> adaptor;  // made at the first open, kept
};

// Every operation holds the stream's lock: its own, or the recursive mutex of the object
// that owns it (shared, so it lives as long as the stream), so that a caller holding that
// mutex across several calls (seek, then reads) is never interleaved with another user,
// a close included.
class CBasicFile final : public IRvnFileStreamEx {
  public:
    // `stealth` null: Win32 access. `pid` 0: the module's own context.
    CBasicFile(const char16_t* path, IRvnStealth* stealth, std::uint32_t pid,
               std::shared_ptr<std::recursive_mutex> ownerLock = nullptr);
    ~CBasicFile() override;
    CBasicFile& operator=(const CBasicFile&) = delete;

    IRvnFileStream* Duplicate() override { return DuplicateEx(); }
    const char16_t* GetPath() override { return path_.c_str(); }
    std::uint64_t GetSize() override;
    bool Seek(std::uint64_t position) override;
    std::uint64_t GetPosition() override;
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override;
    // Releases the file; the cached blocks stay.
    void Close() override;
    std::int32_t GetLastOpenError() override;
    bool IsOpenAttempted() override;
    bool IsOpen() override;
    // Same file, same process and a copy of its token, the size and a clone of the
    // cached blocks; it opens its own file when it needs bytes the clone lacks.
    IRvnFileStreamEx* DuplicateEx() override;

    std::uint32_t ProcessId() const { return pid_; }
    bool HasToken() const { return token_ != nullptr; }

  private:
    CBasicFile(const CBasicFile& other);
    std::int32_t open();
    std::uint64_t size();

    std::int64_t sizeCache_ = -1;
    std::u16string path_;
    IRvnStealth* stealth_;
    bool seekFailed_ = false;
    std::uint32_t pid_;
    HANDLE token_ = nullptr;
    std::unique_ptr<BasicFileOpenState> state_;
    bool openAttempted_ = false;
    std::int32_t openResult_ = -1;
    std::shared_ptr<std::recursive_mutex> lock_;
};

}  // namespace Rvn
