#include "host/paths/paths.h"
#include "testing/testing.h"

TEST(Paths, LocationsFollowTheRoots) {
    halvo::testing::PrivateRoot root;
    EXPECT_EQ(host::paths::data_dir(), root.root() / "var/lib/halvo");
    EXPECT_EQ(host::paths::run_dir(), root.run());
    EXPECT_EQ(host::paths::install_dir(), halvo::testing::staging_install_dir());
}
