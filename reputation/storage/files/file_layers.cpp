/*
 * Reads and writes files through stackable layers. CDiskFile and CStealthFile do the real
 * transfers; the two block adaptors keep blocks of an inner file in memory, and CFileObfAdaptor
 * XORs the bytes that pass through with a key stream. The block adaptors hold their own position
 * and seek the inner file just before each block transfer. Bytes written to CFileBlockAdaptor stay
 * in its buffer until Flush runs, either directly or because load needs another block.
 */
#include "reputation/storage/files/file_layers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "host/fs/fileio.h"
#include "reputation/provider/base/file_type.h"

namespace {

constexpr std::uint32_t kStatusEndOfFile = 38;  // ERROR_HANDLE_EOF
constexpr std::uint64_t kMaxTransfer = std::numeric_limits<std::uint32_t>::max();

// Use stamps of every block cache, so that eviction drops the block read longest ago.
std::atomic<std::uint64_t> g_useStamp{0};

// Relaxed order is enough: eviction needs distinct, growing numbers, and the stamp guards no other
// data.
std::uint64_t next_stamp() { return g_useStamp.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

// ---- CDiskFile ----

std::uint64_t CDiskFile::GetSize() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size) || size.QuadPart < 0) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool CDiskFile::Seek(std::uint64_t position) {
    // Windows would accept a position past the end, and a later write there would grow the file.
    // The end itself is allowed, so that callers can append.
    if (position > GetSize()) return false;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN) != FALSE;
}

std::uint64_t CDiskFile::Tell() {
    LARGE_INTEGER zero{}, at{};
    if (!SetFilePointerEx(handle_, zero, &at, FILE_CURRENT) || at.QuadPart < 0) return 0;
    return static_cast<std::uint64_t>(at.QuadPart);
}

bool CDiskFile::Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) {
    std::uint64_t total = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    bool ok = true;
    while (total < length) {
        // ReadFile takes a 32-bit count, so a 5 GiB read goes as 4294967295 bytes and then
        // 1073741825.
        const auto chunk = static_cast<DWORD>(std::min(length - total, kMaxTransfer));
        DWORD got = 0;
        if (!ReadFile(handle_, out + total, chunk, &got, nullptr)) {
            ok = false;
            break;
        }
        total += got;
        // A short chunk is taken as the end of the data and is no error, so callers must check
        // bytesRead.
        if (got < chunk) break;
    }
    if (bytesRead) *bytesRead = total;
    return ok;
}

bool CDiskFile::Write(const void* buffer, std::uint64_t length) {
    std::uint64_t total = 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (total < length) {
        const auto chunk = static_cast<DWORD>(std::min(length - total, kMaxTransfer));
        DWORD put = 0;
        if (!WriteFile(handle_, in + total, chunk, &put, nullptr) || put != chunk) return false;
        total += put;
    }
    return true;
}

// ---- CStealthFile ----

std::uint64_t CStealthFile::GetSize() {
    // The size is kept until Write clears sizeValid_. A failed query is not kept, so the next call
    // asks again.
    if (sizeValid_) return size_;
    std::uint64_t size = 0;
    if (!stealth_ || stealth_->GetSize(handle_, &size) != 0) return 0;
    size_ = size;
    sizeValid_ = true;
    return size_;
}

bool CStealthFile::Seek(std::uint64_t position) {
    if (position > GetSize()) return false;
    return stealth_->SetPosition(handle_, position) == 0;
}

std::uint64_t CStealthFile::Tell() {
    std::uint64_t position = 0;
    if (!stealth_ || stealth_->GetPosition(handle_, &position) != 0) return 0;
    return position;
}

bool CStealthFile::Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) {
    Metrics::module_counters().Increment(Metrics::kStealthReads);
    std::uint64_t total = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    bool ok = stealth_ != nullptr;
    while (ok && total < length) {
        const auto chunk = static_cast<std::uint32_t>(std::min(length - total, kMaxTransfer));
        std::uint32_t got = 0;
        const std::uint32_t status = stealth_->Read(handle_, out + total, chunk, &got);
        // The end of the file is a success only when it really cut the transfer short.
        if (got > chunk || !(status == 0 || (status == kStatusEndOfFile && got < chunk))) {
            ok = false;
            break;
        }
        total += got;
        if (got < chunk) break;
    }
    // A failure reports 0 bytes even if earlier chunks arrived, whereas CDiskFile::Read reports
    // what it got.
    if (bytesRead) *bytesRead = ok ? total : 0;
    return ok;
}

bool CStealthFile::Write(const void* buffer, std::uint64_t length) {
    // Cleared before the first chunk, because a write that fails halfway may already have changed
    // the size.
    sizeValid_ = false;
    std::uint64_t total = 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (total < length) {
        const auto chunk = static_cast<std::uint32_t>(std::min(length - total, kMaxTransfer));
        std::uint32_t put = 0;
        if (!stealth_ || stealth_->Write(handle_, in + total, chunk, &put) != 0 || put != chunk) return false;
        total += put;
    }
    return true;
}

// ---- CFileMultiBlockAdaptorRo ----

CFileMultiBlockAdaptorRo::CFileMultiBlockAdaptorRo(IFile* inner)
    : CFileForwarder(inner), size_(inner ? inner->GetSize() : 0) {}

// The copy gets no inner file: it can serve just the blocks held at this moment, and a read that
// needs another one fails. In return it never moves the position of the original's inner file.
CFileMultiBlockAdaptorRo::CFileMultiBlockAdaptorRo(const CFileMultiBlockAdaptorRo& other)
    : CFileForwarder(nullptr), size_(other.size_), blocks_(other.blocks_) {}

IFile* CFileMultiBlockAdaptorRo::Clone() { return new CFileMultiBlockAdaptorRo(*this); }

bool CFileMultiBlockAdaptorRo::Seek(std::uint64_t position) {
    if (position > size_) return false;
    position_ = position;
    return true;
}

CFileMultiBlockAdaptorRo::Block& CFileMultiBlockAdaptorRo::load(std::uint64_t offset) {
    // Room is made before the insert, so the cache holds at most kMaxBlocks blocks. This may drop
    // a block returned earlier, which is why Read looks its block up again on each pass.
    while (blocks_.size() >= kMaxBlocks) {
        auto oldest = std::min_element(blocks_.begin(), blocks_.end(), [](const auto& a, const auto& b) {
            return a.second.stamp < b.second.stamp;
        });
        blocks_.erase(oldest);
    }
    Block block{offset, std::vector<std::uint8_t>(kBlockSize), next_stamp()};
    std::uint64_t got = 0;
    if (!inner_->Seek(offset) || !inner_->Read(block.data.data(), kBlockSize, &got)) got = 0;
    // Shrinking to the bytes really read lets Read recognise the end of the file by the block's
    // size.
    block.data.resize(std::min<std::uint64_t>(got, kBlockSize));
    return blocks_.insert_or_assign(offset, std::move(block)).first->second;
}

bool CFileMultiBlockAdaptorRo::Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) {
    std::uint64_t total = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    bool ok = true;
    while (length > 0) {
        // Rounds down to the block start: position kBlockSize + 10 gives offset kBlockSize, and at
        // becomes 10.
        const std::uint64_t offset = position_ - position_ % kBlockSize;
        auto found = blocks_.find(offset);
        Block* block = nullptr;
        if (found != blocks_.end())
            block = &found->second;
        else if (inner_)
            block = &load(offset);
        if (!block || position_ < block->offset || position_ - block->offset > block->data.size()) {
            ok = false;
            break;
        }
        const std::uint64_t at = position_ - block->offset;
        const std::uint64_t k = std::min<std::uint64_t>(length, block->data.size() - at);
        if (k) std::memcpy(out + total, block->data.data() + at, k);
        block->stamp = next_stamp();
        // Zero bytes are left only at the end of a short block; the read then ends as a success
        // with what it has.
        if (k == 0) break;
        total += k;
        position_ += k;
        length -= k;
    }
    if (bytesRead) *bytesRead = total;
    return ok;
}

// ---- CFileBlockAdaptor ----

CFileBlockAdaptor::CFileBlockAdaptor(IFile* inner)
    : CFileForwarder(inner), size_(inner ? inner->GetSize() : 0), buffer_(kBlockSize) {}

bool CFileBlockAdaptor::Seek(std::uint64_t position) {
    if (position > size_) return false;
    position_ = position;
    return true;
}

bool CFileBlockAdaptor::Flush() {
    if (validLength_ == 0 || !dirty_) {
        dirty_ = false;
        return true;
    }
    dirty_ = false;
    if (!inner_ || !inner_->Seek(blockOffset_)) return false;
    return inner_->Write(buffer_.data(), validLength_);
}

// Makes the buffer hold the block around position. A changed block is written back first, because
// the read overwrites the buffer. A validLength_ of 0 counts as no block held, so a block that
// came back empty is read again next time.
bool CFileBlockAdaptor::load(std::uint64_t position) {
    const std::uint64_t b = position - position % kBlockSize;
    if (validLength_ != 0 && blockOffset_ == b) return true;
    const bool flushed = Flush();
    if (!inner_) return false;
    std::uint64_t got = 0;
    const bool ok = flushed && inner_->Seek(b) && inner_->Read(buffer_.data(), kBlockSize, &got);
    validLength_ = got;
    blockOffset_ = b;
    return ok;
}

bool CFileBlockAdaptor::Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) {
    std::uint64_t total = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    bool ok = true;
    while (length > 0) {
        if (!load(position_) || position_ < blockOffset_) {
            ok = false;
            break;
        }
        const std::uint64_t d = position_ - blockOffset_;
        const std::uint64_t k = d < validLength_ ? std::min(length, validLength_ - d) : 0;
        if (k == 0) break;
        std::memcpy(out + total, buffer_.data() + d, k);
        total += k;
        position_ += k;
        length -= k;
    }
    if (bytesRead) *bytesRead = total;
    return ok;
}

bool CFileBlockAdaptor::Write(const void* buffer, std::uint64_t length) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    while (length > 0) {
        // The block is loaded even when it will be partly overwritten, so that Flush writes its
        // other bytes back unchanged.
        if (!load(position_) || position_ < blockOffset_) return false;
        const std::uint64_t d = position_ - blockOffset_;
        const std::uint64_t k = std::min(length, kBlockSize - d);
        std::memcpy(buffer_.data() + d, in, k);
        validLength_ = std::max(validLength_, d + k);
        dirty_ = true;
        in += k;
        length -= k;
        position_ += k;
        // Counts appended bytes while they are still only in the buffer, so that Seek accepts
        // positions among them.
        size_ = std::max(size_, position_);
    }
    return true;
}

// ---- CFileObfAdaptor ----

void CFileObfAdaptor::Apply(const CacheFileScrambleKey& key, std::uint8_t state, std::uint8_t* bytes,
                            std::uint64_t n) {
    // XOR undoes itself, so the same loop scrambles and restores. The state advances modulo 256:
    // state 3, multiplier 5 and increment 7 give 22.
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto next = static_cast<std::uint8_t>(state * key.multiplier + key.increment);
        // A zero key byte would leave the data byte as it is, so replacement stands in for it; the
        // state still goes on from zero.
        bytes[i] ^= next ? next : key.replacement;
        state = next;
    }
}

bool CFileObfAdaptor::Read(void* buffer, std::uint64_t length, std::uint64_t* bytesRead) {
    if (!inner_) {
        if (bytesRead) *bytesRead = 0;
        return false;
    }
    // Taken before the read moves the position. The key stream restarts at each call from the low
    // byte of the position, so a read must start where the write started, not in the middle of its
    // bytes. CFileBlockAdaptor meets this by starting its transfers at block offsets.
    const auto state = static_cast<std::uint8_t>(inner_->Tell());
    std::uint64_t got = 0;
    const bool ok = inner_->Read(buffer, length, &got);
    Apply(key_, state, static_cast<std::uint8_t*>(buffer), std::min(got, length));
    if (bytesRead) *bytesRead = got;
    return ok;
}

bool CFileObfAdaptor::Write(const void* buffer, std::uint64_t length) {
    if (!inner_) return false;
    const auto state = static_cast<std::uint8_t>(inner_->Tell());
    // The caller's buffer must stay unchanged, so a copy is scrambled.
    std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(buffer),
                                   static_cast<const std::uint8_t*>(buffer) + length);
    Apply(key_, state, copy.data(), length);
    return inner_->Write(copy.data(), length);
}
