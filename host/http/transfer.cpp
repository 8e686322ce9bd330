// One exchange over libcurl: time-outs, limits, TLS anchors, proxies and their
// authentication, and the mapping of libcurl's results to WinHTTP's error numbers.
#include <curl/curl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "host/http/handles.h"
#include "host/win/errors.h"

// After the host headers: the Kerberos headers define TRUE and FALSE as macros.
#include <gssapi/gssapi_krb5.h>

namespace halvo::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Runs libcurl's process-wide set-up in its constructor. As a function-local static in
// global_init() it is built once, even when several threads arrive together, and perform() and
// fetch() both call that before their first libcurl handle.
struct Global {
    Global() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void global_init() { static Global g; }

// The state of one exchange, on perform()'s stack, shared with the three callbacks through their
// user pointer. The callbacks run inside curl_multi_perform on the same thread, so no lock is
// needed.
struct Transfer {
    Request* r = nullptr;
    std::vector<std::string> block;  // header block being received
    std::size_t header_bytes = 0;
    // The overflow flags keep the real reason. When a callback returns 0, libcurl sees a failed
    // write, which map_error() would turn into a plain connection error.
    bool header_overflow = false;
    bool body_overflow = false;
    // Moved forward by each callback that sees data; perform() measures its send and receive
    // stalls from here.
    Clock::time_point last_activity = Clock::now();
    // They start at -1, a count libcurl never reports, so the first progress call counts as
    // activity.
    curl_off_t last_dl = -1, last_ul = -1;
};

std::string trim_line(const char* data, std::size_t n) {
    std::string s(data, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Called by libcurl once per header line, the empty line at the end included. A status line starts
// a new block, and the empty line copies the block into the request.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t bytes = size * n;
    t->last_activity = Clock::now();
    // Counted before the line is kept and reset at the end of a block, so the limit holds for one
    // block and not for a CONNECT answer and the final response together.
    t->header_bytes += bytes;
    if (t->header_bytes > kMaxHeaderBytes) {
        t->header_overflow = true;
        return 0;
    }
    std::string line = trim_line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) t->block.clear();
    if (line.empty()) {
        // A block ends: keep it as the response seen last (a CONNECT answer, a 100 or the
        // final one; the next block replaces it).
        if (!t->block.empty()) {
            Request& r = *t->r;
            r.header_lines = t->block;
            const std::string& status_line = r.header_lines.front();
            // For "HTTP/1.1 200 OK" the first space is at 8, giving status 200, and the second at
            // 12, giving the text "OK". With no first space the status is 0; with no second one
            // the text is empty.
            auto sp = status_line.find(' ');
            r.status = sp == std::string::npos ? 0 : static_cast<DWORD>(std::atoi(status_line.c_str() + sp + 1));
            auto sp2 = sp == std::string::npos ? std::string::npos : status_line.find(' ', sp + 1);
            r.status_text = sp2 == std::string::npos ? std::string() : status_line.substr(sp2 + 1);
            t->header_bytes = 0;
        }
        return bytes;
    }
    t->block.push_back(std::move(line));
    return bytes;
}

// A body of exactly kMaxBodyBytes passes. The piece that would cross the limit is dropped whole
// and the transfer is stopped, while the earlier pieces stay in response_body.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t bytes = size * n;
    t->last_activity = Clock::now();
    if (t->r->response_body.size() + bytes > kMaxBodyBytes) {
        t->body_overflow = true;
        return 0;
    }
    t->r->response_body.append(data, bytes);
    return bytes;
}

// Upload progress has no callback of its own here, so this is where sent bytes count as activity.
// Calls with unchanged counters must not, or a stall would never be noticed. Returning 0 lets the
// transfer go on.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = Clock::now();
    }
    return 0;
}

// Takes one scheme, not a mask: a combination or an unknown value gives CURLAUTH_NONE.
long curl_auth(DWORD scheme) {
    switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC: return CURLAUTH_BASIC;
    case WINHTTP_AUTH_SCHEME_NTLM: return CURLAUTH_NTLM;
    case WINHTTP_AUTH_SCHEME_DIGEST: return CURLAUTH_DIGEST;
    case WINHTTP_AUTH_SCHEME_NEGOTIATE: return CURLAUTH_NEGOTIATE;
    default: return CURLAUTH_NONE;
    }
}

// True when it pointed this thread's Kerberos cache at the thread's user.
bool set_credentials(CURL* c, const Credentials& cred, bool proxy) {
    if (!cred.set) return false;
    long auth = curl_auth(cred.scheme);
    // A proxy gets credentials only in answer to its challenge: libcurl would send Basic
    // (and NTLM's first message) on the first CONNECT when offered one scheme alone.
    if (proxy && auth != CURLAUTH_NONE) auth |= CURLAUTH_ONLY;
    curl_easy_setopt(c, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, auth);
    if (cred.user || cred.password) {
        curl_easy_setopt(c, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, cred.user ? cred.user->c_str() : "");
        curl_easy_setopt(c, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD,
                         cred.password ? cred.password->c_str() : "");
    } else if (cred.scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE) {
        // No name given: the thread's own Kerberos cache. An impersonating thread has the
        // user's file-system id; MIT Kerberos keeps the cache name per thread.
        curl_easy_setopt(c, proxy ? CURLOPT_PROXYUSERPWD : CURLOPT_USERPWD, ":");
        // Passing -1 changes nothing and returns the current file-system id, which Linux keeps per
        // thread. For id 1000 the cache name becomes "FILE:/tmp/krb5cc_1000".
        auto fsuid = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
        OM_uint32 minor = 0;
        std::string cache = "FILE:/tmp/krb5cc_" + std::to_string(fsuid);
        // True tells perform() that it has to put the thread's default cache back afterwards.
        return gss_krb5_ccache_name(&minor, cache.c_str(), nullptr) == GSS_S_COMPLETE;
    }
    return false;
}

// Turns the protocol bits into the lowest and highest version. The add() calls go from old to new,
// so the first bit set fixes lo and the last one hi. It is a range: TLS 1.0 and 1.2 together also
// allow 1.1. With no bit known here, it is TLS 1.2 alone.
std::pair<long, long> tls_range(DWORD protocols) {
    long lo = 0, hi = 0;
    auto add = [&](DWORD bit, long v, long max) {
        if (!(protocols & bit)) return;
        if (!lo) lo = v;
        hi = max;
    };
    add(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0);
    add(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1);
    add(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2);
    add(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3);
    if (!lo) return {CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2};
    return {lo, hi};
}

// Covers just what libcurl itself reports. Cancellation, stalls and size limits are decided in
// perform() before this is called.
DWORD map_error(CURLcode code) {
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_URL_MALFORMAT: return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_WEIRD_SERVER_REPLY: return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PROXY: return ERROR_WINHTTP_CONNECTION_ERROR;
    default: return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

std::string url_of(const Request& r, const Connection& c) {
    bool secure = r.flags & WINHTTP_FLAG_SECURE;
    INTERNET_PORT port = c.port ? c.port : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
    std::string path = r.path.empty() ? "/" : r.path;
    if (path.front() != '/') path.insert(path.begin(), '/');
    return (secure ? "https://" : "http://") + host + ":" + std::to_string(port) + path;
}

// The most idle slots one Connection keeps. It does not limit running exchanges: take_slot() makes
// a new slot when none is idle, and those beyond eight are closed when they finish.
constexpr std::size_t kIdleSlots = 8;

// Copes with half-made and empty slots. The easy handle leaves the multi handle before either is
// freed, and the slot is emptied so that a second drop does nothing.
void drop(CurlSlot& slot) {
    if (slot.multi && slot.easy) curl_multi_remove_handle(slot.multi, slot.easy);
    if (slot.easy) curl_easy_cleanup(slot.easy);
    if (slot.multi) curl_multi_cleanup(slot.multi);
    slot = CurlSlot{};
}

// Prefers the slot returned last, whose connection is the most likely to be still open. If libcurl
// cannot make a handle the slot comes back empty, and the caller tells by slot.easy.
CurlSlot take_slot(Connection& conn) {
    {
        std::lock_guard g(conn.pool_lock);
        if (!conn.idle.empty()) {
            CurlSlot slot = std::move(conn.idle.back());
            conn.idle.pop_back();
            return slot;
        }
    }
    CurlSlot slot;
    slot.multi = curl_multi_init();
    slot.easy = curl_easy_init();
    if (!slot.multi || !slot.easy) {
        drop(slot);
        return slot;
    }
    // One connection per slot, so the certificate stored in the slot belongs to the connection the
    // slot holds.
    curl_multi_setopt(slot.multi, CURLMOPT_MAXCONNECTS, 1L);
    return slot;
}

// The reset clears the options but not the open connection, which lives in the multi handle. When
// the pool has room the slot is moved out and left empty; otherwise it still owns its handles and
// the caller must drop it.
void give_back(Connection& conn, CurlSlot& slot) {
    curl_easy_reset(slot.easy);  // no pointer into the finished exchange stays behind
    std::lock_guard g(conn.pool_lock);
    if (conn.idle.size() < kIdleSlots) {
        conn.idle.push_back(std::move(slot));
        slot = CurlSlot{};
    }
}

}  // namespace

// Closes the idle connections. It takes no lock, so no exchange may still be using this
// Connection.
Connection::~Connection() {
    for (auto& slot : idle) drop(slot);
}

std::string first_proxy(const std::string& list) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ';' || list[i] == ' ' || list[i] == '\t')) ++i;
        std::size_t end = list.find_first_of("; \t", i);
        std::string entry = list.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? list.size() : end;
        if (entry.empty()) continue;
        // "https=host:port" names the proxy for https; "http=" ones are for plain http.
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            std::string scheme = entry.substr(0, eq);
            if (scheme != "https") continue;
            entry = entry.substr(eq + 1);
        }
        if (entry.rfind("http://", 0) == 0) entry = entry.substr(7);
        return entry;
    }
    return {};
}

// Runs the whole exchange before returning: copy the session's settings, take a slot, set the
// options, drive the transfer, then sort the result. It returns 0 when there is a response to
// read, which includes a proxy's 407 and a body that broke off. Such a body leaves its error in
// deferred_error. Any other return is the error of the exchange, with status, headers and body
// cleared.
DWORD perform(Request& r) {
    global_init();
    Connection& conn = *r.connection;
    std::string agent;
    ProxyChoice session_proxy;
    {
        // Copied under the lock, so that the exchange runs without holding it and a change to the
        // session meanwhile does not reach it.
        std::lock_guard g(conn.session->lock);
        agent = conn.session->agent;
        session_proxy = conn.session->proxy;
    }

    // The request may hold the results of an earlier send, so everything the callbacks and the
    // read calls use starts afresh.
    r.status = 0;
    r.status_text.clear();
    r.header_lines.clear();
    r.response_body.clear();
    r.read_offset = 0;
    r.deferred_error = 0;
    r.server_cert_der.clear();
    r.http_version = 0;

    CurlSlot slot = take_slot(conn);
    if (!slot.easy) return ERROR_NOT_ENOUGH_MEMORY;
    CURL* c = slot.easy;
    CURLM* m = slot.multi;
    Transfer t;
    t.r = &r;

    std::string url = url_of(r, conn);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would not work with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
    if (!agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());

    if (r.verb == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (r.verb == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy this data, so r.body must stay unchanged until the transfer ends.
        // The size is passed as well, so the body may contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        if (r.verb != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
    }

    curl_slist* headers = nullptr;
    bool has_content_type = false, has_accept = false;
    for (const auto& h : r.headers) {
        // "Name:" alone would make libcurl drop the header; "Name;" sends it empty, as
        // WinHTTP does (an empty value can be part of what a signature covers).
        std::string line = h;
        // "X-Blank:  " has its colon at 7 and nothing but blanks after it, so it becomes
        // "X-Blank;".
        auto colon = line.find(':');
        if (colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == std::string::npos)
            line = line.substr(0, colon) + ";";
        headers = curl_slist_append(headers, line.c_str());
        if (strncasecmp(h.c_str(), "Content-Type:", 13) == 0) has_content_type = true;
        if (strncasecmp(h.c_str(), "Accept:", 7) == 0) has_accept = true;
    }
    // Here the bare "Name:" form is wanted: it stops libcurl from adding "Expect: 100-continue" to
    // a large body and waiting for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    // libcurl would add a form-data type and "Accept: */*"; WinHTTP adds neither.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    if (!has_accept) headers = curl_slist_append(headers, "Accept:");
    // libcurl keeps the pointer and not a copy, so the list is freed after the easy handle has
    // left the multi handle.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

    // TLS: the protocol range, the anchor, the checks the caller relaxed.
    auto [tls_lo, tls_hi] = tls_range(r.secure_protocols);
    // libcurl takes both ends of the range in one number; the maximum sits in the upper bits, so
    // the two can be combined with "or".
    curl_easy_setopt(c, CURLOPT_SSLVERSION, tls_lo | tls_hi);
    const std::optional<std::string>& anchor = r.trust_anchor;
    curl_blob blob{};
    if (anchor) {
        blob.data = const_cast<char*>(anchor->data());
        blob.len = anchor->size();
        blob.flags = CURL_BLOB_COPY;
        // The default bundle and directory are cleared so that the given anchor replaces the
        // system's trusted CAs instead of joining them.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (r.security_flags &
        (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE))
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    if (r.security_flags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // HTTP/2 is negotiated during the TLS handshake, so a plain http request still uses 1.1.
    if (r.http_protocols & WINHTTP_PROTOCOL_FLAG_HTTP2)
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    else
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

    // Proxy: the request's own choice, else the session's. No proxy from the environment.
    const ProxyChoice& proxy = r.proxy ? *r.proxy : session_proxy;
    std::string proxy_url;
    bool kerberos_cache_set = false;
    if (proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.proxy.empty()) {
        proxy_url = "http://" + proxy.proxy;
        // WinHTTP's default proxy port is 80 (libcurl's would be 1080).
        auto bracket = proxy.proxy.rfind(']');
        // The search starts at the closing bracket, so the colons inside an IPv6 address do not
        // count as a port: "[::1]" gets ":80" and "[::1]:3128" stays as it is.
        if (proxy.proxy.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos) proxy_url += ":80";
        curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
        // The answer to CONNECT must reach on_header(), as the 407 handling below reads its status
        // and headers from the request.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
        if (!proxy.bypass.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.bypass.c_str());
        kerberos_cache_set |= set_credentials(c, r.proxy_credentials, true);
    } else {
        // An empty string, unlike leaving the option out, also turns off libcurl's proxy
        // environment variables.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    kerberos_cache_set |= set_credentials(c, r.server_credentials, false);

    // The resolve and connect time-outs bound the connection's setup (TLS and tunnel
    // included); send and receive bound each stall once it is set up.
    // libcurl has one limit for both; no connect limit means none at all.
    long setup = r.timeouts.connect > 0 ? r.timeouts.connect + std::max(r.timeouts.resolve, 0) : 0;
    if (setup) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, setup);
    // The stall limits alone let a peer that trickles a byte now and then hold the caller
    // for ever: the whole exchange is bounded by the sum of the four limits.
    long whole = 0;
    for (int limit : {r.timeouts.resolve, r.timeouts.connect, r.timeouts.send, r.timeouts.receive})
        whole += std::max(limit, 0);
    if (whole) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, whole);

    curl_multi_add_handle(m, c);
    bool stalled = false, cancelled = false;
    int running = 1;
    while (running) {
        if (curl_multi_perform(m, &running) != CURLM_OK) break;
        // Checked before closed, so an exchange that has just finished is not reported as
        // cancelled.
        if (!running) break;
        if (r.closed) {
            cancelled = true;
            break;
        }
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        // Stays 0 until the connection is set up, so the stall limits do not run during connect,
        // tunnel and handshake.
        if (pretransfer > 0) {
            curl_off_t ul = 0;
            curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &ul);
            // While part of the body is unsent the send limit applies, after that the receive
            // limit. A peer that stops reading a 64 MiB upload is therefore caught by the send
            // limit.
            int limit = ul < static_cast<curl_off_t>(r.body.size()) ? r.timeouts.send : r.timeouts.receive;
            if (limit > 0 && Clock::now() - t.last_activity > std::chrono::milliseconds(limit)) {
                stalled = true;
                break;
            }
        }
        // Wakes on socket activity or after 20 ms, which is how soon a close from another thread
        // or a stall is noticed on a silent connection.
        curl_multi_poll(m, nullptr, 0, 20, nullptr);
    }
    CURLcode result = CURLE_OK;
    // A transfer broken off by the loop has no result message; its flag decides the error instead.
    if (!stalled && !cancelled) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
    }

    long response_code = 0, connect_code = 0, new_connections = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response_code);
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &new_connections);
    // The certificate is read just after a new connection. A reused one made no handshake, and the
    // PEM stored in its slot still applies. Entry 0 of the list is the server's own certificate.
    if (new_connections > 0) {
        slot.cert_pem.clear();
        curl_certinfo* certs = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &certs) == CURLE_OK && certs && certs->num_of_certs > 0) {
            for (curl_slist* s = certs->certinfo[0]; s; s = s->next) {
                if (std::strncmp(s->data, "Cert:", 5) == 0) {
                    slot.cert_pem = s->data + 5;
                    break;
                }
            }
        }
    }
    curl_multi_remove_handle(m, c);
    curl_slist_free_all(headers);
    // The cache name sticks to the thread. Left in place, later Kerberos calls on this thread
    // would still look in this user's cache.
    if (kerberos_cache_set) {
        OM_uint32 minor = 0;
        gss_krb5_ccache_name(&minor, nullptr, nullptr);  // the thread's default again
    }

    DWORD error = 0;
    // The flags come first because they know more than libcurl's code: for a cancelled or stalled
    // transfer result is still CURLE_OK, and an overflow looks like a write error.
    if (cancelled) error = ERROR_WINHTTP_OPERATION_CANCELLED;
    else if (stalled) error = ERROR_WINHTTP_TIMEOUT;
    else if (t.body_overflow) error = ERROR_NOT_ENOUGH_MEMORY;
    else if (t.header_overflow) error = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
    else error = map_error(result);

    if (error == 0) {
        // A clean exchange leaves a connection worth keeping (a TLS one with its certificate).
        r.server_cert_der = slot.cert_pem;  // PEM; turned into DER when asked for
        // A TLS slot without a certificate is not kept, since later requests on it could not
        // report one. If give_back() took the slot, the drop below finds it empty; otherwise it
        // closes the connection.
        if (!(r.flags & WINHTTP_FLAG_SECURE) || !slot.cert_pem.empty()) give_back(conn, slot);
        drop(slot);
        return 0;
    }
    // Copied first, because drop() empties the slot and the certificate may still be needed for a
    // response whose body failed.
    std::string slot_cert = slot.cert_pem;
    drop(slot);
    // A proxy that refused the tunnel answered: that answer is the response.
    // Some proxies challenge a CONNECT with 401 and WWW-Authenticate; an answer to CONNECT
    // is always the proxy's, so it reads as the 407 it means.
    if (response_code == 0 && (connect_code == 407 || connect_code == 401) && r.status == static_cast<DWORD>(connect_code) &&
        !t.header_overflow) {
        // "HTTP/1.0 401 Unauthorized" becomes "HTTP/1.0 407 Proxy Authentication Required", and
        // the challenge headers are renamed to match, so status, text and raw headers all tell the
        // caller the same thing.
        if (r.status == 401) {
            r.status = 407;
            r.status_text = "Proxy Authentication Required";
            std::string& status_line = r.header_lines.front();
            status_line = status_line.substr(0, status_line.find(' ')) + " 407 Proxy Authentication Required";
            for (auto& line : r.header_lines)
                if (strncasecmp(line.c_str(), "WWW-Authenticate:", 17) == 0) line = "Proxy-Authenticate:" + line.substr(17);
        }
        r.response_body.clear();
        return 0;
    }
    // Headers arrived and the body failed: the read calls report it after the bytes that came.
    if (!t.header_overflow && !cancelled && response_code != 0 && !r.header_lines.empty() && r.status == static_cast<DWORD>(response_code)) {
        // The status check above makes sure the stored headers are those of the final response and
        // not of a CONNECT answer or a 100. The bytes received so far stay in response_body.
        r.deferred_error = error;
        r.server_cert_der = slot_cert;
        return 0;
    }
    r.status = 0;
    r.header_lines.clear();
    r.response_body.clear();
    return error;
}

// A plain download without a session: direct, with one limit for the whole transfer. Any failure
// after the handle is made, an HTTP status of 400 or above included, gives the same error number.
// The data is appended to out, which may hold a part of it after a failure.
DWORD fetch(const std::string& url, std::string& out, int timeout_ms) {
    global_init();
    CURL* c = curl_easy_init();
    if (!c) return ERROR_NOT_ENOUGH_MEMORY;
    struct Sink {
        std::string* out;
        bool overflow = false;
    } sink{&out};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
        auto* k = static_cast<Sink*>(u);
        if (k->out->size() + s * n > kMaxBodyBytes) {
            // Returning 0 for a non-empty piece makes libcurl stop the transfer, so a body over
            // the limit ends early instead of being cut short and accepted.
            k->overflow = true;
            return 0;
        }
        k->out->append(d, s * n);
        return s * n;
    });
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || sink.overflow) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    return 0;
}

}  // namespace halvo::http::detail
