// Network fixtures for tests: HTTPS servers on 127.0.0.1 with certificates made per run,
// a CONNECT proxy that asks for Basic, NTLM or Negotiate (or swallows connections), a
// tinyproxy instance, a UDP DNS responder, and a private network namespace for tests that
// need fixed ports or links of their own. Everything listens on loopback only and is
// stopped when its object goes, also when the test fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvo::testing::https {

// A certificate and its private key, PEM.
struct Pem {
    std::string cert;
    std::string key;
};

// Certificates made once per test process (RSA 2048, SHA-256).
struct Pki {
    Pem ca;                 // the tests' CA (also a valid trust anchor text: ca.cert)
    Pem leaf;               // "127.0.0.1" (IP) and "localhost", signed by ca, valid now
    Pem expired_leaf;       // the same names, signed by ca, expired yesterday
    Pem other_host_leaf;    // "other.invalid" only, signed by ca, valid now
    Pem other_ca;           // an unrelated CA
    Pem other_ca_leaf;      // "127.0.0.1" and "localhost", signed by other_ca

    static const Pki& get();
    // A CA of its own (self-signed, path length 0).
    static Pem make_ca(const std::string& common_name);
    // A CA certificate (path length 0) issued by `issuer`.
    static Pem make_intermediate(const Pem& issuer, const std::string& common_name);
    // A server leaf for the names (an IPv4 text becomes an IP name), valid from
    // now + not_before to now + not_after.
    static Pem make_leaf(const Pem& issuer, const std::vector<std::string>& names,
                         std::chrono::seconds not_before = std::chrono::hours(-1),
                         std::chrono::seconds not_after = std::chrono::hours(24));
    // The DER bytes of a PEM certificate.
    static std::string der(const std::string& pem_cert);
};

struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;  // decoded when it came gzip-encoded (the header still says so)
    std::string header(const std::string& name) const;  // first value, case-insensitive name; "" if none
};

struct Response {
    enum class Fault {
        none,
        stall_after_headers,  // headers and no body byte until the server stops
        drop_mid_body,        // half the body, then the connection closes
        trickle,              // headers, then one body byte every 20 ms (the body's length, or 1 MiB)
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Fault fault = Fault::none;
};

using Handler = std::function<Response(const Request&)>;

// An HTTP/1.1 server over TLS (or plain HTTP) on 127.0.0.1 and an ephemeral port.
class HttpsServer {
public:
    struct Options {
        Pem identity;               // empty: Pki::get().leaf; certificates after the first: its chain
        bool plain_http = false;    // no TLS (a script server, say)
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;     // 0: ephemeral
        bool tls13_only = false;    // refuses TLS 1.2 and older
    };
    explicit HttpsServer(Handler handler);
    HttpsServer(Handler handler, Options options);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    // Completed TLS handshakes.
    std::size_t handshakes() const;
    // TLS records of application data received after a handshake: 0 means no request
    // byte reached the server (a client may finish a handshake and then reject the
    // certificate's name).
    std::size_t application_records() const;
    // Requests handed to the handler, in order.
    std::vector<Request> requests() const;
    std::size_t request_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A CONNECT proxy on 127.0.0.1 and an ephemeral port; it tunnels to 127.0.0.0/8 only.
class ConnectProxy {
public:
    enum class Mode {
        open,        // no authentication
        auth,        // 407 with the offers below until one is satisfied
        black_hole,  // accepts connections and never answers
    };
    struct Options {
        Mode mode = Mode::open;
        // Offered in this order, each a Proxy-Authenticate line: "Basic", "NTLM", "Negotiate".
        std::vector<std::string> offers = {"Basic"};
        std::string user = "user";
        std::string password = "secret";  // Basic checks it; NTLM checks the user name only
        std::uint16_t port = 0;            // 0: ephemeral
    };
    explicit ConnectProxy(Options options);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    std::string address() const;  // "127.0.0.1:<port>"
    // TCP connections accepted.
    std::size_t connections() const;
    // The scheme of every Proxy-Authorization header seen ("Basic", "NTLM", ...), in order.
    std::vector<std::string> authorizations() const;
    // Every CONNECT request, in order: its Proxy-Authorization scheme, "" when it had none
    // (an open proxy records them too).
    std::vector<std::string> connects() const;
    // Tunnels opened after authentication.
    std::size_t tunnels() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// tinyproxy (tinyproxy-bin) with BasicAuth, its own configuration in a temporary folder,
// on 127.0.0.1 and a free port; stopped (SIGKILL if it must) when the object goes.
// Skips are the caller's: available() is false when the program is missing.
class Tinyproxy {
public:
    Tinyproxy(const std::string& user, const std::string& password);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    static bool available();
    std::uint16_t port() const;
    std::string address() const;  // "127.0.0.1:<port>"

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A UDP DNS responder answering A queries from a table (names compared without case);
// other names get NXDOMAIN, other types an empty answer.
class DnsResponder {
public:
    explicit DnsResponder(std::map<std::string, std::string> a_records,
                          std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    std::uint16_t port() const;
    // Names asked, in order.
    std::vector<std::string> queries() const;
    void set(const std::string& name, const std::string& ipv4);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Moves the calling thread into a new network namespace (needs root) with lo up, and back
// when the object goes. Sockets made and threads started by this thread meanwhile belong
// to the new namespace, so a test may own 127.0.0.1:443 or port 53 there. Optionally a
// dummy link with an address, and a resolv.conf of the test's own (in a private mount
// namespace of the thread). ok() is false, with error() set, when a step failed.
class PrivateNetwork {
public:
    struct Options {
        bool dummy_link = false;                        // a dummy link, or a veth pair's end where there are none
        std::string dummy_name = "hvnet0";
        std::string dummy_address = "10.200.0.2/24";  // a global address, so the link counts as online
        std::string resolv_conf;                       // non-empty: bind-mounted over /etc/resolv.conf
    };
    PrivateNetwork();
    explicit PrivateNetwork(Options options);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Sets the dummy link down or up (false when it failed).
    bool set_link_up(bool up);

private:
    Options options_;
    int old_net_ = -1;
    int old_mnt_ = -1;
    std::string error_;
};

}  // namespace halvo::testing::https
