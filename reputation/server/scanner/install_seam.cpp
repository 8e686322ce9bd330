// The shipped library's reputation scanner: installed when the library is loaded, so the
// factory's type 2 serves it unless a test installed another seam first.
#include "reputation/server/scanner/ztk_scanner.h"

namespace {

struct InstallScannerSeam {
    InstallScannerSeam() { rvn_server::install_scanner_seam(); }
} install_scanner_seam_at_load;

}  // namespace
