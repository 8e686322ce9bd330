/*
 * Chooses how requests leave the machine: directly, through the named proxy, or through a proxy
 * discovered for each URL. Configure picks the current session from the settings, OpenSession
 * opens its handle, and PrepareRequest and FinishRequest go through it around a send. The direct
 * fallback parks the proxy session in saved_ until RestoreProxySession puts it back. Sessions hold
 * no settings of their own and get the calling manager as an argument, so copies of a manager can
 * share them.
 */
#include "communicator/transport/session_manager.h"

#include <arpa/inet.h>

#include "communicator/transport/http_request.h"
#include "communicator/transport/proxy_manager.h"
#include "communicator/transport/trace_points.h"
#include "host/http/windns.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

using transport_trace::Point;

namespace {

// The first A record of `name`, asked at `servers` (null: the system's resolvers).
bool ResolveHostAddress(const std::u16string& name, PIP4_ARRAY servers, IP4_ADDRESS* address) {
    PDNS_RECORD records = nullptr;
    const DNS_STATUS status = DnsQuery_W(name.c_str(), DNS_TYPE_A, DNS_QUERY_BYPASS_CACHE, servers, &records, nullptr);
    bool found = false;
    if (status == 0) {
        // The answer can hold other records before the address, such as the CNAME of an alias, so
        // the list is searched rather than its head taken.
        for (PDNS_RECORD r = records; r; r = r->pNext) {
            if (r->wType == DNS_TYPE_A) {
                *address = r->Data.A.IpAddress;
                found = true;
                break;
            }
        }
    }
    if (records) DnsFree(records, DnsFreeRecordList);
    if (!found) Point(transport_trace::kResolveFailed, Trace::kError, transport_trace::Length(name),
                      static_cast<std::uint32_t>(status));
    return found;
}

}  // namespace

bool ResolveProxyAddress(const ConnectionSettings& settings, std::u16string* proxy) {
    if (settings.dnsServer.empty()) {
        *proxy = settings.proxyServer;
        return true;
    }
    IP4_ARRAY server{};
    // Two look-ups in a row: the system's resolvers find the DNS server, then that server is asked
    // for the proxy. The output is written only when both have succeeded.
    if (!ResolveHostAddress(settings.dnsServer, nullptr, &server.AddrArray[0])) return false;
    server.AddrCount = 1;
    IP4_ADDRESS address = 0;
    if (!ResolveHostAddress(settings.proxyServer, &server, &address)) return false;
    // Four groups of three digits and three dots make 15 characters, plus the terminating zero.
    WCHAR text[16] = {};
    if (!InetNtopW(AF_INET, &address, text, std::size(text))) return false;
    *proxy = text;
    return true;
}

// The automatic proxy session inherits this Open and also starts without a proxy, because its
// PrepareRequest sets one on each request.
HINTERNET CHTTPSession::Open(SessionManager& owner, std::uint32_t*, std::uint32_t) {
    HINTERNET handle = owner.Transport()->Open(kSessionUserAgent, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!handle) Point(transport_trace::kOpenFailed, Trace::kError, GetLastError());
    return handle;
}

bool CHTTPSession::PrepareRequest(SessionManager&, HINTERNET, HttpRequest&, const std::u16string&,
                                  const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) {
    // Even the None scheme is refused here: a direct request must come with a null pointer, which
    // an empty try list gives.
    if (!scheme) return true;
    Point(transport_trace::kSchemeRefused, Trace::kError, scheme->scheme);
    return false;
}

bool CHTTPSession::FinishRequest(SessionManager&, const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) {
    if (!scheme) return true;
    Point(transport_trace::kSchemeRefused, Trace::kError, scheme->scheme);
    return false;
}

bool CHTTPSessionProxy::PrepareRequest(SessionManager& owner, HINTERNET, HttpRequest& request, const std::u16string&,
                                       const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) {
    // Going without credentials takes the None scheme object; a null pointer means the try list
    // was empty.
    if (!scheme) {
        Point(transport_trace::kNoScheme, Trace::kError);
        return false;
    }
    return scheme->Apply(owner, request);
}

bool CHTTPSessionProxy::FinishRequest(SessionManager&, const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) {
    if (!scheme) {
        Point(transport_trace::kNoScheme, Trace::kError);
        return false;
    }
    return scheme->Clear();
}

HINTERNET CHTTPSessionNamedProxy::Open(SessionManager& owner, std::uint32_t* connect_timeout,
                                       std::uint32_t proxy_connect_timeout) {
    HINTERNET handle = nullptr;
    std::u16string proxy;
    if (ResolveProxyAddress(owner.Settings(), &proxy)) {
        handle = owner.Transport()->Open(kSessionUserAgent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                         WINHTTP_NO_PROXY_BYPASS, 0);
        if (!handle) Point(transport_trace::kOpenFailed, Trace::kError, transport_trace::Length(proxy), GetLastError());
    } else {
        SetLastError(ERROR_WINHTTP_NAME_NOT_RESOLVED);
    }
    // Applies when the open failed as well; a zero leaves the caller's time-out as it was.
    if (connect_timeout && proxy_connect_timeout != 0) *connect_timeout = proxy_connect_timeout;
    return handle;
}

bool CHTTPSessionAutoProxy::PrepareRequest(SessionManager& owner, HINTERNET session, HttpRequest& request,
                                           const std::u16string& url,
                                           const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) {
    const ConnectionSettings& s = owner.Settings();
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // Only the two low bits go through, the flags for detection and for a configured script URL;
    // 6, for example, becomes 2.
    options.dwFlags = s.autoProxyFlags & 3;
    options.dwAutoDetectFlags = s.autoDetectFlags & 3;
    if ((options.dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) && options.dwAutoDetectFlags == 0) return false;
    if ((options.dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) && s.autoConfigUrl.empty()) return false;
    options.lpszAutoConfigUrl = s.autoConfigUrl.empty() ? nullptr : s.autoConfigUrl.c_str();
    options.fAutoLogonIfChallenged = s.autoLogonIfChallenged ? TRUE : FALSE;

    // Zeroed so that the frees below skip both strings when the look-up gives no answer.
    WINHTTP_PROXY_INFO answer{};
    bool ok = false;
    if (owner.Transport()->GetProxyForUrl(session, url.c_str(), &options, &answer)) {
        ok = request.Transport()->SetOption(request.Handle(), WINHTTP_OPTION_PROXY, &answer, sizeof(answer)) == TRUE;
        if (!ok) Point(transport_trace::kProxyForUrlFailed, Trace::kError, GetLastError());
    } else {
        Point(transport_trace::kProxyForUrlFailed, Trace::kError, GetLastError());
    }
    // The request holds its own copy of the answer.
    const DWORD saved = GetLastError();
    // The caller of GetProxyForUrl owns these strings and frees them whether or not the option was
    // set. GlobalFree may change the thread's error, hence the saved value.
    if (answer.lpszProxy) GlobalFree(answer.lpszProxy);
    if (answer.lpszProxyBypass) GlobalFree(answer.lpszProxyBypass);
    SetLastError(saved);
    if (!ok) return false;
    // A proxy named by a script (with discovery, whoever answers on the local network)
    // never gets the configured credentials or the user's identity: those are for the
    // configured proxy alone. The request goes without them.
    if (scheme && scheme->scheme != 0) {
        Point(transport_trace::kSchemeRefused, Trace::kInfo, scheme->scheme);
        return true;
    }
    return scheme ? scheme->Apply(owner, request) : true;
}

SessionManager::SessionManager()
    : direct_(std::make_shared<CHTTPSession>()),
      named_(std::make_shared<CHTTPSessionNamedProxy>()),
      auto_(std::make_shared<CHTTPSessionAutoProxy>()) {}

void SessionManager::Configure(const ConnectionSettings& settings) {
    settings_ = settings;
    // Proxy sessions expect a scheme object, so a proxy configured without schemes gets index 0,
    // None; that list of one is then tried once.
    if ((!settings_.proxyServer.empty() || settings_.autoProxyFlags != 0) && settings_.authSchemes.empty()) {
        settings_.authSchemes.push_back(0);
    }
    if (Trace::Enabled(Trace::Unit::Http, Trace::kDetail)) {
        Point(transport_trace::kSettings, Trace::kDetail, host::text::to_utf16(DescribeSettings(settings_)));
    }
    // A named proxy wins when discovery flags are set too.
    if (!settings_.proxyServer.empty()) {
        current_ = named_;
    } else if (settings_.autoProxyFlags != 0) {
        current_ = auto_;
    } else {
        current_ = direct_;
    }
    // A session saved under the old settings must not come back through RestoreProxySession.
    saved_.reset();
}

SessionManager::Kind SessionManager::CurrentKind() const {
    if (!current_) return Kind::None;
    if (current_ == direct_) return Kind::Direct;
    // Copies of a manager share the session objects, so comparing pointers works in a snapshot
    // too.
    if (current_ == std::static_pointer_cast<CHTTPSession>(named_)) return Kind::NamedProxy;
    return Kind::AutoProxy;
}

HINTERNET SessionManager::OpenSession(std::uint32_t* connect_timeout) {
    if (!http_ || !current_) {
        Point(transport_trace::kOpenSessionRefused, Trace::kError);
        SetLastError(ERROR_WINHTTP_NOT_INITIALIZED);
        return nullptr;
    }
    return current_->Open(*this, connect_timeout, settings_.proxyConnectTimeout);
}

bool SessionManager::RestoreProxySession() {
    if (!saved_) return false;
    current_ = saved_;
    saved_.reset();
    return true;
}

bool SessionManager::UseDirectFallback() {
    // saved_ also marks that the fallback is active; a second call would otherwise store direct_
    // over the proxy session and lose it.
    if (saved_) return false;
    if (settings_.proxyServer.empty() && settings_.autoProxyFlags == 0) return false;
    if (!settings_.allowDirectFallback) return false;
    saved_ = current_;
    current_ = direct_;
    return true;
}

bool SessionManager::PrepareRequest(HINTERNET session, HttpRequest& request, const std::u16string& url,
                                    const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) {
    if (!http_ || !current_) return false;
    return current_->PrepareRequest(*this, session, request, url, scheme);
}

// The current session must still be the one that prepared the request. After a switch to direct_
// in between, the scheme would be refused and its Clear not run, leaving an impersonated user on
// the thread.
bool SessionManager::FinishRequest(const std::shared_ptr<CHTTPProxyAuthScheme>& scheme) {
    if (!http_ || !current_) return false;
    return current_->FinishRequest(*this, scheme);
}

bool SessionManager::SetProxyCredentials(std::uint32_t scheme_bit, HttpRequest& request) {
    Point(transport_trace::kCredentials, Trace::kDetail, scheme_bit);
    return request.SetCredentials(scheme_bit, settings_.proxyUser, settings_.proxyPassword);
}
