// The core library's own reports: Keelbase::CLogger hands each to one registered
// handler; until one registers, a default handler writes them to the debugger output
// (standard error here). The process logger registers its bridge handler, which
// carries the reports into the process log.
#pragma once

#include <span>
#include <string>

#include "host/text/format.h"
#include "host/win/types.h"

namespace Keelbase {

// Kinds: 0 nothing to report, 1 information, 2 error; any other value is unknown.
inline constexpr DWORD ReportNothing = 0;
inline constexpr DWORD ReportInformation = 1;
inline constexpr DWORD ReportError = 2;

class ILoggingHandler {
public:
    virtual void Log(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) = 0;

protected:
    ~ILoggingHandler() = default;
};

// Writes "%s(%d): [INFO]: [%s]: %s\n" (or [ERROR], [UNKNOWN]) of file, line, function
// and text to the debugger output; kind 0 writes nothing.
class CDefaultLoggingHandler final : public ILoggingHandler {
public:
    constexpr CDefaultLoggingHandler() = default;
    void Log(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) override;
    static CDefaultLoggingHandler& instance();
};

class CLogger {
public:
    // 0; 87 for a null handler; 5023 when another handler than the default one is
    // registered (it stays, and hears of the refusal).
    static DWORD RegisterHandler(ILoggingHandler* handler);
    // 0; 87 for a null handler; 5023 when nothing or another handler is registered.
    static DWORD UnregisterHandler(ILoggingHandler* handler);
    // Delivers a printf-style report to the registered handler (the default handler
    // when none is); 0 once delivered.
    template <class... Args>
    static DWORD Report(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                        const Args&... args) {
        return VReport(kind, file, function, line, format, host::text::make_format_args(args...));
    }
    static DWORD VReport(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                         std::span<const host::text::FormatArg> args);
    // The registered handler (null when none).
    static ILoggingHandler* Handler();
};

// The system's message text for a Win32 code, with its trailing line break.
std::u16string system_message(DWORD code);

}  // namespace Keelbase
