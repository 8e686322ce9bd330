// Small helpers of the library: text conversion, durations as text, thread names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vazavozer/base/result.h"

namespace keelbase::v1 {

// UTF-8 to UTF-16 (host/text's lossless treatment of bad bytes); empty gives empty.
result<std::u16string> utf8_to_utf16(const char* text, std::size_t length);

// "999+ nanosecond(s)", "1+ microsecond(s)", ... "1+ hour(s)"; 0 gives the empty text.
std::u16string to_wstring(std::int64_t nanoseconds);

// Names the calling thread (the kernel keeps 15 bytes: the name is cut before a character
// that would not fit). Failures are ignored.
void set_thread_description(std::u16string_view name) noexcept;
// First thing a thread of the library does. It installs no terminate handler: the runtime's
// is process-wide here, and a thread's body catches and reports what it throws.
void start_thread(std::u16string_view name) noexcept;

}  // namespace keelbase::v1
