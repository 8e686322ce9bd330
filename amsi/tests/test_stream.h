// A script host's side of a request: an IAmsiStream over bytes and attributes the test
// chooses, including the lies a hostile caller may tell.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "amsi/stream_info.h"
#include "host/win/errors.h"

namespace amsi_test {

class TestStream final : public IAmsiStream {
public:
    // One attribute's answer: bytes copied (at most what the caller asked for), the size
    // reported and the result.
    struct Answer {
        std::vector<unsigned char> bytes;
        ULONG reported = 0;
        HRESULT hr = S_OK;
    };

    TestStream() = default;
    // A buffer scan: the content, its size and address, an application name.
    TestStream(const void* content, ULONGLONG size, std::u16string app = u"TestHost") : content_(content), size_(size) {
        set_string(AMSI_ATTRIBUTE_APP_NAME, app);
        set_number(AMSI_ATTRIBUTE_CONTENT_SIZE, size);
        set_number(AMSI_ATTRIBUTE_CONTENT_ADDRESS, reinterpret_cast<std::uintptr_t>(content));
    }

    void set_string(AMSI_ATTRIBUTE a, const std::u16string& text) {
        Answer answer;
        answer.bytes.resize((text.size() + 1) * 2);
        std::memcpy(answer.bytes.data(), text.c_str(), answer.bytes.size());
        answer.reported = static_cast<ULONG>(answer.bytes.size());
        answers_[a] = answer;
    }
    void set_number(AMSI_ATTRIBUTE a, ULONGLONG value) {
        Answer answer;
        answer.bytes.resize(8);
        std::memcpy(answer.bytes.data(), &value, 8);
        answer.reported = 8;
        answers_[a] = answer;
    }
    void set_answer(AMSI_ATTRIBUTE a, Answer answer) { answers_[a] = std::move(answer); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IAmsiStream::iid) {
            *ppv = static_cast<IAmsiStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the test's stack

    // As the platform's streams answer: a buffer too small gets ERROR_INSUFFICIENT_BUFFER
    // with the size needed; an attribute not set gets E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE GetAttribute(AMSI_ATTRIBUTE a, ULONG size, unsigned char* data, ULONG* ret) override {
        auto it = answers_.find(a);
        if (it == answers_.end()) return E_NOTIMPL;
        const Answer& answer = it->second;
        if (ret) *ret = answer.reported;
        if (FAILED(answer.hr)) return answer.hr;
        if (answer.reported > size) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(data, answer.bytes.data(), std::min<std::size_t>(answer.bytes.size(), size));
        return answer.hr;
    }
    // The content as far as it really goes (a claimed size may be larger).
    HRESULT STDMETHODCALLTYPE Read(ULONGLONG position, ULONG size, unsigned char* buffer, ULONG* read) override {
        if (!buffer || !read) return E_INVALIDARG;
        *read = 0;
        if (!content_ || position >= size_) return position == size_ ? S_OK : E_INVALIDARG;
        const ULONGLONG n = std::min<ULONGLONG>(size, size_ - position);
        std::memcpy(buffer, static_cast<const unsigned char*>(content_) + position, n);
        *read = static_cast<ULONG>(n);
        return S_OK;
    }

private:
    std::map<AMSI_ATTRIBUTE, Answer> answers_;
    const void* content_ = nullptr;
    ULONGLONG size_ = 0;
    std::atomic<ULONG> refs_{1};
};

}  // namespace amsi_test
