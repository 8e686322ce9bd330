// DnsQuery_W over the resolver library: res_nquery for the system's resolvers; for named
// servers the same query (res_nmkquery) goes over UDP to each in turn, so that the answer
// comes only from them.
#include "host/http/windns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "host/http/handles.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

// Kept in host byte order and converted in ask; atomic because queries on other threads may read
// it while it is being set.
std::atomic<WORD> server_port{53};
// The limit for each named server, so three silent servers take about six seconds.
constexpr int kServerWaitMs = 2000;

DNS_STATUS status_of_rcode(int rcode) {
    switch (rcode) {
    case ns_r_noerror: return 0;
    case ns_r_formerr: return DNS_ERROR_RCODE_FORMAT_ERROR;
    case ns_r_servfail: return DNS_ERROR_RCODE_SERVER_FAILURE;
    case ns_r_nxdomain: return DNS_ERROR_RCODE_NAME_ERROR;
    case ns_r_notimpl: return DNS_ERROR_RCODE_NOT_IMPLEMENTED;
    case ns_r_refused: return DNS_ERROR_RCODE_REFUSED;
    // Response codes without a case of their own count as a server failure, so that 0 is left to
    // mean no error.
    default: return DNS_ERROR_RCODE_SERVER_FAILURE;
    }
}

// Asks one server over UDP; the answer's length, or -1.
int ask(IP4_ADDRESS server, const unsigned char* query, int query_len, unsigned char* answer, int answer_len) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The address is already in network byte order and is stored unchanged; only the port needs
    // htons.
    to.sin_addr.s_addr = server;
    to.sin_port = htons(server_port.load());
    int got = -1;
    // Connecting a UDP socket makes the kernel drop datagrams from other addresses or ports, and
    // lets a refused port show up as an error from recv.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && send(fd, query, query_len, 0) == query_len) {
        // Fixed once before the loop, so stray datagrams cannot prolong the wait: one that arrives
        // after 1500 ms leaves 500 ms for the real answer.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerWaitMs);
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = recv(fd, answer, answer_len, 0);
            // Only the answer to our query (same id) counts.
            if (n >= 12 && answer[0] == query[0] && answer[1] == query[1]) {
                got = static_cast<int>(n);
                break;
            }
            if (n < 0) break;
        }
    }
    close(fd);
    return got;
}

}  // namespace

DNS_STATUS DnsQuery_W(PCWSTR name, WORD type, DWORD, PVOID extra, PDNS_RECORD* results, PVOID* reserved) {
    if (reserved) *reserved = nullptr;
    // Once past this check, *results is null on every failure, so a caller never sees a stale
    // list.
    if (!name || !results) return ERROR_INVALID_PARAMETER;
    *results = nullptr;
    std::string host;
    // 253 characters is the longest DNS name in text form. The characters refused below catch URLs
    // and host:port pairs passed by mistake.
    if (!host::text::to_utf8_strict(std::u16string_view(name), host) || host.empty() || host.size() > 253 ||
        host.find_first_of(" \t\r\n:/") != std::string::npos)
        return DNS_ERROR_INVALID_NAME;

    // An address or "localhost" answers itself, as the system's resolver would.
    in_addr literal{};
    // Only A queries are short-cut; other types for the same names go on to a server.
    if (type == DNS_TYPE_A && (inet_pton(AF_INET, host.c_str(), &literal) == 1 || strcasecmp(host.c_str(), "localhost") == 0)) {
        if (strcasecmp(host.c_str(), "localhost") == 0) literal.s_addr = htonl(INADDR_LOOPBACK);
        auto* rec = static_cast<PDNS_RECORD>(std::calloc(1, sizeof(DNS_RECORD)));
        auto* n = static_cast<PWSTR>(std::calloc(host.size() + 1, sizeof(WCHAR)));
        // Both allocations are checked together; free accepts null, so whichever one succeeded is
        // released.
        if (!rec || !n) {
            std::free(rec);
            std::free(n);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // Widening byte by byte is enough, because only an address or "localhost" gets here and
        // both are ASCII. calloc supplied the terminator.
        for (std::size_t i = 0; i < host.size(); ++i) n[i] = static_cast<WCHAR>(host[i]);
        rec->pName = n;
        rec->wType = DNS_TYPE_A;
        rec->wDataLength = 4;
        rec->Data.A.IpAddress = literal.s_addr;
        *results = rec;
        return 0;
    }

    // A resolver state of its own keeps this call independent of other threads. After res_ninit
    // succeeds, each way out has to pass through res_nclose.
    struct __res_state st;
    std::memset(&st, 0, sizeof st);
    if (res_ninit(&st) != 0) return DNS_ERROR_RCODE_SERVER_FAILURE;
    // Room for the largest DNS message, 65535 bytes.
    std::vector<unsigned char> answer(65536);
    int len = -1;
    DNS_STATUS status = 0;
    const auto* servers = static_cast<const IP4_ARRAY*>(extra);
    if (servers && servers->AddrCount > 0) {
        unsigned char query[NS_PACKETSZ];
        int qlen = res_nmkquery(&st, ns_o_query, host.c_str(), ns_c_in, type, nullptr, 0, nullptr, query, sizeof query);
        if (qlen < 0) {
            res_nclose(&st);
            return DNS_ERROR_INVALID_NAME;
        }
        // The first server that replies settles the matter, even if its reply carries an error
        // code; later ones are asked only after silence or a socket failure.
        for (DWORD i = 0; i < servers->AddrCount && len < 0; ++i)
            len = ask(servers->AddrArray[i], query, qlen, answer.data(), static_cast<int>(answer.size()));
        if (len < 0) status = DNS_ERROR_TIMEOUT;
    } else {
        // Set after res_ninit, which would otherwise overwrite them with the configured values.
        st.retrans = 2;
        st.retry = 2;
        len = res_nquery(&st, host.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
        if (len < 0) {
            // res_nquery returns -1 for negative answers as well as for no answer, so the reason
            // has to be read from the state, before it is closed.
            switch (st.res_h_errno) {
            case HOST_NOT_FOUND: status = DNS_ERROR_RCODE_NAME_ERROR; break;
            // The name exists but has no record of this type, unlike HOST_NOT_FOUND.
            case NO_DATA: status = DNS_INFO_NO_RECORDS; break;
            case TRY_AGAIN: status = DNS_ERROR_TIMEOUT; break;
            default: status = DNS_ERROR_RCODE_SERVER_FAILURE; break;
            }
        }
    }
    res_nclose(&st);
    if (len < 0) return status;

    return halvo::http::detail::parse_dns_answer(answer.data(), len, type, results);
}

LONG halvo::http::detail::parse_dns_answer(const unsigned char* message, int length, WORD type, PDNS_RECORD* results) {
    *results = nullptr;
    ns_msg msg;
    if (ns_initparse(message, length, &msg) != 0) return DNS_ERROR_BAD_PACKET;
    // Matters most for named servers: ask hands over a reply whatever its code, while res_nquery
    // has already turned error codes into -1.
    if (DNS_STATUS rc = status_of_rcode(ns_msg_getflag(msg, ns_f_rcode))) return rc;
    // tail points at the link to fill next, first head and then the last record's pNext, so the
    // list keeps the order of the answer.
    PDNS_RECORD head = nullptr, *tail = &head;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
            DnsRecordListFree(head, DnsFreeRecordList);
            return DNS_ERROR_BAD_PACKET;
        }
        // An alias is answered with CNAME records ahead of the addresses; these are passed over,
        // and an A query lists only the A records.
        if (ns_rr_type(rr) != type || ns_rr_class(rr) != ns_c_in) continue;
        // The copy below takes exactly 4 bytes, so an A record of another length is skipped.
        if (type == DNS_TYPE_A && ns_rr_rdlen(rr) != 4) continue;
        auto* rec = static_cast<PDNS_RECORD>(std::calloc(1, sizeof(DNS_RECORD)));
        std::u16string wname = host::text::to_utf16(ns_rr_name(rr));
        auto* n = static_cast<PWSTR>(std::calloc(wname.size() + 1, sizeof(WCHAR)));
        if (!rec || !n) {
            std::free(rec);
            std::free(n);
            DnsRecordListFree(head, DnsFreeRecordList);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        // The terminator is not copied; it is the extra zeroed unit from calloc.
        std::memcpy(n, wname.c_str(), wname.size() * sizeof(WCHAR));
        rec->pName = n;
        rec->wType = ns_rr_type(rr);
        rec->dwTtl = ns_rr_ttl(rr);
        if (type == DNS_TYPE_A) {
            rec->wDataLength = 4;
            // The bytes stay in network order, as in the record built for a literal address.
            std::memcpy(&rec->Data.A.IpAddress, ns_rr_rdata(rr), 4);
        }
        *tail = rec;
        tail = &rec->pNext;
    }
    // A valid reply in which no record matched is reported as such, never as success with an empty
    // list.
    if (!head) return DNS_INFO_NO_RECORDS;
    *results = head;
    return 0;
}

void DnsRecordListFree(PDNS_RECORD records, DNS_FREE_TYPE) {
    while (records) {
        // The link is read before the record that holds it is freed. Name and record are separate
        // allocations, both from calloc.
        PDNS_RECORD next = records->pNext;
        std::free(records->pName);
        std::free(records);
        records = next;
    }
}

void DnsFree(PVOID data, DNS_FREE_TYPE free_type) {
    // The type decides how much is released: a record list must come with DnsFreeRecordList, as
    // the other branch frees a single block.
    if (free_type == DnsFreeRecordList) DnsRecordListFree(static_cast<PDNS_RECORD>(data), free_type);
    else std::free(data);
}

PCWSTR InetNtopW(INT family, const void* address, PWSTR buffer, std::size_t size) {
    char text[INET6_ADDRSTRLEN];
    if (!address || !buffer || (family != AF_INET && family != AF_INET6) || !inet_ntop(family, address, text, sizeof text)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::size_t n = std::strlen(text);
    if (n + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nullptr;
    }
    // Runs up to and including n, so the terminator is copied too.
    for (std::size_t i = 0; i <= n; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    return buffer;
}

// Takes effect from the next server asked, on all threads; 0 restores port 53.
void halvo::http::SetDnsServerPortForTesting(WORD port) { server_port = port ? port : 53; }
