// The objects behind WinHTTP handles, shared by the request and the proxy discovery code.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/http/windns.h"
#include "host/http/winhttp.h"

namespace halvo::http::detail {

struct Timeouts {
    int resolve = 0;       // ms; 0 or -1: no limit
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
};

struct ProxyChoice {
    DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::string proxy;   // "host:port" (first entry of the list)
    std::string bypass;  // curl's no-proxy list
};

struct Credentials {
    bool set = false;
    DWORD scheme = 0;
    std::optional<std::string> user, password;  // nullopt: none given (the thread's identity)
};

struct Object {
    explicit Object(DWORD t) : type(t) {}
    virtual ~Object() = default;
    const DWORD type;
    std::mutex lock;
    Timeouts timeouts;
    DWORD secure_protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    DWORD http_protocols = 0;
    std::optional<std::string> trust_anchor;  // PEM
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    std::atomic<bool> closed{false};  // set by WinHttpCloseHandle: a running exchange stops
};

struct Session : Object {
    Session() : Object(WINHTTP_HANDLE_TYPE_SESSION) {}
    std::string agent;
    ProxyChoice proxy;
};

// A libcurl transfer kept between the requests of one connection handle, so that its
// connection is used again (one at most), with the server certificate that connection
// showed: libcurl reports certificates only for the handshake it makes.
struct CurlSlot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string cert_pem;
};

struct Connection : Object {
    Connection() : Object(WINHTTP_HANDLE_TYPE_CONNECT) {}
    ~Connection() override;
    std::shared_ptr<Session> session;
    std::string host;
    INTERNET_PORT port = 0;
    std::mutex pool_lock;
    std::vector<CurlSlot> idle;
};

struct Request : Object {
    Request() : Object(WINHTTP_HANDLE_TYPE_REQUEST) {}
    std::shared_ptr<Connection> connection;
    std::string verb, path;
    DWORD flags = 0;
    std::vector<std::string> headers;  // "Name: value" lines
    std::optional<ProxyChoice> proxy;  // WINHTTP_OPTION_PROXY on the request
    Credentials proxy_credentials, server_credentials;
    DWORD security_flags = 0;

    enum class State { open, waiting_for_data, sent, received } state = State::open;
    std::string body;         // what goes out
    DWORD total_length = 0;

    // The response.
    DWORD status = 0;
    std::string status_text;
    std::vector<std::string> header_lines;  // status line first
    std::string response_body;
    std::size_t read_offset = 0;
    DWORD deferred_error = 0;  // reported once the arrived body is read
    std::string server_cert_der;
    long http_version = 0;
};

// Looks a handle up; null when it is not one.
std::shared_ptr<Object> find(HINTERNET handle);

// Runs one exchange with libcurl; 0 or a WinHTTP error. Fills the request's response.
DWORD perform(Request& r);

// A GET of a small document (a proxy script), direct; 0 or a WinHTTP error.
DWORD fetch(const std::string& url, std::string& out, int timeout_ms);

// Parses "host:port" entries ("http=host:port", ';' or blank separated) to the first.
std::string first_proxy(const std::string& list);

// The parsers of outside text and bytes (each bounded by its input; fuzzed):
// the schemes of authentication challenges (header values) as WinHTTP bits, the first one
// offered in *first;
DWORD parse_auth_schemes(const std::vector<std::string>& values, DWORD* first);
// a proxy script's answer ("PROXY a:1; DIRECT"): false when no entry is usable;
bool parse_proxy_answer(const std::string& answer, WINHTTP_PROXY_INFO* info);
// a DNS answer message: the records of the type asked for, or a DNS_STATUS.
LONG parse_dns_answer(const unsigned char* message, int length, WORD type, PDNS_RECORD* records);

}  // namespace halvo::http::detail
