// A file stream over bytes in memory for the parser's tests and fuzz target; it counts
// reads and releases so tests can bound the work a parse does.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "reputation/utils/rvn_file_stream.h"

// Invariant: position_ never exceeds bytes_.size(), because Seek refuses larger positions and Read
// clamps its length.
class PeMemoryStream : public Rvn::IRvnFileStream {
public:
    explicit PeMemoryStream(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    PeMemoryStream(const unsigned char* data, size_t size) : bytes_(data, data + size) {}

    // The copy owns its own bytes and starts at position 0 with zeroed counters; the caller must
    // delete it.
    IRvnFileStream* Duplicate() override { return new PeMemoryStream(bytes_); }
    const char16_t* GetPath() override { return u""; }
    std::uint64_t GetSize() override { return bytes_.size(); }
    // Seeking exactly to the end is allowed. A refused seek keeps the old position but makes each
    // Read fail until a later seek succeeds.
    bool Seek(std::uint64_t position) override {
        seek_failed_ = position > bytes_.size();
        if (!seek_failed_) position_ = position;
        return !seek_failed_;
    }
    std::uint64_t GetPosition() override { return position_; }
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* bytesRead) override {
        ++reads;
        // Records the length asked for, before any clamping or failure, so an oversized request
        // shows even when few bytes are left.
        largest_request = std::max<size_t>(largest_request, length);
        *bytesRead = 0;
        if (seek_failed_) return false;
        // At the end n is 0 and the read still succeeds: with 10 bytes and position 8, a request
        // for 4 yields 2, the next one 0.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, bytes_.size() - position_));
        if (n) std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        *bytesRead = n;
        return true;
    }
    // Only counted; the bytes stay readable afterwards.
    void Close() override { ++closes; }

    size_t reads = 0;
    size_t largest_request = 0;
    size_t closes = 0;

private:
    std::vector<unsigned char> bytes_;
    std::uint64_t position_ = 0;
    bool seek_failed_ = false;
};
