/*
 * Gives the service its program path, Win32 error texts, range-checked number parsing, JSON
 * helpers and a formatted log call. Path functions return a result that carries either the text or
 * an error code in win32_category, and module_directory_of passes an incoming error on unchanged.
 * The two to_numeric_internal overloads share refuse, which logs why a text was turned down and
 * hands back the default.
 */
#include "service/Utils/module_helpers.h"

#include <limits>
#include <string>
#include <vector>

#include "host/loader/loader.h"
#include "host/text/number.h"
#include "host/win/errors.h"
#include "platform/messaging/json_parser.h"
#include "service/Utils/utils_log.h"

namespace experimental::Keelbase {

std::string win32_error_category::message(int value) const {
    auto v = static_cast<std::uint32_t>(value);
    // The top bit tells the two kinds of code apart: 5 is looked up as a Win32 code, 0x80070005 as
    // an HRESULT.
    std::string text = (v & 0x80000000u) ? host::win::hresult_message(static_cast<HRESULT>(v))
                                         : host::win::win32_message(v);
    if (text.empty()) text = host::text::format("Unknown error 0x%08X", v);
    auto cut = text.find_first_of("\r\n");
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

const win32_error_category& win32_category() {
    // Error categories compare by address, so error codes made in different places match only
    // because they all refer to this one object.
    static const win32_error_category instance;
    return instance;
}

halvo::result<std::u16string> get_module_path() {
    constexpr DWORD size = 32768;
    // On the heap, since 32768 characters take 64 KB, a large piece of a thread's stack.
    std::vector<WCHAR> buffer(size, 0);
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0)
        return halvo::make_error_result<std::u16string>(
            std::error_code(static_cast<int>(::GetLastError()), win32_category()));
    return halvo::make_success_result(std::u16string(buffer.data(), n));
}

halvo::result<std::u16string> module_directory_of(halvo::result<std::u16string> path) {
    if (!path) return path;
    // Only a backslash counts as a separator: "C:\app\svc.exe" gives "C:\app".
    auto slash = path.value.rfind(u'\\');
    if (slash == std::u16string::npos)
        return halvo::make_error_result<std::u16string>(std::error_code(ERROR_PATH_NOT_FOUND, win32_category()));
    return halvo::make_success_result(path.value.substr(0, slash));
}

halvo::result<std::u16string> get_module_directory() { return module_directory_of(get_module_path()); }

}  // namespace experimental::Keelbase

namespace halvo {
namespace {

template <class T>
T refuse(std::u16string_view text, T fallback, bool parsed) {
    std::u16string t(text);
    std::u16string d = host::text::format(u"%I64d", fallback);
    // Formatted again for unsigned types, as the signed form would show a default above the signed
    // maximum as a negative number.
    if constexpr (std::is_unsigned_v<T>) d = host::text::format(u"%I64u", fallback);
    if (parsed)
        UTILS_LOG(2, u"Parsed value for '%s' was out of range, returning default '%s'", t, d);
    else
        UTILS_LOG(2, u"Failed to parse a number from '%s', returning default '%s'", t, d);
    return fallback;
}

}  // namespace

std::int64_t to_numeric_internal(std::u16string_view text, std::int64_t fallback, std::int64_t minimum,
                                 std::int64_t maximum) {
    if (text.empty()) {
        UTILS_LOG(4, u"Invalid argument to_numeric '%s'", std::u16string(text));
        return fallback;
    }
    const host::text::leading_integer p = host::text::read_leading_integer(text);
    if (!p.converted) return refuse(text, fallback, false);
    if (auto value = p.in_range(minimum, maximum)) return *value;
    return refuse(text, fallback, true);
}

std::uint64_t to_numeric_internal(std::u16string_view text, std::uint64_t fallback, std::uint64_t minimum,
                                  std::uint64_t maximum) {
    if (text.empty()) {
        UTILS_LOG(4, u"Invalid argument to_numeric '%s'", std::u16string(text));
        return fallback;
    }
    const host::text::leading_integer p = host::text::read_leading_integer(text);
    if (!p.converted) return refuse(text, fallback, false);
    // Tested before the magnitude is used, since a number that overflowed has no 64-bit value to
    // compare with the range.
    if (p.overflow) return refuse(text, fallback, true);
    // wcstoull negates a "-" number in unsigned arithmetic: "-1" is the largest value.
    const std::uint64_t value = p.negative ? 0 - p.magnitude : p.magnitude;
    // This also turns away most negative texts when the range is narrow: with a maximum of
    // 4294967295, "-1" has become 18446744073709551615 and yields the default.
    if (value < minimum || value > maximum) return refuse(text, fallback, true);
    return value;
}

// The header only declares JSONParser, so code that lets the returned pointer destroy the document
// must include the parser's own header.
std::unique_ptr<Orvik::JSONParser> make_json_parser() { return std::make_unique<Orvik::JSONParser>(); }

std::u16string to_json_string(Orvik::JSONParser& parser, std::u16string& out) {
    out = parser.toString();
    return out;
}

void cut_log_message(std::u16string& text) {
    // The limit and the kept length differ: 4160 characters stay whole, while 4161 are cut to
    // 2080.
    if (text.size() > 4160) text.resize(2080);
}

ETWLogging::LoggerFront* get_logger() { return ETWLogging::get_logger(); }

void vlog_formatted(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                    std::u16string_view format, std::span<const host::text::FormatArg> args) {
    ETWLogging::LoggerFront* logger = get_logger();
    // Leaves before formatting, so a call without a logger costs little. The cut comes after
    // formatting because it is the expanded message that is measured, not the format string.
    if (!logger) return;
    std::u16string text = host::text::vformat(format, args);
    cut_log_message(text);
    ETWLogging::write_log_text(logger, file, function, line, level, text.c_str());
}

}  // namespace halvo
