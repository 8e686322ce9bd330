// WinHTTP over libcurl against the tests' own servers and proxies on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>

#include "host/crypto/cert.h"
#include "host/http/winhttp.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/https/https.h"
#include "testing/https/net_util.h"
#include "testing/testing.h"

namespace {

using namespace halvo::testing::https;
using host::text::to_utf16;

// Owns one WinHTTP handle for a scope. Tests declare session, connection and request in that
// order, so the destructors close them in reverse, children before parents. A null handle from a
// failed open is left alone. Copying is deleted because a second owner would close the same handle
// twice.
struct Handle {
    HINTERNET h = nullptr;
    explicit Handle(HINTERNET v) : h(v) {}
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The implicit conversion lets a Handle stand wherever the API takes an HINTERNET; comparisons
    // with nullptr go through h.
    operator HINTERNET() const { return h; }
};

// The inputs of exchange(). The defaults describe a TLS POST that an HttpsServer with its standard
// identity accepts, so a test sets the port and then just the one thing it is about.
struct Exchange {
    std::string host = "127.0.0.1";
    INTERNET_PORT port = 0;
    // Given to the session as its trust anchor; with nullopt the option is not set at all.
    std::optional<std::string> anchor = Pki::get().ca.cert;
    std::string proxy;                       // "host:port": a named-proxy session
    // Milliseconds in the order WinHttpSetTimeouts takes them: resolve, connect, send, receive.
    // Tests index into it, so timeouts[2] is the send limit and timeouts[3] the receive limit.
    int timeouts[4] = {5000, 5000, 5000, 5000};
    std::string body = "{\"q\":1}";
    // Zero leaves the request's security option untouched, so the certificate is fully checked.
    DWORD security_flags = 0;
    bool secure = true;
    // Runs on the request handle once everything else is set, right before the send. An ASSERT
    // inside it leaves the callback but not exchange(), which still sends.
    std::function<void(HINTERNET)> before_send;
};

// What exchange() saw. After a send_error the remaining fields keep their defaults; after a
// read_error the status, headers and certificate are filled and body holds the part that came.
struct Outcome {
    DWORD send_error = 0;  // of WinHttpSendRequest / WinHttpReceiveResponse
    DWORD read_error = 0;  // of the body reads
    DWORD status = 0;
    std::string body;      // what was read before any read error
    std::string raw_headers;
    std::string cert_der;  // the server certificate WinHTTP reports, if any
    // Filled for a 401 or 407 alone: the bit mask of offered schemes, the first one offered, and
    // whether the server or the proxy asked.
    DWORD schemes = 0, first = 0, target = 0;
};

// Reads the header block with the usual two calls: the first has no buffer and must fail with the
// needed size, the second fills the string. The bracketed return values stand for a failed step,
// so that a test's comparison prints them instead of crashing.
std::string read_raw_headers(HINTERNET r) {
    DWORD len = 0;
    if (WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &len, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return "<no size>";
    // Lengths are in bytes and a UTF-16 unit takes two. For a block of 40 characters the first
    // call asks for 82 bytes with the terminator, so w gets 41 units; the second call reports 80,
    // and the resize cuts w to 40, dropping the terminator.
    std::u16string w(len / 2, u'\0');
    if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, w.data(), &len, nullptr)) return "<failed>";
    w.resize(len / 2);
    return host::text::to_utf8(w);
}

// One POST through WinHTTP, read as the transport reads it.
Outcome exchange(const Exchange& s) {
    // Each call builds its own session, connection and request, so no connection is reused between
    // two calls. Set-up steps are checked with EXPECT and go on; failures of the exchange itself
    // are returned in the Outcome for the test to judge.
    Outcome o;
    // A named string, because the pointer handed to WinHttpOpen must stay valid for the length of
    // that call.
    std::u16string proxy = to_utf16(s.proxy);
    Handle session(WinHttpOpen(u"test", s.proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                               s.proxy.empty() ? nullptr : proxy.c_str(), nullptr, 0));
    EXPECT_NE(session.h, nullptr);
    EXPECT_TRUE(WinHttpSetTimeouts(session, s.timeouts[0], s.timeouts[1], s.timeouts[2], s.timeouts[3]));
    // TLS 1.2 alone is allowed, for every test that goes through here; Tls12Only depends on it.
    DWORD tls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    EXPECT_TRUE(WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, sizeof tls12));
    if (s.anchor) {
        EXPECT_TRUE(WinHttpSetOption(session, HALVO_WINHTTP_OPTION_TRUST_ANCHOR, const_cast<char*>(s.anchor->data()),
                                     static_cast<DWORD>(s.anchor->size())));
    }
    Handle connection(WinHttpConnect(session, to_utf16(s.host).c_str(), s.port, 0));
    EXPECT_NE(connection.h, nullptr);
    Handle request(WinHttpOpenRequest(connection, u"POST", u"/reputation/v1", nullptr, nullptr, nullptr,
                                      (s.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_BYPASS_PROXY_CACHE));
    EXPECT_NE(request.h, nullptr);
    EXPECT_TRUE(WinHttpAddRequestHeaders(request, u"Content-Type: application/json", static_cast<DWORD>(-1),
                                         WINHTTP_ADDREQ_FLAG_ADD));
    if (s.security_flags) {
        EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, const_cast<DWORD*>(&s.security_flags), 4));
    }
    if (s.before_send) s.before_send(request);
    // The send takes a mutable pointer and s is const, so the body is copied. The copy lives until
    // the function returns, past the last use of the request.
    std::string body = s.body;
    // The optional length equals the total length, so the whole body goes with this call and no
    // WinHttpWriteData has to follow.
    if (!WinHttpSendRequest(request, nullptr, 0, body.empty() ? nullptr : body.data(), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0)) {
        // The error is read before anything else runs, since a later call, including those in the
        // Handle destructors, may replace the thread's last error.
        o.send_error = GetLastError();
        return o;
    }
    if (!WinHttpReceiveResponse(request, nullptr)) {
        o.send_error = GetLastError();
        return o;
    }
    DWORD status = 0, len = sizeof status;
    EXPECT_TRUE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                    &len, nullptr));
    o.status = status;
    o.raw_headers = read_raw_headers(request);
    // Without a challenge there are no schemes to query, so other statuses leave the three fields
    // at zero.
    if (status == 407 || status == 401) WinHttpQueryAuthSchemes(request, &o.schemes, &o.first, &o.target);
    // The query hands over a certificate context that the caller owns, hence the free after the
    // DER bytes are copied out.
    PCCERT_CONTEXT cert = nullptr;
    DWORD cert_len = sizeof cert;
    // Not an EXPECT: a plain HTTP exchange or a refused tunnel has no server certificate, and
    // cert_der then stays empty, which ConnectProxyAuthentication checks.
    if (WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &cert_len)) {
        o.cert_der.assign(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        CertFreeCertificateContext(cert);
    }
    // Zero available bytes mark the end of the body. An error from either call ends the loop too,
    // but the chunks appended before it stay in o.body, so a test can check how much arrived ahead
    // of the failure.
    while (true) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            o.read_error = GetLastError();
            break;
        }
        if (available == 0) break;
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!WinHttpReadData(request, chunk.data(), available, &got)) {
            o.read_error = GetLastError();
            break;
        }
        // Appends got bytes rather than the whole chunk, because a read may return less than was
        // announced.
        o.body.append(chunk, 0, got);
    }
    return o;
}

// The extra header gives the first test something of the server's own to look for in the raw
// headers.
Response ok_response(const std::string& body) { return Response{200, {{"X-Test", "yes"}}, body}; }

// The plain good case, checked from both ends: what the client got back and what the server
// recorded.
TEST(WinHttp, PostReachesTheServerAndTheAnswerIsRead) {
    HttpsServer server([](const Request&) { return ok_response("{\"rep\":64}"); });
    Exchange s;
    s.port = server.port();
    Outcome o = exchange(s);
    ASSERT_EQ(o.send_error, 0u);
    EXPECT_EQ(o.read_error, 0u);
    EXPECT_EQ(o.status, 200u);
    EXPECT_EQ(o.body, "{\"rep\":64}");
    // rfind with position 0 can match just at the start, so a result of 0 means "begins with".
    EXPECT_EQ(o.raw_headers.rfind("HTTP/1.1 200", 0), 0u) << o.raw_headers;
    EXPECT_NE(o.raw_headers.find("\r\nX-Test: yes\r\n"), std::string::npos);
    // The raw block must keep its closing empty line and carry no terminator after it.
    EXPECT_EQ(o.raw_headers.substr(o.raw_headers.size() - 4), "\r\n\r\n");
    EXPECT_EQ(o.cert_der, Pki::der(Pki::get().leaf.cert));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/reputation/v1");
    EXPECT_EQ(requests[0].body, "{\"q\":1}");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "test");
}

// A header with an empty value goes out, empty: a request signature may cover it. (The
// HTTPS test server drops empty headers, so a plain listener reads the request as sent.)
TEST(WinHttp, EmptyHeaderValuesAreSent) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // size goes in as the length of the address and comes back from getsockname as the length
    // written. The bind asks for port 0, so the kernel picks a free port, and getsockname is how
    // the test learns which one.
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // Written by the server thread and read by the test after join(), so it needs no lock.
    std::string seen;
    std::thread server([&] {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buffer[4096];
        // The headers may come in several pieces, so it reads on until the empty line that ends
        // them. The request has no body, so nothing is expected after that.
        while (seen.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    Exchange s;
    s.port = ntohs(address.sin_port);
    // Plain HTTP, as this listener reads the request straight off the socket and speaks no TLS.
    s.secure = false;
    s.body.clear();
    // One value is missing altogether and the other is just spaces; both count as empty and both
    // names must go out.
    s.before_send = [](HINTERNET r) {
        EXPECT_TRUE(WinHttpAddRequestHeaders(r, u"X-Empty:", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
        EXPECT_TRUE(WinHttpAddRequestHeaders(r, u"X-Blank:  ", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    };
    const Outcome o = exchange(s);
    // The join comes before the checks, because they read seen.
    server.join();
    ::close(listener);
    EXPECT_EQ(o.send_error, 0u);
    EXPECT_NE(seen.find("\r\nX-Empty:"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\nX-Blank:"), std::string::npos) << seen;
}

// A gzip body goes out as given; the test server hands its handler the decoded body.
TEST(WinHttp, GzipBodyReachesTheHandlerDecoded) {
    // The handler answers with the Content-Encoding it was sent, so o.body shows that the header
    // arrived while the recorded request shows the decoded body.
    HttpsServer server([](const Request& r) { return ok_response(r.header("Content-Encoding")); });
    // "abc" as a gzip member (deflate level 6, no name, no time).
    const unsigned char gz[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0, 0x4b, 0x4c, 0x4a, 0x06, 0x00,
                                0xc2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
    Exchange s;
    s.port = server.port();
    // The length is given explicitly because the data contains zero bytes, at which a C string
    // would stop.
    s.body.assign(reinterpret_cast<const char*>(gz), sizeof gz);
    s.before_send = [](HINTERNET r) {
        ASSERT_TRUE(WinHttpAddRequestHeaders(r, u"Content-Encoding: gzip", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    };
    Outcome o = exchange(s);
    ASSERT_EQ(o.send_error, 0u);
    EXPECT_EQ(o.body, "gzip");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body, "abc");
}

// Failures of the exchange, each with the WinHTTP number and where it shows.
TEST(WinHttp, TransportFailuresCarryWinHttpNumbers) {
    // One byte over the limit. big.substr(1) is then exactly kMaxBodyBytes long, which must still
    // pass, so the two cases pin the limit from both sides.
    std::string big(halvo::http::kMaxBodyBytes + 1, 'b');
    // The dropped response is half + half, 2000 bytes, of which the first 1000 must still be
    // readable before the error.
    std::string half = std::string(1000, 'h');
    // Each row says in which of two places the error shows. Once the headers are in, sending and
    // receiving succeed and the fault waits for the body reads; headers over the limit fail the
    // exchange itself. In that last row the value alone is kMaxHeaderBytes long, so the name and
    // the status line push the block over.
    struct Case {
        const char* name;
        Response response;
        DWORD send_error, read_error;
        std::string body_read;
    } cases[] = {
        {"stall after headers", Response{200, {}, "x", Response::Fault::stall_after_headers}, 0, ERROR_WINHTTP_TIMEOUT, ""},
        {"drop mid-body", Response{200, {}, half + half, Response::Fault::drop_mid_body}, 0,
         ERROR_WINHTTP_CONNECTION_ERROR, half},
        {"oversized body", Response{200, {}, big}, 0, ERROR_NOT_ENOUGH_MEMORY, ""},
        {"exactly the limit", Response{200, {}, big.substr(1)}, 0, 0, big.substr(1)},
        {"oversized headers", Response{200, {{"X-Big", std::string(halvo::http::kMaxHeaderBytes, 'h')}}, "x"},
         ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server([&](const Request&) { return c.response; });
        Exchange s;
        s.port = server.port();
        // Only the stall needs a short receive limit; the others move megabytes, which on a
        // loaded machine may take longer than that between two reads.
        if (c.response.fault == Response::Fault::stall_after_headers) s.timeouts[3] = 300;
        Outcome o = exchange(s);
        EXPECT_EQ(o.send_error, c.send_error);
        EXPECT_EQ(o.read_error, c.read_error);
        // How many bytes get in before an oversized body is refused depends on how the data is cut
        // into pieces, so there body_read is not compared.
        if (c.read_error != ERROR_NOT_ENOUGH_MEMORY) {
            EXPECT_EQ(o.body, c.body_read);
        }
    }
}

// A body that trickles in never goes silent for the receive limit: the sum of the limits
// still ends the exchange.
TEST(WinHttp, TricklingBodyEndsAtTheWholeExchangeLimit) {
    // 1000 bytes: twenty seconds of trickle, far beyond the 4 s the limits sum to, and each
    // limit long enough for a loaded machine's headers and next byte.
    HttpsServer server([](const Request&) { return Response{200, {}, std::string(1000, 't'), Response::Fault::trickle}; });
    Exchange s;
    s.port = server.port();
    // Four limits of 1000 ms sum to 4000 ms. Each byte that trickles in restarts the receive
    // limit, so just the sum can end this exchange.
    for (int& limit : s.timeouts) limit = 1000;
    const auto start = std::chrono::steady_clock::now();
    Outcome o = exchange(s);
    // The headers arrived in time, so the time-out belongs to the body reads and not to the send.
    EXPECT_EQ(o.send_error, 0u);
    EXPECT_EQ(o.read_error, ERROR_WINHTTP_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "a guard, not a speed";
}

// Requests on one connection handle use one TLS connection, and each still reports the
// server's certificate.
TEST(WinHttp, RequestsOfAConnectionShareItsTlsConnection) {
    HttpsServer server([](const Request& r) { return ok_response("re:" + r.body); });
    // The handles are opened by hand because exchange() makes a new connection handle each time,
    // and this test needs three requests under one.
    Handle session(WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    std::string ca = Pki::get().ca.cert;
    ASSERT_TRUE(WinHttpSetOption(session, HALVO_WINHTTP_OPTION_TRUST_ANCHOR, ca.data(), static_cast<DWORD>(ca.size())));
    Handle connection(WinHttpConnect(session, u"127.0.0.1", server.port(), 0));
    for (std::string body : {"one", "two", "three"}) {
        SCOPED_TRACE(body);
        // Closed at the end of each round, while the connection handle stays open and keeps the
        // TLS connection for the next request.
        Handle request(WinHttpOpenRequest(connection, u"POST", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE));
        ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, body.data(), static_cast<DWORD>(body.size()),
                                       static_cast<DWORD>(body.size()), 0));
        ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
        // One read is enough: the longest answer, "re:three", has 8 bytes.
        char buf[64] = {};
        DWORD got = 0;
        ASSERT_TRUE(WinHttpReadData(request, buf, sizeof buf, &got));
        EXPECT_EQ(std::string(buf, got), "re:" + body);
        PCCERT_CONTEXT cert = nullptr;
        DWORD len = sizeof cert;
        // The second and third requests make no handshake of their own, so their certificate must
        // be the one remembered from the first.
        ASSERT_TRUE(WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &len));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded),
                  Pki::der(Pki::get().leaf.cert));
        CertFreeCertificateContext(cert);
    }
    // Three requests, one handshake: this is what proves the sharing.
    EXPECT_EQ(server.handshakes(), 1u);
}

// Many threads, each its own session and requests: every answer goes to its own asker.
TEST(WinHttp, ConcurrentExchanges) {
    HttpsServer server([](const Request& r) { return ok_response("echo:" + r.body); });
    constexpr int kThreads = 8, kEach = 4;
    // One element per thread, created up front. Each thread writes just its own, so no lock is
    // needed, and the main thread reads them after the joins.
    std::vector<std::string> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Exchange s;
                s.port = server.port();
                // Each body is unique: thread 3, round 1 sends "t3i1" and must get "echo:t3i1". An
                // answer delivered to the wrong asker would show in wrong[t].
                s.body = "t" + std::to_string(t) + "i" + std::to_string(i);
                Outcome o = exchange(s);
                if (o.send_error || o.body != "echo:" + s.body) wrong[t] += s.body + "->" + o.body + " ";
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
    // 8 threads with 4 requests each make 32, so no request was lost or sent twice.
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kThreads * kEach));
}

// A peer that takes the connection and never reads: the send time-out ends the upload.
TEST(WinHttp, UploadStallIs12002) {
    std::uint16_t port = 0;
    int fd = listen_loopback("127.0.0.1", 0, SOCK_STREAM, &port);  // never accepted: the kernel queues it
    ASSERT_GE(fd, 0);
    Exchange s;
    s.port = port;
    // Plain HTTP, since a TLS handshake would already wait for the silent peer and the upload
    // would never begin.
    s.secure = false;
    // 64 MiB, or 67108864 bytes, far more than the socket buffers take in while the peer reads
    // nothing, so the upload is sure to stop part-way.
    s.body.assign(64u << 20, 'u');
    // Just the send limit is short. The others stay at 5000 ms, so the stall during the upload is
    // what ends the exchange.
    s.timeouts[2] = 300;
    EXPECT_EQ(exchange(s).send_error, ERROR_WINHTTP_TIMEOUT);
    close(fd);
}

// The listener is opened merely to learn a port that was free, then closed before the exchange, so
// the connect is refused at once instead of timing out.
TEST(WinHttp, RefusedConnectionIs12029) {
    std::uint16_t port = 0;
    int fd = listen_loopback("127.0.0.1", 0, SOCK_STREAM, &port);
    ASSERT_GE(fd, 0);
    close(fd);  // nobody listens there now
    Exchange s;
    s.port = port;
    EXPECT_EQ(exchange(s).send_error, ERROR_WINHTTP_CANNOT_CONNECT);
}

// A certificate that fails the check ends the handshake: no request byte reaches the
// server. Relaxed flags let it through, and the certificate is there to be judged.
TEST(WinHttp, CertificateFailuresSendNothing) {
    const Pki& pki = Pki::get();
    struct Case {
        const char* name;
        Pem identity;
        std::string host;
    } cases[] = {
        {"another CA", pki.other_ca_leaf, "127.0.0.1"},
        {"expired leaf", pki.expired_leaf, "127.0.0.1"},
        {"another host name", pki.other_host_leaf, "127.0.0.1"},
        {"name not in the leaf", pki.leaf, "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer::Options options;
        options.identity = c.identity;
        // The server listens on the very address the client asks for, so the connect succeeds and
        // the certificate is the one thing that can fail.
        options.address = c.host;
        HttpsServer server([](const Request&) { return ok_response("secret answer"); }, options);
        Exchange s;
        s.host = c.host;
        s.port = server.port();
        Outcome o = exchange(s);
        EXPECT_EQ(o.send_error, ERROR_WINHTTP_SECURE_FAILURE);
        // Counts what came through the TLS connection before any HTTP parsing, so a partly sent
        // request would show here even if request_count() stayed zero.
        EXPECT_EQ(server.application_records(), 0u);
        EXPECT_EQ(server.request_count(), 0u);

        // The same server is asked again with the checks relaxed, which shows that the first
        // failure came from the certificate and not from the set-up.
        s.security_flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                           SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
        o = exchange(s);
        EXPECT_EQ(o.send_error, 0u);
        EXPECT_EQ(o.cert_der, Pki::der(c.identity.cert));
    }
}

// The server speaks TLS 1.3 alone and exchange() allows 1.2 alone. With no version in common the
// handshake fails, and that counts as a secure failure.
TEST(WinHttp, Tls12Only) {
    HttpsServer::Options options;
    options.tls13_only = true;
    HttpsServer server([](const Request&) { return ok_response("x"); }, options);
    Exchange s;
    s.port = server.port();
    EXPECT_EQ(exchange(s).send_error, ERROR_WINHTTP_SECURE_FAILURE);
    EXPECT_EQ(server.request_count(), 0u);
}

// The proxy a request is given (as automatic discovery gives it) wins over its session's.
TEST(WinHttp, RequestProxyOption) {
    HttpsServer server([](const Request&) { return ok_response("via the request's proxy"); });
    ConnectProxy proxy({ConnectProxy::Mode::open});
    // The list holds an entry per scheme, and the plain-http one points at port 1. The request is
    // for https, so that entry must be passed over.
    std::u16string list = to_utf16("https=" + proxy.address() + " http=127.0.0.1:1");
    // s.proxy stays empty, so the session goes direct and a tunnel can come from nowhere but the
    // request's own option.
    Exchange s;
    s.port = server.port();
    s.before_send = [&](HINTERNET r) {
        WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.data(), nullptr};
        ASSERT_TRUE(WinHttpSetOption(r, WINHTTP_OPTION_PROXY, &info, sizeof info));
    };
    Outcome o = exchange(s);
    EXPECT_EQ(o.send_error, 0u);
    EXPECT_EQ(o.body, "via the request's proxy");
    EXPECT_EQ(proxy.tunnels(), 1u);
}

// Closing a request from another thread ends an exchange that waits on a silent server.
TEST(WinHttp, CloseCancelsAWaitingExchange) {
    HttpsServer server([](const Request&) { return Response{200, {}, "x", Response::Fault::stall_after_headers}; });
    Handle session(WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    std::string ca = Pki::get().ca.cert;
    ASSERT_TRUE(WinHttpSetOption(session, HALVO_WINHTTP_OPTION_TRUST_ANCHOR, ca.data(), static_cast<DWORD>(ca.size())));
    // The receive limit of 600000 ms, and a sum of 610000 ms, keep any time-out away, so that the
    // close is what ends the wait.
    ASSERT_TRUE(WinHttpSetTimeouts(session, 0, 5000, 5000, 600000));
    Handle connection(WinHttpConnect(session, u"127.0.0.1", server.port(), 0));
    // A bare handle rather than a Handle: the closer thread closes it, and a destructor would
    // close it a second time.
    HINTERNET request = WinHttpOpenRequest(connection, u"POST", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    std::thread closer([&] {
        // Waits until the server has the request, so the close hits an exchange waiting for its
        // answer and not one still connecting.
        EXPECT_TRUE(halvo::testing::eventually([&] { return server.request_count() == 1; }));
        WinHttpCloseHandle(request);  // also when the wait failed: the send must end
    });
    // The wait for the response happens inside the send, so the cancellation is reported here. The
    // last error belongs to the calling thread, and the closer's calls cannot disturb it.
    EXPECT_FALSE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_OPERATION_CANCELLED);
    closer.join();
}

TEST(WinHttp, TheTrustAnchorIsTheOnlyOne) {
    // The right CA set on another session does not help this one.
    HttpsServer server([](const Request&) { return ok_response("x"); });
    Exchange s;
    s.port = server.port();
    // The server keeps its standard leaf while this session trusts the other CA, so the chain
    // leads to no anchor it knows.
    s.anchor = Pki::get().other_ca.cert;
    EXPECT_EQ(exchange(s).send_error, ERROR_WINHTTP_SECURE_FAILURE);
    EXPECT_EQ(server.request_count(), 0u);
}

// A function of its own returning void, as ASSERT_TRUE requires. A null user and password with
// Negotiate mean the calling thread's own identity.
void set_proxy_credentials(HINTERNET r, DWORD scheme, const char16_t* user, const char16_t* password) {
    ASSERT_TRUE(WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_PROXY, scheme, user, password, nullptr));
}

TEST(WinHttp, ConnectProxyAuthentication) {
    HttpsServer server([](const Request&) { return ok_response("through"); });
    // offers are the proxy's schemes in the order it lists them, and first must follow that order.
    // offered is a bit mask: NTLM and Basic together give 2 + 1 = 3. seen lists the scheme of each
    // authorization the proxy received: one for Basic, even with a wrong password, and two for
    // NTLM, whose handshake takes two messages from the client.
    struct Case {
        const char* name;
        std::vector<std::string> offers;
        DWORD scheme;  // 0: no credentials
        const char16_t* user;
        const char16_t* password;
        DWORD status;
        DWORD offered, first;
        std::vector<std::string> seen;
    } cases[] = {
        {"no credentials", {"NTLM", "Basic"}, 0, nullptr, nullptr, 407, 3, WINHTTP_AUTH_SCHEME_NTLM, {}},
        {"Basic", {"NTLM", "Basic"}, WINHTTP_AUTH_SCHEME_BASIC, u"user", u"secret", 200, 0, 0, {"Basic"}},
        {"Basic, wrong password", {"Basic"}, WINHTTP_AUTH_SCHEME_BASIC, u"user", u"wrong", 407,
         WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_BASIC, {"Basic"}},
        {"NTLM", {"Basic", "NTLM"}, WINHTTP_AUTH_SCHEME_NTLM, u"user", u"secret", 200, 0, 0, {"NTLM", "NTLM"}},
        {"NTLM, another user", {"NTLM"}, WINHTTP_AUTH_SCHEME_NTLM, u"intruder", u"secret", 407,
         WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_NTLM, {"NTLM", "NTLM"}},
        {"Negotiate only, no credentials", {"Negotiate"}, 0, nullptr, nullptr, 407, WINHTTP_AUTH_SCHEME_NEGOTIATE,
         WINHTTP_AUTH_SCHEME_NEGOTIATE, {}},
        // The thread's own identity: no ticket in its cache (no KDC), so the proxy's 407 stands.
        {"Negotiate as the thread's user", {"Negotiate"}, WINHTTP_AUTH_SCHEME_NEGOTIATE, nullptr, nullptr, 407,
         WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NEGOTIATE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectProxy proxy({ConnectProxy::Mode::auth, c.offers, "user", "secret"});
        Exchange s;
        s.port = server.port();
        s.proxy = proxy.address();
        if (c.scheme)
            s.before_send = [&](HINTERNET r) { set_proxy_credentials(r, c.scheme, c.user, c.password); };
        Outcome o = exchange(s);
        ASSERT_EQ(o.send_error, 0u) << "a 407 is a response";
        EXPECT_EQ(o.status, c.status);
        // Also shows that the first CONNECT went out without credentials: a Basic exchange leaves
        // one entry, and a request with none set leaves an empty list.
        EXPECT_EQ(proxy.authorizations(), c.seen);
        if (c.status == 407) {
            EXPECT_EQ(o.schemes, c.offered);
            EXPECT_EQ(o.first, c.first);
            EXPECT_EQ(o.target, WINHTTP_AUTH_TARGET_PROXY);
            EXPECT_EQ(o.raw_headers.rfind("HTTP/1.1 407", 0), 0u) << o.raw_headers;
            // With the tunnel refused there was no TLS handshake with the server, so there is no
            // certificate to report.
            EXPECT_TRUE(o.cert_der.empty());
        } else {
            EXPECT_EQ(o.body, "through");
            EXPECT_EQ(proxy.tunnels(), 1u);
        }
    }
}

TEST(WinHttp, BlackHoledProxyTimesOut) {
    HttpsServer server([](const Request&) { return ok_response("x"); });
    ConnectProxy proxy({ConnectProxy::Mode::black_hole});
    Exchange s;
    s.port = server.port();
    s.proxy = proxy.address();
    // Resolve and connect together bound the set-up, tunnel included: 200 + 200 = 400 ms. The
    // proxy accepts the connection but never answers the CONNECT, so the result is a time-out and
    // not a failed connect.
    s.timeouts[0] = 200;
    s.timeouts[1] = 200;
    EXPECT_EQ(exchange(s).send_error, ERROR_WINHTTP_TIMEOUT);
    // One connection at the proxy and no request at the server: the wait was for the proxy's
    // answer, with no attempt to go direct.
    EXPECT_EQ(proxy.connections(), 1u);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(WinHttpIntegration, TinyproxyBasic) {
    // Runs against a real proxy program, so it is skipped where that is not installed.
    if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    HttpsServer server([](const Request&) { return ok_response("via tinyproxy"); });
    Tinyproxy proxy("user", "secret");
    // Right and wrong password against the same proxy. The wrong one is still a completed
    // exchange, with status 407 and Basic as the sole scheme offered.
    struct Case {
        const char16_t* password;
        DWORD status;
    } cases[] = {{u"secret", 200}, {u"wrong", 407}};
    for (const auto& c : cases) {
        Exchange s;
        s.port = server.port();
        s.proxy = proxy.address();
        s.before_send = [&](HINTERNET r) { set_proxy_credentials(r, WINHTTP_AUTH_SCHEME_BASIC, u"user", c.password); };
        Outcome o = exchange(s);
        ASSERT_EQ(o.send_error, 0u);
        EXPECT_EQ(o.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(o.body, "via tinyproxy");
        } else {
            EXPECT_EQ(o.schemes, WINHTTP_AUTH_SCHEME_BASIC);
        }
    }
}

// Checks the error numbers for misused handles. Nothing is sent, so port 1 needs no listener:
// WinHttpConnect just records the target.
TEST(WinHttp, HandlesAndStates) {
    Handle session(WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    Handle connection(WinHttpConnect(session, u"127.0.0.1", 1, 0));
    Handle request(WinHttpOpenRequest(connection, u"POST", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE));
    ASSERT_NE(request.h, nullptr);
    DWORD v = 0, len = sizeof v;
    // There is no response before a send, so both queries must fail on the request's state.
    EXPECT_FALSE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &v, &len,
                                     nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(WinHttpQueryDataAvailable(request, &v));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(WinHttpAddRequestHeaders(request, u"no colon here", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_HEADER);
    EXPECT_FALSE(WinHttpSetOption(session, 0x7777, &v, 4));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
    // A live handle of the wrong kind: a request where a session belongs. This must be told apart
    // from a handle that is no longer valid.
    EXPECT_FALSE(WinHttpConnect(request, u"127.0.0.1", 1, 0));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    // A bare handle, because it is closed by hand. Once closed, its value must be recognised as
    // invalid by a second close and by any other call.
    HINTERNET stale = WinHttpOpen(u"x", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    EXPECT_TRUE(WinHttpCloseHandle(stale));
    EXPECT_FALSE(WinHttpCloseHandle(stale));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinHttpSetTimeouts(stale, 1, 1, 1, 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
