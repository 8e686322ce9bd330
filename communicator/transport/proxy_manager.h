// Proxy authentication of one send: the schemes None, Basic, User, NTLM, Kerberos, the
// list of schemes still to try and what a 407 answer adds to it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "communicator/transport/session_manager.h"

class ImpersonateToken;

class CHTTPProxyAuthScheme {
public:
    explicit CHTTPProxyAuthScheme(std::uint32_t scheme) : scheme(scheme) {}
    virtual bool Apply(SessionManager& owner, HttpRequest& request);
    virtual bool Clear();
    bool SetCredentials(SessionManager& owner, HttpRequest& request);

    std::uint32_t scheme;

};

class CHTTPProxyAuthNone final : public CHTTPProxyAuthScheme {
public:
    CHTTPProxyAuthNone() : CHTTPProxyAuthScheme(0) {}
};
class CHTTPProxyAuthBasic final : public CHTTPProxyAuthScheme {
public:
    CHTTPProxyAuthBasic() : CHTTPProxyAuthScheme(1) {}
    bool Apply(SessionManager& owner, HttpRequest& request) override;
};
class CHTTPProxyAuthNTLM final : public CHTTPProxyAuthScheme {
public:
    CHTTPProxyAuthNTLM() : CHTTPProxyAuthScheme(2) {}
    bool Apply(SessionManager& owner, HttpRequest& request) override;
};
class CHTTPProxyAuthKerberos final : public CHTTPProxyAuthScheme {
public:
    CHTTPProxyAuthKerberos() : CHTTPProxyAuthScheme(16) {}
    bool Apply(SessionManager& owner, HttpRequest& request) override;
};
// Authenticates as the configured user token's identity (Negotiate with that user's
// credentials), impersonated on the sending thread from Apply to Clear.
class CHTTPProxyAuthUser final : public CHTTPProxyAuthScheme {
public:
    CHTTPProxyAuthUser();
    ~CHTTPProxyAuthUser();
    bool Apply(SessionManager& owner, HttpRequest& request) override;
    bool Clear() override;

private:
    std::unique_ptr<ImpersonateToken> guard_;
};

class ProxyManager {
public:
    explicit ProxyManager(SessionManager* snapshot);
    ~ProxyManager();
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    bool InitRequest(HINTERNET session, HttpRequest& request, const std::u16string& url);
    bool CleanRequest();
    void HandleResponse(HttpRequest& request);
    std::size_t TryCount() const { return try_list_.size(); }
    // The proxy status of the last answer handled (407: it wanted credentials).
    std::uint32_t LastStatus() const { return last_status_; }

    std::shared_ptr<CHTTPProxyAuthScheme> GetScheme(std::int32_t index) const;
    void AddOfferedSchemes(std::uint32_t offered);
    const std::deque<std::int32_t>& TryList() const { return try_list_; }

private:
    void PrepareTryList();

    std::deque<std::int32_t> try_list_;
    bool offered_queried_ = false;
    SessionManager* manager_;
    ConnectionSettings settings_;
    std::array<std::shared_ptr<CHTTPProxyAuthScheme>, 5> schemes_;
    std::shared_ptr<CHTTPProxyAuthScheme> current_;
    IHTTP* http_;
    std::uint32_t last_status_ = 0;
};
