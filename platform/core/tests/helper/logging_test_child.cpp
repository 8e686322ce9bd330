// A fresh process for the logging tests: the logger front is built once per process,
// so each scenario runs here. Exit code 0 when the scenario's own checks hold, else the
// number of the failed step (with a line on standard error).
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/log/log.h"
#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "platform/core/etw_event.h"
#include "platform/core/etw_logger.h"
#include "platform/core/logging.h"
#include "platform/core/logging_bridge.h"
#include "platform/core/logging_stream.h"
#include "platform/core/tests/logging_fake_registry.h"
#include "platform/core/text_logger.h"

namespace logging_test_child {

using logging_fake_registry::FakeRegistry;
using logging_fake_registry::RegistryScope;

int fail(int step, const char* what) {
    std::fprintf(stderr, "step %d: %s\n", step, what);
    return step;
}

std::shared_ptr<FakeRegistry> mechanism(std::optional<DWORD> value) {
    auto reg = std::make_shared<FakeRegistry>();
    if (value) reg->scrambled_mechanism[u"SOFTWARE\\Tarvex\\Logging"] = *value;
    return reg;
}

// The service's identity: application "Yss", group "Orbelt", own module, no host.
void service_identity(DWORD options = 0) {
    ETWLogging::set_logger_identity(u"Yss", u"Orbelt", ETWLogging::own_module(), nullptr, options);
}

// 't' text, 'e' ETW, 'n' none.
char kind_of_front() {
    ETWLogging::LoggerFront* f = ETWLogging::get_logger();
    if (!f || !f->logging) return 'n';
    if (dynamic_cast<ETWLogging::CLogging*>(f->logging)) return 't';
    if (dynamic_cast<ETWLogging::CETWLogging*>(f->logging)) return 'e';
    return '?';
}

// mechanism OPTIONS VALUE|none: prints "<kind> <registry read 0|1>".
int scenario_mechanism(const std::vector<std::string>& a) {
    if (a.size() != 2) return fail(1, "usage");
    std::optional<DWORD> value;
    if (a[1] != "none") value = static_cast<DWORD>(std::stoul(a[1]));
    RegistryScope scope(mechanism(value));
    service_identity(static_cast<DWORD>(std::stoul(a[0])));
    char kind = kind_of_front();
    std::printf("%c %d\n", kind, scope.fake().reads > 0 ? 1 : 0);
    return 0;
}

// Nothing set: group "_no_group" and host "_no_host"; later settings change nothing.
int scenario_identity_frozen() {
    RegistryScope scope(mechanism(1));
    HALVO_LOG(3, u"first");
    ETWLogging::set_logger_identity(u"Yss", u"Other", nullptr, nullptr, 1);
    HALVO_LOG(3, u"second");
    return 0;
}

int scenario_empty_group() {
    RegistryScope scope(mechanism(1));
    ETWLogging::set_logger_identity(nullptr, u"", nullptr, nullptr, 0);
    for (DWORD level = 0; level <= 6; ++level)
        if (ETWLogging::is_enabled(level)) return fail(1, "a level passes");
    auto* f = ETWLogging::get_logger();
    if (!f || f->logging) return fail(2, "front missing or with a logging object");
    if (ETWLogging::write_log_text(f, u"", u"", 0, 3, u"x") != ETWLogging::LOGGING_NO_OBJECT) return fail(3, "text");
    if (ETWLogging::log(3, u"", u"", 0, u"x") != ETWLogging::LOGGING_NO_OBJECT) return fail(4, "log");
    return 0;
}

// A level that is off costs the level test only: the arguments are not evaluated and
// the formatter never runs (it would report the mismatch below through host::log).
int scenario_level_off() {
    service_identity(1);
    if (!ETWLogging::is_enabled(3) || ETWLogging::is_enabled(1)) return fail(1, "severity is not 3");
    std::atomic<int> format_reports{0};
    host::log::set_sink([&](host::log::Level, std::string_view component, std::string_view) {
        if (component == "format") ++format_reports;
    });
    int evaluated = 0;
    auto counted = [&] {
        ++evaluated;
        return u"argument";
    };
    // "%d" given a string: a mismatch the formatter reports once per call.
    HALVO_LOG(1, u"off %s %d", counted(), u"not a number");
    if (evaluated != 0 || format_reports != 0) return fail(2, "an off level evaluated or formatted");
    HALVO_LOG(4, u"on %s %d", counted(), u"not a number");
    if (evaluated != 1 || format_reports != 1) return fail(3, "an on level did not format once");
    return 0;
}

// threads text|etw THREADS LINES: "t<T> n<NNN> " and 1,200 letters (text), or
// "etw t<T> n<NN>" at level 2 after a level 3 start line (ETW).
int scenario_threads(const std::vector<std::string>& a) {
    if (a.size() != 3) return fail(1, "usage");
    bool text = a[0] == "text";
    int threads = std::stoi(a[1]), lines = std::stoi(a[2]);
    RegistryScope scope(mechanism(text ? std::optional<DWORD>(1) : std::nullopt));
    service_identity();
    // The provider registers with the first line written (level 3 always passes); the
    // session's level then decides.
    if (!text) HALVO_LOG(3, u"Log Start");
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([t, lines, text] {
            std::u16string pad(1200, static_cast<char16_t>(u'a' + t));
            for (int i = 0; i < lines; ++i) {
                if (text)
                    HALVO_LOG(3, u"t%d n%03d %s", t, i, pad);
                else
                    HALVO_LOG(2, u"etw t%d n%02d", t, i);
            }
        });
    for (auto& t : ts) t.join();
    return kind_of_front() == (text ? 't' : 'e') ? 0 : fail(2, "wrong logging object");
}

int scenario_reports() {
    service_identity(1);
    if (!ETWLogging::is_enabled(3)) return fail(1, "no logging");
    if (Keelbase::CLogger::Handler() != ETWLogging::keelbase_log_handler()) return fail(2, "no bridge handler");
    // Written without a level test, though the severity is 3.
    for (DWORD kind : {0u, 1u, 2u, 7u})
        Keelbase::CLogger::Report(kind, u"src\\core.cpp", u"Keelbase::f", 5, u"kind %lu", kind);
    host::log::error("path", "bad drive map value");
    host::log::verbose("path", "dropped by host::log");
    HALVO_LOG_STREAM(3) << u"stream n=" << 42 << " x " << 1.5 << u' ' << true;
    return 0;
}

int scenario_preformatted() {
    service_identity(1);
    auto* f = ETWLogging::get_logger();
    std::u16string exact(4160, u'q'), over(4161, u'r');
    if (ETWLogging::log(3, u"", u"", 0, u"%s", exact) != 0) return fail(1, "exact");
    if (ETWLogging::log(3, u"", u"", 0, u"%s", over) != 0) return fail(2, "over");
    // A surrogate pair across the cut is not split.
    std::u16string pair = std::u16string(4159, u's') + u"\U0001F600";
    if (ETWLogging::write_log_preformatted(f, 3, u"", u"", 0, u"%s", host::text::make_format_args(pair)) != 0)
        return fail(3, "pair");
    return 0;
}

int scenario_call_site() {
    service_identity(1);
    HALVO_LOG(3, u"site");
    return 0;
}

// A process that logged forks; the child logs and ends through exit(), which destroys
// the front, without waiting for its parent's threads.
int scenario_fork_exit() {
    service_identity();
    HALVO_LOG(3, u"parent line");
    pid_t pid = ::fork();
    if (pid < 0) return fail(1, "fork");
    if (pid == 0) {
        HALVO_LOG(3, u"child line");
        std::exit(0);
    }
    for (int i = 0; i < 5000; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : fail(2, "the child failed");
        ::usleep(10000);
    }
    return fail(3, "the child did not end");
}

// The lines halvo-trace's test decodes.
int scenario_tool_lines() {
    service_identity();
    HALVO_LOG(3, u"Log Start");
    HALVO_LOG(1, u"detail %d of %s", 7, u"seven");
    HALVO_LOG(4, u"two\nlines");
    return kind_of_front() == 'e' ? 0 : fail(1, "not the ETW object");
}

// Run as a user: text files in the user's state folder.
int scenario_user_text() {
    service_identity(1);
    HALVO_LOG(3, u"user text line");
    return kind_of_front() == 't' ? 0 : fail(1, "not the text object");
}

// Run as a user: the default mechanism, recorded by the user's own trace session.
int scenario_user_trace() {
    std::filesystem::path dir = host::trace::trace_dir();
    if (host::trace::start_session(dir, "mine", {ETWLogging::kLogProviderGuid, 1, 0, 0}) != 0)
        return fail(1, "cannot start a session");
    service_identity(0);
    HALVO_LOG(3, u"user trace line");
    if (kind_of_front() != 'e') return fail(2, "not the ETW object");
    auto rc = host::trace::read_ring(host::trace::ring_path(dir, "mine"), nullptr);
    if (!rc || rc->events.empty() || rc->events.back().fields.size() != 2) return fail(3, "nothing recorded");
    const auto& text = rc->events.back().fields[1];
    return std::string(text.begin(), text.end()) == "user trace line" ? 0 : fail(4, "another text");
}

}  // namespace logging_test_child

int main(int argc, char** argv) {
    using namespace logging_test_child;
    if (argc < 2) return fail(100, "usage: logging_test_child SCENARIO [ARGS]");
    std::string name = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    const std::map<std::string, std::function<int()>> scenarios = {
        {"mechanism", [&] { return scenario_mechanism(args); }},
        {"identity-frozen", scenario_identity_frozen},
        {"empty-group", scenario_empty_group},
        {"level-off", scenario_level_off},
        {"threads", [&] { return scenario_threads(args); }},
        {"reports", scenario_reports},
        {"preformatted", scenario_preformatted},
        {"call-site", scenario_call_site},
        {"fork-exit", scenario_fork_exit},
        {"tool-lines", scenario_tool_lines},
        {"user-text", scenario_user_text},
        {"user-trace", scenario_user_trace},
    };
    auto it = scenarios.find(name);
    if (it == scenarios.end()) return fail(101, "unknown scenario");
    int rc = it->second();
    std::fflush(stdout);
    return rc;
}
