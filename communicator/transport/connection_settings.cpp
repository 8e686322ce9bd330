#include "communicator/transport/connection_settings.h"

#include "host/text/utf.h"

std::string DescribeSettings(const ConnectionSettings& s) {
    std::string schemes;
    for (std::int32_t index : s.authSchemes) {
        if (!schemes.empty()) schemes += ",";
        schemes += std::to_string(index);
    }
    // The password never appears, only whether one is set.
    return "proxyServer=" + host::text::to_utf8(s.proxyServer) +
           " autoProxyFlags=" + std::to_string(s.autoProxyFlags) +
           " autoDetectFlags=" + std::to_string(s.autoDetectFlags) +
           " autoConfigUrl=" + host::text::to_utf8(s.autoConfigUrl) +
           " autoLogonIfChallenged=" + (s.autoLogonIfChallenged ? "1" : "0") +
           " proxyUser=" + host::text::to_utf8(s.proxyUser) +
           " proxyPassword=" + (s.proxyPassword.empty() ? "<empty>" : "<set>") +
           " authSchemes=[" + schemes + "]" +
           " userToken=" + (s.userToken == INVALID_HANDLE_VALUE ? "none" : "set") +
           " dnsServer=" + host::text::to_utf8(s.dnsServer) +
           " proxyConnectTimeout=" + std::to_string(s.proxyConnectTimeout) +
           " allowDirectFallback=" + (s.allowDirectFallback ? "1" : "0");
}
