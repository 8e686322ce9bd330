// The transport over the real host/http against the tests' servers and proxies on
// 127.0.0.1: answers and network failures, certificates refused in the handshake, gzip,
// proxy authentication, fallback, proxy scripts and a proxy found at a DNS server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "communicator/transport/http_connection.h"
#include "host/http/windns.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/https/cloud.h"
#include "testing/https/https.h"
#include "testing/testing.h"

namespace {

using namespace halvo::testing::https;
using host::text::to_utf16;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up later,
// where the PEM text is used. The streambuf iterator keeps whitespace and line ends as they are.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The build's cloud issuing CA (its key is in the build tree) and its 127.0.0.1 leaf.
const Pem& CloudCa() {
    // Read once, at the first call, and kept until the process exits, so callers may hold the
    // returned reference.
    static const Pem ca{ReadFile(HALVO_CLOUD_DIR "/cloud-ca.pem"), ReadFile(HALVO_CLOUD_DIR "/cloud-ca.key")};
    return ca;
}
const Pem& CloudLeaf() {
    static const Pem leaf{ReadFile(HALVO_CLOUD_DIR "/cloud-leaf.pem"), ReadFile(HALVO_CLOUD_DIR "/cloud-leaf.key")};
    return leaf;
}

// The real transport, with the service's port 443 replaced by the test server's.
class PortRedirect final : public IHTTP {
public:
    explicit PortRedirect(std::uint16_t port) : port_(port) {}
    bool CertificateCheckEnabled() override { return real_.CertificateCheckEnabled(); }
    BOOL CloseHandle(HINTERNET h) override { return real_.CloseHandle(h); }
    BOOL QueryOption(HINTERNET h, DWORD o, LPVOID b, LPDWORD l) override { return real_.QueryOption(h, o, b, l); }
    HINTERNET Open(LPCWSTR a, DWORD t, LPCWSTR p, LPCWSTR b, DWORD f) override {
        // Counted before the call is forwarded, so a failed Open counts too.
        ++opens;
        return real_.Open(a, t, p, b, f);
    }
    BOOL SetTimeouts(HINTERNET h, int r, int c, int s, int v) override { return real_.SetTimeouts(h, r, c, s, v); }
    // Checks the port the transport asked for, then connects to port_ instead. A wrong port is
    // recorded as a test failure, but the call still goes on to the test server.
    HINTERNET Connect(HINTERNET s, LPCWSTR server, INTERNET_PORT port, DWORD r) override {
        EXPECT_EQ(port, 443);
        return real_.Connect(s, server, port_, r);
    }
    BOOL SetOption(HINTERNET h, DWORD o, LPVOID b, DWORD l) override { return real_.SetOption(h, o, b, l); }
    HINTERNET OpenRequest(HINTERNET c, LPCWSTR v, LPCWSTR o, LPCWSTR ver, LPCWSTR r, LPCWSTR* a, DWORD f) override {
        return real_.OpenRequest(c, v, o, ver, r, a, f);
    }
    BOOL AddRequestHeaders(HINTERNET r, LPCWSTR h, DWORD l, DWORD m) override {
        return real_.AddRequestHeaders(r, h, l, m);
    }
    BOOL SendRequest(HINTERNET r, LPCWSTR h, DWORD hl, LPVOID b, DWORD bl, DWORD t, DWORD_PTR c) override {
        return real_.SendRequest(r, h, hl, b, bl, t, c);
    }
    BOOL ReceiveResponse(HINTERNET r, LPVOID v) override { return real_.ReceiveResponse(r, v); }
    BOOL QueryDataAvailable(HINTERNET r, LPDWORD a) override { return real_.QueryDataAvailable(r, a); }
    BOOL ReadData(HINTERNET r, LPVOID b, DWORD n, LPDWORD d) override { return real_.ReadData(r, b, n, d); }
    BOOL WriteData(HINTERNET r, LPCVOID b, DWORD n, LPDWORD d) override { return real_.WriteData(r, b, n, d); }
    WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET h, WINHTTP_STATUS_CALLBACK c, DWORD f, DWORD_PTR r) override {
        return real_.SetStatusCallback(h, c, f, r);
    }
    BOOL QueryAuthSchemes(HINTERNET r, LPDWORD s, LPDWORD f, LPDWORD t) override {
        return real_.QueryAuthSchemes(r, s, f, t);
    }
    BOOL SetCredentials(HINTERNET r, DWORD t, DWORD s, LPCWSTR u, LPCWSTR p, LPVOID v) override {
        return real_.SetCredentials(r, t, s, u, p, v);
    }
    BOOL QueryHeaders(HINTERNET r, DWORD l, LPCWSTR n, LPVOID b, LPDWORD len, LPDWORD i) override {
        return real_.QueryHeaders(r, l, n, b, len, i);
    }
    BOOL ImportKey(HCRYPTPROV p, const BYTE* b, DWORD l, HCRYPTKEY k, DWORD f, HCRYPTKEY* o) override {
        return real_.ImportKey(p, b, l, k, f, o);
    }

    // Read directly by tests. Zero shows that the transport gave up before it asked for a session.
    int opens = 0;

private:
    HttpImplementation real_;
    std::uint16_t port_;
};

// An absent body means the query handed back no buffer, which is different from an empty answer.
struct Outcome {
    std::uint32_t result = 0;
    std::optional<std::string> body;
};

// One connection to 127.0.0.1 (port redirected) with short time-outs.
Outcome Post(IHTTP& http, const ConnectionSettings& settings = {}, bool compress = false, const char* body = "{\"q\":1}",
             std::uint32_t* init = nullptr) {
    // Each call builds a new connection, so nothing carries over from an earlier Post on the same
    // `http`. The caller's `http` outlives it, which matters because the connection is given its
    // address.
    HttpConnection connection;
    connection.HttpInterfaceInitialize(&http);
    // A failed Initialize does not stop here: its code goes to `init` when the caller asks for it,
    // and Query runs all the same. Outcome::result is therefore always what Query returns.
    const std::uint32_t r = connection.Initialize(u"127.0.0.1", compress, 2000, 2000, 2000, 1000, settings, nullptr);
    if (init) *init = r;
    // Both pointers start null, so a query that sets neither reads as "no body" and the two free
    // calls below do nothing.
    char* out = nullptr;
    WCHAR* headers = nullptr;
    Outcome o;
    o.result = connection.Query(u"/reputation/file-sha256/v1.0",
                                {{"Content-Type", u"Content-Type: application/json"}}, body, &out, &headers);
    // Copied before the buffer is freed. It is taken as a C string, so the copy would end at an
    // embedded NUL.
    if (out) o.body = out;
    // The caller owns both buffers and releases them with free, whether or not the query
    // succeeded.
    std::free(out);
    std::free(headers);
    return o;
}

HttpsServer::Options Identity(const Pem& pem) {
    HttpsServer::Options o;
    o.identity = pem;
    return o;
}

Response Reply(std::string body, Response::Fault fault = Response::Fault::none) {
    Response r;
    r.body = std::move(body);
    r.fault = fault;
    return r;
}

// Gets a port that refuses connections: sin_port is left at zero, so bind picks a free port,
// getsockname reads it back, and closing the socket leaves nobody listening. The port is not
// reserved after that, so use it straight away.
std::uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Runs each fault against a server of its own, so a request count of 1 belongs to one Post and
// also shows that the transport did not retry. The oversized body is (4 << 20) + 1 = 4194305
// bytes, one more than 4 MiB.
TEST(TransportIntegration, AnswersAndNetworkFailures) {
    struct Case {
        const char* what;
        Response response;
        std::uint32_t result;
        bool body;
    } cases[] = {
        {"answer", Reply("{\"rep\":64}"), 0, true},
        {"stall after headers", Reply("{\"rep\":64}", Response::Fault::stall_after_headers), ERROR_WINHTTP_TIMEOUT, false},
        {"drop mid-body", Reply(std::string(64 << 10, 'x'), Response::Fault::drop_mid_body),
         ERROR_WINHTTP_CONNECTION_ERROR, false},
        {"oversized body", Reply(std::string((4u << 20) + 1, 'x')), ERROR_NOT_ENOUGH_MEMORY, false},
    };
    for (const Case& c : cases) {
        // Captured by value in the handler, so the server answers from its own copy and does not
        // depend on the table.
        const Response response = c.response;
        HttpsServer server([response](const Request&) { return response; }, Identity(CloudLeaf()));
        PortRedirect http(server.port());
        const Outcome o = Post(http);
        EXPECT_EQ(o.result, c.result) << c.what;
        // Pins that a failed read gives no partial answer: in the mid-body drop some bytes may
        // have arrived, yet no body is returned.
        EXPECT_EQ(o.body.has_value(), c.body) << c.what;
        if (c.body) {
            EXPECT_EQ(*o.body, c.response.body);
        }
        // Has to be an ASSERT, because the next line indexes the first request.
        ASSERT_EQ(server.request_count(), 1u) << c.what;
        const Request r = server.requests()[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/reputation/file-sha256/v1.0");
        EXPECT_EQ(r.body, "{\"q\":1}");
    }
    // No server stands behind this port, so the failure comes from the TCP connect itself and not
    // from TLS or HTTP.
    PortRedirect refused(ClosedPort());
    EXPECT_EQ(Post(refused).result, ERROR_WINHTTP_CANNOT_CONNECT);
}

// A leaf under a CA certificate the cloud CA signed, sent with that certificate as its chain.
Pem UnderAnIntermediate() {
    const Pem intermediate = Pki::make_intermediate(CloudCa(), "Intermediate under the cloud CA");
    const Pem leaf = Pki::make_leaf(intermediate, {"127.0.0.1", "localhost"});
    // The leaf comes first and its issuer after it, the order in which TLS sends a chain. The key
    // is the leaf's, since that is the certificate the server proves it holds.
    return {leaf.cert + intermediate.cert, leaf.key};
}

// Each identity is meant to be wrong in one respect. The expired leaf has the right issuer and
// names, but its validity ran from 48 to 24 hours ago. The leaf under an intermediate has valid
// names and a signature path to the cloud CA, so its refusal shows that the cloud CA must have
// issued the leaf directly.
TEST(TransportIntegration, CertificatesRefusedInTheHandshakeGetNoRequestByte) {
    const Pki& pki = Pki::get();
    // A chain that fails verification stops the handshake itself; a name is checked once
    // the handshake is done, before any request byte.
    struct Case {
        const char* what;
        Pem identity;
        bool chain_refused;
    } cases[] = {
        {"another CA", pki.other_ca_leaf, true},
        {"the tests' own CA", pki.leaf, true},
        {"expired, under the cloud CA",
         Pki::make_leaf(CloudCa(), {"127.0.0.1", "localhost"}, std::chrono::hours(-48), std::chrono::hours(-24)), true},
        {"another host, under the cloud CA", Pki::make_leaf(CloudCa(), {"other.invalid"}), false},
        {"issued by a CA certificate under the cloud CA", UnderAnIntermediate(), true},
    };
    for (const Case& c : cases) {
        // The handler would answer normally, so a certificate accepted by mistake shows up as
        // result 0 and one request.
        HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(c.identity));
        PortRedirect http(server.port());
        const Outcome o = Post(http);
        EXPECT_EQ(o.result, ERROR_WINHTTP_SECURE_FAILURE) << c.what;
        EXPECT_FALSE(o.body) << c.what;
        // The wrong-name case is left out of this check, because its handshake completes before
        // the name is compared.
        if (c.chain_refused) {
            EXPECT_EQ(server.handshakes(), 0u) << c.what;
        }
        EXPECT_EQ(server.request_count(), 0u) << c.what;
    }
}

// The handshake trusts the anchor file the setting names and nothing built in: with the
// tests' own CA named, its leaf is accepted and the build's cloud leaf refused.
TEST(TransportIntegration, TrustsOnlyTheNamedAnchorFile) {
    const Pki& pki = Pki::get();
    // Has to exist before the first Post and stays in scope for both cases, so the two leaves are
    // judged against the same anchor.
    InstalledCloudAnchor named(pki.ca.cert);
    struct Case {
        const char* what;
        Pem identity;
        std::uint32_t result;
    } cases[] = {
        {"a leaf of the named CA", pki.leaf, 0},
        {"the build's cloud leaf", CloudLeaf(), ERROR_WINHTTP_SECURE_FAILURE},
    };
    for (const Case& c : cases) {
        HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(c.identity));
        PortRedirect http(server.port());
        EXPECT_EQ(Post(http).result, c.result) << c.what;
        // The expected count follows from the result: a refused certificate must also mean that no
        // request arrived.
        EXPECT_EQ(server.request_count(), c.result == 0 ? 1u : 0u) << c.what;
    }
}

TEST(TransportIntegration, CompressedBodyReachesTheServer) {
    HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(CloudLeaf()));
    PortRedirect http(server.port());
    ASSERT_EQ(Post(http, {}, true, "abc").result, 0u);
    ASSERT_EQ(server.request_count(), 1u);
    const Request r = server.requests()[0];
    EXPECT_EQ(r.header("Content-Encoding"), "gzip");
    // The length on the wire proves the compression: a 10-byte gzip header, 5 bytes of deflate
    // data and an 8-byte trailer make 23. The deflate part is 3 header bits, 3 × 8 bits for "abc"
    // and a 7-bit end code, 34 bits rounded up to 5 bytes.
    EXPECT_EQ(r.header("Content-Length"), "23");
    // The server records the body after decompressing it, which is why this is 3 bytes long while
    // Content-Length says 23.
    EXPECT_EQ(r.body, "abc");
}

// `schemes` is in order of preference; in the tests below 1 selects Basic and 3 selects NTLM. An
// empty address leaves no proxy named but still carries the credentials, which the script test
// relies on.
ConnectionSettings ViaProxy(const std::string& address, std::vector<std::int32_t> schemes,
                            const std::u16string& user = u"user", const std::u16string& password = u"secret") {
    ConnectionSettings s;
    s.proxyServer = to_utf16(address);
    s.authSchemes = std::move(schemes);
    s.proxyUser = user;
    s.proxyPassword = password;
    return s;
}

// A proxy that asks for one of `offers`.
ConnectProxy::Options Asking(std::vector<std::string> offers) {
    ConnectProxy::Options options;
    options.mode = ConnectProxy::Mode::auth;
    options.offers = std::move(offers);
    return options;
}

TEST(TransportIntegration, TinyproxyBasic) {
    // A machine without the program skips the test instead of failing it.
    if (!Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    Tinyproxy proxy("user", "secret");
    HttpsServer server([](const Request&) { return Reply("{\"ok\":1}"); }, Identity(CloudLeaf()));
    PortRedirect http(server.port());
    const Outcome ok = Post(http, ViaProxy(proxy.address(), {1}));
    EXPECT_EQ(ok.result, 0u);
    EXPECT_EQ(ok.body, std::optional<std::string>("{\"ok\":1}"));
    // Same proxy and scheme with a different password, so the login failure can only come from the
    // credentials.
    EXPECT_EQ(Post(http, ViaProxy(proxy.address(), {1}, u"user", u"wrong")).result, ERROR_WINHTTP_LOGIN_FAILURE);
    // Still 1 after two posts: the rejected one never got through the proxy to the server.
    EXPECT_EQ(server.request_count(), 1u);
}

// Shows that the order in the settings decides, not the order of the proxy's offers. With {3, 1},
// NTLM wins whether it is offered first or second; with {1, 3}, Basic wins although NTLM is
// offered first. When the two lists share no scheme, the query fails with a login error.
TEST(TransportIntegration, PreferenceAgainstTheProxysOffers) {
    struct Case {
        const char* what;
        std::vector<std::string> offers;
        std::vector<std::int32_t> schemes;
        std::uint32_t result;
        std::string first_authorization;
    } cases[] = {
        {"[3,1] with NTLM and Basic offered: NTLM", {"NTLM", "Basic"}, {3, 1}, 0, "NTLM"},
        {"[3,1] with Basic then NTLM offered: still NTLM", {"Basic", "NTLM"}, {3, 1}, 0, "NTLM"},
        {"[1,3] with NTLM and Basic offered: Basic", {"NTLM", "Basic"}, {1, 3}, 0, "Basic"},
        {"[3,1] with only Negotiate offered", {"Negotiate"}, {3, 1}, ERROR_WINHTTP_LOGIN_FAILURE, ""},
    };
    for (const Case& c : cases) {
        ConnectProxy proxy(Asking(c.offers));
        HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(CloudLeaf()));
        PortRedirect http(server.port());
        EXPECT_EQ(Post(http, ViaProxy(proxy.address(), c.schemes)).result, c.result) << c.what;
        const auto seen = proxy.authorizations();
        // An empty expectation means that no credentials may be sent at all, not that the first
        // scheme is unknown.
        if (c.first_authorization.empty()) {
            EXPECT_TRUE(seen.empty()) << c.what;
        } else {
            ASSERT_FALSE(seen.empty()) << c.what;
            // Compares just the first entry, because an NTLM login sends the header more than
            // once.
            EXPECT_EQ(seen.front(), c.first_authorization) << c.what;
        }
        EXPECT_EQ(server.request_count(), c.result == 0 ? 1u : 0u) << c.what;
    }
}

// The first CONNECT must carry no authorization, shown as "". Basic then needs one more CONNECT, 2
// in all; NTLM needs two more, one to open its exchange and one to answer the challenge, 3 in all.
TEST(TransportIntegration, ConfiguredProxyGetsCredentialsOnlyAfterIts407) {
    struct Case {
        std::vector<std::string> offers;
        std::int32_t scheme;
        std::vector<std::string> connects;  // Proxy-Authorization of each CONNECT
    } cases[] = {
        {{"Basic"}, 1, {"", "Basic"}},
        {{"NTLM"}, 3, {"", "NTLM", "NTLM"}},
    };
    for (const Case& c : cases) {
        ConnectProxy proxy(Asking(c.offers));
        HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(CloudLeaf()));
        PortRedirect http(server.port());
        EXPECT_EQ(Post(http, ViaProxy(proxy.address(), {c.scheme})).result, 0u) << c.scheme;
        // Compares the whole list, so an extra attempt or a different order fails as well as a
        // missing header.
        EXPECT_EQ(proxy.connects(), c.connects) << c.scheme;
        EXPECT_EQ(server.request_count(), 1u);
    }
}

// Posts twice with settings that differ only in allowDirectFallback, so the change from success to
// time-out comes from that flag.
TEST(TransportIntegration, BlackHoledProxyFallsBackToOneDirectPass) {
    ConnectProxy::Options options;
    options.mode = ConnectProxy::Mode::black_hole;
    ConnectProxy proxy(options);
    HttpsServer server([](const Request&) { return Reply("{\"direct\":1}"); }, Identity(CloudLeaf()));
    PortRedirect http(server.port());
    ConnectionSettings s = ViaProxy(proxy.address(), {0});
    s.allowDirectFallback = true;
    const Outcome o = Post(http, s);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.body, std::optional<std::string>("{\"direct\":1}"));
    EXPECT_EQ(server.request_count(), 1u);
    // Shows that the proxy was tried, and just once, before the direct pass. It is read before the
    // second Post, which uses the same proxy again.
    EXPECT_EQ(proxy.connections(), 1u);

    s.allowDirectFallback = false;
    // Without the fallback, the proxy's time-out becomes the result, and the server's count stays
    // at the 1 left by the first Post.
    EXPECT_EQ(Post(http, s).result, ERROR_WINHTTP_TIMEOUT);
    EXPECT_EQ(server.request_count(), 1u);
}

// Proxy scripts run by host/http's runner from the staging tree.
class TransportScriptIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before the variable is overwritten, since the pointer from getenv
        // need not survive the change. old_ stays empty if the variable was not set.
        if (const char* v = std::getenv("HALVO_INSTALL")) old_ = v;
        halvo::testing::set_env("HALVO_INSTALL", halvo::testing::staging_install_dir().c_str());
        // Room for a loaded machine to start the runner; the runaway cases set their own.
        halvo::http::SetProxyScriptTimeLimit(30000);
    }
    // Runs even after a failed ASSERT, so a test's time limit and install path do not leak into
    // later tests.
    void TearDown() override {
        halvo::http::SetProxyScriptTimeLimit(5000);
        if (old_) {
            halvo::testing::set_env("HALVO_INSTALL", old_->c_str());
        } else {
            // Keeps "was not set" distinct from "was set to an empty string".
            halvo::testing::set_env("HALVO_INSTALL", std::nullopt);
        }
    }
    static HttpsServer Scripts(std::string script) {
        HttpsServer::Options o;
        o.plain_http = true;
        return HttpsServer([script](const Request&) {
            return Response{200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}}, script};
        }, o);
    }
    std::optional<std::string> old_;
};

TEST_F(TransportScriptIntegration, ScriptPicksTheProxyAndARunawayOneFails) {
    ConnectProxy proxy(ConnectProxy::Options{});
    HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(CloudLeaf()));
    PortRedirect http(server.port());
    // The proxy has to be running before this server is made, because its address is written into
    // the script text.
    HttpsServer picks = Scripts("function FindProxyForURL(url, host) { return \"PROXY " + proxy.address() + "\"; }");
    ConnectionSettings s;
    s.autoProxyFlags = 2;
    s.autoConfigUrl = to_utf16("http://127.0.0.1:" + std::to_string(picks.port()) + "/proxy.pac");
    EXPECT_EQ(Post(http, s).result, 0u);
    EXPECT_EQ(proxy.tunnels(), 1u);
    EXPECT_EQ(server.request_count(), 1u);

    // A script that never ends or never stops allocating fails the query, nothing sent.
    halvo::http::SetProxyScriptTimeLimit(1000);
    // The first script burns time, the second memory: 20 doublings turn one character into 2^20 =
    // 1048576, and each push then adds a new string longer than that. Both must end in the same
    // script error.
    for (const char* runaway : {"function FindProxyForURL(url, host) { while (true) {} }",
                                "function FindProxyForURL(url, host) {\n"
                                "  var s = 'x'; for (var i = 0; i < 20; ++i) s += s;\n"
                                "  var a = []; for (var i = 0;; ++i) a.push(s + i);\n}"}) {
        HttpsServer script = Scripts(runaway);
        s.autoConfigUrl = to_utf16("http://127.0.0.1:" + std::to_string(script.port()) + "/proxy.pac");
        EXPECT_EQ(Post(http, s).result, ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR) << runaway;
        // The count is still the one from the working script above, so neither runaway script let
        // a request through, directly or by the proxy.
        EXPECT_EQ(server.request_count(), 1u);
    }
}

// The settings carry a user and password, and the proxy offers both schemes, so a login would be
// possible. What rules it out is that the script named the proxy and the settings did not.
TEST_F(TransportScriptIntegration, ScriptNamedProxyNeverGetsTheCredentials) {
    // The first element spells out its type so that the type of the list can be deduced; {3, 1}
    // then converts to it.
    for (const std::vector<std::int32_t>& schemes : {std::vector<std::int32_t>{1}, {3, 1}}) {
        ConnectProxy proxy(Asking({"Basic", "NTLM"}));
        HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(CloudLeaf()));
        PortRedirect http(server.port());
        HttpsServer script = Scripts("function FindProxyForURL(url, host) { return \"PROXY " + proxy.address() + "\"; }");
        ConnectionSettings s = ViaProxy("", schemes);
        s.autoProxyFlags = 2;
        s.autoConfigUrl = to_utf16("http://127.0.0.1:" + std::to_string(script.port()) + "/proxy.pac");
        EXPECT_EQ(Post(http, s).result, ERROR_WINHTTP_LOGIN_FAILURE) << schemes.size();
        // Without this, the next check would also pass if the proxy had never been contacted.
        EXPECT_FALSE(proxy.connects().empty());
        // The message is evaluated only when the check fails, when the list has a first element to
        // print.
        EXPECT_TRUE(proxy.authorizations().empty()) << proxy.authorizations().front();
        EXPECT_EQ(server.request_count(), 0u);
    }
}

// A named proxy resolved at a DNS server of the settings' own: WinHTTP gets the address
// alone, so the proxy is at port 80 (a network of the test's own).
TEST(TransportRoot, ProxyNameResolvedAtTheConfiguredDnsServer) {
    HALVO_REQUIRE_ROOT();
    // Declared ahead of the servers so that their sockets are opened inside this network and
    // closed before it is torn down.
    PrivateNetwork net;
    ASSERT_TRUE(net.ok()) << net.error();
    ConnectProxy::Options options;
    options.port = 80;
    ConnectProxy proxy(options);
    DnsResponder dns(std::map<std::string, std::string>{{"proxy.halvo.test", "127.0.0.1"}});
    // The destructor puts port 53 back even if the test returns early, so later tests do not look
    // names up at this responder's port.
    struct DnsPort {
        explicit DnsPort(WORD port) { halvo::http::SetDnsServerPortForTesting(port); }
        ~DnsPort() { halvo::http::SetDnsServerPortForTesting(53); }
    } dns_port(dns.port());
    HttpsServer server([](const Request&) { return Reply("{}"); }, Identity(CloudLeaf()));
    PortRedirect http(server.port());
    ConnectionSettings s = ViaProxy("proxy.halvo.test", {0});
    s.dnsServer = u"127.0.0.1";
    EXPECT_EQ(Post(http, s).result, 0u);
    EXPECT_EQ(proxy.tunnels(), 1u);
    // Exactly one lookup, for the proxy's name. Read before the unknown name below adds a query.
    EXPECT_EQ(dns.queries(), std::vector<std::string>{"proxy.halvo.test"});

    // A name the server does not know opens no session at all.
    PortRedirect unknown(server.port());
    // Starts at 0, the success code, so the error checked below must have come from Initialize.
    std::uint32_t init = 0;
    s.proxyServer = u"nowhere.halvo.test";
    // The proxy's name is looked up in Initialize, which fails, and the Query after it reports the
    // same error. A new PortRedirect is used so that `opens` counts from zero.
    EXPECT_EQ(Post(unknown, s, false, "{}", &init).result, ERROR_WINHTTP_NAME_NOT_RESOLVED);
    EXPECT_EQ(init, ERROR_WINHTTP_NAME_NOT_RESOLVED);
    EXPECT_EQ(unknown.opens, 0);
}

TEST(TransportRoot, UnresolvableHostIs12007) {
    HALVO_REQUIRE_ROOT();
    PrivateNetwork::Options net_options;
    // Sends the system resolver to the responder below. One attempt with a one-second time-out
    // keeps the test short if no reply comes.
    net_options.resolv_conf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    PrivateNetwork net(net_options);
    ASSERT_TRUE(net.ok()) << net.error();
    // The empty map knows no name at all. The port is fixed at 53 because a nameserver line in
    // resolv.conf has no place for one.
    DnsResponder dns(std::map<std::string, std::string>{}, "127.0.0.1", 53);
    // The port should never be reached. If a connection were tried all the same, it would fail
    // with a different error from the one expected.
    PortRedirect http(ClosedPort());
    HttpConnection connection;
    connection.HttpInterfaceInitialize(&http);
    // Unlike a proxy name with its own DNS server, the host's name is not looked up here:
    // Initialize succeeds and the failure appears in Query.
    ASSERT_EQ(connection.Initialize(u"nowhere.halvo.test", false, 2000, 2000, 2000, 1000, {}, nullptr), 0u);
    char* out = nullptr;
    WCHAR* headers = nullptr;
    EXPECT_EQ(connection.Query(u"/p", {}, "{}", &out, &headers), ERROR_WINHTTP_NAME_NOT_RESOLVED);
    // The failed query left the pointer as it was, so there is no body to free.
    EXPECT_EQ(out, nullptr);
}

}  // namespace
