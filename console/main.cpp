/*
 * Hands the command line to console_main and returns its exit code.
 */
#include "console/cmd_processor.h"

int main(int argc, char** argv) { return halvo::console_main(argc, argv); }
