// The communicator's trace messages: five classic trace controls registered while the
// library is attached, and trace points that send only a message number, the source
// unit's message GUID and typed arguments (never a formatted text). They go through the
// program's host/trace calls; the library links no trace code of its own.
//
// Use: `Trace::Point(Trace::Unit::Http, 12, Trace::kError, code)` writes message 12 of
// the HTTP unit with one 32-bit argument when a session enabled the unit's control with
// the unit's flag bit and a level above kError.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "host/trace/trace.h"

namespace Trace {

// A trace point is written when the enable level exceeds its threshold.
inline constexpr UCHAR kError = 1;
inline constexpr UCHAR kInfo = 3;
inline constexpr UCHAR kDetail = 4;
inline constexpr UCHAR kEntry = 5;  // entry of every public operation

// Source units: each has its own message GUID, control and flag bit.
enum class Unit : std::uint8_t {
    Facade,
    CloudBackend,
    EnterpriseBackend,
    BehaviourBackend,
    RestClient,   // REST client, API object and requests
    Http,         // connection, requests, sessions, proxies
    Records,      // telemetry record writers and value helpers
    Monitor,      // connectivity monitor, back-off, disk log
    Count_,
};

// One control block per control GUID, linked in a fixed order. The enable fields are
// written by the attach/detach code and the control callback and read by trace points
// without a lock (atomics of the fields' own widths).
struct ControlBlock {
    ControlBlock* next = nullptr;
    TRACEHANDLE registration = 0;
    std::atomic<TRACEHANDLE> logger{0};
    std::atomic<UCHAR> level{0};
    UCHAR option = 0;  // bit 2: enable state kept elsewhere; never set here
    std::atomic<ULONG> flags{0};
    const GUID* control_guid = nullptr;
};

// Process attach: links and registers the five controls. False (nothing registered)
// when the process's module file name cannot be had. Calling it twice does nothing more.
bool Attach();
// Process detach: unregisters every registered control and clears its handle.
void Detach();
// The control callback registered for each block (context: the block).
ULONG ControlCallback(WMIDPREQUESTCODE request, PVOID context, ULONG* buffer_size, PVOID buffer);

// The first block of the list (null before Attach), for tests and the tools.
ControlBlock* Controls();
// The unit's message GUID and its flag bit.
const GUID& MessageGuid(Unit unit);
ULONG FlagOf(Unit unit);

// Whether a trace point of the unit with that threshold would be written now.
bool Enabled(Unit unit, UCHAR threshold);

// One argument of a trace point: address and length, as TraceMessage takes them.
struct Arg {
    const void* data;
    std::size_t size;
};

// Writes the trace point: `count` arguments (at most 16).
void Write(Unit unit, USHORT number, const Arg* args, std::size_t count);

namespace detail {
// A wide text argument: the text with its zero; null as "NULL", empty as "<NULL>".
Arg Text(const char16_t* text);
inline Arg Text(const std::u16string& text) { return Text(text.c_str()); }
template <class T>
Arg Value(const T& v) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "integers only");
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "32- or 64-bit values");
    return Arg{&v, sizeof(T)};
}
inline Arg ToArg(const char16_t* t) { return Text(t); }
inline Arg ToArg(char16_t* t) { return Text(t); }
inline Arg ToArg(const std::u16string& t) { return Text(t); }
template <class T>
Arg ToArg(const T& v) { return Value(v); }
}  // namespace detail

// A trace point with typed arguments: 32-bit and 64-bit integers (by their type's size)
// and wide texts (const char16_t* or std::u16string). Passwords, ids and keys are never
// traced.
template <class... Args>
void Point(Unit unit, USHORT number, UCHAR threshold, const Args&... args) {
    if (!Enabled(unit, threshold)) return;
    if constexpr (sizeof...(Args) == 0) {
        Write(unit, number, nullptr, 0);
    } else {
        const Arg packed[] = {detail::ToArg(args)...};
        Write(unit, number, packed, sizeof...(Args));
    }
}

// The enterprise server back-end's registry traces: the value name "Last Reputation
// Change Time" followed by a 64-bit time or a wide text.
void RegistryTime(USHORT number, UCHAR threshold, std::uint64_t time);
void RegistryText(USHORT number, UCHAR threshold, const char16_t* text);

}  // namespace Trace
