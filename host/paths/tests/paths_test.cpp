#include <atomic>
#include <cstdlib>
#include <thread>

#include "host/paths/paths.h"
#include "testing/testing.h"

TEST(Paths, LocationsFollowTheRoots) {
    halvo::testing::PrivateRoot root;
    EXPECT_EQ(host::paths::data_dir(), root.root() / "var/lib/halvo");
    EXPECT_EQ(host::paths::run_dir(), root.run());
    EXPECT_EQ(host::paths::install_dir(), halvo::testing::staging_install_dir());
}

// Another thread reads the environment all along (as a log's or the engine client's
// watcher does) while a variable comes and goes: with setenv and unsetenv the reader soon
// reads a freed array.
TEST(Paths, TheEnvironmentChangesUnderAThreadReadingIt) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) (void)std::getenv("HALVO_PATHS_NOT_SET");
    });
    for (int i = 0; i < 20000; ++i) {
        host::paths::set_environment("HALVO_PATHS_SET_ENV", "1");
        host::paths::set_environment("HALVO_PATHS_SET_ENV", std::nullopt);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(std::getenv("HALVO_PATHS_SET_ENV"), nullptr);
    host::paths::set_environment("HALVO_PATHS_SET_ENV", "a");
    host::paths::set_environment("HALVO_PATHS_SET_ENV", "b");
    EXPECT_STREQ(std::getenv("HALVO_PATHS_SET_ENV"), "b");
    host::paths::set_environment("HALVO_PATHS_SET_ENV", std::nullopt);
    EXPECT_EQ(std::getenv("HALVO_PATHS_SET_ENV"), nullptr);
}
