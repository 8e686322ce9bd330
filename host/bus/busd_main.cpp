// halvo-busd: the message bus broker, in the foreground; SIGTERM or SIGINT stops it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "host/bus/broker.h"
#include "host/console/usage.h"
#include "host/log/log.h"

namespace {

// Turns the command line into a BrokerOptions and hands it to run_broker, whose result becomes the
// exit code. Options start at the struct's defaults and are overwritten from left to right, so a
// repeated option keeps its last value. Numeric options go through one table of names, ranges and
// setters; the few others are matched by hand. Parsing ends before the broker starts, so a bad
// argument exits with 2 and no socket is touched. The defaults quoted in this text are typed by
// hand and must be changed together with those in BrokerOptions.
const char kUsage[] =
        "usage: halvo-busd [options]\n"
        "  --socket PATH             socket to listen on (default <run-time folder>/bus.sock)\n"
        "  --max-message BYTES       largest message, header and strings (default 1048576)\n"
        "  --queue-limit BYTES       queued for one client before it loses messages (default 16777216)\n"
        "  --user-queue-bytes BYTES  queued for one user's clients together (default 67108864)\n"
        "  --total-queue-bytes BYTES queued for all clients together (default 268435456)\n"
        "  --user-frame-bytes BYTES  of frames being received from one user (default 16777216)\n"
        "  --user-subscriptions N    subscriptions of one user's clients together (default 16384)\n"
        "  --user-subscription-bytes BYTES  their bytes as decoded (default 8388608)\n"
        "  --max-clients N           connections in all (default 1024)\n"
        "  --root-clients N          of those, kept for root (default 64)\n"
        "  --user-clients N          connections of one user other than root (default 64)\n"
        "  --hello-timeout-ms MS     time a new connection has to greet (default 10000)\n"
        "  --frame-timeout-ms MS     from a frame's first record to its last (default 10000)\n"
        "  --default-timeout-ms MS   time-out of requests that give none (default 30000)\n"
        "  --admin-group NAME        group whose members may subscribe by pattern (default halvo-admin)\n"
        "  --verbose                 log every connection\n";

// Accepts a whole decimal string within lo..hi, both ends included. A null pointer, which main
// passes when an option is the last argument, and an empty string are refused. errno is cleared
// first because strtoull reports overflow only through it, and the end check rejects trailing text
// such as "10k". The leading minus is refused because strtoull would wrap it to a huge positive
// value. out may be written even on failure, so use it only after true.
bool number(const char* s, unsigned long long lo, unsigned long long hi, unsigned long long& out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 10);
    return errno == 0 && *end == '\0' && out >= lo && out <= hi && s[0] != '-';
}

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    host::bus::BrokerOptions opt;
    // Builds a setter that holds a reference to one field of opt, so opt must outlive the table.
    // The cast may narrow, as for the 32-bit max_message; the upper bound in its row, 2^30, keeps
    // the value intact.
    auto to = [](auto& field) {
        return [&field](unsigned long long n) {
            field = static_cast<std::remove_reference_t<decltype(field)>>(n);
        };
    };
    struct Numeric {
        std::string_view name;
        unsigned long long lo, hi;
        std::function<void(unsigned long long)> set;
    };
    constexpr unsigned long long kDay = 24ull * 3600 * 1000;
    const Numeric numeric[] = {
        {"--max-message", 256, 1ull << 30, to(opt.max_message)},
        {"--queue-limit", 4096, 1ull << 34, to(opt.queue_limit)},
        {"--user-queue-bytes", 4096, 1ull << 40, to(opt.user_queue_bytes)},
        {"--total-queue-bytes", 4096, 1ull << 40, to(opt.total_queue_bytes)},
        {"--user-frame-bytes", 4096, 1ull << 40, to(opt.user_frame_bytes)},
        {"--user-subscriptions", 1, 1ull << 32, to(opt.user_subscriptions)},
        {"--user-subscription-bytes", 4096, 1ull << 40, to(opt.user_subscription_bytes)},
        {"--max-clients", 1, 1ull << 20, to(opt.max_clients)},
        {"--root-clients", 0, 1ull << 20, to(opt.root_clients)},
        {"--user-clients", 1, 1ull << 20, to(opt.user_clients)},
        {"--hello-timeout-ms", 1, kDay, to(opt.hello_timeout_ms)},
        {"--frame-timeout-ms", 1, kDay, to(opt.frame_timeout_ms)},
        {"--default-timeout-ms", 1, kDay, to(opt.default_timeout_ms)},
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long n = 0;
        auto known = std::find_if(std::begin(numeric), std::end(numeric),
                                  [&](const Numeric& o) { return o.name == a; });
        // A known name with a missing or out-of-range value matches no later branch either, so it
        // ends in the error below.
        if (known != std::end(numeric) && number(v, known->lo, known->hi, n)) {
            known->set(n);
        } else if (a == "--socket" && v) {
            opt.socket = v;
        } else if (a == "--admin-group" && v) {
            opt.admin_group = v;
        } else if (a == "--verbose") {
            host::log::set_max_level(host::log::Level::Verbose);
            // Takes no value, so it skips the extra step at the loop's end that passes over the
            // value the other options consumed.
            continue;
        } else {
            std::fprintf(stderr, "halvo-busd: bad argument: %s\n%s", argv[i], kUsage);
            return 2;
        }
        ++i;
    }
    return host::bus::run_broker(opt);
}
