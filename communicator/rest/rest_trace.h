// The REST client's trace points: message numbers and numbers only (never a host, id,
// key or body).
#pragma once

#include <cstdint>

#if __has_include("communicator/trace/trace.h")
#include "communicator/trace/trace.h"
// Forwards each trace call to Trace::Point when the trace header can be included; without it the
// arguments are only evaluated and dropped, so callers build unchanged either way. RestTrace and
// RestTraceError differ only in the error flag, which RestTraceAt turns into the level.
#define HALVO_REST_HAS_TRACE 1
#endif

namespace halvo::rest {

// Numbered in sequence from 1 to 20: a message inserted in the middle shifts the number of those
// after it.
enum RestTraceMessage : std::uint16_t {
    kTraceApiCreated = 1,
    kTraceApiConfigured,
    kTraceApiDestroyed,
    kTraceRequestCreated,
    kTraceParseFailed,
    kTraceQueryRefused,
    kTraceSignFailed,
    kTraceReplyRejected,
    kTraceSendFailed,
    kTraceLookupFailed,
    kTraceLookupStatus,
    kTraceLookupNoReply,
    kTraceLookupFlagged,
    kTraceLookupDone,
    kTraceMetadataRefused,
    kTraceRecordFailed,
    kTraceTelemetryMember,
    kTraceConfigureRefused,
    kTraceClientIdKept,
    kTraceNoOp,
};

template <class... Args>
inline void RestTraceAt(bool error, RestTraceMessage message, const Args&... args) {
#ifdef HALVO_REST_HAS_TRACE
    Trace::Point(Trace::Unit::RestClient, static_cast<USHORT>(message), error ? Trace::kError : Trace::kDetail,
                 args...);
#else
    (void)error;
    (void)message;
    ((void)args, ...);
#endif
}

template <class... Args>
inline void RestTrace(RestTraceMessage message, const Args&... args) {
    RestTraceAt(false, message, args...);
}

template <class... Args>
inline void RestTraceError(RestTraceMessage message, const Args&... args) {
    RestTraceAt(true, message, args...);
}

}  // namespace halvo::rest
