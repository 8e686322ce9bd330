// One POST on a connection: opened at construction, headers added, sent (one resend
// after 12032 only), the answer read into malloc'd buffers, closed at destruction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "communicator/transport/http_interface.h"
#include "communicator/transport/transport_log.h"

namespace SimpleLogger {
class SimpleLog;
}
class HttpConnection;

// Narrow header name to its whole wide line ("Content-Length: 12"); sent in name order.
using HttpHeaders = std::map<std::string, std::u16string>;

// The most body a request reads; more answers 8 (the service's answers are small).
inline constexpr std::size_t kMaxResponseBody = 4u << 20;

// Thrown when the request cannot be opened; carries the transport's error.
class RequestOpenError : public std::runtime_error {
public:
    explicit RequestOpenError(std::uint32_t error)
        : std::runtime_error("Failed to open HTTP request."), error(error) {}
    std::uint32_t error;
};

class HttpRequest {
public:
    HttpRequest(HttpConnection* connection, IHTTP* http, std::shared_ptr<SimpleLogger::SimpleLog> log,
                const std::u16string& path, const std::u16string& verb, std::uint32_t flags);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    bool Open(const std::u16string& path, const std::u16string& verb, std::uint32_t flags);
    void Close();
    std::uint32_t AddHeaders(const HttpHeaders& headers);
    // A certificate failure in the handshake (12175) is final: nothing is resent.
    std::uint32_t Send(const void* body, std::uint32_t length, std::uint32_t total, bool* certificate_ok);
    std::uint32_t AcceptResponse();
    // The body, zero-terminated, or null on failure; larger than kMaxResponseBody: 8.
    std::uint32_t ReadPayload(char** body);
    // The raw headers (status line and headers, CR LF each, zero-terminated); untouched
    // when the answer has none.
    std::uint32_t ReadHeaders(WCHAR** headers);
    std::uint32_t ReadResponse(char** body, WCHAR** headers);
    bool SetCredentials(std::uint32_t scheme, const std::u16string& user, const std::u16string& password);

    HINTERNET Handle() const { return request_; }
    IHTTP* Transport() const { return http_; }

private:
    HttpConnection* connection_;
    std::string anchor_;  // the connection's cloud CA when it was opened
    HINTERNET request_ = nullptr;
    IHTTP* http_;
    TransportLog log_;
};
