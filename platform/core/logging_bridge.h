// The bridges into the process logger: the handler that carries the core library's
// internal reports (internal_logger.h), and the sink that carries the host layer's
// diagnostics (host/log) once the logger front exists.
#pragma once

#include "platform/core/internal_logger.h"
#include "platform/core/logging.h"

namespace ETWLogging {

// Reports of kinds 0 and 1 are written at level 1, kind 2 at level 4, any other kind
// at level 2, without a level test. Holds no state; its destruction (at exit)
// unregisters it and clears it from the front.
class CKeelbaseLogHandler final : public Keelbase::ILoggingHandler {
public:
    void Log(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) override;
    ~CKeelbaseLogHandler();
};
// The one bridge handler, made on first use.
CKeelbaseLogHandler* keelbase_log_handler();

// host::log levels as logging levels: critical 5, error 4, warning 2, info 3, verbose 1.
LogLevel level_from_host(int host_level);

}  // namespace ETWLogging
