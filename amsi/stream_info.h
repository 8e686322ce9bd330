// The attributes of one AMSI stream, read once per request. The stream is the caller's
// code and may lie: every size it reports is checked against the buffer it was handed.
#pragma once

#include <cstdint>
#include <string>

#include "host/amsi/interfaces.h"

namespace halvo {

class amsi_stream_info {
public:
    // Longest string attribute taken, in characters (a path's limit); a longer one reads
    // as empty.
    static constexpr std::size_t kMaxStringChars = 32767;

    explicit amsi_stream_info(IAmsiStream* stream);

    IAmsiStream* stream = nullptr;
    std::u16string app_name;
    std::u16string content_name;
    ULONGLONG content_size = 0;
    ULONGLONG session = 0;
    const void* content_address = nullptr;
    ULONGLONG target_info = 0;

    std::u16string get_attribute_as_string(AMSI_ATTRIBUTE attribute) const;
};

// A number or pointer attribute (8 bytes), 0 when the stream does not give it.
ULONGLONG get_attribute_as(IAmsiStream* stream, AMSI_ATTRIBUTE attribute);

// The target-information attribute (bits the server reads).
inline constexpr AMSI_ATTRIBUTE AMSI_ATTRIBUTE_TARGET_INFO = 256;

}  // namespace halvo
