// The stream form of the logging call:
//
//     HALVO_LOG_STREAM(3) << u"scanned " << count << u" files in " << seconds << u" s";
//
// After the level test passes, values are collected into a wide string and written as
// one line when the stream goes. Numbers are formatted as the standard streams do by
// default (decimal integers, "%g"-like floats, bool as 0 or 1, pointers in hex).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "platform/core/logging.h"

namespace xlogger {

class streambuf {
public:
    std::u16string& text() { return text_; }

private:
    std::u16string text_;
};

class ostream {
public:
    ostream(const WCHAR* file, const WCHAR* function, INT line, ETWLogging::LogLevel level);
    ~ostream();
    ostream(const ostream&) = delete;
    ostream& operator=(const ostream&) = delete;

    ostream& operator<<(std::u16string_view s);
    ostream& operator<<(const char16_t* s);
    ostream& operator<<(std::string_view s);  // UTF-8
    ostream& operator<<(const char* s);
    ostream& operator<<(char16_t c);
    ostream& operator<<(char c);
    ostream& operator<<(bool v);
    ostream& operator<<(long long v);
    ostream& operator<<(unsigned long long v);
    ostream& operator<<(double v);
    ostream& operator<<(const void* p);
    template <std::signed_integral T>
        requires(!std::same_as<T, char>)
    ostream& operator<<(T v) {
        return *this << static_cast<long long>(v);
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char16_t>)
    ostream& operator<<(T v) {
        return *this << static_cast<unsigned long long>(v);
    }
    ostream& operator<<(float v) { return *this << static_cast<double>(v); }
    ostream& operator<<(const std::u16string& s) { return *this << std::u16string_view(s); }
    ostream& operator<<(const std::string& s) { return *this << std::string_view(s); }

    const std::u16string& text() { return buf_.text(); }

private:
    streambuf buf_;
    const WCHAR* file_;
    const WCHAR* function_;
    INT line_;
    ETWLogging::LogLevel level_;
};

}  // namespace xlogger

// The level test, then a stream that writes its line when the statement ends.
#define HALVO_LOG_STREAM(level)                   \
    if (!::ETWLogging::is_enabled(level)) {       \
    } else                                        \
        ::xlogger::ostream(HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__, (level))
