/*
 * Keeps one WinHTTP session and connection to the cloud host and sends POST queries over them,
 * through a proxy where one is configured. Initialize stores the settings and Reset opens the
 * handles; Query packs the body, has CreateRequest make the request, passes it to SendRequest for
 * the proxy attempts and reads the response. lock_ guards the handles and state, and methods
 * holding it call others that take it again, so it must be recursive. active_requests_ delays
 * closing: while requests run, a close just marks the connection, and the last request to end
 * finishes it.
 */
#include "communicator/transport/http_connection.h"

#include <cstring>

#include "communicator/transport/cloud_anchor.h"
#include "communicator/transport/gzip.h"
#include "communicator/transport/proxy_manager.h"
#include "communicator/transport/trace_points.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

using transport_trace::Point;

namespace {

constexpr std::uint32_t kRequestFlags = WINHTTP_FLAG_SECURE | WINHTTP_FLAG_BYPASS_PROXY_CACHE;
constexpr std::uint16_t kHttpsPort = 443;

std::string Returning(std::uint32_t result) { return "returning " + std::to_string(result); }

}  // namespace

HttpConnection::HttpConnection() { Point(transport_trace::kEnter, Trace::kEntry); }

HttpConnection::~HttpConnection() {
    const TransportLog log = log_;
    LogScope scope(log, "HttpConnection::~HttpConnection");
    // The owner destroys the connection after its last query; close what is still open.
    std::lock_guard lock(lock_);
    // No request may be active by now: CloseLocked would then just mark the connection as closing
    // and leave its handles open.
    CloseLocked();
}

HttpConnection::State HttpConnection::GetState() const {
    std::lock_guard lock(lock_);
    return state_;
}

HINTERNET HttpConnection::ConnectionHandle() const {
    std::lock_guard lock(lock_);
    return connection_;
}

// Pairs with RequestEnded. While the count is above zero, CloseLocked leaves the handles alone, so
// a missing RequestEnded would keep the connection from closing.
void HttpConnection::RequestStarted() { ++active_requests_; }

void HttpConnection::RequestEnded() {
    std::lock_guard lock(lock_);
    // The last request of a connection that was asked to close completes the close, so
    // the next check reopens it instead of answering "closing" for ever.
    if (--active_requests_ == 0 && state_ == Closing) CloseLocked();
}

void HttpConnection::HttpInterfaceInitialize(IHTTP* http) {
    std::lock_guard lock(lock_);
    LogScope scope(log_, "HttpConnection::HttpInterfaceInitialize");
    // With the handles forgotten, the next CheckConnection on a connection that is not closing
    // finds none and opens new ones through the new interface.
    if (http_) {
        session_ = nullptr;
        connection_ = nullptr;
    }
    http_ = http;
    sessions_.SetTransport(http);
}

std::uint32_t HttpConnection::Initialize(const std::u16string& host, bool compress, std::uint32_t resolve_timeout,
                                         std::uint32_t connect_timeout, std::uint32_t send_timeout,
                                         std::uint32_t receive_timeout, const ConnectionSettings& settings,
                                         std::shared_ptr<SimpleLogger::SimpleLog> log) {
    std::lock_guard lock(lock_);
    // Set first, so that the scope below and the calls that follow write to the new log.
    log_ = TransportLog(std::move(log));
    LogScope scope(log_, "HttpConnection::Initialize");
    Point(transport_trace::kEnter, Trace::kEntry);
    port_ = kHttpsPort;
    host_ = host;
    resolve_timeout_ = resolve_timeout;
    connect_timeout_ = connect_timeout;
    send_timeout_ = send_timeout;
    receive_timeout_ = receive_timeout;
    initialized_ = true;
    // Must come before Reset, which opens its session from these settings.
    sessions_.Configure(settings);
    request_flags_ = kRequestFlags;
    compress_ = compress;
    // Opens the handles at once. If that fails, initialized_ stays true, so a later
    // CheckConnection can try again.
    const std::uint32_t result = Reset();
    // The host is the service's setting and never traced.
    Point(transport_trace::kInitialize, Trace::kInfo, result, resolve_timeout_, connect_timeout_, send_timeout_,
          receive_timeout_);
    return result;
}

std::uint32_t HttpConnection::GetInitialized() {
    std::lock_guard lock(lock_);
    LogScope scope(log_, "HttpConnection::GetInitialized");
    // Both Initialize and an HTTP interface are needed; either one alone gives ERROR_NOT_READY.
    const std::uint32_t result = initialized_ && http_ ? 0u : static_cast<std::uint32_t>(ERROR_NOT_READY);
    log_.Note(TransportLog::kInfo, "HttpConnection::GetInitialized", Returning(result));
    return result;
}

std::uint32_t HttpConnection::CheckConnection() {
    std::lock_guard lock(lock_);
    LogScope scope(log_, "HttpConnection::CheckConnection");
    std::uint32_t result = 0;
    // A closing connection is not reopened here, since requests still use its handles. It becomes
    // usable again after the last RequestEnded has closed it.
    if (state_ == Closing) {
        result = ERROR_INVALID_HANDLE;
    } else if (!connection_) {
        result = Reset();
    }
    log_.Note(TransportLog::kInfo, "HttpConnection::CheckConnection", Returning(result));
    return result;
}

bool HttpConnection::Close() {
    std::lock_guard lock(lock_);
    LogScope scope(log_, "HttpConnection::Close");
    return CloseLocked();
}

// The caller must hold lock_. Returns true when nothing is open any more, and false when active
// requests put the close off.
bool HttpConnection::CloseLocked() {
    // The handles are tested as well as the state, because a Reset that fails halfway has state_
    // still Closed but session_ already set.
    if (state_ == Closed && !session_ && !connection_) return true;
    // The handles stay open for the running requests; RequestEnded calls back here when the count
    // reaches zero.
    if (active_requests_ > 0) {
        state_ = Closing;
        return false;
    }
    if (http_) {
        // A failed close is logged and otherwise ignored: the handles are dropped below in any
        // case, so they are not closed a second time.
        if (session_ && !http_->CloseHandle(session_)) {
            log_.Note(TransportLog::kWarning, "HttpConnection::Close", "m_HttpInterface->CloseHandle(m_hSession) failed");
        }
        if (connection_ && !http_->CloseHandle(connection_)) {
            log_.Note(TransportLog::kWarning, "HttpConnection::Close",
                      "m_HttpInterface->CloseHandle(m_hConnection) failed");
        }
    }
    session_ = nullptr;
    connection_ = nullptr;
    state_ = Closed;
    return true;
}

// Closes what is open and builds session and connection anew; 0 means state_ is Open. Each step
// below runs only if the one before it succeeded, and active requests make the whole call fail
// with ERROR_WINHTTP_SHUTDOWN.
std::uint32_t HttpConnection::Reset() {
    std::lock_guard lock(lock_);
    LogScope scope(log_, "HttpConnection::Reset");
    if (!http_) {
        std::uint32_t result = ERROR_WINHTTP_NOT_INITIALIZED;
        if (!CloseLocked()) result = ERROR_WINHTTP_SHUTDOWN;
        return result;
    }
    if (!CloseLocked()) {
        CloseLocked();
        return ERROR_WINHTTP_SHUTDOWN;
    }

    std::uint32_t result = 0;
    auto fail = [&](const char* message) {
        // Read before the logging calls, which could change the thread's last error. A zero is
        // replaced because a result of 0 means success here.
        result = GetLastError();
        if (result == 0) result = ERROR_WINHTTP_INTERNAL_ERROR;
        log_.Failure(TransportLog::kError, "HttpConnection::Reset", message, result);
        Point(transport_trace::kFailure, Trace::kError, result);
    };
    // A copy passed by address: OpenSession can change the value for this session while
    // connect_timeout_ keeps the configured one.
    std::uint32_t connect_timeout = connect_timeout_;
    session_ = sessions_.OpenSession(&connect_timeout);
    if (!session_) {
        fail("HttpConnection::Reset WinHttpOpen error ");
    } else if (!http_->SetTimeouts(session_, static_cast<int>(resolve_timeout_), static_cast<int>(connect_timeout),
                                   static_cast<int>(send_timeout_), static_cast<int>(receive_timeout_))) {
        fail("HttpConnection::Reset WinHttpSetTimeouts error ");
    } else if (cloud_anchor::Anchor anchor = cloud_anchor::Load(); anchor.error != 0) {
        // Without a trustworthy anchor no session opens: nothing would tell the cloud
        // from whoever answers.
        log_.Note(TransportLog::kError, "HttpConnection::Reset",
                  "cloud trust anchor " + anchor.path + " refused: " + anchor.reason);
        Point(transport_trace::kFailure, Trace::kError, anchor.error);
        result = anchor.error;
    } else {
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        // Kept in a member, so the bytes handed to SetOption outlive this call.
        anchor_ = std::move(anchor.pem);
        if (!http_->SetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
            fail("HttpConnection::CreateRequest WinHttpSetOption error ");
        } else if (!http_->SetOption(session_, HALVO_WINHTTP_OPTION_TRUST_ANCHOR, anchor_.data(),
                                     static_cast<DWORD>(anchor_.size()))) {
            // The cloud's CA is the session's only trust anchor: chain, name and dates
            // are checked in the handshake, before any request byte leaves.
            fail("HttpConnection::Reset WinHttpSetOption error ");
        } else {
            // HTTP/2 is optional: when the option is refused, this is noted and the connection is
            // made without it.
            DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
            if (!http_->SetOption(session_, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof(http2))) {
                log_.Note(TransportLog::kWarning, "HttpConnection::Reset", "HTTP2 not supported.");
                Point(transport_trace::kHttp2, Trace::kInfo);
            }
            connection_ = http_->Connect(session_, host_.c_str(), port_, 0);
            if (!connection_) {
                fail("HttpConnection::Reset WinHttpConnect error ");
            } else {
                state_ = Open;
            }
        }
    }
    // A step that failed after the session opened leaves a handle behind, so it is closed here
    // before the error goes back.
    if (result != 0 && !CloseLocked()) result = ERROR_WINHTTP_SHUTDOWN;
    return result;
}

std::unique_ptr<HttpRequest> HttpConnection::CreateRequest(const std::u16string& path, const HttpHeaders& headers,
                                                           std::uint32_t* error) {
    std::lock_guard lock(lock_);
    LogScope scope(log_, "HttpConnection::CreateRequest");
    // Cleared first, so a caller that gets a request also sees 0. On failure the result is null
    // and *error holds the reason.
    if (error) *error = 0;
    // May reopen the connection through Reset, so the request below is made on a connection that
    // exists.
    if (const std::uint32_t check = CheckConnection(); check != 0) {
        if (error) *error = check;
        return nullptr;
    }
    std::unique_ptr<HttpRequest> request;
    std::uint32_t failure = 0;
    std::string text;
    // The HttpRequest constructor reports failure by throwing. The exceptions stop here and become
    // error codes, as callers of this class expect.
    try {
        request = std::make_unique<HttpRequest>(this, http_, log_.Shared(), path, u"POST", request_flags_);
    } catch (const RequestOpenError& e) {
        failure = e.error;
        text = e.what();
    } catch (const std::exception& e) {
        failure = ERROR_WINHTTP_INTERNAL_ERROR;
        text = *e.what() ? e.what() : "Unknown exception";
    } catch (...) {
        failure = ERROR_WINHTTP_INTERNAL_ERROR;
        text = "Unknown exception";
    }
    if (!request) {
        log_.Note(TransportLog::kError, "HttpConnection::CreateRequest", text);
        Point(transport_trace::kCreateRequestFailed, Trace::kError, host::text::to_utf16(text), failure);
        if (error) *error = failure;
        return nullptr;
    }
    request->AddHeaders(headers);  // a refused header is logged; the request goes without it
    return request;
}

// Sends one POST and returns 0 or an error code. response must not be null; it is written only
// once a request has succeeded, so callers test the result before they look at it.
std::uint32_t HttpConnection::Query(const std::u16string& path, const HttpHeaders& headers, const char* body,
                                    char** response, WCHAR** raw_headers) {
    TransportLog log{nullptr};
    bool compress = false;
    {
        std::lock_guard lock(lock_);
        log = log_;
        compress = compress_;
    }
    LogScope scope(log, "HttpConnection::Query");
    Point(transport_trace::kEnter, Trace::kEntry);
    if (std::uint32_t r = GetInitialized(); r != 0) return r;
    if (std::uint32_t r = CheckConnection(); r != 0) return r;

    // A copy, because the compressed case replaces two headers and the caller's set must stay as
    // it is.
    HttpHeaders lines = headers;
    std::vector<std::uint8_t> bytes;
    if (body) {
        // The body is taken as a C string and ends at its first zero.
        const std::string_view text(body);
        if (compress) {
            auto packed = GzipEncode(text);
            if (!packed) return ERROR_NOT_ENOUGH_MEMORY;  // never send a body that failed to pack
            bytes = std::move(*packed);
            lines["Content-Encoding"] = u"Content-Encoding: gzip";
            // Must state the packed size; a length the caller gave for the plain text would no
            // longer fit.
            lines["Content-Length"] = u"Content-Length: " + host::text::to_utf16(std::to_string(bytes.size()));
        } else {
            bytes.assign(text.begin(), text.end());
        }
    }

    // With direct fallback allowed, the lock is kept through sending and any retry, since both may
    // replace the shared session. Without it, the lock is released once the request exists, so
    // queries can send side by side.
    std::unique_lock lock(lock_);
    const bool fallback = sessions_.Settings().allowDirectFallback;
    std::uint32_t result = 0;
    bool skip = false;
    // When the manager went back to its proxy session, the open handles belong to the other one,
    // so they are rebuilt. If that fails, the loop is skipped and the error returned.
    if (fallback && sessions_.RestoreProxySession()) {
        result = Reset();
        skip = result != 0;
    }
    // Taken after any switch of sessions, so the query's sessions match its handles.
    SessionManager snapshot = sessions_;
    std::unique_ptr<HttpRequest> request;
    while (!skip) {
        // A non-zero result here comes from a failed Reset of the fallback branch; then no request
        // is made and the loop ends with that error.
        if (result == 0) {
            request.reset();
            std::uint32_t error = 0;
            request = CreateRequest(path, lines, &error);
            // A request that cannot be made is a failure of the query, with its reason.
            if (!request) result = error != 0 ? error : ERROR_WINHTTP_INTERNAL_ERROR;
        }
        if (!fallback && lock.owns_lock()) lock.unlock();
        if (request && result == 0) {
            // The body's size only: the body may carry the client's identity.
            const std::string what = bytes.empty() && !body ? std::string("WINHTTP_NO_REQUEST_DATA")
                                                            : std::to_string(bytes.size()) + " bytes";
            log.Line(TransportLog::kInfo, "Executing query, post data " + what);
            Point(transport_trace::kQueryText, Trace::kDetail, static_cast<std::uint32_t>(bytes.size()));
            result = SendRequest(*request, path, bytes, snapshot);
        }
        // A timeout is the one error that leads to the direct session, and only when the manager
        // agrees to switch. Any other result leaves the loop.
        if (fallback && result == ERROR_WINHTTP_TIMEOUT && sessions_.UseDirectFallback()) {
            log.Line(TransportLog::kInfo, "Using proxy fallback");
            Point(transport_trace::kFallback, Trace::kInfo);
            // Released before Reset, because CloseLocked does not close a connection whose
            // requests still count as active.
            request.reset();
            // Taken again, so the next attempt uses the settings switched to and not those that
            // timed out.
            snapshot = sessions_;
            result = Reset();
            continue;
        }
        if (result != 0) log.Line(TransportLog::kWarning, "Failed to send http request");
        break;
    }
    // Released before the response is read, so a slow answer does not hold up other queries.
    if (lock.owns_lock()) lock.unlock();

    if (result != 0) {
        log.Line(TransportLog::kWarning, "Failed to get response");
    } else {
        *response = nullptr;
        if (request) result = request->ReadResponse(response, raw_headers);
    }
    request.reset();
    return result;
}

// Sends the request until it succeeds or the proxy manager has no further try. snapshot is the
// query's own copy of the session manager, so proxy attempts work on it and not on the shared one.
std::uint32_t HttpConnection::SendRequest(HttpRequest& request, const std::u16string& path,
                                          const std::vector<std::uint8_t>& body, SessionManager& snapshot) {
    TransportLog log{nullptr};
    std::u16string url;
    HINTERNET session = nullptr;
    {
        std::lock_guard lock(lock_);
        log = log_;
        url = u"https://" + host_ + path;
        session = session_;
    }
    LogScope scope(log, "HttpConnection::SendRequest");
    if (std::uint32_t r = GetInitialized(); r != 0) {
        log.Line(TransportLog::kError, "HttpConnection::SendRequest - not initialised");
        return r;
    }
    if (std::uint32_t r = CheckConnection(); r != 0) {
        log.Line(TransportLog::kError, "no connection");
        return r;
    }
    ProxyManager proxies(&snapshot);
    bool certificate_ok = false;
    const auto size = static_cast<std::uint32_t>(body.size());
    for (;;) {
        std::uint32_t result = 0;
        // The proxy setup is done anew on each pass, since HandleResponse may have moved on to
        // another try.
        if (!proxies.InitRequest(session, request, url)) {
            result = GetLastError();
            log.Failure(TransportLog::kError, "HttpConnection::SendRequest",
                        "HttpConnection::SendRequest ProxyManager::InitRequest failed err = ", result);
        } else {
            // An empty body goes out as a null pointer with size 0. certificate_ok comes back
            // separately from the result, and both are needed for success.
            result = request.Send(body.empty() ? nullptr : body.data(), size, size, &certificate_ok);
            if (result != 0) {
                log.Note(TransportLog::kWarning, "HttpConnection::SendRequest",
                         std::string("HTTPRequest::Send() failed: ") + WinHttpErrorName(result) + "( " +
                             std::to_string(result) + " )");
                log.Note(TransportLog::kWarning, "HttpConnection::SendRequest", "HTTPRequest::Send() failed, not retrying");
            }
        }
        // Runs after a failed send too. Its own error counts only if there was none before, so the
        // first cause is the one reported.
        if (!proxies.CleanRequest() && result == 0) {
            result = GetLastError();
            log.Note(TransportLog::kWarning, "HttpConnection::SendRequest",
                     std::string("Clean request failed =") + WinHttpErrorName(result) + " " + std::to_string(result));
        }
        if (result == 0 && certificate_ok) return 0;
        // Reached when the pass failed or the certificate was not accepted. The manager looks at
        // the response, and a TryCount above zero asks for another pass.
        proxies.HandleResponse(request);
        if (proxies.TryCount() > 0) continue;
        // A transport error is more exact than the two cases below, which are told apart only when
        // the send itself gave 0.
        if (result != 0) return result;
        if (proxies.LastStatus() == 407) {
            // The proxy refused every scheme tried: a login failure, not a certificate one.
            log.Note(TransportLog::kError, "HttpConnection::SendRequest", "HttpConnection::SendRequest proxy authentication failed.");
            Point(transport_trace::kFailure, Trace::kError, static_cast<std::uint32_t>(ERROR_WINHTTP_LOGIN_FAILURE));
            return ERROR_WINHTTP_LOGIN_FAILURE;
        }
        // What is left: the send gave 0, the last status was not 407, and certificate_ok is false.
        log.Note(TransportLog::kError, "HttpConnection::SendRequest", "HttpConnection::SendRequest invalid server certificate.");
        Point(transport_trace::kFailure, Trace::kError, static_cast<std::uint32_t>(ERROR_WINHTTP_SECURE_FAILURE));
        return ERROR_WINHTTP_SECURE_FAILURE;
    }
}
