/*
 * Checks the default stderr line, then delivery through a sink and the dropping of lines above the
 * level.
 */
#include "host/log/log.h"
#include "testing/testing.h"

TEST(HostLog, DefaultGoesToStderrAndSinkReplacesIt) {
    {
        halvo::testing::FdCapture cap(2);
        host::log::error("registry", "cannot open store");
        EXPECT_EQ(cap.finish(), "[ERROR] registry: cannot open store\n");
    }
    std::vector<std::string> seen;
    auto old = host::log::set_sink([&](host::log::Level l, std::string_view c, std::string_view m) {
        seen.push_back(std::to_string(static_cast<int>(l)) + std::string(c) + std::string(m));
    });
    host::log::warning("x", "y");
    host::log::verbose("dropped", "below the level");
    host::log::set_sink(std::move(old));
    // Warning is 3, giving "3" + "x" + "y"; the verbose line (5) is above Info (4).
    EXPECT_EQ(seen, std::vector<std::string>{"3xy"});
}
