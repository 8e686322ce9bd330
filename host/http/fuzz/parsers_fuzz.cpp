// The parsers of what servers, proxies and scripts send: the first byte picks one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/http/handles.h"

// Byte 0 modulo 3 picks the parser, so 'a' (97) reaches the proxy answer, and the bytes after it,
// zeros included, become that parser's input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    using namespace halvo::http::detail;
    switch (data[0] % 3) {
    case 0: {
        // Header values, one a line.
        std::vector<std::string> values;
        std::size_t pos = 0;
        // The <= lets a trailing newline yield a last empty value: "a\n" gives "a" and "", and an
        // empty input gives one empty value.
        while (pos <= rest.size()) {
            std::size_t end = rest.find('\n', pos);
            values.push_back(rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        DWORD first = 0;
        DWORD bits = parse_auth_schemes(values, &first);
        // The first scheme must be among the collected bits; the trap turns a breach into a crash
        // that the fuzzer records.
        if ((first & ~bits) != 0) __builtin_trap();
        break;
    }
    case 1: {
        WINHTTP_PROXY_INFO info{};
        if (parse_proxy_answer(rest, &info)) {
            GlobalFree(info.lpszProxy);
            GlobalFree(info.lpszProxyBypass);
        }
        break;
    }
    case 2: {
        PDNS_RECORD records = nullptr;
        if (parse_dns_answer(reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(rest.size()),
                             DNS_TYPE_A, &records) == 0)
            DnsRecordListFree(records, DnsFreeRecordList);
        break;
    }
    }
    return 0;
}
