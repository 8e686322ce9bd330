// What ties the client to the process: the API object's connection over the transport's
// HttpConnection, the composer of the back-ends (the transport's HTTP interface, the
// process's connectivity monitor) and the exported pair that makes API objects.
#include "communicator/rest/rest_api.h"

#ifdef HALVO_REST_HAS_MONITOR
#include "communicator/monitor/connectivity_monitor.h"
#endif

#ifdef HALVO_REST_HAS_TRANSPORT
#include "communicator/transport/http_connection.h"

namespace halvo::rest {
// Supplies the process-wide parts behind the REST client, chosen at build time. With
// HALVO_REST_HAS_TRANSPORT, connections forward to HttpConnection and one HttpImplementation
// serves the process; otherwise a stub refuses every call and process_http gives null.
// ProcessComposer passes these on, with the monitor switched by a macro of its own. Bind has to
// come before Query or HmacSha1, which both refuse while no HTTP interface is set.
IHTTP* process_http();
namespace {

// The provider's proxy record as the transport takes it.
ConnectionSettings transport_settings(const Rvn::ConnectionSettings& in) {
    ConnectionSettings out;
    out.proxyServer = in.proxy_server;
    out.autoProxyFlags = static_cast<std::uint32_t>(in.auto_proxy_flags);
    out.autoDetectFlags = static_cast<std::uint32_t>(in.auto_detect_flags);
    out.autoConfigUrl = in.auto_config_url;
    out.autoLogonIfChallenged = in.auto_logon_if_challenged != 0;
    out.proxyUser = in.proxy_user;
    out.proxyPassword = in.proxy_password;
    out.authSchemes = in.auth_schemes;
    // The token arrives as an integer and is widened to pointer size before it becomes a HANDLE.
    // The handle is not duplicated here, so it must stay open while the transport uses it.
    out.userToken = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(in.user_token));
    out.dnsServer = in.dns_server;
    out.proxyConnectTimeout = static_cast<std::uint32_t>(in.proxy_connect_timeout);
    out.allowDirectFallback = in.allow_direct_fallback != 0;
    return out;
}

class TransportConnection final : public IApiConnection {
public:
    void Bind(IHTTP* http) override {
        http_ = http;
        connection_.HttpInterfaceInitialize(http);
    }

    std::uint32_t Initialize(const RestConfiguration& configuration, const std::u16string& host,
                             std::shared_ptr<SimpleLogger::SimpleLog> log) override {
        ConnectionSettings settings = transport_settings(configuration.connection);
        const auto& t = configuration.timeouts;
        // Only the low byte of compress counts: 0x100 turns compression off, 0x101 turns it on.
        // The result is kept in rc so that the wipe below runs on failure as well as success.
        const std::uint32_t rc =
            connection_.Initialize(host, (configuration.compress & 0xFF) != 0, t[0], t[1], t[2], t[3], settings,
                                   std::move(log));
        // Clears this function's own copy of the proxy password before its memory is released; the
        // caller's configuration is left as it was.
        Rvn::wipe_text(settings.proxyPassword);
        return rc;
    }

    std::uint32_t Query(const std::u16string& path, const HeaderTable& headers, const char* body, char** reply,
                        char16_t** reply_headers) override {
        if (!http_) return kNoHttpInterface;
        return connection_.Query(path, headers, body, reply, reply_headers);
    }

    bool HmacSha1(const std::string& key, const std::string& data, std::uint8_t out[20]) override {
        IHTTP* http = http_;
        if (!http) return false;
        // The key import goes through the bound HTTP interface instead of a direct CryptImportKey
        // call. The lambda captures the pointer by value and so does not depend on this object.
        return KtnHmacSha1(
            [http](HCRYPTPROV p, const BYTE* b, DWORD n, HCRYPTKEY pub, DWORD f, HCRYPTKEY* k) {
                return http->ImportKey(p, b, n, pub, f, k);
            },
            key, data, out);
    }

private:
    IHTTP* http_ = nullptr;
    HttpConnection connection_;
};

}  // namespace

std::unique_ptr<IApiConnection> MakeHttpConnection() { return std::make_unique<TransportConnection>(); }

// The static is built on the first call, and C++ makes that safe when several threads arrive
// together.
IHTTP* process_http() {
    // Destroyed at process exit, never by its users.
    static HttpImplementation http;
    return &http;
}

}  // namespace halvo::rest

#else

namespace halvo::rest {
IHTTP* process_http();
namespace {

// Until the transport is in the build: every query answers 12172, nothing is signed.
class NoTransport final : public IApiConnection {
public:
    void Bind(IHTTP*) override {}
    std::uint32_t Initialize(const RestConfiguration&, const std::u16string&,
                             std::shared_ptr<SimpleLogger::SimpleLog>) override {
        return kNoHttpInterface;
    }
    std::uint32_t Query(const std::u16string&, const HeaderTable&, const char*, char**, char16_t**) override {
        // Leaves both output pointers as the caller set them.
        return kNoHttpInterface;
    }
    bool HmacSha1(const std::string&, const std::string&, std::uint8_t[20]) override { return false; }
};

}  // namespace

std::unique_ptr<IApiConnection> MakeHttpConnection() { return std::make_unique<NoTransport>(); }

IHTTP* process_http() { return nullptr; }

}  // namespace halvo::rest

#endif

namespace halvo::rest {
namespace {

class ProcessComposer final : public RestComposer {
public:
    IHTTP* GetHttp() override { return process_http(); }
    // Ownership of the new object passes to the caller. A failed construction is reported as null,
    // so the result has to be checked before use.
    RestCommunicator* CreateCommunicator() override {
        try {
            return new RestCommunicator(*this);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    IConnectivityMonitor* AcquireMonitor() override {
#ifdef HALVO_REST_HAS_MONITOR
        return AcquireConnectivityMonitor();
#else
        // Without a monitor in the build, callers get null and ReleaseMonitor does nothing.
        return nullptr;
#endif
    }
    void ReleaseMonitor() override {
#ifdef HALVO_REST_HAS_MONITOR
        ReleaseConnectivityMonitor();
#endif
    }
};

}  // namespace

RestComposer& RestComposer::Instance() {
    static ProcessComposer composer;
    return composer;
}

// The constructor for normal use: it delegates to the two-argument one, giving it an API object
// that makes its connections through MakeHttpConnection. Passing another API object there replaces
// the transport.
RestCommunicator::RestCommunicator(RestComposer& composer)
    : RestCommunicator(composer, std::make_unique<CKtnRestAPI>(CKtnRestAPI::ConnectionFactory(MakeHttpConnection))) {}

}  // namespace halvo::rest

// No exception crosses the export: an object that cannot be made is null.
halvo::rest::IKtnRestAPI* CreateRestAPIInterface() {
    try {
        return new halvo::rest::CKtnRestAPI(
            halvo::rest::CKtnRestAPI::ConnectionFactory(halvo::rest::MakeHttpConnection));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Objects from CreateRestAPIInterface come back here, so that they are freed in the module that
// allocated them. Null is accepted, as delete ignores it.
void DestroyRestAPIInterface(halvo::rest::IKtnRestAPI* api) { delete api; }
