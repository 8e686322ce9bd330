// halvo-busd: the message bus broker, in the foreground; SIGTERM or SIGINT stops it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/bus/broker.h"
#include "host/log/log.h"

namespace {

void usage() {
    std::fputs(
        "usage: halvo-busd [options]\n"
        "  --socket PATH            socket to listen on (default <run-time folder>/bus.sock)\n"
        "  --max-message BYTES      largest message, header and strings (default 1048576)\n"
        "  --queue-limit BYTES      bytes queued for one client before it loses messages (default 16777216)\n"
        "  --default-timeout-ms MS  time-out of requests that give none (default 30000)\n"
        "  --admin-group NAME       group whose members may subscribe by pattern (default halvo-admin)\n"
        "  --verbose                log every connection\n",
        stderr);
}

bool number(const char* s, unsigned long long lo, unsigned long long hi, unsigned long long& out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 10);
    return errno == 0 && *end == '\0' && out >= lo && out <= hi && s[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
    host::bus::BrokerOptions opt;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        if (a == "--socket" && v) {
            opt.socket = v;
        } else if (a == "--max-message" && number(v, 256, 1ull << 30, n)) {
            opt.max_message = static_cast<std::uint32_t>(n);
        } else if (a == "--queue-limit" && number(v, 4096, 1ull << 34, n)) {
            opt.queue_limit = n;
        } else if (a == "--default-timeout-ms" && number(v, 1, 24ull * 3600 * 1000, n)) {
            opt.default_timeout_ms = static_cast<std::int64_t>(n);
        } else if (a == "--admin-group" && v) {
            opt.admin_group = v;
        } else if (a == "--verbose") {
            host::log::set_max_level(host::log::Level::Verbose);
            continue;
        } else {
            if (a != "--help" && a != "-h") std::fprintf(stderr, "halvo-busd: bad argument: %s\n", argv[i]);
            usage();
            return 2;
        }
        ++i;
    }
    return host::bus::run_broker(opt);
}
