// The transport's trace points: message numbers of the HTTP unit and a shorthand.
#pragma once

#include <string>

#include "communicator/trace/trace.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace transport_trace {

enum : USHORT {
    kOpen = 10, kSetTimeouts, kSetOption, kVerifyEnter, kVerifyResult,
    kEnter = 20, kFailure, kQueryText, kFallback, kHttp2, kCreateRequestFailed, kInitialize,
    kSettings = 40, kOpenSessionRefused, kOpenFailed, kResolveFailed, kProxyForUrlFailed,
    kSchemeRefused, kCredentials, kImpersonation, kOfferedSchemes, kStatus, kNoScheme,
};

// Callers read the last error right after a failing call: tracing never changes it.
template <class... Args>
inline void Point(USHORT number, UCHAR threshold, const Args&... args) {
    if (!Trace::Enabled(Trace::Unit::Http, threshold)) return;
    const DWORD saved = GetLastError();
    Trace::Point(Trace::Unit::Http, number, threshold, args...);
    SetLastError(saved);
}

// Settings' texts are traced by length only.
inline std::uint32_t Length(const char16_t* text) {
    return text ? static_cast<std::uint32_t>(host::text::wcslen16(text)) : 0u;
}
inline std::uint32_t Length(const std::u16string& text) { return static_cast<std::uint32_t>(text.size()); }

}  // namespace transport_trace
