// The shipped library's storage: installed when the library is loaded, so a provider made
// through its factory has it unless a test installed another first.
#include "reputation/storage/seam/storage_seam.h"

namespace {

struct InstallStorageSeam {
    InstallStorageSeam() { Rvn::install_storage_seam(); }
} install_storage_seam_at_load;

}  // namespace
