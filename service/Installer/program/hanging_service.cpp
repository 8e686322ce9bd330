// The service program with one more exit handler when it runs the service, which never returns: the shutdown
// monitor's test.
#include <chrono>
#include <thread>

#include "service/Installer/run_service.h"
#include "service/Utils/exit_handlers.h"

int main(int argc, char** argv) {
    if (argc == 1) halvo::register_exit_handler([] { std::this_thread::sleep_for(std::chrono::hours(1)); }, u"hangs");
    halvo::service_entry(argc, argv);
}
