// The locked log stream: one process-wide wide-text stream for code that writes its
// diagnostics by insertion rather than with format strings. Its buffer hands each
// flushed text to the logger of the logging group "Common"; a writer holds the stream's
// lock from setting level, file, function and line to the flush, so one writer's text
// stays one line.
//
//     {
//         halvo::locked_log_stream out(1, HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__);
//         out << u"alert for session " << session;
//     }   // flushed and unlocked here
#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/logging.h"

namespace halvo {

class logstream;

class logstreambuf {
public:
    // `logger` may be null (the stream then drops its text); an owned one is released with
    // the buffer.
    logstreambuf(ETWLogging::CLoggingIf* logger, bool owned);
    ~logstreambuf();
    logstreambuf(const logstreambuf&) = delete;
    logstreambuf& operator=(const logstreambuf&) = delete;

    void append(std::u16string_view text) { text_ += text; }
    // Hands the buffered text to the logger with the owner's fields and starts empty.
    int sync();

    ETWLogging::CLoggingIf* logger() const { return logger_; }
    ETWLogging::CLoggingIf_ex* extended_logger() const { return extended_; }
    // The text inserted since the last flush.
    std::u16string_view pending() const { return text_; }

private:
    friend class logstream;
    ETWLogging::CLoggingIf* logger_;
    ETWLogging::CLoggingIf_ex* extended_;
    logstream* owner_ = nullptr;
    bool owned_;
    std::u16string text_;
};

class logstream {
public:
    explicit logstream(std::unique_ptr<logstreambuf> buffer);
    logstream(const logstream&) = delete;
    logstream& operator=(const logstream&) = delete;

    // Enters the lock and sets the fields of the next text.
    void lock(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line);
    // Flushes, then leaves the lock.
    void unlock();
    logstream& flush();

    logstream& operator<<(std::u16string_view s);
    logstream& operator<<(const char16_t* s) { return *this << std::u16string_view(s ? s : u"(null)"); }
    logstream& operator<<(const std::u16string& s) { return *this << std::u16string_view(s); }
    logstream& operator<<(std::string_view s);  // UTF-8
    logstream& operator<<(const char* s) { return *this << std::string_view(s ? s : "(null)"); }
    logstream& operator<<(char16_t c) { return *this << std::u16string_view(&c, 1); }
    logstream& operator<<(bool v) { return *this << (v ? u"1" : u"0"); }
    logstream& operator<<(long long v);
    logstream& operator<<(unsigned long long v);
    template <std::signed_integral T>
        requires(!std::same_as<T, char>)
    logstream& operator<<(T v) {
        return *this << static_cast<long long>(v);
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char16_t>)
    logstream& operator<<(T v) {
        return *this << static_cast<unsigned long long>(v);
    }

    const logstreambuf& buffer() const { return *buffer_; }
    ETWLogging::LogLevel level() const { return level_; }
    INT line() const { return line_; }
    const WCHAR* function() const { return function_; }
    const WCHAR* file() const { return file_; }

private:
    std::unique_ptr<logstreambuf> buffer_;
    ETWLogging::LogLevel level_ = 1;
    INT line_ = 0;
    const WCHAR* function_ = nullptr;
    const WCHAR* file_ = nullptr;
    std::recursive_mutex lock_;
};

// A new stream over the logger of the group "Common".
std::unique_ptr<logstream> make_locked_log_stream();
// A new stream over a logger of the caller's (not owned; null: text is dropped).
std::unique_ptr<logstream> make_locked_log_stream(ETWLogging::CLoggingIf* logger);

// The process-wide stream, made by its first user; null when it could not be made (the
// next user tries again).
logstream* process_log_stream();

// One writer's turn on the process-wide stream: locked when made, flushed and unlocked
// when it goes.
class locked_log_stream {
public:
    locked_log_stream(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line);
    ~locked_log_stream();
    locked_log_stream(const locked_log_stream&) = delete;
    locked_log_stream& operator=(const locked_log_stream&) = delete;

    template <class T>
    locked_log_stream& operator<<(const T& value) {
        if (stream_) *stream_ << value;
        return *this;
    }

private:
    logstream* stream_;
};

}  // namespace halvo
