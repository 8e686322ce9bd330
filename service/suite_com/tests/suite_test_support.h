// What the status and repair servers' tests share: the client process and its lines.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace suite_test {

// A line the client prints: NAME=0x%08x.
inline std::string line(const char* name, unsigned value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s=0x%08x\n", name, value);
    return text;
}

// Other users must reach the class sockets of the private root.
inline void share_run_dir(const halvo::testing::PrivateRoot& root) {
    for (auto p = root.run(); p != root.root().parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
    std::filesystem::create_directories(root.run() / "com");
    chmod((root.run() / "com").c_str(), 01777);
}

// The client's output; `as` names another user's uid.
inline std::string client(std::vector<std::string> args, const char* as = nullptr) {
    std::vector<std::string> argv{HALVO_SUITE_TEST_CLIENT};
    if (as) argv.insert(argv.end(), {"--as", as});
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = halvo::testing::run(argv, {}, std::chrono::seconds(60));
    return r.out + r.err;
}

}  // namespace suite_test
