// The telemetry server: the COM class the analytics transport hands each event to, as
// a flat JSON object in the second of three BSTRs (the other two are empty). The
// platform service serves it as a local server; every event becomes one line of
// <data>/telemetry/events.jsonl.
//
// The interface is described here once, for the server and for its clients.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "host/com/com.h"

namespace host::platform {
inline constexpr CLSID CLSID_TelemetryServer = host::win::make_guid("E782BE15-9936-4A7F-8DF9-9AB95D229DF1");
}  // namespace host::platform

#define HALVO_ITelemetryEvents_METHODS(M) \
    M(TrackEvent, (in, BSTR, reserved1)(in, BSTR, event_json)(in, BSTR, reserved2))
HALVO_COM_INTERFACE(ITelemetryEvents, IUnknown, "AC29BAF7-7EFF-4A82-8B29-76B1A3E27A6D",
                    HALVO_ITelemetryEvents_METHODS)

namespace host::platform {

// The events file. Each event is checked to be one JSON object and written again in
// compact form as one UTF-8 line, so a line never holds more or less than one event.
class TelemetryLog {
public:
    struct Options {
        std::filesystem::path file;                // empty: <data>/telemetry/events.jsonl
        std::uint64_t max_bytes = 16u << 20;       // then it becomes "<file>.1" and a new file starts
        std::size_t max_event = 64u << 10;         // UTF-16 units of one event's text
    };
    explicit TelemetryLog(Options options);
    ~TelemetryLog();
    TelemetryLog(const TelemetryLog&) = delete;
    TelemetryLog& operator=(const TelemetryLog&) = delete;

    // S_OK; E_INVALIDARG for text that is not one JSON object (or is too long, or holds
    // a lone surrogate); STG_E_WRITEFAULT when the file cannot be written.
    HRESULT write(std::u16string_view json);
    const std::filesystem::path& file() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The class object of the telemetry server in this process (COM initialised for the
// multithreaded apartment by the caller). Any local user may send events.
class TelemetryServer {
public:
    TelemetryServer();
    ~TelemetryServer();  // stops
    TelemetryServer(const TelemetryServer&) = delete;
    TelemetryServer& operator=(const TelemetryServer&) = delete;

    HRESULT start(TelemetryLog::Options options);
    void stop();

private:
    std::shared_ptr<TelemetryLog> log_;
    DWORD cookie_ = 0;
};

}  // namespace host::platform
