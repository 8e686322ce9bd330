// Proxy scripts (URL and WPAD), DnsQuery_W at a named server, and name resolution in a
// network of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/http/windns.h"
#include "host/http/winhttp.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/https/https.h"
#include "testing/testing.h"

namespace {

using namespace halvo::testing::https;
using host::text::to_utf16;
using host::text::to_utf8;
using Records = std::map<std::string, std::string>;

// Points HALVO_INSTALL at the staging tree, where halvo-pac is.
class ProxyScript : public ::testing::Test {
protected:
    // The previous HALVO_INSTALL is kept so that TearDown can tell "was set" from "was not set"
    // and restore either state.
    void SetUp() override {
        if (const char* v = std::getenv("HALVO_INSTALL")) old_ = v;
        halvo::testing::set_env("HALVO_INSTALL", halvo::testing::staging_install_dir().c_str());
        halvo::http::SetProxyScriptTimeLimit(2000);
        session_ = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    }
    // The limit and the environment belong to the whole process, so they are put back for the
    // tests that follow; 5000 is the starting value in proxy.cpp.
    void TearDown() override {
        WinHttpCloseHandle(session_);
        halvo::http::SetProxyScriptTimeLimit(5000);
        if (old_) halvo::testing::set_env("HALVO_INSTALL", old_->c_str());
        else halvo::testing::set_env("HALVO_INSTALL", std::nullopt);
    }

    // On a failure only error is filled; access and proxy keep their defaults, which is what the
    // tables below expect of failed cases.
    struct Answer {
        DWORD error = 0;
        DWORD access = 0;
        std::string proxy;
    };
    // Asks WinHttpGetProxyForUrl once and copies the outcome into plain values, so that the tests
    // have nothing to free. An empty script_url is passed as a null pointer, the form used for
    // detection.
    Answer find(DWORD flags, DWORD methods, const std::string& script_url,
                const std::u16string& url = u"https://127.0.0.1/reputation") {
        WINHTTP_AUTOPROXY_OPTIONS o{};
        o.dwFlags = flags;
        o.dwAutoDetectFlags = methods;
        // Kept in a named variable because the options hold only a pointer into it, which must
        // stay valid through the call.
        std::u16string u = to_utf16(script_url);
        o.lpszAutoConfigUrl = script_url.empty() ? nullptr : u.c_str();
        WINHTTP_PROXY_INFO info{};
        Answer a;
        if (!WinHttpGetProxyForUrl(session_, url.c_str(), &o, &info)) {
            a.error = GetLastError();
            return a;
        }
        a.access = info.dwAccessType;
        // The text is copied before GlobalFree releases it.
        if (info.lpszProxy) a.proxy = to_utf8(info.lpszProxy);
        GlobalFree(info.lpszProxy);
        GlobalFree(info.lpszProxyBypass);
        return a;
    }

    std::optional<std::string> old_;
    HINTERNET session_ = nullptr;
};

HttpsServer script_server(std::map<std::string, std::string> scripts, std::uint16_t port = 0) {
    HttpsServer::Options o;
    o.plain_http = true;
    o.port = port;
    return HttpsServer(
        [scripts](const Request& r) {
            auto it = scripts.find(r.path);
            if (it == scripts.end()) return Response{404, {}, "no"};
            return Response{200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}}, it->second};
        },
        o);
}

TEST_F(ProxyScript, ScriptFromUrl) {
    // "/pick.pac" names a proxy only if both arguments arrive as expected: the host cut from the
    // URL and the URL with its path. "/socks-then-proxy.pac" checks that an unusable first entry
    // is passed over, and "/broken.pac" lacks its closing brace, so it fails to parse rather than
    // to run.
    std::map<std::string, std::string> scripts = {
        {"/pick.pac",
         "function FindProxyForURL(url, host) {\n"
         "  if (host == '127.0.0.1' && url.indexOf('/reputation') > 0) return 'PROXY 127.0.0.1:3128; DIRECT';\n"
         "  return 'DIRECT';\n}\n"},
        {"/direct.pac", "function FindProxyForURL(url, host) { return 'DIRECT'; }"},
        {"/socks-then-proxy.pac", "function FindProxyForURL(url, host) { return 'SOCKS 127.0.0.1:1080; PROXY 127.0.0.1:8080'; }"},
        {"/loop.pac", "function FindProxyForURL(url, host) { while (true) {} }"},
        {"/broken.pac", "function FindProxyForURL(url, host) { return 'DIRECT' "},
        {"/throws.pac", "function FindProxyForURL(url, host) { throw 'no'; }"},
    };
    HttpsServer server = script_server(scripts);
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // An access of 0 in the failing rows is the default of Answer, since find returns before it
    // reads the proxy information.
    struct Case {
        std::string path;
        DWORD error, access;
        std::string proxy;
    } cases[] = {
        {"/pick.pac", 0, WINHTTP_ACCESS_TYPE_NAMED_PROXY, "127.0.0.1:3128"},
        {"/direct.pac", 0, WINHTTP_ACCESS_TYPE_NO_PROXY, ""},
        {"/socks-then-proxy.pac", 0, WINHTTP_ACCESS_TYPE_NAMED_PROXY, "127.0.0.1:8080"},
        {"/loop.pac", ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR, 0, ""},
        {"/broken.pac", ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, 0, ""},
        {"/throws.pac", ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR, 0, ""},
        {"/missing.pac", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Only the endless script needs a short limit; a loaded machine may take longer than
        // that to start the runner of any other.
        halvo::http::SetProxyScriptTimeLimit(c.path == "/loop.pac" ? 2000 : 30000);
        Answer a = find(WINHTTP_AUTOPROXY_CONFIG_URL, 0, base + c.path);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.access, c.access);
        EXPECT_EQ(a.proxy, c.proxy);
        // Every script runner is reaped, also the one killed at the time limit.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        // ECHILD says that this process has no child left at all, so the -1 above does not come
        // from some other failure of waitpid.
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST_F(ProxyScript, ScriptMemoryIsBounded) {
    // The clock is far off: only the memory budget can end these.
    halvo::http::SetProxyScriptTimeLimit(60000);
    halvo::http::SetProxyScriptMemoryLimit(64u << 20);
    // A destructor restores the memory limit even if the test leaves early; TearDown resets only
    // the time limit.
    struct Restore {
        ~Restore() { halvo::http::SetProxyScriptMemoryLimit(256u << 20); }
    } restore;
    // Twenty doublings turn one character into 2^20 = 1,048,576. Adding i makes each element a
    // different text, so the N elements cannot all share one string.
    const std::string grow =
        "var s = 'x'; for (var i = 0; i < 20; ++i) s += s; var a = []; for (var i = 0; i < N; ++i) a.push(s + i);";
    // The argument is pasted in as script source, not as a number: "1/0" is Infinity in
    // JavaScript, so that loop has no end of its own.
    auto holding = [&](const std::string& n) {
        return "function FindProxyForURL(url, host) { var N = " + n + "; " + grow + " return 'PROXY 127.0.0.1:3128'; }";
    };
    HttpsServer server = script_server({{"/small.pac", holding("8")},      // 1 MiB texts: 8 MiB or more
                                        {"/large.pac", holding("200")},    // 200 MiB or more, then an answer
                                        {"/endless.pac", holding("1/0")}});
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // With a budget of 64 MiB, 8 texts of about 1 MiB fit, while 200 do not. The large script
    // would return a proxy if it got that far, so an error there shows that the budget stopped it.
    struct Case {
        std::string path;
        DWORD error;
    } cases[] = {
        {"/small.pac", 0},
        {"/large.pac", ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR},
        {"/endless.pac", ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Only the endless script needs a short limit; a loaded machine may take longer than
        // that to start the runner of any other.
        halvo::http::SetProxyScriptTimeLimit(c.path == "/loop.pac" ? 2000 : 30000);
        Answer a = find(WINHTTP_AUTOPROXY_CONFIG_URL, 0, base + c.path);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.proxy, c.error ? "" : "127.0.0.1:3128");
    }
}

// Each of these calls is refused before a script is fetched: DHCP as the only method, detection
// with no method, no flags at all, and a target URL that is neither http nor https. The last one
// gives a script URL, but the target's scheme is checked first.
TEST_F(ProxyScript, DiscoveryWithoutAWay) {
    EXPECT_EQ(find(WINHTTP_AUTOPROXY_AUTO_DETECT, WINHTTP_AUTO_DETECT_TYPE_DHCP, "").error,
              ERROR_WINHTTP_AUTODETECTION_FAILED);
    EXPECT_EQ(find(WINHTTP_AUTOPROXY_AUTO_DETECT, 0, "").error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(find(0, 0, "").error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(find(WINHTTP_AUTOPROXY_CONFIG_URL, 0, "http://127.0.0.1:1/x.pac", u"ftp://127.0.0.1/").error,
              ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
}

// WPAD by DNS needs port 53 and 80 on 127.0.0.1 and a resolv.conf of its own.
using ProxyScriptRoot = ProxyScript;
TEST_F(ProxyScriptRoot, WpadFromDns) {
    HALVO_REQUIRE_ROOT();
    PrivateNetwork::Options net_options;
    net_options.resolv_conf = "nameserver 127.0.0.1\n";
    // The network has to be there before the responder and the server, which take ports 53 and 80
    // in it.
    PrivateNetwork net(net_options);
    ASSERT_TRUE(net.ok()) << net.error();
    DnsResponder dns(Records{{"wpad", "127.0.0.1"}}, "127.0.0.1", 53);
    HttpsServer server = script_server(
        {{"/wpad.dat", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:3129'; }"}}, 80);
    // DHCP is asked for as well, to show that it does not get in the way as long as the DNS method
    // is allowed.
    Answer a = find(WINHTTP_AUTOPROXY_AUTO_DETECT, WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, "");
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.proxy, "127.0.0.1:3129");
    // Exactly one query, for the bare name, is expected.
    EXPECT_EQ(dns.queries(), std::vector<std::string>{"wpad"});
}

// Restores the port DnsQuery_W asks at.
struct DnsPort {
    // The port is a setting of the whole process, so the guard must live as long as the queries
    // that need it; 53 is the standard DNS port.
    explicit DnsPort(WORD p) { halvo::http::SetDnsServerPortForTesting(p); }
    ~DnsPort() { halvo::http::SetDnsServerPortForTesting(53); }
};

// Runs DnsQuery_W against a local responder that knows a single name, then checks the names
// answered without a server and the buffer size that InetNtopW needs.
TEST(DnsQuery, AtANamedServer) {
    DnsResponder dns(Records{{"proxy.halvo.test", "127.0.0.9"}});
    DnsPort port(dns.port());
    IP4_ARRAY servers{1, {}};
    inet_pton(AF_INET, "127.0.0.1", &servers.AddrArray[0]);
    // The second row checks that upper and lower case do not matter. A name with a port and an
    // empty name must be told apart from a name the server does not know, hence the two different
    // errors.
    struct Case {
        const char16_t* name;
        DNS_STATUS status;
        const char* address;
    } cases[] = {
        {u"proxy.halvo.test", 0, "127.0.0.9"},
        {u"PROXY.Halvo.Test", 0, "127.0.0.9"},
        {u"other.halvo.test", DNS_ERROR_RCODE_NAME_ERROR, nullptr},
        {u"proxy.halvo.test:8080", DNS_ERROR_INVALID_NAME, nullptr},
        {u"", DNS_ERROR_INVALID_NAME, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.name));
        PDNS_RECORD records = nullptr;
        EXPECT_EQ(DnsQuery_W(c.name, DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, &servers, &records, nullptr), c.status);
        if (!c.address) {
            // A failed query must leave the pointer null, so there is nothing to free in these
            // rows.
            EXPECT_EQ(records, nullptr);
            continue;
        }
        ASSERT_NE(records, nullptr);
        EXPECT_EQ(records->wType, DNS_TYPE_A);
        WCHAR text[16];
        ASSERT_NE(InetNtopW(AF_INET, &records->Data.A.IpAddress, text, 16), nullptr);
        EXPECT_EQ(to_utf8(text), c.address);
        DnsFree(records, DnsFreeRecordList);
    }
    // Addresses and "localhost" answer themselves, without a server.
    for (const char16_t* literal : {u"127.0.0.7", u"localhost"}) {
        // No server list is passed here, and the local responder is not named.
        PDNS_RECORD records = nullptr;
        ASSERT_EQ(DnsQuery_W(literal, DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, nullptr, &records, nullptr), 0);
        WCHAR text[16];
        ASSERT_NE(InetNtopW(AF_INET, &records->Data.A.IpAddress, text, 16), nullptr);
        EXPECT_EQ(to_utf8(text), literal == std::u16string_view(u"localhost") ? "127.0.0.1" : "127.0.0.7");
        DnsFree(records, DnsFreeRecordList);
    }
    // The longest dotted address needs all 16 characters.
    in_addr wide{};
    inet_pton(AF_INET, "255.255.255.255", &wide);
    WCHAR small[15];
    EXPECT_EQ(InetNtopW(AF_INET, &wide, small, 15), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// Only a nonzero status is asked for, not a particular one, along with a records pointer that
// stays null.
TEST(DnsQuery, NoServerThere) {
    // The responder listens on 127.0.0.1 only: a query to 127.0.0.2 finds nobody.
    DnsResponder elsewhere(Records{{"proxy.halvo.test", "127.0.0.9"}});
    DnsPort port(elsewhere.port());
    IP4_ARRAY servers{1, {}};
    inet_pton(AF_INET, "127.0.0.2", &servers.AddrArray[0]);
    PDNS_RECORD records = nullptr;
    DNS_STATUS st = DnsQuery_W(u"proxy.halvo.test", DNS_TYPE_A, 0, &servers, &records, nullptr);
    EXPECT_NE(st, 0);
    EXPECT_EQ(records, nullptr);
}

// A name the network's own resolver does not know fails as 12007.
TEST(WinHttpRoot, UnresolvableHostIs12007) {
    HALVO_REQUIRE_ROOT();
    PrivateNetwork::Options net_options;
    // One attempt of one second keeps the failing lookup short.
    net_options.resolv_conf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    PrivateNetwork net(net_options);
    ASSERT_TRUE(net.ok()) << net.error();
    // The responder has no records, so the host name below is unknown to it.
    DnsResponder dns(Records{}, "127.0.0.1", 53);
    HINTERNET session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connection = WinHttpConnect(session, u"nowhere.halvo.test", 443, 0);
    ASSERT_NE(connection, nullptr) << "connecting does not resolve";
    HINTERNET request = WinHttpOpenRequest(connection, u"POST", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    // The name is resolved only when the request is sent, so this is the call that fails.
    EXPECT_FALSE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_NAME_NOT_RESOLVED);
    // Shows that the responder was really asked, so the error is not merely the result of a
    // resolver that could not be reached.
    EXPECT_FALSE(dns.queries().empty());
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
}

}  // namespace

namespace {

// A named proxy without a port is at port 80, as WinHTTP has it.
TEST(WinHttpRoot, ProxyWithoutPortIsAt80) {
    HALVO_REQUIRE_ROOT();
    PrivateNetwork net;
    ASSERT_TRUE(net.ok()) << net.error();
    HttpsServer server([](const Request&) { return Response{200, {}, "ok"}; });
    ConnectProxy::Options options;
    options.port = 80;
    ConnectProxy proxy(options);
    HINTERNET session = WinHttpOpen(u"test", WINHTTP_ACCESS_TYPE_NAMED_PROXY, u"127.0.0.1", nullptr, 0);
    // The server's certificate comes from the test's own authority, which the session must be told
    // to trust for the TLS handshake to succeed.
    std::string ca = Pki::get().ca.cert;
    ASSERT_TRUE(WinHttpSetOption(session, HALVO_WINHTTP_OPTION_TRUST_ANCHOR, ca.data(), static_cast<DWORD>(ca.size())));
    HINTERNET connection = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    HINTERNET request = WinHttpOpenRequest(connection, u"POST", u"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    EXPECT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0)) << GetLastError();
    // The server can also be reached directly, so a successful request alone would prove little;
    // the one tunnel shows that it went through the proxy.
    EXPECT_EQ(proxy.tunnels(), 1u);
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
}

}  // namespace
