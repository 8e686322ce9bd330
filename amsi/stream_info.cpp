#include "amsi/stream_info.h"

#include <exception>
#include <vector>

#include "host/win/errors.h"
#include "platform/core/logging.h"

namespace halvo {

namespace {

constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007A);

// The text in the first `bytes` of the buffer, up to its terminator.
std::u16string text_of(const std::vector<char16_t>& buffer, ULONG bytes) {
    const std::size_t chars = std::min<std::size_t>(bytes / sizeof(char16_t), buffer.size());
    std::size_t n = 0;
    while (n < chars && buffer[n] != u'\0') ++n;
    return std::u16string(buffer.data(), n);
}

}  // namespace

std::u16string amsi_stream_info::get_attribute_as_string(AMSI_ATTRIBUTE attribute) const {
    try {
        // One character more than asked for, always zero, so the text ends in the buffer.
        std::vector<char16_t> buffer(257, u'\0');
        ULONG size = 512;
        ULONG got = 0;
        HRESULT hr = stream->GetAttribute(attribute, size, reinterpret_cast<unsigned char*>(buffer.data()), &got);
        if (hr == kInsufficientBuffer) {
            if (got <= size || got / sizeof(char16_t) > kMaxStringChars) {
                HALVO_LOG(1, u"Attribute #:%d refused, size %lu, using default", attribute, got);
                return {};
            }
            size = got;
            buffer.assign(got / sizeof(char16_t) + 1, u'\0');
            got = 0;
            hr = stream->GetAttribute(attribute, size, reinterpret_cast<unsigned char*>(buffer.data()), &got);
        }
        if (FAILED(hr)) return {};
        return text_of(buffer, std::min(got, size));
    } catch (const std::exception& e) {
        HALVO_LOG(1, u"Failed to fetch attribute #:%d, reason='%hs', using default", attribute, e.what());
    } catch (...) {
        HALVO_LOG(1, u"Failed to fetch attribute #:%d, reason=unknown, using default", attribute);
    }
    return {};
}

ULONGLONG get_attribute_as(IAmsiStream* stream, AMSI_ATTRIBUTE attribute) {
    try {
        ULONGLONG value = 0;
        ULONG got = 0;
        const HRESULT hr =
            stream->GetAttribute(attribute, sizeof(value), reinterpret_cast<unsigned char*>(&value), &got);
        if (FAILED(hr)) {
            HALVO_LOG(1, u"Failed to fetch attribute #:%d, hr='%lx', using default", attribute,
                      static_cast<DWORD>(hr));
            return 0;
        }
        return value;
    } catch (const std::exception& e) {
        HALVO_LOG(1, u"Failed to fetch attribute #:%d, reason='%hs', using default", attribute, e.what());
    } catch (...) {
        HALVO_LOG(1, u"Failed to fetch attribute #:%d, reason=unknown, using default", attribute);
    }
    return 0;
}

amsi_stream_info::amsi_stream_info(IAmsiStream* s) : stream(s) {
    if (!stream) return;
    app_name = get_attribute_as_string(AMSI_ATTRIBUTE_APP_NAME);
    content_name = get_attribute_as_string(AMSI_ATTRIBUTE_CONTENT_NAME);
    content_size = get_attribute_as(stream, AMSI_ATTRIBUTE_CONTENT_SIZE);
    session = get_attribute_as(stream, AMSI_ATTRIBUTE_SESSION);
    content_address = reinterpret_cast<const void*>(
        static_cast<std::uintptr_t>(get_attribute_as(stream, AMSI_ATTRIBUTE_CONTENT_ADDRESS)));
    target_info = get_attribute_as(stream, AMSI_ATTRIBUTE_TARGET_INFO);
}

}  // namespace halvo
