// The module's five trace controls, registered while the library is loaded. A static
// object rather than an ELF destructor, so the registrations go before the program's host
// layer does at exit.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/trace/control.h"
#include "host/trace/trace.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/scanner.h"

namespace rvn_provider {
namespace {

// Registers five trace controls for the lifetime of one static object and sends the module's
// messages out through the first of them. Trace sessions change a control's logger, level and
// flags through the callback, and each message tests that state before any text is formatted. The
// free functions at the end are the way in for the rest of the library: they filter, format into a
// fixed buffer and pass the text to the object.
constexpr GUID kControlGuids[5] = {
    {0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}},
    {0xDECB5AAF, 0xFB0C, 0x4A1B, {0xBF, 0xD2, 0x4F, 0x82, 0xFE, 0x42, 0xEB, 0xC1}},
    {0xF53D2804, 0x7D41, 0x4860, {0xBA, 0x56, 0x79, 0x9D, 0x30, 0x02, 0x7A, 0xDF}},
    {0x77B91B02, 0xC459, 0x4C83, {0xA2, 0x12, 0x96, 0xA0, 0x38, 0xDD, 0x1E, 0xE0}},
    {0x248F58C7, 0x6A9B, 0x4B3B, {0x97, 0xF3, 0x22, 0xA4, 0x30, 0x92, 0x48, 0x49}},
};

using Control = host::trace::ControlState;
using host::trace::control_state_callback;

class Module {
public:
    Module() {
        module_state().load_time = static_cast<std::uint64_t>(std::time(nullptr));
        for (std::size_t i = 0; i < 5; ++i) {
            TRACE_GUID_REGISTRATION reg{&kControlGuids[i], nullptr};
            TRACEHANDLE handle = 0;
            // Each registration carries its own state object as context, so the callback changes
            // only that control. If one fails, no handle is stored and the remaining controls are
            // still registered.
            if (RegisterTraceGuidsW(control_state_callback, &controls_[i], &kControlGuids[i], 1, &reg, nullptr, nullptr,
                                    &handle) == ERROR_SUCCESS)
                controls_[i].registration = handle;
        }
        write(4, "RvnProvider loaded");
    }
    ~Module() {
        // Written before the loop below, because the first control must still be registered for
        // the message to go out.
        write(4, "RvnProvider unloading");
        for (auto& c : controls_)
            if (c.registration) UnregisterTraceGuids(c.registration);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool enabled(ULONG flag, UCHAR level) {
        Control& c = controls_[0];
        // A flag of 0 asks about the level alone; otherwise at least one of the given bits must be
        // enabled.
        return c.logger.load() && c.level.load() >= level && (!flag || (c.flags.load() & flag));
    }

    void write(UCHAR level, const char* text) {
        Control& c = controls_[0];
        // The logger is read once, so the handle that was tested is the one used even if a session
        // stops in between.
        TRACEHANDLE logger = c.logger.load();
        if (!logger || c.level.load() < level) return;
        // The text goes as a pointer and length pair, without its terminating zero, and the null
        // pointer ends the argument list.
        TraceMessage(logger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kControlGuids[0], level, text,
                     std::strlen(text), nullptr);
    }

private:
    Control controls_[5];
};

Module provider_module;

}  // namespace

namespace {

void write_formatted(unsigned char level, const char* format, va_list args) {
    if (!provider_module.enabled(0, level)) return;  // not formatted for nothing
    // Longer messages are cut to 511 characters plus the terminator.
    char text[512];
    if (std::vsnprintf(text, sizeof text, format, args) < 0) return;
    provider_module.write(level, text);
}

}  // namespace

void trace(unsigned char level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(level, format, args);
    va_end(args);
}

void trace_text(unsigned char level, const char* text) {
    if (text) provider_module.write(level, text);
}

bool trace_enabled(unsigned long flag, unsigned char level) {
    return provider_module.enabled(static_cast<ULONG>(flag), level);
}

void trace_category(unsigned long flag, unsigned char level, const char* format, ...) {
    // The flag has to be tested here, since write_formatted checks only the level.
    if (!trace_enabled(flag, level)) return;
    va_list args;
    va_start(args, format);
    write_formatted(level, format, args);
    va_end(args);
}

}  // namespace rvn_provider
