/*
 * Carries one HTTP request from opening its handle to reading the answer, with all WinHTTP calls
 * made through the IHTTP interface. Headers and credentials have to be set before Send, and the
 * response can be read only after it. Failures come back as error numbers with 0 for success,
 * except in the constructor, which throws. Each request that opened is counted at its connection
 * until its destructor ends, so the connection and the transport must both outlive it.
 */
#include "communicator/transport/http_request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "communicator/transport/http_connection.h"
#include "communicator/transport/trace_points.h"
#include "host/win/errors.h"

using transport_trace::Point;

namespace {

// Size of the first buffer for a response body, including the byte kept for the terminating zero.
constexpr std::size_t kFirstBodyCapacity = 32768;

// Send passes a different threshold for its first failure, which a resend may still make good; the
// other callers use the default.
void TraceFailure(std::uint32_t error, UCHAR threshold = Trace::kError) {
    Point(transport_trace::kFailure, threshold, error);
}

}  // namespace

// The request is counted only after the open succeeded. A throwing constructor runs no destructor,
// so RequestEnded is not called for a failed open and the count stays balanced.
HttpRequest::HttpRequest(HttpConnection* connection, IHTTP* http, std::shared_ptr<SimpleLogger::SimpleLog> log,
                         const std::u16string& path, const std::u16string& verb, std::uint32_t flags)
    : connection_(connection), anchor_(connection->anchor_), http_(http), log_(std::move(log)) {
    LogScope scope(log_, "HttpRequest::HttpRequest");
    Point(transport_trace::kEnter, Trace::kEntry);
    if (!Open(path, verb, flags)) {
        const std::uint32_t error = GetLastError();
        // The exception must not carry 0, which means success elsewhere, so a missing error number
        // is replaced by the internal error.
        throw RequestOpenError(error != 0 ? error : ERROR_WINHTTP_INTERNAL_ERROR);
    }
    connection_->RequestStarted();
}

// The inner block closes the handle and ends the log scope first, so the connection is not told
// that the request has ended while its handle is still open.
HttpRequest::~HttpRequest() {
    {
        LogScope scope(log_, "HttpRequest::~HttpRequest");
        Close();
    }
    // Last: the connection may finish a close that waited for this request.
    connection_->RequestEnded();
}

bool HttpRequest::Open(const std::u16string& path, const std::u16string& verb, std::uint32_t flags) {
    LogScope scope(log_, "HttpRequest::Open");
    request_ = http_->OpenRequest(connection_->ConnectionHandle(), verb.c_str(), path.c_str(), nullptr,
                                  WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request_) TraceFailure(GetLastError());
    return request_ != nullptr;
}

void HttpRequest::Close() {
    LogScope scope(log_, "HttpRequest::Close");
    // A failed close is only logged. The handle is forgotten either way, so a second Close does
    // nothing.
    if (request_ && !http_->CloseHandle(request_)) {
        log_.Line(TransportLog::kWarning, "m_HttpInterface->CloseHandle failed");
    }
    request_ = nullptr;
}

std::uint32_t HttpRequest::AddHeaders(const HttpHeaders& headers) {
    LogScope scope(log_, "HttpRequest::AddHeaders");
    // Only the second part of each pair is sent, so it must hold the complete header line; a
    // length of -1 makes WinHTTP measure the zero-terminated text. The first failure ends the
    // loop, and headers added before it stay on the request.
    for (const auto& [name, line] : headers) {
        if (!http_->AddRequestHeaders(request_, line.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD)) {
            const std::uint32_t error = GetLastError();
            log_.Failure(TransportLog::kError, "HttpRequest::AddHeaders",
                         "HttpRequest::AddHeaders WinHttpAddRequestHeaders error ", error);
            TraceFailure(error);
            return error;
        }
    }
    return 0;
}

// Sends the first `length` bytes of a body declared as `total` bytes, with at most one resend. If
// the first try fails with 12032 and the second works, the result is 0; a first failure with 12002
// is returned without another try.
std::uint32_t HttpRequest::Send(const void* body, std::uint32_t length, std::uint32_t total, bool* certificate_ok) {
    LogScope scope(log_, "HttpRequest::Send");
    Point(transport_trace::kEnter, Trace::kEntry);
    LPVOID data = length > 0 ? const_cast<void*>(body) : nullptr;
    std::uint32_t result = 0;
    if (!http_->SendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, total, 0)) {
        // Read before anything is logged, because later calls can overwrite the thread's last
        // error.
        result = GetLastError();
        log_.Failure(TransportLog::kError, "HttpRequest::Send", "HttpRequest::Send WinHttpSendRequest result ", result);
        TraceFailure(result, Trace::kInfo);
        // Only a resend the transport asks for is made. A certificate the handshake
        // refused (12175) is final: relaxing the checks and resending would hand the body
        // and its Authorization header to that peer.
        if (result == ERROR_WINHTTP_RESEND_REQUEST) {
            log_.Note(TransportLog::kWarning, "HttpRequest::Send", "ERROR_WINHTTP_RESEND_REQUEST, retry");
            if (http_->SendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, total, 0)) {
                result = 0;
                log_.Note(TransportLog::kError, "HttpRequest::Send", "retry successful.");
            } else {
                result = GetLastError();
                log_.Note(TransportLog::kWarning, "HttpRequest::Send",
                          std::string("error ") + WinHttpErrorName(result) + " " + std::to_string(result) +
                              ", retry failed.");
                TraceFailure(result);
            }
        } else {
            log_.Note(TransportLog::kWarning, "HttpRequest::Send",
                      std::string("error ") + WinHttpErrorName(result) + " " + std::to_string(result) +
                          " retry flag not set.");
        }
    }
    // The check runs whether or not the send worked, and its verdict does not change the returned
    // number. A caller has to look at both, and may pass null if it does not want the verdict.
    const bool verdict = http_->VerifyServerCertificate(request_, anchor_);
    if (certificate_ok) *certificate_ok = verdict;
    return result;
}

std::uint32_t HttpRequest::AcceptResponse() {
    LogScope scope(log_, "HttpRequest::AcceptResponse");
    if (!http_->ReceiveResponse(request_, nullptr)) {
        const std::uint32_t error = GetLastError();
        log_.Failure(TransportLog::kError, "HttpRequest::AcceptResponse",
                     "HttpRequest::AcceptResponse WinHttpReceiveResponse result ", error);
        TraceFailure(error);
        return error;
    }
    return 0;
}

// Collects the body piece by piece in one growing buffer. On success the caller owns it and frees
// it with free(); its length is not reported. On failure `body` becomes null.
std::uint32_t HttpRequest::ReadPayload(char** body) {
    LogScope scope(log_, "HttpRequest::ReadPayload");
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::uint32_t error = 0;
    for (;;) {
        DWORD available = 0;
        if (!http_->QueryDataAvailable(request_, &available)) {
            error = GetLastError();
            log_.Failure(TransportLog::kError, "HttpRequest::ReadPayload",
                         "HttpRequest::ReadPayload WinHttpQueryDataAvailable error ", error);
            break;
        }
        // Comparing with the room left avoids an overflow in the sum. `size` cannot pass the
        // maximum, because each piece is checked here and a read may not exceed it.
        if (available > kMaxResponseBody - size) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        // The extra byte is for the terminating zero. If 10000 bytes arrive first, 32768 are
        // allocated; if 30000 follow, 40001 are needed and the capacity doubles to 65536, provided
        // the maximum allows it. The cap is never below `needed`, as the check above limits that
        // to the maximum plus one.
        const std::size_t needed = size + available + 1;
        if (needed > capacity) {
            // Doubling keeps a body that arrives in small pieces linear to copy.
            const std::size_t grown = std::min(std::max({needed, capacity * 2, kFirstBodyCapacity}),
                                               kMaxResponseBody + 1);
            // When realloc fails the old block is still valid, so the result goes into its own
            // variable and the old block is freed after the loop.
            char* larger = static_cast<char*>(std::realloc(buffer, grown));
            if (!larger) {
                error = ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
            buffer = larger;
            capacity = grown;
        }
        // The end is tested only after the allocation, so an empty body still gets a buffer for
        // its terminating zero.
        if (available == 0) break;
        DWORD read = 0;
        if (!http_->ReadData(request_, buffer + size, available, &read)) {
            error = GetLastError();
            break;
        }
        // A larger count would move `size` past the allocated bytes and break the limit kept
        // above.
        if (read > available) {
            error = ERROR_WINHTTP_INTERNAL_ERROR;
            break;
        }
        if (read == 0) break;
        size += read;
    }
    if (error != 0) {
        std::free(buffer);
        *body = nullptr;
        log_.Note(TransportLog::kWarning, "HttpRequest::ReadPayload",
                  std::string("WinHttpReadData error ") + WinHttpErrorName(error) + " " + std::to_string(error));
        TraceFailure(error);
        return error;
    }
    buffer[size] = 0;
    *body = buffer;
    return 0;
}

// Asks for the size first and then for the text, all headers as one block with CRLF line ends.
std::uint32_t HttpRequest::ReadHeaders(WCHAR** headers) {
    LogScope scope(log_, "HttpRequest::ReadHeaders");
    DWORD length = 0;
    // This call is expected to fail: without a buffer it reports ERROR_INSUFFICIENT_BUFFER and
    // puts the needed bytes in `length`.
    if (http_->QueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &length, WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        const std::uint32_t error = GetLastError();
        log_.Failure(TransportLog::kError, "HttpRequest::ReadHeaders",
                     "HttpRequest::ReadHeaders WinHttpQueryHeaders error ", error);
        TraceFailure(error);
        return error;
    }
    // Success without headers leaves `headers` untouched, so the caller should set it to null
    // beforehand.
    if (length == 0) return 0;
    // Room for a terminating zero whether or not the length counted one.
    auto* buffer = static_cast<WCHAR*>(std::calloc(length / sizeof(WCHAR) + 1, sizeof(WCHAR)));
    // For a length of 100 bytes the block holds 51 characters, all zero at first, so the text
    // stays terminated.
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    *headers = buffer;
    // The buffer has already been handed over, so the caller must free it even if the second query
    // fails.
    DWORD filled = length;
    if (!http_->QueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &filled,
                             WINHTTP_NO_HEADER_INDEX)) {
        const std::uint32_t error = GetLastError();
        log_.Failure(TransportLog::kError, "HttpRequest::ReadHeaders",
                     "HttpRequest::ReadHeaders WinHttpQueryHeaders error ", error);
        TraceFailure(error);
        return error;
    }
    return 0;
}

// The response must be received before its body or headers can be read, and the first error stops
// the sequence. If only the headers fail, `body` is already set and is still the caller's to free.
std::uint32_t HttpRequest::ReadResponse(char** body, WCHAR** headers) {
    LogScope scope(log_, "HttpRequest::ReadResponse");
    std::uint32_t result = AcceptResponse();
    if (result == 0) result = ReadPayload(body);
    if (result == 0) result = ReadHeaders(headers);
    return result;
}

// The credentials are meant for the proxy, not the server, and apply to a send made after this
// call. Failure is not logged here.
bool HttpRequest::SetCredentials(std::uint32_t scheme, const std::u16string& user, const std::u16string& password) {
    return http_->SetCredentials(request_, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(), password.c_str(),
                                 nullptr) == TRUE;
}
