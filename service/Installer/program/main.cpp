/*
 * Prints the usage text when help is asked for, otherwise enters the service.
 */
#include "host/console/usage.h"
#include "service/Installer/run_service.h"

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(halvo::service_usage());
    halvo::service_entry(argc, argv);
}
