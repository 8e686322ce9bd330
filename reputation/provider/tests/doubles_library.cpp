// The provider library over doubles: they are in force from the load on.
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"

namespace {
struct Install {
    Install() {
        rvn_provider::testing::install_doubles();
        rvn_provider::teardown_observer = [](rvn_provider::TeardownStep s) {
            rvn_provider::testing::controls().note("teardown " + std::to_string(static_cast<int>(s)));
        };
    }
} install;
}  // namespace

extern "C" __attribute__((visibility("default"))) rvn_provider::testing::Controls* RvnProviderDoubles() {
    return &rvn_provider::testing::controls();
}
