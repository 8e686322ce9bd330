// The reputation module's stream over one file. Users do not own it; the PE parser and
// the signature checks read files only through it.
#pragma once

#include <cstdint>

namespace Rvn {

class IRvnFileStream {
  public:
    virtual ~IRvnFileStream() = default;
    virtual IRvnFileStream* Duplicate() = 0;
    virtual const char16_t* GetPath() = 0;
    // Opens the file on first use and keeps the size.
    virtual std::uint64_t GetSize() = 0;
    // False beyond the end of the file (true at the end itself); after a failed
    // positioning reads fail until the next successful one.
    virtual bool Seek(std::uint64_t position) = 0;
    virtual std::uint64_t GetPosition() = 0;
    // True with a count of 0 at the end of the file; the count may be short there.
    virtual bool Read(void* buffer, std::uint32_t length, std::uint32_t* bytesRead) = 0;
    // Closes the open handle; the next size or read reopens it.
    virtual void Close() {}
};

// What the engine asks of its own streams beyond reading.
class IRvnFileStreamEx : public IRvnFileStream {
  public:
    // The error of the last open (a Win32 code or the filter library's status); 0 when
    // none was attempted.
    virtual std::int32_t GetLastOpenError() = 0;
    virtual bool IsOpenAttempted() = 0;
    virtual bool IsOpen() = 0;
    virtual IRvnFileStreamEx* DuplicateEx() = 0;
};

// File access through the filter library, which reads without leaving traces of its own
// (stealth access). Every operation answers a status, 0 on success.
class IRvnStealth {
  public:
    virtual ~IRvnStealth() = default;
    virtual std::uint32_t Open(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                               std::uint32_t disposition, std::uint32_t options, std::int64_t* handle) = 0;
    virtual std::uint32_t GetSize(std::int64_t handle, std::uint64_t* size) = 0;
    virtual std::uint32_t GetPosition(std::int64_t handle, std::uint64_t* position) = 0;
    virtual std::uint32_t SetPosition(std::int64_t handle, std::uint64_t position) = 0;
    virtual std::uint32_t Read(std::int64_t handle, void* buffer, std::uint32_t length,
                               std::uint32_t* bytesRead) = 0;
    virtual std::uint32_t Write(std::int64_t handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* bytesWritten) = 0;
    virtual std::uint32_t Close(std::int64_t handle) = 0;
    // Deletes the object.
    virtual void Destroy() = 0;
};

}  // namespace Rvn
