// File content from anywhere: the statistics of every range a rule picks, and both
// scorers over them, for any bytes and any rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hexward/models.h"
#include "hexward/statistics.h"

namespace {

// The bytes as a file behind the I/O interface.
class memory_file final : public hexward::stealth_io_t {
public:
    // Borrows the bytes, so data must outlive the object.
    memory_file(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint32_t create(const char16_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint64_t* handle, const hexward::io_context*) override {
        *handle = 1;
        return 0;
    }
    std::uint32_t close(std::uint64_t, const hexward::io_context*) override { return 0; }
    std::uint32_t delete_file(const char16_t*, const hexward::io_context*) override { return 0; }
    std::uint32_t read(std::uint64_t, void* buffer, std::uint32_t length, std::uint64_t* done,
                       const hexward::io_context*) override {
        // Testing pos_ first keeps size_ - pos_ from wrapping after a seek past the end. With size
        // 10 and position 8, a request for 5 gives 2 bytes and the next gives 0, which
        // measure_range takes as the end of the file.
        const std::size_t n = pos_ < size_ ? std::min<std::size_t>(length, size_ - pos_) : 0;
        if (n) std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        *done = n;
        return 0;
    }
    std::uint32_t write(std::uint64_t, const void*, std::uint32_t, std::uint64_t*, const hexward::io_context*) override {
        return 5;
    }
    std::uint32_t getsize(std::uint64_t, std::uint64_t* size, const hexward::io_context*) override {
        *size = size_;
        return 0;
    }
    std::uint32_t seek(std::uint64_t, std::uint64_t offset, const hexward::io_context*) override {
        // The clamp matters where size_t is narrower than 64 bits: a plain cast could turn a far
        // offset into a near one.
        pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, SIZE_MAX));
        return 0;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Three rule bytes and at least one of content. Rule bytes 3, 1, 2 give mode 3,
    // min_partial_size 256 and chunk_size 128.
    if (size < 4) return 0;
    // The first bytes choose the rule; the rest is the file.
    hexward::partial_mode_config rule{u".x", static_cast<std::uint32_t>(data[0] & 7),
                                      static_cast<std::uint32_t>(data[1]) << 8, static_cast<std::uint32_t>(data[2]) << 6,
                                      0, {}};
    // With size 11, half is 3 + 8 / 2 = 7: four bytes before, four after. With size 4 the before
    // part is empty and yields no record.
    const std::size_t half = 3 + (size - 3) / 2;
    memory_file before(data + 3, half - 3), after(data + half, size - half);
    std::vector<hexward::file_statistics> b, a;
    const hexward::io_context context{1, 0, 0};
    hexward::compute_file_statistics(u"x", before, context, rule, b);
    hexward::compute_file_statistics(u"x", after, context, rule, a);
    // The return codes above are dropped, so a failed range leaves a list short. The scorers index
    // the after list by the before list's positions and would throw on a shorter one.
    if (!b.empty() && b.size() == a.size()) {
        for (std::uint32_t kind : {0u, 1u}) {
            auto model = hexward::make_model(kind);
            // The callback answers true until the first detection, which ends the scoring.
            model->score(hexward::model_input{0, b, a}, [&](double p) { return !model->is_detection(p); });
        }
    }
    return 0;
}
