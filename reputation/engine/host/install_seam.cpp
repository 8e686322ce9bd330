// The shipped library's engine host: installed when the library is loaded, so a
// provider made through its factory has it unless a test installed another first.
#include "reputation/engine/host/engine_host_seam.h"

namespace {

struct InstallEngineHostSeam {
    InstallEngineHostSeam() { Rvn::install_engine_host_seam(); }
} install_engine_host_seam_at_load;

}  // namespace
