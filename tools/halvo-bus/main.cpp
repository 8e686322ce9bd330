// halvo-bus: the message bus from the command line, for people and black-box tests.
// Each message is printed on one line with the sender's identity as the broker
// verified it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/bus/client.h"
#include "host/bus/socket.h"
#include "host/bus/wire.h"
#include "host/console/usage.h"
#include "host/text/utf.h"
#include "tools/tool_root.h"

namespace {

using host::bus::Client;
using host::bus::Message;
namespace abi = host::bus::abi;

const char kUsage[] =
        "usage: halvo-bus [--service NAME] [--module FILE] COMMAND ...\n"
        "  publish NAME [DATA] [--sender S] [--fake-identity]\n"
        "      publish one message (--fake-identity fills the header's identity bytes with\n"
        "      made-up values, which the broker must overwrite)\n"
        "  subscribe NAME | --pattern REGEX [--count N] [--for-ms MS]\n"
        "      print each message with its verified sender; patterns need root or halvo-admin\n"
        "  request NAME [DATA] [--timeout-ms MS] [--sender S]\n"
        "      send a request and print its reply or failure (exit 0 on a reply, 1 on a failure)\n"
        "  serve NAME [REPLY] [--count N] [--delay-ms MS] [--silent]\n"
        "      answer requests on NAME with REPLY (--silent receives them but never answers)\n"
        "Each command prints \"ready\" once it is subscribed or sent. Ctrl-C stops.\n";

void usage() { std::fputs(kUsage, stderr); }

// Keeps a value on one line and its end recognisable: quotes and backslashes get a backslash, a
// newline becomes \n and other control bytes become hex, so a tab prints as \x09.
std::string quote(std::u16string_view s) {
    std::string in = host::text::to_utf8(s), out = "\"";
    // The bytes are read as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up,
    // are not taken for negative control codes. They pass through unchanged.
    for (unsigned char c : in) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Builds the line for one message. The identity fields appear only when the message carries an
// identity; otherwise the line says "unverified". header_session is printed in both cases, so it
// can be compared with the session in the identity.
std::string describe(const char* what, const Message& m) {
    std::string line = std::string(what) + " name=" + quote(m.name) + " sender=" + quote(m.sender) +
                       " data=" + quote(m.data);
    if (auto id = m.identity()) {
        line += " uid=" + std::to_string(id->uid) + " gid=" + std::to_string(id->gid) +
                " pid=" + std::to_string(id->pid) + " start=" + std::to_string(id->start_time) +
                " session=" + std::to_string(id->session_id) +
                " service=" + quote(host::text::to_utf16(std::string(id->service())));
        std::string flags;
        // Joins the names with commas, so a request sent by root shows flags=root,request. With no
        // bit set the line says "none".
        auto add = [&](bool on, const char* n) {
            if (on) flags += (flags.empty() ? "" : ",") + std::string(n);
        };
        add(id->flags & host::bus::kSenderRoot, "root");
        add(id->flags & host::bus::kSenderAdmin, "admin");
        add(id->flags & host::bus::kSenderService, "service");
        add(id->flags & host::bus::kMessageRequest, "request");
        add(id->flags & host::bus::kMessageReply, "reply");
        line += " flags=" + (flags.empty() ? std::string("none") : flags);
    } else {
        line += " unverified";
    }
    line += " header_session=" + std::to_string(m.session_id());
    return line;
}

// Held for a whole line, because the message handlers and main both print and their lines must not
// mix.
std::mutex g_out;
void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed line by line, so a program reading through a pipe sees "ready" as soon as it is
    // printed.
    std::fflush(stdout);
}

// Accepts a whole decimal number of zero or more: "12" passes, while "12x", "-1", an empty text
// and a missing value (null) fail. `out` may be changed even when the answer is false.
bool number(const char* s, long long& out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    out = std::strtoll(s, &end, 10);
    return *end == '\0' && out >= 0;
}

// Waits for Ctrl-C or SIGTERM, the condition, or the time limit.
void wait_until(sigset_t& sigs, const std::function<bool()>& done, long long for_ms) {
    // A limit of 0 means none; `end` is then computed but never used.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(for_ms);
    timespec step{0, 50 * 1000 * 1000};
    while (!done()) {
        if (for_ms > 0 && std::chrono::steady_clock::now() >= end) return;
        // The signals must already be blocked for this to receive them. It returns the signal's
        // number, or -1 after 50 ms without one, and then the loop looks at the condition and the
        // clock again.
        if (sigtimedwait(&sigs, nullptr, &step) > 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string module_file;
    std::size_t i = 0;
    // Reads the options that come before the command and stops at the first other argument. An
    // option without its value stops it too and is taken as the command: a lone "--service" ends
    // in the usage text, as it has no NAME after it.
    for (; i < args.size(); ++i) {
        if (args[i] == "--service" && i + 1 < args.size()) {
            // Changes this process's own environment, which has to happen before the module is
            // loaded and the client opened below.
            setenv("HALVO_BUS_SERVICE", args[++i].c_str(), 1);
        } else if (args[i] == "--module" && i + 1 < args.size()) {
            module_file = args[++i];
        } else {
            break;
        }
    }
    if (i >= args.size()) {
        usage();
        return 2;
    }
    std::string cmd = args[i++];
    std::vector<std::string> pos;
    std::string sender, pattern;
    // Zero for `count` or `for_ms` means no limit, so subscribe and serve then run until a signal
    // comes.
    long long count = 0, for_ms = 0, timeout_ms = 5000, delay_ms = 0;
    bool fake = false, silent = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Null when `a` is the last argument. The number options then fail in number(), and
        // --sender and --pattern fall through to the test for unknown options, so a missing value
        // is refused either way.
        const char* v = i + 1 < args.size() ? args[i + 1].c_str() : nullptr;
        bool ok = true;
        if (a == "--sender" && v) sender = args[++i];
        else if (a == "--pattern" && v) pattern = args[++i];
        else if (a == "--count") ok = number(v, count), ++i;
        else if (a == "--for-ms") ok = number(v, for_ms), ++i;
        else if (a == "--timeout-ms") ok = number(v, timeout_ms), ++i;
        else if (a == "--delay-ms") ok = number(v, delay_ms), ++i;
        else if (a == "--fake-identity") fake = true;
        else if (a == "--silent") silent = true;
        else if (a.rfind("--", 0) == 0) ok = false;
        else pos.push_back(a);
        if (!ok) {
            std::fprintf(stderr, "halvo-bus: bad argument: %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    // Only subscribe with a pattern can do without a name. DATA or REPLY may follow the name for
    // the other commands, hence at most two positional arguments, and one for subscribe.
    bool need_name = !(cmd == "subscribe" && !pattern.empty());
    if ((need_name && pos.empty()) || pos.size() > 2 || (cmd == "subscribe" && pos.size() > 1)) {
        usage();
        return 2;
    }

    // Signals are taken by sigtimedwait; the module's threads inherit the mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Has to come before the module is loaded: a thread takes its mask from its creator, and one
    // that left these signals unblocked could receive Ctrl-C and end the process by the default
    // action.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    std::string err;
    auto module = host::bus::Module::load(module_file.empty() ? host::bus::Module::default_path() : std::filesystem::path(module_file), err);
    if (!module) {
        std::fprintf(stderr, "halvo-bus: %s\n", err.c_str());
        return 1;
    }
    abi::Status st = 0;
    auto client = Client::open(module, st);
    if (!client) {
        std::fprintf(stderr, "halvo-bus: cannot open the bus: %s (%u)\n", abi::status_name(st), st);
        halvo::tools::say_where_on_failure("halvo-bus", 1);
        return 1;
    }
    // Without a broker the module waits for one: say where it is waiting.
    if (std::error_code ec; !std::filesystem::exists(host::bus::socket_path(), ec))
        halvo::tools::say_where_on_failure("halvo-bus", 1);
    std::u16string name = pos.empty() ? u"" : host::text::to_utf16(pos[0]);
    std::u16string data = pos.size() > 1 ? host::text::to_utf16(pos[1]) : u"";
    // Raised by the message handlers and read by main while it waits, so it must be atomic.
    std::atomic<long long> seen{0};
    int rc = 0;
    // Nobody serving, or no broker: this root's bus may be the wrong one. A time-out or a
    // refusal is not.
    bool root_likely = false;
    auto root_may_cause = [](abi::Status s) {
        return s == abi::MODULE_STATUS_NO_SUBSCRIBERS || s == abi::MODULE_STATUS_APP_SERVICE_UNAVAILABLE;
    };

    if (cmd == "publish") {
        Message m = Message::make(name, data, host::text::to_utf16(sender));
        if (fake) {
            // Claims to be root in session 7 and answers request 99: all of it must go.
            host::bus::SenderIdentity lie;
            lie.layout = host::bus::kIdentityLayout;
            lie.flags = host::bus::kSenderRoot | host::bus::kSenderAdmin | host::bus::kSenderService;
            lie.pid = 1;
            lie.session_id = 7;
            // Copies the 16 characters of the name and no terminating null.
            std::memcpy(lie.service_name, "settings manager", 16);
            host::bus::stamp_identity(m.header.data(), lie);
            // The session and the reply route are written into the header directly, apart from the
            // stamped identity. A subscriber's output shows whether the broker replaced the
            // session: header_session must not be the 7 set here.
            host::bus::wire::put_u32(m.header.data() + abi::kOffSessionId, 7);
            host::bus::wire::put_u64(m.header.data() + abi::kOffReplyRoute, 99);
        }
        st = client->publish(m);
        if (st != abi::MODULE_STATUS_SUCCESS) {
            say(std::string("failed ") + abi::status_name(st) + " (" + std::to_string(st) + ")");
            rc = 1;
            root_likely = root_may_cause(st);
        } else {
            say("ready");
        }
    } else if (cmd == "subscribe") {
        auto on = [&](const Message& m) {
            say(describe("message", m));
            ++seen;
            return abi::MODULE_STATUS_SUCCESS;
        };
        std::uint32_t id = pattern.empty() ? client->subscribe(name, on)
                                           : client->subscribe_pattern(host::text::to_utf16(pattern), on);
        // An id of 0 means the subscription was not made, for a name and for a pattern alike.
        if (!id) {
            say("refused");
            return 1;
        }
        say("ready");
        // With --count 2 the wait ends once two messages have been printed. With no count the
        // condition stays false, and a signal or the time limit ends it.
        wait_until(sigs, [&] { return count > 0 && seen >= count; }, for_ms);
    } else if (cmd == "request") {
        Message m = Message::make(name, data, host::text::to_utf16(sender));
        // The local wait is 5 seconds longer than the request's own time-out, 10000 ms for the
        // default 5000, which leaves room for the time-out to come back as a status first.
        auto [status, reply] = client->request_wait(m, timeout_ms, std::chrono::milliseconds(timeout_ms + 5000));
        if (status == abi::MODULE_STATUS_SUCCESS) {
            say(describe("reply", reply));
        } else {
            say(std::string("failed ") + abi::status_name(status) + " (" + std::to_string(status) + ")");
            rc = 1;
            root_likely = root_may_cause(status);
        }
    } else if (cmd == "serve") {
        Client* c = client.get();
        std::uint32_t id = client->subscribe(name, [&, c](const Message& m) {
            say(describe("request", m));
            // Sleeps inside the handler, so the delay holds back both the reply and the count.
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            // A plain message published on NAME is printed and counted but not answered, since it
            // is not a request.
            if (!silent && m.is_request()) {
                abi::Status r = c->reply(m, name + u".Reply", data);
                if (r != abi::MODULE_STATUS_SUCCESS) say(std::string("reply failed ") + abi::status_name(r));
            }
            // Counted after the reply is made. Otherwise, with --count 1, main could stop waiting
            // and drop the client while the reply was still to be sent.
            ++seen;
            return abi::MODULE_STATUS_SUCCESS;
        });
        if (!id) {
            say("refused");
            return 1;
        }
        say("ready");
        wait_until(sigs, [&] { return count > 0 && seen >= count; }, for_ms);
    } else {
        usage();
        return 2;
    }
    // The handlers refer to `seen`, `name` and other locals declared after `client`, which would
    // be destroyed before it. Dropping the client here ends its use while they still exist.
    client.reset();
    if (root_likely) halvo::tools::say_where_on_failure("halvo-bus", rc);
    return rc;
}
