// The proxy sessions of one connection: direct, named proxy, automatic proxy discovery;
// which one is current, the direct fallback after a proxy time-out, and the preparation
// of each request for its proxy and proxy authentication scheme.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "communicator/transport/connection_settings.h"
#include "communicator/transport/http_interface.h"

class HttpRequest;
class SessionManager;
class CHTTPProxyAuthScheme;

inline constexpr char16_t kSessionUserAgent[] = u"Ztk Client Module/2.0";

// A session acts for the manager that calls it (the connection's, or a query's snapshot
// of it), so a reconfiguration never changes the settings under a query in progress.
class CHTTPSession {
public:
    virtual HINTERNET Open(SessionManager& owner, std::uint32_t* connect_timeout,
                           std::uint32_t proxy_connect_timeout);
    virtual bool PrepareRequest(SessionManager& owner, HINTERNET session, HttpRequest& request,
                                const std::u16string& url, const std::shared_ptr<CHTTPProxyAuthScheme>& scheme);
    virtual bool FinishRequest(SessionManager& owner, const std::shared_ptr<CHTTPProxyAuthScheme>& scheme);

};

class CHTTPSessionProxy : public CHTTPSession {
public:
    bool PrepareRequest(SessionManager& owner, HINTERNET session, HttpRequest& request, const std::u16string& url,
                        const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) override;
    bool FinishRequest(SessionManager& owner, const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) override;

};

class CHTTPSessionNamedProxy final : public CHTTPSessionProxy {
public:
    HINTERNET Open(SessionManager& owner, std::uint32_t* connect_timeout,
                   std::uint32_t proxy_connect_timeout) override;
};

// The proxy found for the URL is set on the request and its answer freed at once (the
// request keeps its own copy), so requests of several queries prepared through this
// one session never share an answer.
class CHTTPSessionAutoProxy final : public CHTTPSessionProxy {
public:
    bool PrepareRequest(SessionManager& owner, HINTERNET session, HttpRequest& request, const std::u16string& url,
                        const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) override;
};

class SessionManager {
public:
    SessionManager();
    SessionManager(const SessionManager&) = default;
    SessionManager& operator=(const SessionManager&) = default;

    void SetTransport(IHTTP* http) { http_ = http; }
    IHTTP* Transport() const { return http_; }
    const ConnectionSettings& Settings() const { return settings_; }

    void Configure(const ConnectionSettings& settings);
    HINTERNET OpenSession(std::uint32_t* connect_timeout);
    bool RestoreProxySession();
    bool UseDirectFallback();
    bool PrepareRequest(HINTERNET session, HttpRequest& request, const std::u16string& url,
                        const std::shared_ptr<CHTTPProxyAuthScheme>& scheme);
    bool FinishRequest(const std::shared_ptr<CHTTPProxyAuthScheme>& scheme);
    bool SetProxyCredentials(std::uint32_t scheme_bit, HttpRequest& request);
    std::shared_ptr<CHTTPSession> GetSavedSession() const { return saved_; }

    // Which session is current (for the connection's traces and tests).
    enum class Kind { None, Direct, NamedProxy, AutoProxy };
    Kind CurrentKind() const;

private:
    IHTTP* http_ = nullptr;
    ConnectionSettings settings_;
    std::shared_ptr<CHTTPSession> direct_;
    std::shared_ptr<CHTTPSessionNamedProxy> named_;
    std::shared_ptr<CHTTPSessionAutoProxy> auto_;
    std::shared_ptr<CHTTPSession> current_;
    std::shared_ptr<CHTTPSession> saved_;
};

// The dotted IPv4 address of the named proxy resolved at `dnsServer`, or `proxyServer`
// unchanged when no DNS server is set; false when a step fails.
bool ResolveProxyAddress(const ConnectionSettings& settings, std::u16string* proxy);
