// A program that ends with a bus handle still open: it subscribes, receives one message
// of its own, and returns from main without releasing anything. At its very end it
// prints how many threads it still has; the handle's must be gone by then. With
// "unload" it releases the handle and unloads the module first, as a program that
// stops its bus use cleanly.
//   bus_exit_child <module file> [unload]
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/bus/client.h"

// Kept reachable, so that a leak check does not count them: of external linkage, so that
// an optimiser never turns them into main's own locals, gone once main returns.
std::shared_ptr<host::bus::Module> g_module;
host::bus::Client* g_client = nullptr;

namespace {

std::atomic<bool> g_delivered{false};

void report_threads() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    std::printf("threads at exit: %d\n", n);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "unload")) return 2;
    // Registered before the module is loaded, so it runs after the module's exit work.
    std::atexit(report_threads);
    std::string error;
    g_module = host::bus::Module::load(argv[1], error);
    if (!g_module) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 3;
    }
    host::bus::abi::Status status = 0;
    g_client = host::bus::Client::open(g_module, status).release();
    if (!g_client) return 4;
    if (!g_client->subscribe(u"ExitChild.Ping", [](const host::bus::Message&) {
            g_delivered = true;
            return host::bus::abi::MODULE_STATUS_SUCCESS;
        }))
        return 5;
    auto ping = host::bus::Message::make(u"ExitChild.Ping", u"");
    if (g_client->publish(ping) != 0) return 6;
    for (int i = 0; i < 2000 && !g_delivered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_delivered) return 7;
    if (argc == 3) {
        delete g_client;
        g_client = nullptr;
        g_module.reset();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return 0;
}
