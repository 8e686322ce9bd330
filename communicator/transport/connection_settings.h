// The proxy part of the cloud service configuration, copied into each connection and its
// session manager. Holds a password: never traced or logged as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/win/types.h"

struct ConnectionSettings {
    std::u16string proxyServer;          // named proxy, "host" or "host:port"
    std::uint32_t autoProxyFlags = 0;    // bit 1 auto-detect, bit 2 script URL
    std::uint32_t autoDetectFlags = 0;   // bit 1 DHCP, bit 2 DNS A record
    std::u16string autoConfigUrl;
    bool autoLogonIfChallenged = false;
    std::u16string proxyUser;
    std::u16string proxyPassword;
    std::vector<std::int32_t> authSchemes;  // 0 None, 1 Basic, 2 User, 3 NTLM, 4 Kerberos
    HANDLE userToken = INVALID_HANDLE_VALUE;
    std::u16string dnsServer;            // resolve the named proxy at this server
    std::uint32_t proxyConnectTimeout = 0;  // ms; 0 keeps the connection's own
    bool allowDirectFallback = false;
};

// The settings as a trace may show them: numbers and flags; texts by length, the password
// only as whether one is set.
std::string DescribeSettings(const ConnectionSettings& settings);
