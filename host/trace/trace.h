// Event tracing: the Win32-shaped provider calls (classic MOF providers and manifest
// providers) over host/trace's sessions and ring files (session.h, ring.h).
//
// A trace session enables a provider by GUID with a level and keywords; processes that
// registered that provider hear of it through their control or enable callback (on a
// thread of the tracing system, or inside the registration call when the provider is
// already enabled) and their events go to the session's ring file. Sessions belong to
// one user: a process sees only the sessions of its own effective user (session.h).
//
// A logger handle (TRACEHANDLE given to a control callback) packs the session's logger
// id (bits 0..15), the enable level (bits 16..23) and the enable flags (bits 32..63).
// Do not use registrations in a forked child that has not called exec.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host/win/guid.h"
#include "host/win/types.h"

using ULONG64 = std::uint64_t;
using TRACEHANDLE = ULONG64;
using PTRACEHANDLE = TRACEHANDLE*;
using REGHANDLE = ULONGLONG;
using PREGHANDLE = REGHANDLE*;

// What GetTraceLoggerHandle answers for a bad buffer.
inline constexpr TRACEHANDLE INVALID_PROCESSTRACE_HANDLE = ~TRACEHANDLE{0};

enum WMIDPREQUESTCODE : ULONG {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
    WMI_CAPTURE_STATE = 10,
};

// Control callback of a classic provider: (request, context, buffer size in/out, buffer).
using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext, ULONG* BufferSize,
                               PVOID Buffer);

inline constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr ULONG WNODE_FLAG_USE_GUID_PTR = 0x00080000;
inline constexpr ULONG WNODE_FLAG_USE_MOF_PTR = 0x00100000;

// The buffer a control callback receives: HistoricalContext holds the logger handle.
struct WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};
static_assert(sizeof(WNODE_HEADER) == 48);
static_assert(offsetof(WNODE_HEADER, HistoricalContext) == 8);
static_assert(offsetof(WNODE_HEADER, Guid) == 24);
static_assert(offsetof(WNODE_HEADER, Flags) == 44);

// Header of a classic event. With WNODE_FLAG_USE_MOF_PTR, Size counts the header and
// the MOF_FIELD records that follow it; otherwise the event's data follows the header
// inline up to Size bytes.
struct EVENT_TRACE_HEADER {
    USHORT Size;
    union {
        USHORT FieldTypeFlags;
        struct {
            UCHAR HeaderType;
            UCHAR MarkerFlags;
        };
    };
    union {
        ULONG Version;
        struct {
            UCHAR Type;
            UCHAR Level;
            USHORT Version;
        } Class;
    };
    ULONG ThreadId;
    ULONG ProcessId;
    LARGE_INTEGER TimeStamp;
    union {
        GUID Guid;
        ULONGLONG GuidPtr;
    };
    union {
        struct {
            ULONG KernelTime;
            ULONG UserTime;
        };
        ULONG64 ProcessorTime;
        struct {
            ULONG ClientContext;
            ULONG Flags;
        };
    };
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);
static_assert(offsetof(EVENT_TRACE_HEADER, Class) == 4);
static_assert(offsetof(EVENT_TRACE_HEADER, ThreadId) == 8);
static_assert(offsetof(EVENT_TRACE_HEADER, TimeStamp) == 16);
static_assert(offsetof(EVENT_TRACE_HEADER, Guid) == 24);
static_assert(offsetof(EVENT_TRACE_HEADER, ClientContext) == 40);
static_assert(offsetof(EVENT_TRACE_HEADER, Flags) == 44);

struct MOF_FIELD {
    ULONG64 DataPtr;
    ULONG Length;
    ULONG DataType;
};
static_assert(sizeof(MOF_FIELD) == 16);

struct TRACE_GUID_REGISTRATION {
    const GUID* Guid;
    HANDLE RegHandle;
};
static_assert(sizeof(TRACE_GUID_REGISTRATION) == 16);

// Message flags of TraceMessage.
inline constexpr ULONG TRACE_MESSAGE_SEQUENCE = 1;
inline constexpr ULONG TRACE_MESSAGE_GUID = 2;
inline constexpr ULONG TRACE_MESSAGE_COMPONENTID = 4;
inline constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 8;
inline constexpr ULONG TRACE_MESSAGE_PERFORMANCE_TIMESTAMP = 16;
inline constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 32;

// Standard levels.
inline constexpr UCHAR TRACE_LEVEL_NONE = 0;
inline constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
inline constexpr UCHAR TRACE_LEVEL_ERROR = 2;
inline constexpr UCHAR TRACE_LEVEL_WARNING = 3;
inline constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
inline constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

// Classic providers. RegisterTraceGuidsW calls the control callback with
// WMI_ENABLE_EVENTS before it returns when a session already enables the provider;
// later enables and disables come on the tracing system's thread. Each registration
// of TraceGuidReg gets a nonzero RegHandle. UnregisterTraceGuids waits for a callback
// of that registration still running on another thread.
ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, const GUID* ControlGuid,
                          ULONG GuidCount, TRACE_GUID_REGISTRATION* TraceGuidReg, LPCWSTR MofImagePath,
                          LPCWSTR MofResourceName, PTRACEHANDLE RegistrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
// For the buffer of a control callback: the logger handle, or INVALID_PROCESSTRACE_HANDLE
// with ERROR_INVALID_HANDLE (ERROR_INVALID_PARAMETER for a null buffer) as last error.
TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer);
// 0 with ERROR_INVALID_HANDLE as last error for a handle of no session of this process.
UCHAR GetTraceEnableLevel(TRACEHANDLE TraceHandle);
ULONG GetTraceEnableFlags(TRACEHANDLE TraceHandle);
// Writes one classic event to the session of the logger handle. ERROR_INVALID_HANDLE for
// an unknown or stopped session, ERROR_INVALID_PARAMETER for a malformed header,
// ERROR_MORE_DATA when the event is larger than 64 KiB.
ULONG TraceEvent(TRACEHANDLE TraceHandle, EVENT_TRACE_HEADER* EventTrace);
// Variable arguments: (const void* data, size_t length) pairs ended by a null pointer.
ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, const GUID* MessageGuid, USHORT MessageNumber,
                   ...);
ULONG TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, const GUID* MessageGuid, USHORT MessageNumber,
                     va_list MessageArgList);

// Manifest providers.
struct EVENT_DESCRIPTOR {
    USHORT Id;
    UCHAR Version;
    UCHAR Channel;
    UCHAR Level;
    UCHAR Opcode;
    USHORT Task;
    ULONGLONG Keyword;
};
static_assert(sizeof(EVENT_DESCRIPTOR) == 16);
static_assert(offsetof(EVENT_DESCRIPTOR, Keyword) == 8);

struct EVENT_DATA_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Reserved;
};
static_assert(sizeof(EVENT_DATA_DESCRIPTOR) == 16);

struct EVENT_FILTER_DESCRIPTOR {
    ULONGLONG Ptr;
    ULONG Size;
    ULONG Type;
};
static_assert(sizeof(EVENT_FILTER_DESCRIPTOR) == 16);

inline constexpr ULONG EVENT_CONTROL_CODE_DISABLE_PROVIDER = 0;
inline constexpr ULONG EVENT_CONTROL_CODE_ENABLE_PROVIDER = 1;
inline constexpr ULONG EVENT_CONTROL_CODE_CAPTURE_STATE = 2;
inline constexpr ULONG MAX_EVENT_DATA_DESCRIPTORS = 128;

// Enable callback of a manifest provider. With several sessions it is given the highest
// level (0 counts as the highest) and the union of the keywords of all of them.
using PENABLECALLBACK = void (*)(const GUID* SourceId, ULONG IsEnabled, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                 ULONGLONG MatchAllKeyword, EVENT_FILTER_DESCRIPTOR* FilterData,
                                 PVOID CallbackContext);

ULONG EventRegister(const GUID* ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                    PREGHANDLE RegHandle);
ULONG EventUnregister(REGHANDLE RegHandle);
// Writes the event to every session whose level and keywords let it pass. An event
// larger than 64 KiB gives ERROR_ARITHMETIC_OVERFLOW; an unknown handle ERROR_INVALID_HANDLE.
ULONG EventWrite(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor, ULONG UserDataCount,
                 EVENT_DATA_DESCRIPTOR* UserData);
BOOLEAN EventEnabled(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor);
BOOLEAN EventProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword);

inline void EventDataDescCreate(EVENT_DATA_DESCRIPTOR* d, const void* data, ULONG size) {
    d->Ptr = reinterpret_cast<ULONGLONG>(data);
    d->Size = size;
    d->Reserved = 0;
}

// The debugger output: one line to standard error, written in one call.
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);
