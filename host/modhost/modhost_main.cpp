// halvo-modhost [--verbose] [module...]: the platform's module host, in the foreground
// (default module "OrqMod"); SIGTERM or SIGINT stops it, within 5 seconds in any case.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host/console/usage.h"
#include "host/log/log.h"
#include "host/modhost/modhost.h"

namespace {

constexpr auto kStopLimit = std::chrono::seconds(5);

constexpr char kUsage[] =
    "usage: halvo-modhost [--verbose] [module...]\n"
    "  runs the platform's modules on the bus in the foreground (default module: OrqMod);\n"
    "  SIGTERM or Ctrl-C stops them\n"
    "  --verbose   log more\n";

// Ends the process when the modules have not stopped in time: the stop must not hang on a
// module that does not return.
class StopWatchdog {
public:
    StopWatchdog()
        : thread_([this] {
              std::unique_lock lock(mu_);
              if (!cv_.wait_for(lock, kStopLimit, [this] { return done_; })) {
                  host::log::critical("modhost", "the modules did not stop within 5 s: ending");
                  std::_Exit(3);
              }
          }) {}
    ~StopWatchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    host::modhost::ModuleHost::Options options;
    std::vector<std::string> modules;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--verbose") {
            host::log::set_max_level(host::log::Level::Verbose);
        } else if (!a.empty() && a[0] != '-') {
            modules.emplace_back(a);
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!modules.empty()) options.modules = modules;
    // Blocked before any thread starts, so that only the wait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    host::modhost::ModuleHost modhost;
    std::string error;
    if (!modhost.start(options, error)) {
        host::log::critical("modhost", "cannot start: " + error);
        return 1;
    }
    host::log::info("modhost", "running " + std::to_string(modhost.running()) + " module(s)");
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0 || (sig != SIGTERM && sig != SIGINT)) {
    }
    {
        StopWatchdog watchdog;
        modhost.stop();
    }
    host::log::info("modhost", "stopped");
    return 0;
}
