// The transport's trace points: message numbers of the HTTP unit and a shorthand.
#pragma once

#include "communicator/trace/trace.h"

namespace transport_trace {

enum : USHORT {
    kOpen = 10, kSetTimeouts, kSetOption, kVerifyEnter, kVerifyResult,
    kEnter = 20, kFailure, kQueryText, kFallback, kHttp2, kCreateRequestFailed, kInitialize,
    kSettings = 40, kOpenSessionRefused, kOpenFailed, kResolveFailed, kProxyForUrlFailed,
    kSchemeRefused, kCredentials, kImpersonation, kOfferedSchemes, kStatus, kNoScheme,
};

template <class... Args>
inline void Point(USHORT number, UCHAR threshold, const Args&... args) {
    Trace::Point(Trace::Unit::Http, number, threshold, args...);
}

}  // namespace transport_trace
