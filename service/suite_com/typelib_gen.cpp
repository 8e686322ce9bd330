// Writes ObAnnLib and QvKolRepairLib (made from the interface descriptions) to the two
// files named on the command line.
#include "service/suite_com/suite_interfaces.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (!host::com::write_type_library(halvo::suite::obannlib_description(), argv[1])) return 3;
    return host::com::write_type_library(halvo::suite::qvkolrepairlib_description(), argv[2]) ? 0 : 4;
}
