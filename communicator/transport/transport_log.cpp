/*
 * Builds the transport's log lines and passes them to an optional log; the other methods all end
 * in Line, which drops a text when there is no log or its level is too low.
 */
#include "communicator/transport/transport_log.h"

#include "communicator/transport/http_interface.h"
#include "host/win/errors.h"
#include "rules/logger/simple_logger.h"

void TransportLog::Line(int level, const std::string& text) const {
    if (!log_ || level < log_->Level()) return;
    // The log's own calls must not disturb the caller's last error.
    const DWORD saved = GetLastError();
    // Passing the text as an argument keeps percent signs in it from being read as format
    // directives.
    log_->Log(level, "%s", text.c_str());
    SetLastError(saved);
}

void TransportLog::Enter(const char* qualified) const { Line(kInfo, std::string("Enter: ") + qualified); }

void TransportLog::Exit(const char* qualified) const { Line(kInfo, std::string("Exit: ") + qualified); }

void TransportLog::Failure(int level, const char* qualified, const std::string& message, std::uint32_t error) const {
    // Tested before Line does so again, so a dropped failure costs no string building.
    if (!log_ || level < log_->Level()) return;
    Line(level, std::string(qualified) + ": " + message + WinHttpErrorName(error) + " " + std::to_string(error));
}

void TransportLog::Note(int level, const char* qualified, const std::string& text) const {
    Line(level, std::string(qualified) + ": " + text);
}
