// The version-resource walk over any bytes: the block it finds is bounded and every
// string query stays inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "reputation/engine/providers/attributes/version_resource.h"
#include "reputation/utils/file_version_info.h"

namespace {

// Serves the fuzz input as a file in memory. A seek past the end fails, keeps the old position and
// makes reads fail until a seek succeeds; a seek to the very end succeeds, and reads there return
// true with 0 bytes.
class Bytes final : public Rvn::IRvnFileStream {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
    IRvnFileStream* Duplicate() override { return nullptr; }
    const char16_t* GetPath() override { return u"C:\\fuzz.exe"; }
    std::uint64_t GetSize() override { return bytes_.size(); }
    bool Seek(std::uint64_t p) override {
        failed_ = p > bytes_.size();
        if (!failed_) position_ = p;
        return !failed_;
    }
    std::uint64_t GetPosition() override { return position_; }
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* got) override {
        *got = 0;
        if (failed_) return false;
        // Seek and Read keep position_ at or below the size, so the subtraction cannot wrap.
        const std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - position_);
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (n) std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        *got = static_cast<std::uint32_t>(n);
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes stream(data, size);
    Rvn::VersionBlock block;
    bool root = false;
    if (Rvn::read_version_block(stream, block, root) != Rvn::VersionWalk::found) return 0;
    // The buffer must be twice the block's size plus 4 bytes: a size of 100 needs 204. Any other
    // result stops the fuzzer as a crash.
    if (block.size == 0 || block.size > Rvn::kMaxVersionBlockBytes || block.bytes.size() != block.size * 2u + 4)
        __builtin_trap();
    for (const char16_t* key : {u"CompanyName", u"ProductName", u"OriginalFilename"}) {
        // A fresh object for each key, given up through Release and not by delete.
        auto* info = new Rvn::FileVersionInfoImpl(block.bytes.data(), static_cast<std::uint32_t>(block.bytes.size()));
        std::u16string text;
        info->GetString(text, key);
        info->Release();
    }
    return 0;
}
