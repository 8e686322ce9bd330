// QVGenSettings: the suite's event broker as a local server. Run as root (the protection
// service finds root's classes); SIGTERM or SIGINT stops it.
//
//   QVGenSettings        prints "READY" once the class is registered
#include <signal.h>

#include <cstdio>

#include "host/console/usage.h"
#include "host/qvgensettings/broker.h"

namespace {

constexpr char kUsage[] =
    "usage: QVGenSettings\n"
    "  the suite's event broker as a local COM server, in the foreground (as root: the\n"
    "  protection service finds root's classes); prints \"READY\" once its class is\n"
    "  registered; SIGTERM or Ctrl-C stops it\n";

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    DWORD cookie = 0;
    const HRESULT hr = host::qvgensettings::register_broker(&cookie);
    if (FAILED(hr)) {
        std::fprintf(stderr, "QVGenSettings: cannot register the class: 0x%08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}
