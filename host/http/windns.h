// The DNS API: A-record queries over res_nquery, at the servers the caller names or at the
// system's resolvers. Answers are lists the caller frees with DnsFree (or
// DnsRecordListFree). Results are DNS_STATUS values with the Windows numbers.
#pragma once

#include <cstddef>

#include "host/win/types.h"

using DNS_STATUS = LONG;
using IP4_ADDRESS = DWORD;  // network byte order, as in_addr holds it

struct IP4_ARRAY {
    DWORD AddrCount;
    IP4_ADDRESS AddrArray[1];
};
using PIP4_ARRAY = IP4_ARRAY*;

struct DNS_A_DATA {
    IP4_ADDRESS IpAddress;
};

struct DNS_RECORDW {
    DNS_RECORDW* pNext;
    PWSTR pName;
    WORD wType;
    WORD wDataLength;
    DWORD Flags;
    DWORD dwTtl;
    DWORD dwReserved;
    union {
        DNS_A_DATA A;
        DNS_A_DATA a;
    } Data;
};
using PDNS_RECORDW = DNS_RECORDW*;
using DNS_RECORD = DNS_RECORDW;
using PDNS_RECORD = DNS_RECORDW*;

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1, DnsFreeParsedMessageFields = 2 };

inline constexpr WORD DNS_TYPE_A = 0x0001;

inline constexpr DWORD DNS_QUERY_STANDARD = 0x00000000;
inline constexpr DWORD DNS_QUERY_BYPASS_CACHE = 0x00000008;
inline constexpr DWORD DNS_QUERY_NO_HOSTS_FILE = 0x00000040;

inline constexpr DNS_STATUS DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
inline constexpr DNS_STATUS DNS_ERROR_RCODE_REFUSED = 9005;
inline constexpr DNS_STATUS DNS_ERROR_INVALID_NAME = 123;  // ERROR_INVALID_NAME
inline constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;
inline constexpr DNS_STATUS DNS_ERROR_BAD_PACKET = 9502;
inline constexpr DNS_STATUS DNS_ERROR_TIMEOUT = 1460;      // ERROR_TIMEOUT

// pExtra: a PIP4_ARRAY of servers to ask (port 53), or null for the system's resolvers.
DNS_STATUS DnsQuery_W(PCWSTR name, WORD type, DWORD options, PVOID extra, PDNS_RECORD* results,
                      PVOID* reserved);
void DnsFree(PVOID data, DNS_FREE_TYPE free_type);
void DnsRecordListFree(PDNS_RECORD records, DNS_FREE_TYPE free_type);
// InetNtopW (ws2tcpip): family AF_INET or AF_INET6; null and ERROR_INVALID_PARAMETER /
// ERROR_INSUFFICIENT_BUFFER as last error on failure.
PCWSTR InetNtopW(INT family, const void* address, PWSTR buffer, std::size_t size);

namespace halvo::http {
// The port DnsQuery_W asks the named servers at: 53. Tests that run a responder on an
// ephemeral port in their own process set it; the system's resolvers are not affected.
void SetDnsServerPortForTesting(WORD port);
}  // namespace halvo::http
