#include "service/Installer/run_service.h"

int main(int argc, char** argv) { halvo::service_entry(argc, argv); }
