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

}  // namespace Rvn
