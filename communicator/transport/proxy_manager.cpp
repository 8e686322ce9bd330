/*
 * Walks one send through the proxy authentication schemes the settings allow. InitRequest takes
 * the next index off the try list and has the session manager prepare the request with that
 * scheme; HandleResponse reads the status and, on the first 407, refills the list from what the
 * proxy offers; CleanRequest has the scheme cleared. The list, the current scheme and the last
 * status carry over between attempts, so an attempt has to be cleaned before the next one is
 * prepared.
 */
#include "communicator/transport/proxy_manager.h"

#include <algorithm>

#include "communicator/transport/http_request.h"
#include "communicator/transport/trace_points.h"
#include "host/win/errors.h"
#include "reputation/runtime/rvn_rts.h"

using transport_trace::Point;

bool CHTTPProxyAuthScheme::Apply(SessionManager&, HttpRequest&) {
    Point(transport_trace::kCredentials, Trace::kDetail, scheme);
    return true;
}

bool CHTTPProxyAuthScheme::Clear() { return true; }

// Basic, NTLM and Kerberos share this and differ only in their scheme bit. The error is read
// before the trace and set again after it, so the caller still finds the cause in GetLastError.
bool CHTTPProxyAuthScheme::SetCredentials(SessionManager& owner, HttpRequest& request) {
    const bool ok = owner.SetProxyCredentials(scheme, request);
    const std::uint32_t error = ok ? 0u : GetLastError();
    Point(transport_trace::kCredentials, Trace::kDetail, scheme, static_cast<std::uint32_t>(ok), error);
    if (!ok) SetLastError(error);
    return ok;
}

bool CHTTPProxyAuthBasic::Apply(SessionManager& owner, HttpRequest& request) { return SetCredentials(owner, request); }
bool CHTTPProxyAuthNTLM::Apply(SessionManager& owner, HttpRequest& request) { return SetCredentials(owner, request); }
bool CHTTPProxyAuthKerberos::Apply(SessionManager& owner, HttpRequest& request) {
    return SetCredentials(owner, request);
}

CHTTPProxyAuthUser::CHTTPProxyAuthUser() : CHTTPProxyAuthScheme(2) {}
CHTTPProxyAuthUser::~CHTTPProxyAuthUser() = default;

bool CHTTPProxyAuthUser::Apply(SessionManager& owner, HttpRequest& request) {
    // The earlier guard gives its identity back before the new one takes the token's.
    guard_.reset();
    guard_ = std::make_unique<ImpersonateToken>(owner.Settings().userToken, false);
    // Going on without the impersonation would let Negotiate log on as whatever identity the
    // thread already has.
    if (!guard_->Impersonating()) {
        Point(transport_trace::kImpersonation, Trace::kError);
        return false;
    }
    // No user name or password: host/http authenticates (Negotiate) as the sending
    // thread's identity, the user now impersonated.
    return request.Transport()->SetCredentials(request.Handle(), WINHTTP_AUTH_TARGET_PROXY,
                                               WINHTTP_AUTH_SCHEME_NEGOTIATE, nullptr, nullptr, nullptr) == TRUE;
}

bool CHTTPProxyAuthUser::Clear() {
    guard_.reset();
    Point(transport_trace::kImpersonation, Trace::kDetail);
    return true;
}

// The manager is kept as a plain pointer and must outlive this object, while the settings are
// copied.
ProxyManager::ProxyManager(SessionManager* snapshot)
    : manager_(snapshot), settings_(snapshot->Settings()), http_(snapshot->Transport()) {
    // A position in this table is the index used by the settings and the try list, not the scheme
    // bit: index 4 is Kerberos with bit 16, and indexes 2 and 3 both carry bit 2.
    schemes_[0] = std::make_shared<CHTTPProxyAuthNone>();
    schemes_[1] = std::make_shared<CHTTPProxyAuthBasic>();
    schemes_[2] = std::make_shared<CHTTPProxyAuthUser>();
    schemes_[3] = std::make_shared<CHTTPProxyAuthNTLM>();
    schemes_[4] = std::make_shared<CHTTPProxyAuthKerberos>();
    PrepareTryList();
}

ProxyManager::~ProxyManager() = default;

void ProxyManager::PrepareTryList() {
    try_list_.clear();
    // A saved session means the direct fallback is current. That session refuses any scheme, so
    // the list stays empty and InitRequest passes null.
    if (manager_->GetSavedSession() || settings_.authSchemes.empty()) return;
    if (settings_.authSchemes.size() == 1) {
        try_list_.push_back(settings_.authSchemes.front());
    } else {
        try_list_.push_back(0);  // the first attempt goes without credentials
    }
}

std::shared_ptr<CHTTPProxyAuthScheme> ProxyManager::GetScheme(std::int32_t index) const {
    if (index < 0 || index >= static_cast<std::int32_t>(schemes_.size())) return nullptr;
    return schemes_[static_cast<std::size_t>(index)];
}

bool ProxyManager::InitRequest(HINTERNET session, HttpRequest& request, const std::u16string& url) {
    if (!http_) return false;
    current_.reset();
    if (!try_list_.empty()) {
        const std::int32_t index = try_list_.front();
        try_list_.pop_front();
        current_ = GetScheme(index);
    } else {
        Point(transport_trace::kNoScheme, Trace::kDetail);
    }
    return manager_->PrepareRequest(session, request, url, current_);
}

bool ProxyManager::CleanRequest() {
    if (!http_) return false;
    const bool result = manager_->FinishRequest(current_);
    current_.reset();
    return result;
}

void ProxyManager::HandleResponse(HttpRequest& request) {
    last_status_ = 0;
    DWORD status = 0;
    DWORD length = sizeof(status);
    if (request.AcceptResponse() == 0 &&
        http_->QueryHeaders(request.Handle(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX)) {
        last_status_ = status;
    }
    Point(transport_trace::kStatus, Trace::kInfo, last_status_);
    // A single configured scheme was the only one to try.
    if (settings_.authSchemes.size() == 1) return;
    // Anything but a 407 ends the attempts, including the 0 left when no status could be read.
    if (last_status_ != 407) {
        try_list_.clear();
        return;
    }
    // The offer is read at the first 407 only. Later ones leave the rest of the list as it is, so
    // a refused scheme is not added again and the attempts come to an end.
    if (offered_queried_) return;
    offered_queried_ = true;
    DWORD supported = 0, first = 0, target = 0;
    if (http_->QueryAuthSchemes(request.Handle(), &supported, &first, &target)) {
        Point(transport_trace::kOfferedSchemes, Trace::kInfo, supported, first, target);
        AddOfferedSchemes(supported);
    } else {
        Point(transport_trace::kOfferedSchemes, Trace::kError, GetLastError());
    }
}

void ProxyManager::AddOfferedSchemes(std::uint32_t offered) {
    // The configured preference, kept in order, reduced to what the proxy offers.
    std::deque<std::int32_t> added;
    for (std::int32_t index : settings_.authSchemes) {
        const auto scheme = GetScheme(index);
        // None has bit 0 and so never matches. With settings 3, 0, 1 and an offer of 3 (bits 1 and
        // 2), index 3 passes on bit 2, index 0 is dropped and index 1 passes on bit 1, which
        // leaves 3, 1 to try.
        if (!scheme || (scheme->scheme & offered) == 0) continue;
        if (std::find(added.begin(), added.end(), index) != added.end()) continue;
        if (std::find(try_list_.begin(), try_list_.end(), index) != try_list_.end()) continue;
        added.push_back(index);
    }
    try_list_.insert(try_list_.end(), added.begin(), added.end());
}
