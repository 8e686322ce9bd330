// halvo-platformd: the platform service, in the foreground; SIGTERM or SIGINT stops it.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "host/console/usage.h"
#include "host/log/log.h"
#include "host/platform/platform_service.h"

namespace {

const char kUsage[] =
        "usage: halvo-platformd [options]\n"
        "  --module FILE             the bus module (default: beside the program, else the install folder)\n"
        "  --no-registry-endpoint    do not serve the registry to other users' processes\n"
        "  --verbose                 log more\n";

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    host::platform::PlatformService::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // A --module given last, with no file after it, fails this test and the later ones too, so
        // it ends as a bad argument with exit status 2. A start that fails exits with 1 instead.
        if (a == "--module" && i + 1 < argc) {
            options.bus_module = argv[++i];
        } else if (a == "--no-registry-endpoint") {
            options.registry_endpoint = false;
        } else if (a == "--verbose") {
            host::log::set_max_level(host::log::Level::Verbose);
        } else {
            std::fprintf(stderr, "halvo-platformd: bad argument: %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    // Blocked before any thread starts, so that only the wait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Threads inherit this mask, so it must be set before start() creates any. A stop signal that
    // arrives during start() or tick() stays pending until the next wait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    host::platform::PlatformService service(options);
    std::string error;
    if (!service.start(error)) {
        host::log::critical("platform", "cannot start: " + error);
        return 1;
    }
    host::log::info("platform", "running");
    for (;;) {
        // 200 ms. When no signal comes in that time the wait returns -1 and tick() runs, so about
        // five times a second at most.
        timespec step{0, 200 * 1000 * 1000};
        int sig = sigtimedwait(&stop_signals, nullptr, &step);
        if (sig == SIGTERM || sig == SIGINT) break;
        service.tick();
    }
    // Called here, on the thread that called start(), and before the log line, so that "stopped"
    // is written once the handlers have ended.
    service.stop();
    host::log::info("platform", "stopped");
    return 0;
}
