// The carrying library's profiles root comes from the shell: set when the library is
// loaded, asked on the filters' first use.
#include "reputation/server/filters/filters.h"

namespace {
struct InstallProfilesRoot {
    InstallProfilesRoot() { Rvn::SetProfilesRootSource(&Rvn::ShellDefaultUserProfile); }
} install_profiles_root_at_load;
}  // namespace
