/*
 * Serves reads of one file from a prefix kept in memory and asks the system only for what lies
 * past it. Read first has fill_read_ahead grow the prefix, copies what the prefix covers, then
 * makes one direct read for the remainder. Both kinds of system read go through ensure_open, which
 * opens on demand, and read_at, which takes an explicit offset. GetSize fixes the size once, and
 * Seek, the prefix and the direct reads are all bounded by that cached value.
 */
#include "reputation/utils/read_ahead_file.h"

#include <algorithm>
#include <cstring>

#include "host/fs/fileio.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace halvo {

namespace {
constexpr ACCESS_MASK kGenericRead = 0x120089;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kOpenFlags = 0x160;

// One positioned read: the handle's own file pointer is never used, so nothing another
// read, a Close or a Clone did can shift where the bytes come from.
bool read_at(HANDLE h, std::uint64_t offset, void* buffer, DWORD length, DWORD* got) {
    OVERLAPPED ov{};
    // Splits the 64-bit offset in two: 5 GiB less 4 is 0x13FFFFFFC, so Offset is 0x3FFFFFFC and
    // OffsetHigh is 1.
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    *got = 0;
    return ReadFile(h, buffer, length, got, &ov) != FALSE;
}
}  // namespace

ReadAheadFile::ReadAheadFile(std::u16string path) : path_(std::move(path)) {}

ReadAheadFile::~ReadAheadFile() { Close(); }

Rvn::IRvnFileStream* ReadAheadFile::Duplicate() {
    auto* copy = new ReadAheadFile(path_);
    copy->size_ = size_;
    copy->read_ahead_ = read_ahead_;
    return copy;
}

bool ReadAheadFile::ensure_open() {
    if (handle_) return true;
    if (open_status_ > 0) return false;  // a failed open is not tried again
    HANDLE h = CreateFileW(path_.c_str(), kGenericRead, kShareAll, nullptr, OPEN_EXISTING, kOpenFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        DWORD e = GetLastError();
        // A last error of 0 is stored as 1, because callers recognise a failed open only by a
        // status above 0.
        std::int32_t status = e == 0 ? 1 : static_cast<std::int32_t>(e);
        open_status_ = status < 0 ? ERROR_INVALID_HANDLE : status;
        if (h == nullptr) open_status_ = ERROR_INVALID_HANDLE;
        handle_ = nullptr;
        return false;
    }
    handle_ = h;
    open_status_ = 0;
    return true;
}

void ReadAheadFile::Close() {
    if (!handle_) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    open_status_ = -1;
}

std::uint64_t ReadAheadFile::GetSize() {
    if (size_ >= 0) return static_cast<std::uint64_t>(size_);
    LARGE_INTEGER size{};
    if (ensure_open() && GetFileSizeEx(static_cast<HANDLE>(handle_), &size) && size.QuadPart >= 0)
        size_ = size.QuadPart;
    else
        size_ = 0;
    return static_cast<std::uint64_t>(size_);
}

bool ReadAheadFile::Seek(std::uint64_t position) {
    std::uint64_t size = GetSize();
    // Size 0 alone may mean an empty file; the positive status tells a failed open apart. On
    // failure position_ keeps its old value.
    if ((size == 0 && open_status_ > 0) || position > size) {
        seek_failed_ = true;
        return false;
    }
    seek_failed_ = false;
    position_ = position;
    return true;
}

void ReadAheadFile::fill_read_ahead(std::uint64_t end) {
    std::uint64_t size = GetSize();
    std::size_t have = read_ahead_.size();
    // Nothing to do when the prefix already reaches end, has its full 1 MiB or holds the whole
    // file.
    if ((have != 0 && have >= end) || have == kLargeReadAhead || (have != 0 && have == size) || size == 0) return;
    if (!ensure_open()) {
        read_ahead_.clear();
        return;
    }
    std::uint64_t target = std::min<std::uint64_t>(end <= kSmallReadAhead ? kSmallReadAhead : kLargeReadAhead, size);
    if (target <= have) return;
    read_ahead_.resize(static_cast<std::size_t>(target));
    // Only the missing tail is read: growing from 8192 to 1048576 asks for 1040384 bytes at offset
    // 8192.
    DWORD want = static_cast<DWORD>(target - have), got = 0;
    ++system_reads_;
    // A short read drops the whole prefix, since its size must equal the count of valid bytes.
    // Read then falls back to the direct read.
    if (!read_at(static_cast<HANDLE>(handle_), have, read_ahead_.data() + have, want, &got) || got != want) {
        read_ahead_.clear();
        return;
    }
    // With the whole file in memory the handle has no further use.
    if (read_ahead_.size() == size) Close();
}

bool ReadAheadFile::Read(void* buffer, std::uint32_t length, std::uint32_t* bytesRead) {
    std::uint32_t got = 0;
    if (bytesRead) *bytesRead = 0;
    if (seek_failed_) return false;
    if (length == 0) return true;
    fill_read_ahead(position_ + length);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (position_ < read_ahead_.size()) {
        std::uint64_t n = std::min<std::uint64_t>(length, read_ahead_.size() - position_);
        std::memcpy(out, read_ahead_.data() + position_, static_cast<std::size_t>(n));
        position_ += n;
        got = static_cast<std::uint32_t>(n);
        if (bytesRead) *bytesRead = got;
        if (got == length) return true;
    }
    std::uint64_t size = GetSize();
    if (position_ >= size) return true;
    // Bytes already copied from the prefix still count as success when the file cannot be
    // reopened.
    if (!ensure_open()) return got != 0;
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(size - position_, length - got)), n = 0;
    ++system_reads_;
    bool ok = read_at(static_cast<HANDLE>(handle_), position_, out + got, want, &n);
    if (ok) {
        position_ += n;
        got += n;
        if (bytesRead) *bytesRead = got;
    }
    return ok;
}

}  // namespace halvo
