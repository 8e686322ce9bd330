/*
 * Routes reports to one process-wide handler held in an atomic pointer. A report loads the
 * pointer, formats its arguments and calls Log on the calling thread; with no handler set, it
 * first installs the default one, which a later registration may replace. Registering and
 * unregistering change the pointer without a lock. Handlers are not owned here, and unregistering
 * does not wait for a Log call already running on another thread, so a handler must outlive such
 * calls.
 */
#include "platform/core/internal_logger.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "host/text/utf.h"
#include "host/trace/trace.h"
#include "host/win/errors.h"

namespace Keelbase {
namespace {

// Constant-initialised, like the pointer below, so a report made from another file's static
// initialiser finds both ready.
constinit CDefaultLoggingHandler g_default_handler;
// Read by reporters on any thread; changed by registration.
constinit std::atomic<ILoggingHandler*> g_handler{nullptr};

constexpr const WCHAR* kSource = u"Logging\\internal_logging";
constexpr const WCHAR* kRegister = u"Keelbase::CLogger::RegisterHandler";
constexpr const WCHAR* kUnregister = u"Keelbase::CLogger::UnregisterHandler";

// Keeps the low 32 bits to fit the 0x%08X fields: 0x00007F1234567890 prints as 0x34567890, so two
// different handlers can show the same number.
DWORD low32(const void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

// Formats and hands one report to the given handler; the registration is not touched,
// so reports from other threads keep reaching the registered handler meanwhile.
void deliver(ILoggingHandler* handler, DWORD kind, const WCHAR* file, const WCHAR* function, INT line,
             const WCHAR* format, std::span<const host::text::FormatArg> args) {
    std::u16string text;
    // Running out of memory while formatting still yields a report, because the replacement text
    // is a literal; it goes out as an error whatever the kind was.
    try {
        text = host::text::vformat(format ? std::u16string_view(format) : std::u16string_view(), args);
    } catch (const std::bad_alloc&) {
        handler->Log(ReportError, file, function, line, u"General memory-allocation failure in Keelbase logger.");
        return;
    }
    // The buffer dies on return, so a handler that keeps the text must copy it.
    handler->Log(kind, file, function, line, text.c_str());
}

template <class... Args>
void deliver_to(ILoggingHandler* handler, const WCHAR* function, INT line, const WCHAR* format,
                const Args&... args) {
    deliver(handler, ReportError, kSource, function, line, format, host::text::make_format_args(args...));
}

}  // namespace

CDefaultLoggingHandler& CDefaultLoggingHandler::instance() { return g_default_handler; }

void CDefaultLoggingHandler::Log(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) {
    const WCHAR* format = nullptr;
    switch (kind) {
        case ReportNothing: return;
        case ReportInformation: format = u"%s(%d): [INFO]: [%s]: %s\n"; break;
        case ReportError: format = u"%s(%d): [ERROR]: [%s]: %s\n"; break;
        default: format = u"%s(%d): [UNKNOWN]: [%s]: %s\n"; break;
    }
    std::u16string out = host::text::format(format, file, line, function, text);
    OutputDebugStringW(out.c_str());
}

DWORD CLogger::RegisterHandler(ILoggingHandler* handler) {
    if (!handler) {
        Report(ReportError, kSource, kRegister, __LINE__, u"%s: Cannot Register (NULL) handler",
               system_message(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* current = g_handler.load();
    // An empty slot, the same handler again and the default one may be replaced. A failed
    // exchange, spurious or because another thread got in first, reloads current and the condition
    // is checked afresh, so a foreign handler is not overwritten.
    while (!current || current == handler || current == &g_default_handler) {
        if (g_handler.compare_exchange_weak(current, handler)) return 0;
    }
    Report(ReportError, kSource, kRegister, __LINE__,
           u"%s: Registered Logging Handler 0x%08X cannot be replaced with 0x%08X",
           system_message(ERROR_INVALID_STATE), low32(current), low32(handler));
    return ERROR_INVALID_STATE;
}

DWORD CLogger::UnregisterHandler(ILoggingHandler* handler) {
    if (!handler) {
        Report(ReportError, kSource, kUnregister, __LINE__, u"%s: Cannot Unregister (NULL) handler",
               system_message(ERROR_INVALID_PARAMETER));
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* current = g_handler.load();
    if (!current) {
        // The report goes to the handler being unregistered, which nobody else hears.
        deliver_to(handler, kUnregister, __LINE__,
                   u"%s: Request to Unregister Logging handler 0x%08X, but none are registered",
                   system_message(ERROR_INVALID_STATE), low32(handler));
        return ERROR_INVALID_STATE;
    }
    if (current == handler) {
        // Exchanged rather than stored, so a different handler that another thread registered
        // since the load stays in place.
        g_handler.compare_exchange_strong(current, nullptr);
        return 0;
    }
    const WCHAR* format = u"%s: Failed to Unregister Logging handler (requested handler 0x%08X != registered "
                          u"handler 0x%08X)";
    std::u16string message = system_message(ERROR_INVALID_STATE);
    deliver_to(current, kUnregister, __LINE__, format, message, low32(handler), low32(current));
    deliver_to(handler, kUnregister, __LINE__, format, message, low32(handler), low32(current));
    return ERROR_INVALID_STATE;
}

DWORD CLogger::VReport(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                       std::span<const host::text::FormatArg> args) {
    ILoggingHandler* handler = g_handler.load();
    if (!handler) {
        RegisterHandler(&g_default_handler);
        // Loaded again because another thread may have registered its own handler first, which
        // then gets this report, or have unregistered it, which leaves null.
        handler = g_handler.load();
        if (!handler) return ERROR_INVALID_STATE;
    }
    deliver(handler, kind, file, function, line, format, args);
    return 0;
}

ILoggingHandler* CLogger::Handler() { return g_handler.load(); }

std::u16string system_message(DWORD code) { return host::text::to_utf16(host::win::win32_message(code)) + u"\r\n"; }

}  // namespace Keelbase
