// Trace points of the facade and of the cloud and behaviour back-ends: message numbers
// of each unit, counted from 10.
#pragma once

#include "communicator/trace/trace.h"

namespace Rvn::facade_trace {

// Facade.
inline constexpr USHORT kBackendCreated = 10;   // back-end id, its Init's answer
inline constexpr USHORT kNoBackend = 11;        // back-end id nobody can make

// Cloud back-end.
inline constexpr USHORT kCloudGone = 10;
inline constexpr USHORT kCloudNotReady = 11;    // answer
inline constexpr USHORT kCloudNoUrl = 12;
inline constexpr USHORT kCloudConnectivity = 13;  // value handed on (or only traced)
inline constexpr USHORT kCloudReportNotReady = 14;
inline constexpr USHORT kCloudLookup = 15;      // count, flags

// Behaviour back-end.
inline constexpr USHORT kReport = 10;           // report length
inline constexpr USHORT kReportNoClient = 11;

}  // namespace Rvn::facade_trace
