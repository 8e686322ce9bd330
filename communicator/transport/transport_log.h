// The transport's lines in its error log ("ktn_error.log"): entry and exit of every
// operation, failures with the error's name and number. Nothing when there is no log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace SimpleLogger {
class SimpleLog;
}

class TransportLog {
public:
    enum Level : int { kInfo = 1, kWarning = 2, kError = 3 };

    explicit TransportLog(std::shared_ptr<SimpleLogger::SimpleLog> log) : log_(std::move(log)) {}

    void Line(int level, const std::string& text) const;
    void Enter(const char* qualified) const;
    void Exit(const char* qualified) const;
    // "<qualified>: <message><name> <number>"
    void Failure(int level, const char* qualified, const std::string& message, std::uint32_t error) const;
    // "<qualified>: <text>"
    void Note(int level, const char* qualified, const std::string& text) const;

    const std::shared_ptr<SimpleLogger::SimpleLog>& Shared() const { return log_; }

private:
    std::shared_ptr<SimpleLogger::SimpleLog> log_;
};

// Writes "Enter: " at construction and "Exit: " at the end of the scope.
class LogScope {
public:
    LogScope(const TransportLog& log, const char* qualified) : log_(log), name_(qualified) { log_.Enter(name_); }
    ~LogScope() { log_.Exit(name_); }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    const TransportLog& log_;
    const char* name_;
};
