// The communicator's connection to one HTTPS server of the cloud service (port 443):
// session and connection handles, time-outs, proxy sessions; `Query` posts one body and
// returns the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "communicator/transport/connection_settings.h"
#include "communicator/transport/http_interface.h"
#include "communicator/transport/http_request.h"
#include "communicator/transport/session_manager.h"

namespace SimpleLogger {
class SimpleLog;
}

class HttpConnection {
public:
    enum State : std::uint32_t { Open = 0, Closing = 1, Closed = 2 };

    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Binds the transport (not owned); handles opened through an earlier one are forgotten.
    void HttpInterfaceInitialize(IHTTP* http);
    // Time-outs in ms. 0 when the connection is open; else a WinHTTP or Win32 error.
    std::uint32_t Initialize(const std::u16string& host, bool compress, std::uint32_t resolve_timeout,
                             std::uint32_t connect_timeout, std::uint32_t send_timeout,
                             std::uint32_t receive_timeout, const ConnectionSettings& settings,
                             std::shared_ptr<SimpleLogger::SimpleLog> log);
    std::uint32_t GetInitialized();
    std::uint32_t CheckConnection();
    bool Close();
    std::uint32_t Reset();
    // Null when the connection is unusable or the request cannot be opened; `error` then
    // gets the reason (the connection check's answer, or the open's error).
    std::unique_ptr<HttpRequest> CreateRequest(const std::u16string& path, const HttpHeaders& headers,
                                               std::uint32_t* error = nullptr);

    // Posts `body` (null: no body) to `path`. 0 on success; `response` gets the body
    // (zero-terminated) and `raw_headers` the headers, both to be freed with free().
    std::uint32_t Query(const std::u16string& path, const HttpHeaders& headers, const char* body,
                        char** response, WCHAR** raw_headers);
    virtual std::uint32_t SendRequest(HttpRequest& request, const std::u16string& path,
                                      const std::vector<std::uint8_t>& body, SessionManager& snapshot);

    State GetState() const;

private:
    friend class HttpRequest;
    void RequestStarted();
    void RequestEnded();
    HINTERNET ConnectionHandle() const;
    bool CloseLocked();

    mutable std::recursive_mutex lock_;
    HINTERNET session_ = nullptr;
    HINTERNET connection_ = nullptr;
    State state_ = Closed;
    std::atomic<std::int32_t> active_requests_{0};
    SessionManager sessions_;
    std::u16string host_;
    std::uint16_t port_ = 80;
    std::uint32_t resolve_timeout_ = 0, connect_timeout_ = 0, send_timeout_ = 0, receive_timeout_ = 0;
    std::uint32_t request_flags_ = 0;
    bool compress_ = false;
    bool initialized_ = false;
    std::string anchor_;  // the cloud CA (PEM) the open session trusts
    IHTTP* http_ = nullptr;
    TransportLog log_{nullptr};
};
