// The logging call, its levels and the process logger front.
//
// A call site is a level test plus one non-template call:
//
//     HALVO_LOG(3, u"Opened %s (%lu)", name, count);
//     HALVO_LOG_STREAM(1) << u"value " << value;
//
// The arguments are evaluated only when the level passes. The call carries the source
// file (with backslashes, as the logging objects cut names at the last backslash) and
// the qualified function name ("halvo::installer::ZhsServiceInstaller::CreateControl"),
// both made at compile time.
//
// One logger front per process is built by the first logging call from the identity
// values in force then (LoggerIdentity); the logging object it holds writes either to
// the ETW provider (etw_logger.h) or to text log files (text_logger.h).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "host/text/format.h"
#include "host/win/types.h"

namespace ETWLogging {

// Levels: 1 "Normal", 2 "Warning", 3 "Information", 4 "Error", 5 "Critical",
// 6 a second "Information".
using LogLevel = DWORD;
inline constexpr LogLevel LevelNormal = 1;
inline constexpr LogLevel LevelWarning = 2;
inline constexpr LogLevel LevelInformation = 3;
inline constexpr LogLevel LevelError = 4;
inline constexpr LogLevel LevelCritical = 5;
inline constexpr LogLevel LevelInformation2 = 6;
// The name a level has in text, null outside 1..6.
const char16_t* level_name(LogLevel level);

// Results of the logging objects besides the Win32 codes.
inline constexpr DWORD LOGGING_ALREADY_INITIALIZED = 20001;
inline constexpr DWORD LOGGING_NOT_INITIALIZED = 20002;
// 1627: the front has no logging object.
inline constexpr DWORD LOGGING_NO_OBJECT = 1627;

using FormatArgs = std::span<const host::text::FormatArg>;

class LoggingConfigListenerIf {
public:
    virtual void OnConfigurationChange(bool enable, DWORD level, DWORD flags) = 0;
    virtual ~LoggingConfigListenerIf() = default;
};

// The interface of a logging object.
class CLoggingIf {
public:
    virtual ~CLoggingIf() = default;
    virtual DWORD Initialize(const WCHAR* group, HMODULE module, const WCHAR* host,
                             LoggingConfigListenerIf* listener) = 0;
    virtual DWORD Start() = 0;
    virtual void GetQualifiedName(std::u16string& out) = 0;
    virtual void GetGroupName(std::u16string& out) = 0;
    virtual DWORD Uninitialize() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool GetEnabled() = 0;
    virtual DWORD Log(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                      FormatArgs args) = 0;
    virtual DWORD Write(const WCHAR* file, const WCHAR* function, INT line, LogLevel level, const WCHAR* text) = 0;
    virtual DWORD IsEnabled(LogLevel level) = 0;
    virtual void SetMaxEntries(DWORD count) = 0;
    virtual DWORD GetMaxEntries() = 0;
    virtual void SetMaxSize(DWORD bytes) = 0;
    virtual DWORD GetMaxSize() = 0;
    virtual void SetSeverity(DWORD level) = 0;
    virtual DWORD GetSeverity() = 0;
    virtual LONG AddRef() = 0;
    virtual LONG Release() = 0;
    // Fixed levels 1, 4, 2, 5 and 3: format into 4,160 characters, then Write.
    virtual DWORD LogNormal(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                            FormatArgs args);
    virtual DWORD LogError(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format, FormatArgs args);
    virtual DWORD LogWarning(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                             FormatArgs args);
    virtual DWORD LogCritical(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                              FormatArgs args);
    virtual DWORD LogInformation(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                                 FormatArgs args);
};

// The extended interface (only the ETW object offers it).
class CLoggingIf_ex : public CLoggingIf {
public:
    virtual DWORD InitializeEx(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host,
                               LoggingConfigListenerIf* listener) = 0;
    virtual DWORD WriteEx(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) = 0;
    virtual DWORD WriteV(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                         FormatArgs args) = 0;
    virtual DWORD LogEx(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                        FormatArgs args) = 0;
};

// Prints format and arguments into 4,160 characters (at most 4,159 kept) and hands the
// text to Write with the given level.
DWORD format_and_write(CLoggingIf& logging, LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                       const WCHAR* format, FormatArgs args);

class CLogBuilderIf {
public:
    virtual bool Build(const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options, CLoggingIf** out,
                       HKEY key) = 0;

protected:
    ~CLogBuilderIf() = default;
};

class CLogBuilderIf_ex {
public:
    virtual bool BuildEx(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options,
                         CLoggingIf** out, HKEY key) = 0;

protected:
    ~CLogBuilderIf_ex() = default;
};

// Chooses the mechanism: options 1 or the scrambled "Logging Mechanism" value 1 of
// HKLM "SOFTWARE\Tarvex\Logging" (or of the key passed) give text files; anything else
// the ETW provider. No fallback from one to the other.
class CDefaultLogBuilder : public CLogBuilderIf, public CLogBuilderIf_ex {
public:
    virtual ~CDefaultLogBuilder() = default;
    bool Build(const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options, CLoggingIf** out,
               HKEY key) override;
    bool BuildEx(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options,
                 CLoggingIf** out, HKEY key) override;
};
// The process's default builder, made on first use, deleted at exit.
CDefaultLogBuilder& default_log_builder();

// The creators: false when `out` already holds an object, for a group or host given but
// empty, or when the object cannot be made or initialised.
bool create_etw_logging(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, CLoggingIf** out);
bool create_text_logging(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, CLoggingIf** out);

// The five process-wide identity values. Strings are copied.
struct LoggerIdentity {
    std::optional<std::u16string> app_name;                  // null before anyone sets it
    std::optional<std::u16string> group_name = u"_no_group";
    HMODULE module = nullptr;
    std::optional<std::u16string> host_name = u"_no_host";
    DWORD options = 0;
};
LoggerIdentity logger_identity();
void set_logger_identity(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options);
// What the core's static initialisers set: group "Orbelt", no application, no host,
// the own module, options 0.
void configure_logger_identity();
// The module that holds the logging code (halvo::detail::get_current_module_handle, or
// the module of a known function of the logging code).
HMODULE own_module();

class CKeelbaseLogHandler;

struct LoggerFront {
    CLoggingIf* logging = nullptr;
    CKeelbaseLogHandler* bridge_handler = nullptr;

    void Create(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options);
    ~LoggerFront();
};

// The process-wide front, built by the first successful call from its arguments; null
// when it could not be allocated, and after it was destroyed at exit.
LoggerFront* get_logger(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options);
// The same with the identity values in force.
LoggerFront* get_logger();

// The level test of a call site: nonzero when the process's logging object lets the
// level pass.
DWORD is_enabled(LogLevel level);
inline bool is_enabled_bool(LogLevel level) { return is_enabled(level) != 0; }

DWORD write_log(LoggerFront* front, LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                const WCHAR* format, FormatArgs args);
// For objects without the extended interface: formats into a growing string, keeps at
// most 4,160 characters, then Write.
DWORD write_log_preformatted(LoggerFront* front, LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                             const WCHAR* format, FormatArgs args);
// An already formatted text; no level test of its own.
DWORD write_log_text(LoggerFront* front, const WCHAR* file, const WCHAR* function, INT line, LogLevel level,
                     const WCHAR* text);

// The generic front-end: get the front with the current identity and write.
DWORD vlog(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format, FormatArgs args);
template <class... Args>
DWORD log(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
          const Args&... args) {
    return vlog(level, file, function, line, format, host::text::make_format_args(args...));
}

namespace detail {

// The source file as a wide text with backslashes.
template <std::size_t N>
consteval std::array<char16_t, N> source_file(const char (&path)[N]) {
    std::array<char16_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = path[i] == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(path[i]));
    return out;
}

// The qualified name of a function from the compiler's pretty name: the name before
// the parameter list, without return type, specifiers or lambda suffixes
// ("void ns::C::f(int) const" → "ns::C::f"; "ns::f(int)::<lambda()>" → "ns::f").
template <std::size_t N>
consteval std::array<char16_t, N> qualified_name(const char (&pretty)[N]) {
    std::array<char16_t, N> out{};
    const std::size_t len = N - 1;
    int angle = 0;
    std::size_t start = 0, end = len;
    for (std::size_t i = 0; i < len; ++i) {
        char c = pretty[i];
        // "operator" names: take the operator's symbol whole ("operator()", "operator<").
        if (c == 'o' && i + 8 <= len && (i == 0 || pretty[i - 1] == ':' || pretty[i - 1] == ' ') &&
            pretty[i + 1] == 'p' && pretty[i + 2] == 'e' && pretty[i + 3] == 'r' && pretty[i + 4] == 'a' &&
            pretty[i + 5] == 't' && pretty[i + 6] == 'o' && pretty[i + 7] == 'r' && angle == 0) {
            std::size_t j = i + 8;
            if (j + 1 < len && pretty[j] == '(' && pretty[j + 1] == ')') {
                j += 2;
            } else {
                while (j < len && pretty[j] != '(') ++j;
            }
            end = j;
            break;
        }
        // clang's "(anonymous namespace)" is part of the name.
        if (c == '(' && i + 21 <= len && pretty[i + 1] == 'a' && pretty[i + 2] == 'n' && pretty[i + 3] == 'o' &&
            pretty[i + 10] == ' ' && pretty[i + 11] == 'n' && pretty[i + 20] == ')') {
            i += 20;
            continue;
        }
        if (c == '<') ++angle;
        else if (c == '>' && angle > 0) --angle;
        else if (c == ' ' && angle == 0) start = i + 1;
        else if (c == '(' && angle == 0) {
            end = i;
            break;
        }
    }
    if (start > end) start = end;
    for (std::size_t i = start, k = 0; i < end; ++i, ++k)
        out[k] = static_cast<char16_t>(static_cast<unsigned char>(pretty[i]));
    return out;
}

}  // namespace detail
}  // namespace ETWLogging

#define HALVO_LOG_SITE_FILE                                                                     \
    ([]() -> const char16_t* {                                                                  \
        static constexpr auto halvo_site_file_ = ::ETWLogging::detail::source_file(__FILE__);   \
        return halvo_site_file_.data();                                                         \
    }())
#define HALVO_LOG_SITE_FUNCTION                                                                           \
    ([]() -> const char16_t* {                                                                            \
        static constexpr auto halvo_site_function_ = ::ETWLogging::detail::qualified_name(__PRETTY_FUNCTION__); \
        return halvo_site_function_.data();                                                               \
    }())

// The logging call: the level test, then one call with the arguments.
#define HALVO_LOG(level, format, ...)                                                                    \
    do {                                                                                                 \
        if (::ETWLogging::is_enabled(level))                                                             \
            ::ETWLogging::log((level), HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__,           \
                              (format)__VA_OPT__(, ) __VA_ARGS__);                                       \
    } while (0)
