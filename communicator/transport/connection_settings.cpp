/*
 * Turns the proxy settings into one line for a log, giving texts by their length, the password and
 * the user token by whether they are set, and the other fields by value.
 */
#include "communicator/transport/connection_settings.h"

namespace {

// Text settings by length only: none of them belongs in a trace or a log.
std::string Length(const std::u16string& text) { return "<" + std::to_string(text.size()) + " chars>"; }

}  // namespace

// A setting added to the struct does not show up here by itself; add texts through Length so that
// their contents stay out.
std::string DescribeSettings(const ConnectionSettings& s) {
    std::string schemes;
    // Schemes keep their configured order: 1 and 4 give "1,4", none gives "[]".
    for (std::int32_t index : s.authSchemes) {
        if (!schemes.empty()) schemes += ",";
        schemes += std::to_string(index);
    }
    return "proxyServer=" + Length(s.proxyServer) +
           " autoProxyFlags=" + std::to_string(s.autoProxyFlags) +
           " autoDetectFlags=" + std::to_string(s.autoDetectFlags) +
           " autoConfigUrl=" + Length(s.autoConfigUrl) +
           " autoLogonIfChallenged=" + (s.autoLogonIfChallenged ? "1" : "0") +
           " proxyUser=" + Length(s.proxyUser) +
           " proxyPassword=" + (s.proxyPassword.empty() ? "<empty>" : "<set>") +
           " authSchemes=[" + schemes + "]" +
           " userToken=" + (s.userToken == INVALID_HANDLE_VALUE ? "none" : "set") +
           " dnsServer=" + Length(s.dnsServer) +
           " proxyConnectTimeout=" + std::to_string(s.proxyConnectTimeout) +
           " allowDirectFallback=" + (s.allowDirectFallback ? "1" : "0");
}
