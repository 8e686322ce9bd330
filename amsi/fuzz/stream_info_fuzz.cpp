// The attribute reader against a scripted hostile stream: each GetAttribute call takes
// its result, the size it reports and the bytes it writes (never more than asked for)
// from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "amsi/stream_info.h"
#include "host/win/errors.h"

namespace {

class ScriptedStream final : public IAmsiStream {
public:
    ScriptedStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetAttribute(AMSI_ATTRIBUTE, ULONG size, unsigned char* out, ULONG* ret) override {
        static constexpr HRESULT results[] = {S_OK, static_cast<HRESULT>(0x8007007A), E_NOTIMPL, E_FAIL, S_FALSE};
        const std::uint8_t op = take();
        std::uint32_t reported = 0;
        for (int i = 0; i < 4; ++i) reported = reported << 8 | take();
        if (op & 0x80) reported %= 1u << 21;  // mostly sizes near the buffers'
        if (ret) *ret = reported;
        const std::size_t n = std::min<std::size_t>({size, take() * 64u + take(), size_ - pos_});
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return results[op % 5];
    }
    HRESULT STDMETHODCALLTYPE Read(ULONGLONG, ULONG, unsigned char*, ULONG* read) override {
        if (read) *read = 0;
        return E_NOTIMPL;
    }

private:
    std::uint8_t take() { return pos_ < size_ ? data_[pos_++] : 0; }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptedStream stream(data, size);
    const halvo::amsi_stream_info info(&stream);
    volatile std::size_t sink = info.app_name.size() + info.content_name.size();
    (void)sink;
    return 0;
}
