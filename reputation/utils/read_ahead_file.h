// A read-only stream over one file path for the background scan's parsers (PE headers,
// shortcuts): opened on first need, with the first 8 KiB or the first MiB kept in memory
// so that many small header reads cost one or two system reads. Every system read is
// positioned (pread), so a Clone, a Close or a short read never shifts where bytes land.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reputation/utils/rvn_file_stream.h"

namespace halvo {

class ReadAheadFile : public Rvn::IRvnFileStream {
public:
    static constexpr std::uint32_t kSmallReadAhead = 8192;
    static constexpr std::uint32_t kLargeReadAhead = 1048576;

    explicit ReadAheadFile(std::u16string path);
    ~ReadAheadFile() override;
    ReadAheadFile(const ReadAheadFile&) = delete;
    ReadAheadFile& operator=(const ReadAheadFile&) = delete;

    // Same path, cached size and read-ahead; its own handle; position 0.
    Rvn::IRvnFileStream* Duplicate() override;
    const char16_t* GetPath() override { return path_.c_str(); }
    // The full 64-bit size; 0 when the file cannot be opened.
    std::uint64_t GetSize() override;
    bool Seek(std::uint64_t position) override;
    std::uint64_t GetPosition() override { return position_; }
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override;
    // Closes an open handle and forgets the open status; a failed open stays failed.
    void Close() override;

    // -1 never tried (or closed since), 0 open, else the Win32 error of the failed open.
    std::int32_t open_status() const { return open_status_; }
    std::size_t read_ahead_size() const { return read_ahead_.size(); }
    // System reads done so far (the read-ahead's and the direct ones).
    std::uint32_t system_reads() const { return system_reads_; }

private:
    bool ensure_open();
    void fill_read_ahead(std::uint64_t end);

    std::int64_t size_ = -1;
    std::u16string path_;
    void* handle_ = nullptr;  // a host file handle; null while closed
    std::int32_t open_status_ = -1;
    bool seek_failed_ = false;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> read_ahead_;
    std::uint32_t system_reads_ = 0;
};

}  // namespace halvo
