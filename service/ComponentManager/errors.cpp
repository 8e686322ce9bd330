/*
 * Turns error codes into text and log lines. A std::error_code carries a number and a category:
 * the two category singletons supply the name and the text, and the reporting and formatting
 * functions join these with the number that printed_code_value gives. report_error hands its code
 * back, so a caller can report and return in one expression. Static initialization also passes
 * this library's kol category down to the utilities, which cannot reach up for it.
 */
#include "service/ComponentManager/errors.h"

#include <algorithm>

#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/user_token.h"

namespace halvo {

const char* kol_error_category::name() const noexcept { return "kol_error"; }

// Covers more numbers than kol_errc names, the 1000s and 2000 among them. Numbers without a case,
// such as 12 and 13, get the default text, so a caller always has a string to print.
std::string kol_error_category::message(int value) const {
    switch (value) {
        case 0: return "success";
        case 1: return "malformed message";
        case 2: return "failed to initialize a required component";
        case 3: return "failed to find Tarvex install directory";
        case 4: return "component has already been initialized";
        case 5: return "feature has been intentionally disabled in this configuration";
        case 6: return "feature has been deprecated and may not be fully supported";
        case 7: return "operation was canceled unexpectedly";
        case 8: return "operation was rejected due to security reasons";
        case 9: return "operation failed as component is not yet initialized";
        case 10: return "operation was unable to proceed with provided parameters";
        case 11: return "operation was unable to continue with the current state of the service";
        case 14: return "no active session ids";
        case 15: return "multiple active user sessions";
        case 1000: return "livgard setup already called";
        case 1001: return "unable to get livgard scanner path";
        case 1002: return "unable to get default scanner path";
        case 1003: return "failed to load the scanner dll";
        case 1004: return "json configuration parse failed";
        case 1005: return "unable to create remediation interface";
        case 1006: return "livgard scanner loaded already";
        case 1007: return "failed to get the file version from binary";
        case 1008: return "mixed mode due to mismatched file versions";
        case 1009: return "unable to load one or more dll function";
        case 1100: return "vq monitor failed to monitor a process";
        case 1101: return "vq monitor failed doing a static reputation lookup";
        case 1200: return "livgard remediation failed because quarantine is disabled";
        case 1201: return "livgard remediation failed because quarantine Start method returned an error";
        case 1202: return "livgard remediation failed because End method returned an error";
        case 2000: return "failed to get the file reputation from the remediation engine";
        default: return "not yet classified";
    }
}

// std::error_code compares categories by address, so every kol code has to refer to this one
// object. The function-local static is built on the first call, which makes it usable from other
// static initializers too.
const kol_error_category& kol_category() {
    static const kol_error_category instance;
    return instance;
}

// The utilities sit below this library and make their "kol_error" codes with the
// category installed here, so that they compare equal with this library's codes.
namespace {
// The comma expression runs the call during static initialization and yields true; the variable
// exists only to give the call a place to run.
const bool g_kol_category_installed = (detail::set_kol_error_category(&kol_category()), true);
}

const char* win32_error_category::name() const noexcept { return "win32"; }

std::string win32_error_category::message(int value) const {
    // Win32 numbers and HRESULTs share the category; the texts are the core library's.
    return experimental::Keelbase::win32_category().message(value);
}

// A single instance for the same reason as kol_category: two win32 codes with equal numbers would
// differ if their categories were separate objects.
const win32_error_category& win32_category_instance() {
    static const win32_error_category instance;
    return instance;
}


std::error_code report_error(std::error_code code, const WCHAR* expression, const WCHAR* file, const WCHAR* function,
                             INT line) noexcept {
    // Zero counts as success in either category and leaves no log line.
    if (!code.value()) return code;
    // The function is noexcept, so an exception from building the text would end the process. It
    // is swallowed below instead: the log line is lost, but the caller still gets its code.
    try {
        // 4 is the level asked for; the scopes active on this thread can lower it, or give 0 to
        // silence the code.
        const int reported = reported_level(code, 4);
        if (!reported) return code;
        const DWORD level = static_cast<DWORD>(reported);
        // Leaves before any text is built when neither a sink nor the core logger would take the
        // line.
        if (!kol_log::has_sink() && !ETWLogging::is_enabled(level)) return code;
        // Held in a named local because the format arguments take its c_str(), which must stay
        // valid until write_at has formatted the line.
        std::string reason = code.category().message(code.value());
        const char* name = code.category().name();
        auto args = host::text::make_format_args(static_cast<std::uint32_t>(printed_code_value(code)),
                                                 expression ? expression : u"", reason.c_str(), name);
        kol_log::write_at(level, file, function, line, u"[KOL][error_code: 0x%x] '%s' failed with reason: %hs (%hs)",
                          args);
    } catch (...) {
    }
    return code;
}


// Unlike report_error this neither logs nor looks at the thread's scopes, so silenced codes are
// formatted too.
std::string format_error_code(const std::error_code& code) {
    std::string reason = code.category().message(code.value());
    return host::text::format("[KOL][error_code: 0x%x][reason: %s] (%s)", static_cast<std::uint32_t>(printed_code_value(code)),
                              reason.c_str(), code.category().name());
}

// The short form without the reason: a kol_error code printed as 10 gives "kol_error:0xa".
std::string error_code_to_string(const std::error_code& code) {
    return host::text::format("%s:0x%x", code.category().name(), static_cast<std::uint32_t>(printed_code_value(code)));
}

std::string vformat_narrow(std::string_view format, std::span<const host::text::FormatArg> args) {
    return host::text::vformat(format, args);
}

int vformat_wide_truncating(WCHAR* buffer, std::size_t count, std::u16string_view format,
                            std::span<const host::text::FormatArg> args) {
    return host::text::vsnformat(buffer, count, format, args);
}

}  // namespace halvo
