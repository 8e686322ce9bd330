// The WinHTTP calls: handles, options, headers and the reading of a response.
#include "host/http/winhttp.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/crypto/cert.h"
#include "host/http/handles.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

using namespace halvo::http::detail;

namespace halvo::http::detail {
namespace {

// Guards the handle map in add, find and WinHttpCloseHandle, which hold it just for the insert,
// lookup or erase. Work on an object itself runs under that object's own lock, so a slow exchange
// on one request does not block lookups of other handles.
std::mutex table_lock;
// The map is allocated once and never deleted, so a thread still making calls while the process
// shuts down cannot meet a destroyed map.
std::map<std::uintptr_t, std::shared_ptr<Object>>& table() {
    static auto* t = new std::map<std::uintptr_t, std::shared_ptr<Object>>;
    return *t;
}
// The first handle is 0x10000 and the next 0x10010. Starting above zero keeps a fresh handle
// distinct from the null that reports failure.
std::atomic<std::uintptr_t> next_handle{0x10000};

// Stores a finished object and returns its handle. Callers fill the object in first, because once
// it is in the table another thread that has the handle can reach it.
HINTERNET add(std::shared_ptr<Object> o) {
    // Handle values are never reused, so a stale handle cannot reach a newer object.
    std::uintptr_t h = next_handle.fetch_add(16);
    std::lock_guard g(table_lock);
    table()[h] = std::move(o);
    return reinterpret_cast<HINTERNET>(h);
}

}  // namespace

// Returns a shared reference, so an object closed by another thread in the meantime stays alive
// until the caller lets go. Null for an unknown or closed handle; setting the last error is left
// to the caller.
std::shared_ptr<Object> find(HINTERNET handle) {
    std::lock_guard g(table_lock);
    auto it = table().find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table().end()) return nullptr;
    return it->second;
}

}  // namespace halvo::http::detail

namespace {

std::string narrow(LPCWSTR s) { return s ? host::text::to_utf8(std::u16string_view(s)) : std::string(); }
// Length counts UTF-16 units, and -1 means the text ends at its zero. With an explicit length no
// terminating zero is needed.
std::string narrow(LPCWSTR s, DWORD length) {
    if (!s) return {};
    if (length == static_cast<DWORD>(-1)) return narrow(s);
    return host::text::to_utf8(std::u16string_view(s, length));
}

// Sets the last error and yields FALSE, so a failing path can be written as a single return.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Looks up a handle and checks its kind. The static cast does no check of its own, so the type
// passed must be the one that belongs to T. The last error is already set when null comes back,
// which is why callers just return.
template <typename T>
std::shared_ptr<T> get(HINTERNET h, DWORD type) {
    auto o = find(h);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (o->type != type) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(o);
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Copies a wide text with its zero into the caller's buffer as WinHTTP does: the length
// in bytes; too small (or no buffer) answers 122 with the size needed.
BOOL copy_text(const std::string& text, LPVOID buffer, LPDWORD length) {
    std::u16string w = host::text::to_utf16(text);
    // The size needed includes the zero: for "OK" it is (2 + 1) * 2 = 6 bytes. A short buffer
    // reports 6, while a successful copy reports 4, leaving the zero out.
    DWORD need = static_cast<DWORD>((w.size() + 1) * sizeof(char16_t));
    if (!length) return fail(ERROR_INVALID_PARAMETER);
    if (!buffer || *length < need) {
        *length = need;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, w.c_str(), need);
    *length = need - sizeof(char16_t);
    return TRUE;
}

// Same size protocol as copy_text, for a number: a length of 2 is answered with
// ERROR_INSUFFICIENT_BUFFER and a length of 4. The copy goes through memcpy because the caller's
// buffer need not be aligned.
BOOL copy_dword(DWORD v, LPVOID buffer, LPDWORD length) {
    if (!length) return fail(ERROR_INVALID_PARAMETER);
    if (!buffer || *length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &v, sizeof v);
    *length = sizeof v;
    return TRUE;
}

// Without a colon, find gives npos and the whole line is taken as the name.
std::string header_name(const std::string& line) { return line.substr(0, line.find(':')); }
// Skips blanks after the colon, so "Accept:  a" gives "a"; blanks at the end stay. A missing colon
// and a value of nothing but blanks both give an empty string.
std::string header_value(const std::string& line) {
    auto colon = line.find(':');
    if (colon == std::string::npos) return {};
    auto v = line.find_first_not_of(" \t", colon + 1);
    return v == std::string::npos ? std::string() : line.substr(v);
}

// Values of one header in the response (status line excluded), in order.
std::vector<std::string> values_of(const Request& r, std::string_view name) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < r.header_lines.size(); ++i)
        if (iequal(header_name(r.header_lines[i]), name)) out.push_back(header_value(r.header_lines[i]));
    return out;
}

// An unknown scheme gives 0, which adds nothing when the caller ORs it into its mask.
DWORD scheme_bit(std::string_view token) {
    if (iequal(token, "Basic")) return WINHTTP_AUTH_SCHEME_BASIC;
    if (iequal(token, "NTLM")) return WINHTTP_AUTH_SCHEME_NTLM;
    if (iequal(token, "Passport1.4")) return WINHTTP_AUTH_SCHEME_PASSPORT;
    if (iequal(token, "Digest")) return WINHTTP_AUTH_SCHEME_DIGEST;
    if (iequal(token, "Negotiate")) return WINHTTP_AUTH_SCHEME_NEGOTIATE;
    return 0;
}

// Builds a proxy setting from the caller's strings. The proxy text is filled just for a named
// proxy, so callers detect an unusable list by testing for a named access type with an empty
// proxy.
ProxyChoice proxy_from(DWORD access, const std::string& list, const std::string& bypass) {
    ProxyChoice p;
    p.access = access;
    if (access == WINHTTP_ACCESS_TYPE_NAMED_PROXY) p.proxy = first_proxy(list);
    std::string b = bypass;
    // Semicolons and blanks both become commas, so "a;b c" turns into "a,b,c".
    std::replace(b.begin(), b.end(), ';', ',');
    std::replace(b.begin(), b.end(), ' ', ',');
    p.bypass = b;
    return p;
}

// Gives the caller a zero-terminated wide copy from malloc, to be released with GlobalFree. Empty
// text and a failed allocation both give null.
LPWSTR global_text(const std::string& s) {
    if (s.empty()) return nullptr;
    std::u16string w = host::text::to_utf16(s);
    auto* p = static_cast<LPWSTR>(std::malloc((w.size() + 1) * sizeof(char16_t)));
    if (p) std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(char16_t));
    return p;
}

}  // namespace

// Must stay paired with the malloc in global_text: changing one allocator means changing the
// other. Null is accepted, and the null result is the Windows sign of success.
HGLOBAL GlobalFree(HGLOBAL memory) {
    std::free(memory);
    return nullptr;
}

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR proxy_bypass, DWORD flags) {
    if (flags & 0x10000000u) {  // WINHTTP_FLAG_ASYNC: there is no asynchronous mode here
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto s = std::make_shared<Session>();
    s->agent = narrow(agent);
    if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        s->proxy = proxy_from(access_type, narrow(proxy), narrow(proxy_bypass));
        // A named proxy without a usable entry is refused here, before a handle exists, rather
        // than silently going direct.
        if (s->proxy.proxy.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    } else {
        // Default and automatic proxies: no per-machine proxy exists here, so direct.
        s->proxy.access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    }
    return add(std::move(s));
}

// Removes the handle, not necessarily the object. A connection holds its session and a request
// holds its connection by shared pointer, so closing a parent first leaves its children working. A
// second close of the same handle finds nothing and fails with ERROR_INVALID_HANDLE.
BOOL WinHttpCloseHandle(HINTERNET handle) {
    std::shared_ptr<Object> gone;  // released outside the table's lock
    {
        std::lock_guard g(table_lock);
        auto it = table().find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == table().end()) return fail(ERROR_INVALID_HANDLE);
        // The reference is moved out before the erase, so the object's destructor, and those of
        // parents it held last, run after table_lock is released.
        gone = std::move(it->second);
        table().erase(it);
    }
    // Set for calls that still hold a reference to the object, since the table no longer leads to
    // it.
    gone->closed = true;
    SetLastError(0);
    return TRUE;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms, int receive_ms) {
    // -1 is the lowest value accepted. All four are checked before one is stored, so a bad
    // argument changes nothing.
    if (resolve_ms < -1 || connect_ms < -1 || send_ms < -1 || receive_ms < -1) return fail(ERROR_INVALID_PARAMETER);
    auto o = find(handle);
    if (!o) return fail(ERROR_INVALID_HANDLE);
    std::lock_guard g(o->lock);
    // Works on each kind of handle. Connections and requests copy these values when they are
    // opened, so a change on a session does not reach children that already exist.
    o->timeouts = Timeouts{resolve_ms, connect_ms, send_ms, receive_ms};
    return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
    auto s = get<Session>(session, WINHTTP_HANDLE_TYPE_SESSION);
    if (!s) return nullptr;
    std::string host = narrow(server);
    // The server must be a bare host name. A slash, blank, line break or '@' would let a path,
    // extra header text or user information slip in with it.
    if (reserved != 0 || host.empty() || host.find_first_of("/ \t\r\n@") != std::string::npos) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return nullptr;
    }
    auto c = std::make_shared<Connection>();
    {
        // The child takes a snapshot of the session's settings, under the session's lock so that a
        // concurrent WinHttpSetOption cannot be seen half done. Later changes to the session do
        // not affect this connection.
        std::lock_guard g(s->lock);
        c->timeouts = s->timeouts;
        c->secure_protocols = s->secure_protocols;
        c->http_protocols = s->http_protocols;
        c->trust_anchor = s->trust_anchor;
    }
    // Keeps the session alive for as long as the connection exists, even after its own handle is
    // closed.
    c->session = std::move(s);
    c->host = std::move(host);
    c->port = port;
    return add(std::move(c));
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR object_name, LPCWSTR version,
                             LPCWSTR, LPCWSTR*, DWORD flags) {
    auto c = get<Connection>(connection, WINHTTP_HANDLE_TYPE_CONNECT);
    if (!c) return nullptr;
    // A null verb means GET, but an empty string does not: it is refused below.
    std::string v = verb ? narrow(verb) : "GET";
    std::string path = narrow(object_name);
    std::string ver = narrow(version);
    // Blanks separate the parts of an HTTP request line and CR LF ends it, so either one inside
    // the verb or path would change what the server reads. An empty version is accepted.
    if (v.empty() || v.find_first_of(" \r\n") != std::string::npos ||
        path.find_first_of(" \r\n") != std::string::npos || (!ver.empty() && ver != "HTTP/1.1" && ver != "HTTP/1.0")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto r = std::make_shared<Request>();
    {
        // Second step of the inheritance: session to connection, then connection to request. From
        // here on, options set on the request apply to it alone.
        std::lock_guard g(c->lock);
        r->timeouts = c->timeouts;
        r->secure_protocols = c->secure_protocols;
        r->http_protocols = c->http_protocols;
        r->trust_anchor = c->trust_anchor;
    }
    r->connection = std::move(c);
    r->verb = std::move(v);
    r->path = std::move(path);
    r->flags = flags;
    return add(std::move(r));
}

// Splits the text at CR LF and applies the modifiers to each line in turn. Lines are stored as
// they are checked, so when a later line is refused the earlier ones remain in the request.
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    if (!headers) return fail(ERROR_INVALID_PARAMETER);
    std::string text = narrow(headers, length);
    std::lock_guard g(r->lock);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 2;
        // Text ending in CR LF, or holding doubled breaks, gives empty pieces that are skipped
        // rather than refused.
        if (line.empty()) continue;
        auto colon = line.find(':');
        // Needs a non-empty name without blanks before the colon. The split took out the CR LF
        // pairs, so a CR or LF found here is a lone one that could otherwise start a second
        // header. When the line has no blank, find_first_of gives npos, which is never below the
        // colon.
        if (colon == std::string::npos || colon == 0 || line.find_first_of("\r\n") != std::string::npos ||
            line.find_first_of(" \t") < colon)
            return fail(ERROR_WINHTTP_INVALID_HEADER);
        std::string name = line.substr(0, colon);
        auto same = [&](const std::string& h) { return iequal(header_name(h), name); };
        // Points at the first header of the same name, for the add-if-new and coalesce cases. With
        // coalesce, a stored "Accept: a" and a new "Accept: b" become "Accept: a, b".
        auto it = std::find_if(r->headers.begin(), r->headers.end(), same);
        if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
            // Replace drops each header of that name before adding the new line, so duplicates do
            // not survive. An empty value just removes: "Accept:" leaves no Accept header. The
            // erase invalidates the iterator found above, which this branch must not use.
            r->headers.erase(std::remove_if(r->headers.begin(), r->headers.end(), same), r->headers.end());
            if (!header_value(line).empty()) r->headers.push_back(line);
        } else if ((modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) && it != r->headers.end()) {
            return fail(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
        } else if ((modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) && it != r->headers.end()) {
            *it += ", " + header_value(line);
        } else {
            r->headers.push_back(line);
        }
    }
    return TRUE;
}

// Either runs the whole exchange now or, when the caller announces more body than it passes,
// stores what it has and leaves the exchange to WinHttpReceiveResponse.
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                        DWORD optional_length, DWORD total_length, DWORD_PTR) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    // Must come before the lock below, because WinHttpAddRequestHeaders takes the same request
    // lock itself.
    if (headers && !WinHttpAddRequestHeaders(request, headers, headers_length, WINHTTP_ADDREQ_FLAG_ADD)) return FALSE;
    if (optional_length && !optional) return fail(ERROR_INVALID_PARAMETER);
    // A total below the first part is raised to it: 5 bytes with a total of 0 count as a complete
    // body of 5. This also keeps the subtraction in WinHttpWriteData from wrapping.
    if (total_length < optional_length) total_length = optional_length;
    std::lock_guard g(r->lock);
    // A request may be sent again (after a 407, say): each send is a new exchange.
    r->body.assign(static_cast<const char*>(optional), optional ? optional_length : 0);
    r->total_length = total_length;
    // With 4 bytes passed and a total of 10, nothing is sent yet; the other 6 are expected through
    // WinHttpWriteData.
    if (total_length > optional_length) {
        r->state = Request::State::waiting_for_data;
        return TRUE;
    }
    // Reset before the exchange, so that a failed send leaves the request open and the calls that
    // read a response refuse it, even if an earlier send succeeded. The request lock is held
    // throughout, so other calls on this request wait.
    r->state = Request::State::open;
    DWORD error = perform(*r);
    if (error) return fail(error);
    r->state = Request::State::sent;
    SetLastError(0);
    return TRUE;
}

BOOL WinHttpWriteData(HINTERNET request, LPCVOID buffer, DWORD to_write, LPDWORD written) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    std::lock_guard g(r->lock);
    if (r->state != Request::State::waiting_for_data) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (to_write && !buffer) return fail(ERROR_INVALID_PARAMETER);
    // The body never exceeds the total: the send stores no more than that and each write is cut to
    // the room left. With a total of 10 and 6 bytes stored, a write of 8 takes 4 and reports 4, so
    // callers must look at the written count.
    DWORD room = r->total_length - static_cast<DWORD>(r->body.size());
    DWORD n = std::min(room, to_write);
    r->body.append(static_cast<const char*>(buffer), n);
    if (written) *written = n;
    return TRUE;
}

// Completes the exchange if the body came in parts, then opens the response for reading. If
// WinHttpSendRequest already ran it, just the state moves on. Calling again once received succeeds
// and changes nothing.
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    std::lock_guard g(r->lock);
    if (r->state == Request::State::waiting_for_data) {
        DWORD error = perform(*r);
        if (error) {
            // Back to open, so after a failed exchange the request has to be sent again before a
            // response can be read.
            r->state = Request::State::open;
            return fail(error);
        }
        r->state = Request::State::sent;
    }
    // Open means that nothing was sent yet or the last exchange failed, so there is no response to
    // receive.
    if (r->state == Request::State::open) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    r->state = Request::State::received;
    SetLastError(0);
    return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD available) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    std::lock_guard g(r->lock);
    if (r->state != Request::State::received) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    std::size_t left = r->response_body.size() - r->read_offset;
    // An error that struck during the body is held back until the bytes that did arrive have been
    // read. Without this check a cut-off body would look like a normal end, which is reported as 0
    // bytes.
    if (left == 0 && r->deferred_error) return fail(r->deferred_error);
    // At most 64 KB are announced at a time: with 100000 bytes left the answer is 65536, and 34464
    // once those are read.
    if (available) *available = static_cast<DWORD>(std::min<std::size_t>(left, 0x10000));
    return TRUE;
}

BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    std::lock_guard g(r->lock);
    if (r->state != Request::State::received) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (to_read && !buffer) return fail(ERROR_INVALID_PARAMETER);
    std::size_t left = r->response_body.size() - r->read_offset;
    if (left == 0 && r->deferred_error) return fail(r->deferred_error);
    // With 10 bytes left and a buffer of 4096, the first call returns 10 and the next succeeds
    // with 0, which marks the end of the body. A caller must therefore loop until it reads 0.
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(left, to_read));
    if (n) std::memcpy(buffer, r->response_body.data() + r->read_offset, n);
    r->read_offset += n;
    if (read) *read = n;
    return TRUE;
}

// Answers status and raw headers directly in the first switch. The second maps the remaining
// levels to a header name for a shared lookup, where the index picks among repeated headers.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                         LPDWORD index) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    std::lock_guard g(r->lock);
    // Headers can be read from the sent state on, before WinHttpReceiveResponse is called.
    if (r->state == Request::State::open || r->state == Request::State::waiting_for_data || r->header_lines.empty())
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    bool number = info_level & WINHTTP_QUERY_FLAG_NUMBER;
    // The low 16 bits select what is asked and the high bits carry modifiers. The number flag is
    // the sole modifier accepted; others are refused rather than ignored.
    DWORD level = info_level & 0xFFFF;
    if (info_level & ~(WINHTTP_QUERY_FLAG_NUMBER | 0xFFFFu)) return fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);

    std::string text;
    switch (level) {
    case WINHTTP_QUERY_STATUS_CODE:
        if (number) return copy_dword(r->status, buffer, length);
        return copy_text(std::to_string(r->status), buffer, length);
    case WINHTTP_QUERY_STATUS_TEXT: return copy_text(r->status_text, buffer, length);
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
    case WINHTTP_QUERY_RAW_HEADERS: {
        if (number) return fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
        bool crlf = level == WINHTTP_QUERY_RAW_HEADERS_CRLF;
        // Lines "A" and "B" give A CRLF B CRLF CRLF in one form. In the other each line ends in a
        // zero and copy_text adds one more, making the double zero that closes the list. The zero
        // is built with a count because a plain "\0" literal would become an empty string.
        for (const auto& l : r->header_lines) {
            text += l;
            text += crlf ? std::string("\r\n") : std::string(1, '\0');
        }
        text += crlf ? std::string("\r\n") : std::string();
        return copy_text(text, buffer, length);
    }
    default: break;
    }
    std::string header;
    switch (level) {
    case WINHTTP_QUERY_CONTENT_TYPE: header = "Content-Type"; break;
    case WINHTTP_QUERY_CONTENT_LENGTH: header = "Content-Length"; break;
    case WINHTTP_QUERY_CONTENT_ENCODING: header = "Content-Encoding"; break;
    case WINHTTP_QUERY_PROXY_AUTHENTICATE: header = "Proxy-Authenticate"; break;
    case WINHTTP_QUERY_CUSTOM:
        // A custom query takes its header from the name argument, so null is an error here while
        // the other levels ignore it.
        if (!name) return fail(ERROR_INVALID_PARAMETER);
        header = narrow(name);
        break;
    default: return fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
    }
    auto values = values_of(*r, header);
    // A null index asks for the first value. A caller walking through repeated headers starts at 0
    // and stops at ERROR_WINHTTP_HEADER_NOT_FOUND.
    DWORD i = index ? *index : 0;
    if (i >= values.size()) return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    BOOL ok;
    if (number) {
        char* end = nullptr;
        unsigned long v = std::strtoul(values[i].c_str(), &end, 10);
        // The number must reach to the end of the value: "12" passes, while "12; x" stops at the
        // semicolon and is refused. An empty value needs its own test, as strtoul would stop at
        // its end and return 0.
        if (values[i].empty() || *end) return fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
        ok = copy_dword(static_cast<DWORD>(v), buffer, length);
    } else {
        ok = copy_text(values[i], buffer, length);
    }
    // Moves on only after a successful copy, so a caller told that its buffer is too small can
    // retry with the same index and get the same value.
    if (ok && index) ++*index;
    return ok;
}

BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
    auto o = find(handle);
    if (!o) return fail(ERROR_INVALID_HANDLE);
    std::lock_guard g(o->lock);
    // Null unless the handle is a request, so the cases that need one test r instead of repeating
    // the type check. The cast is valid only because the type was compared first.
    auto* r = o->type == WINHTTP_HANDLE_TYPE_REQUEST ? static_cast<Request*>(o.get()) : nullptr;
    switch (option) {
    case WINHTTP_OPTION_HANDLE_TYPE: return copy_dword(o->type, buffer, length);
    // Timeouts are signed inside but returned as DWORD, so -1 reads back as 0xFFFFFFFF.
    case WINHTTP_OPTION_RESOLVE_TIMEOUT: return copy_dword(static_cast<DWORD>(o->timeouts.resolve), buffer, length);
    case WINHTTP_OPTION_CONNECT_TIMEOUT: return copy_dword(static_cast<DWORD>(o->timeouts.connect), buffer, length);
    case WINHTTP_OPTION_SEND_TIMEOUT: return copy_dword(static_cast<DWORD>(o->timeouts.send), buffer, length);
    case WINHTTP_OPTION_RECEIVE_TIMEOUT: return copy_dword(static_cast<DWORD>(o->timeouts.receive), buffer, length);
    case WINHTTP_OPTION_SECURE_PROTOCOLS: return copy_dword(o->secure_protocols, buffer, length);
    case WINHTTP_OPTION_SECURITY_FLAGS:
        if (!r) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return copy_dword(r->security_flags, buffer, length);
    case WINHTTP_OPTION_HTTP_PROTOCOL_USED:
        if (!r) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        // The curl constants for HTTP/1.0 and 1.1 are lower than the one for 2.0, so those
        // exchanges report 0.
        return copy_dword(r->http_version >= CURL_HTTP_VERSION_2_0 ? WINHTTP_PROTOCOL_FLAG_HTTP2 : 0, buffer, length);
    case WINHTTP_OPTION_SERVER_CERT_CONTEXT: {
        if (!r) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        if (!length) return fail(ERROR_INVALID_PARAMETER);
        // The buffer is checked before the certificate is built, so a context is not created that
        // could not be handed over.
        if (!buffer || *length < sizeof(PCCERT_CONTEXT)) {
            *length = sizeof(PCCERT_CONTEXT);
            return fail(ERROR_INSUFFICIENT_BUFFER);
        }
        if (r->server_cert_der.empty()) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        // Despite the field's name the stored bytes are read as PEM, then encoded to DER for the
        // context.
        BIO* bio = BIO_new_mem_buf(r->server_cert_der.data(), static_cast<int>(r->server_cert_der.size()));
        X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        // Starting from null makes i2d_X509 allocate the output, which then has to be released
        // with OPENSSL_free.
        unsigned char* der = nullptr;
        int n = x ? i2d_X509(x, &der) : -1;
        X509_free(x);
        if (n <= 0) return fail(ERROR_WINHTTP_INTERNAL_ERROR);
        PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(n));
        OPENSSL_free(der);
        if (!ctx) return fail(ERROR_WINHTTP_INTERNAL_ERROR);
        // The caller receives the context pointer itself, not the certificate bytes. Each
        // successful query creates a context of its own.
        std::memcpy(buffer, &ctx, sizeof ctx);
        *length = sizeof ctx;
        return TRUE;
    }
    case WINHTTP_OPTION_USER_AGENT:
        if (o->type != WINHTTP_HANDLE_TYPE_SESSION) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return copy_text(static_cast<Session*>(o.get())->agent, buffer, length);
    default: return fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    auto o = find(handle);
    if (!o) return fail(ERROR_INVALID_HANDLE);
    std::lock_guard g(o->lock);
    auto* r = o->type == WINHTTP_HANDLE_TYPE_REQUEST ? static_cast<Request*>(o.get()) : nullptr;
    // Reads a DWORD option value, returning false for a null or short buffer. A longer buffer is
    // accepted and just its first four bytes are used.
    auto dword = [&](DWORD& out) {
        if (!buffer || length < sizeof(DWORD)) return false;
        std::memcpy(&out, buffer, sizeof(DWORD));
        return true;
    };
    DWORD v = 0;
    switch (option) {
    case WINHTTP_OPTION_RESOLVE_TIMEOUT:
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
    case WINHTTP_OPTION_SEND_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_TIMEOUT: {
        if (!dword(v)) return fail(ERROR_INVALID_PARAMETER);
        // The reverse of the query: 0xFFFFFFFF becomes -1.
        int ms = static_cast<int>(v);
        if (option == WINHTTP_OPTION_RESOLVE_TIMEOUT) o->timeouts.resolve = ms;
        if (option == WINHTTP_OPTION_CONNECT_TIMEOUT) o->timeouts.connect = ms;
        if (option == WINHTTP_OPTION_SEND_TIMEOUT) o->timeouts.send = ms;
        if (option == WINHTTP_OPTION_RECEIVE_TIMEOUT) o->timeouts.receive = ms;
        return TRUE;
    }
    case WINHTTP_OPTION_SECURE_PROTOCOLS: {
        constexpr DWORD known = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                                WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        // One unknown bit refuses the whole mask, so a caller is not left believing that a
        // protocol was enabled.
        if (!dword(v) || (v & ~known)) return fail(ERROR_INVALID_PARAMETER);
        // Requests take their protocols from the connection when opened, so the mask has to be set
        // on a session or connection before that.
        if (r) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        o->secure_protocols = v;
        return TRUE;
    }
    case WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL: {
        if (!dword(v)) return fail(ERROR_INVALID_PARAMETER);
        // HTTP/2 depends on how the libcurl in use was built, so the library is asked at run time
        // and the option fails instead of falling back silently.
        if ((v & WINHTTP_PROTOCOL_FLAG_HTTP2) && !(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2))
            return fail(ERROR_WINHTTP_INVALID_OPTION);
        o->http_protocols = v;
        return TRUE;
    }
    case WINHTTP_OPTION_SECURITY_FLAGS: {
        if (!r) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        if (!dword(v)) return fail(ERROR_INVALID_PARAMETER);
        r->security_flags = v;
        return TRUE;
    }
    case WINHTTP_OPTION_PROXY: {
        if (!buffer || length < sizeof(WINHTTP_PROXY_INFO)) return fail(ERROR_INVALID_PARAMETER);
        const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(buffer);
        // The structure carries pointers to the caller's strings. They are converted to strings of
        // our own here, so the caller may release them afterwards.
        ProxyChoice p = proxy_from(info->dwAccessType, narrow(info->lpszProxy), narrow(info->lpszProxyBypass));
        if (p.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && p.proxy.empty()) return fail(ERROR_INVALID_PARAMETER);
        // Access types other than a named proxy all end up as a direct connection, as in
        // WinHttpOpen.
        if (p.access != WINHTTP_ACCESS_TYPE_NAMED_PROXY) p.access = WINHTTP_ACCESS_TYPE_NO_PROXY;
        if (r) r->proxy = p;
        else if (o->type == WINHTTP_HANDLE_TYPE_SESSION) static_cast<Session*>(o.get())->proxy = p;
        else return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return TRUE;
    }
    case WINHTTP_OPTION_USER_AGENT:
        if (o->type != WINHTTP_HANDLE_TYPE_SESSION) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        // Length is in characters here, with -1 for zero-terminated text, whereas querying the
        // same option reports bytes.
        static_cast<Session*>(o.get())->agent = narrow(static_cast<LPCWSTR>(buffer), length);
        return TRUE;
    case WINHTTP_OPTION_DISABLE_FEATURE:
        // Cookies, redirects and keep-alive are never used by these requests.
        if (!r) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        if (!dword(v)) return fail(ERROR_INVALID_PARAMETER);
        return TRUE;
    case HALVO_WINHTTP_OPTION_TRUST_ANCHOR: {
        if (!buffer || !length) return fail(ERROR_INVALID_PARAMETER);
        std::string pem(static_cast<const char*>(buffer), length);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // Parsed just to reject text that holds no readable certificate. What is kept is the PEM
        // text, and connections and requests opened later copy it from their parent.
        X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        X509_free(x);
        if (!x) return fail(ERROR_INVALID_PARAMETER);
        o->trust_anchor = std::move(pem);
        return TRUE;
    }
    case WINHTTP_OPTION_SERVER_CERT_CONTEXT:
    case WINHTTP_OPTION_HANDLE_TYPE:
    case WINHTTP_OPTION_HTTP_PROTOCOL_USED: return fail(ERROR_WINHTTP_OPTION_NOT_SETTABLE);
    default: return fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

// Stores the new callback and returns the previous one, so a caller can restore it. Failure is
// WINHTTP_INVALID_STATUS_CALLBACK and not null, because null is a possible previous value.
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback, DWORD,
                                                 DWORD_PTR) {
    auto o = find(handle);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    std::lock_guard g(o->lock);
    return std::exchange(o->callback, callback);
}

BOOL WinHttpQueryAuthSchemes(HINTERNET request, LPDWORD supported, LPDWORD first, LPDWORD target) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    if (!supported || !first || !target) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard g(r->lock);
    if (r->state != Request::State::received && r->state != Request::State::sent)
        return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // Status 407 is a challenge from the proxy and 401 one from the server, each with its own
    // header. For another status there is no challenge to report.
    bool proxy = r->status == 407;
    if (!proxy && r->status != 401) return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    DWORD first_bit = 0;
    DWORD bits = parse_auth_schemes(values_of(*r, proxy ? "Proxy-Authenticate" : "WWW-Authenticate"), &first_bit);
    // Zero means that the header is absent or names no known scheme. The three outputs are written
    // only after this check, so they stay untouched on failure.
    if (!bits) return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    *supported = bits;
    *first = first_bit;
    *target = proxy ? WINHTTP_AUTH_TARGET_PROXY : WINHTTP_AUTH_TARGET_SERVER;
    return TRUE;
}

// Validates and stores credentials for a later send; nothing goes out here. Proxy and server
// credentials are kept apart, and a new call replaces the whole earlier set for its target.
BOOL WinHttpSetCredentials(HINTERNET request, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password,
                           LPVOID params) {
    auto r = get<Request>(request, WINHTTP_HANDLE_TYPE_REQUEST);
    if (!r) return FALSE;
    if (params || (target != WINHTTP_AUTH_TARGET_PROXY && target != WINHTTP_AUTH_TARGET_SERVER))
        return fail(ERROR_INVALID_PARAMETER);
    switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC:
    case WINHTTP_AUTH_SCHEME_NTLM:
    case WINHTTP_AUTH_SCHEME_DIGEST:
    case WINHTTP_AUTH_SCHEME_NEGOTIATE: break;
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    // Basic and Digest need a name; NTLM and Negotiate without one use the thread's identity.
    if (!user && (scheme == WINHTTP_AUTH_SCHEME_BASIC || scheme == WINHTTP_AUTH_SCHEME_DIGEST))
        return fail(ERROR_INVALID_PARAMETER);
    Credentials c;
    c.set = true;
    c.scheme = scheme;
    // A null user or password leaves the field empty.
    if (user) c.user = narrow(user);
    if (password) c.password = narrow(password);
    std::lock_guard g(r->lock);
    (target == WINHTTP_AUTH_TARGET_PROXY ? r->proxy_credentials : r->server_credentials) = std::move(c);
    return TRUE;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    if (!config) return fail(ERROR_INVALID_PARAMETER);
    // Reports automatic detection with no fixed proxy. The strings are set to null explicitly
    // because callers usually pass them to GlobalFree afterwards.
    config->fAutoDetect = TRUE;
    config->lpszAutoConfigUrl = nullptr;
    config->lpszProxy = nullptr;
    config->lpszProxyBypass = nullptr;
    return TRUE;
}

namespace halvo::http::detail {
// Makes the file-local helper reachable from other sources; the result is released with
// GlobalFree.
LPWSTR make_global_text(const std::string& s) { return global_text(s); }
}  // namespace halvo::http::detail

namespace halvo::http::detail {

// Returns a mask of the known schemes in all values and, through first, the earliest known one.
// Unknown schemes are passed over, so for "Foo, NTLM" and then "Basic" the mask holds NTLM and
// Basic, and first is NTLM.
DWORD parse_auth_schemes(const std::vector<std::string>& values, DWORD* first) {
    DWORD bits = 0, first_bit = 0;
    for (const auto& value : values) {
        // A value may carry several challenges: "Basic realm=\"x\", NTLM". A scheme is a
        // token that starts the value or follows a comma and carries no '='.
        std::size_t i = 0;
        while (i < value.size()) {
            std::size_t start = value.find_first_not_of(" \t,", i);
            if (start == std::string::npos) break;
            std::size_t end = value.find_first_of(" \t,=", start);
            std::string token = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // In Digest realm="x", nonce="y" the piece after the comma ends at '=', so nonce is
            // taken as a parameter of Digest and not as a scheme.
            bool is_param = end != std::string::npos && value[end] == '=';
            if (!is_param) {
                DWORD bit = scheme_bit(token);
                if (bit && !first_bit) first_bit = bit;
                bits |= bit;
            }
            // On to the next comma outside quotes.
            bool quoted = false;
            // Scanning resumes right behind the token so that the opening quote is counted. In
            // Basic realm="a, b", NTLM the comma after a lies inside quotes and is skipped, and
            // the scan stops before NTLM. An unclosed quote uses up the rest of the value.
            i = end == std::string::npos ? value.size() : end;
            while (i < value.size() && (quoted || value[i] != ',')) {
                if (value[i] == '"') quoted = !quoted;
                ++i;
            }
        }
    }
    if (first) *first = first_bit;
    return bits;
}

}  // namespace halvo::http::detail
